# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the tests: running a program where it finds no GPIO hardware,
# and checking everything it printed and its exit status.
set -eu
work=${AUTOPKGTEST_TMP:-$(mktemp -d)}
failed=0

# Runs "$@" in a mount namespace of its own whose /dev holds only null and
# whose /sys/class/gpio, if there is one, is empty: no /dev/mem,
# /dev/gpiomem or /dev/gpiochipN, no sysfs GPIO class, whatever the testbed
# has. Needs root; a testbed that cannot do it skips the test (77).
# shellcheck disable=SC2016
hide_gpio='
    dev=$0
    mkdir -p "$dev"
    mount -t tmpfs -o mode=0755 none "$dev"
    touch "$dev/null"
    mount --bind /dev/null "$dev/null"
    mount --move "$dev" /dev
    [ ! -d /sys/class/gpio ] || mount -t tmpfs -o mode=0755 none /sys/class/gpio
    exec "$@"'
# unshare and sh exec: the program keeps the pid that unshare started with.
without_gpio() { unshare --mount --propagation private sh -ec "$hide_gpio" "$work/dev" "$@"; }

if ! without_gpio true 2>"$work/unshare.err"; then
    echo "no mount namespace to hide the GPIO hardware in: $(cat "$work/unshare.err")"
    exit 77
fi

# expect NAME OUT ERR STATUS COMMAND...: OUT and ERR are printf %b texts.
expect() {
    name=$1 out=$2 err=$3 status=$4
    shift 4
    got=0
    "$@" >"$work/out" 2>"$work/err" </dev/null || got=$?
    printf '%b' "$out" >"$work/out.want"
    printf '%b' "$err" >"$work/err.want"
    if [ "$got" -eq "$status" ] && cmp -s "$work/out" "$work/out.want" && cmp -s "$work/err" "$work/err.want"; then
        echo "ok: $name"
        return
    fi
    failed=1
    echo "FAIL: $name: exit status $got (want $status)"
    for stream in out err; do
        cmp -s "$work/$stream" "$work/$stream.want" ||
            { echo "std$stream:"; diff "$work/$stream.want" "$work/$stream" | cat -A; }
    done
}

finish() { exit "$failed"; }
