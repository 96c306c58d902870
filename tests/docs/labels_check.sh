#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Every CTest label of the build has a row in docs/testing.md's table, so a
# new tier cannot go unexplained.
#
#   labels_check.sh CTEST BUILD_DIR TESTING_MD
set -eu
ctest=$1
build=$2
doc=$3
labels=$("$ctest" --test-dir "$build" --print-labels | sed -n 's/^  *//p')
[ -n "$labels" ] || { echo "no labels from $ctest --print-labels in $build"; exit 1; }
status=0
for label in $labels; do
    if ! grep -q "^| \`$label\` |" "$doc"; then
        echo "$doc has no row for the label $label"
        status=1
    fi
done
exit $status
