#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The chaser as a user would write it without relay_sysfs: the same set-up,
# chase and SIGINT clean-up with echo into the class files and sleep 1.
pins="149 200 38 51 76 77 78 12"
gpio=/sys/class/gpio

clean_up() {
    printf '\r\nHandler:exit...\r\n'
    for pin in $pins; do
        echo "$pin" >"$gpio/unexport"
    done
    exit 0
}
trap clean_up INT

printf 'GPIO config\r\n'
for pin in $pins; do
    echo "$pin" >"$gpio/export"
    echo out >"$gpio/gpio$pin/direction"
    echo 1 >"$gpio/gpio$pin/value"
done
while :; do
    for level in 0 1; do
        for pin in $pins; do
            printf 'Write %s = %s\r\n' "$pin" "$level"
            echo "$level" >"$gpio/gpio$pin/value"
            sleep 1
        done
    done
done
