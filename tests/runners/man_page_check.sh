#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A runner's manual page: groff has nothing to warn about, and the page names
# every option that the runner's --help lists.
#
#   man_page_check.sh RUNNER PAGE
set -eu
runner=$1
page=$2
warnings=$(groff -man -ww -z -Tascii "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
text=$(groff -man -Tascii -P-cbou "$page")
status=0
for option in $("$runner" run --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    if ! printf '%s\n' "$text" | grep -q -e "$option"; then
        echo "$page does not name $option"
        status=1
    fi
done
exit $status
