# SPDX-License-Identifier: GPL-3.0-or-later
# Prints why each skipped test skipped: the message GoogleTest prints between
# "file:line: Skipped" and "[  SKIPPED ]", from CTest's log of the run in the
# directory `dir` (still LastTest.log.tmp while CTest runs the post-test
# command). CTest itself lists skipped tests without their reason. Tests that
# skip for the same reason are listed under it.
#
#   awk -v dir=BUILD/Testing/Temporary -f skip-reasons.awk
function take(line, name) {
    if (line ~ /^[0-9]+\/[0-9]+ Testing: /) {
        current = line
        sub(/^[0-9]+\/[0-9]+ Testing: /, "", current)
        reason = ""
        inside = 0
    } else if (line ~ /: Skipped$/) {
        inside = 1
    } else if (inside && line ~ /^\[  SKIPPED \]/) {
        inside = 0
        if (reason == "")
            reason = "(no reason given)"
        # One CTest test may run several skipped GoogleTest tests.
        if (!((current, reason) in seen)) {
            seen[current, reason] = 1
            if (!(reason in count))
                order[++reasons] = reason
            count[reason]++
            # The first few name the reason's tests; LastTest.log has them all.
            if (count[reason] <= 5)
                names[reason] = names[reason] (count[reason] > 1 ? ", " : "") current
        }
        reason = ""
    } else if (inside) {
        reason = reason (reason == "" ? "" : " ") line
    }
}
BEGIN {
    log_file = dir "/LastTest.log.tmp"
    if ((getline line < log_file) <= 0) {
        log_file = dir "/LastTest.log"
        if ((getline line < log_file) <= 0)
            exit 0
    }
    do
        take(line)
    while ((getline line < log_file) > 0)
    if (reasons == 0)
        exit 0
    print ""
    print "Why tests were skipped:"
    for (i = 1; i <= reasons; i++) {
        r = order[i]
        more = count[r] > 5 ? sprintf(" and %d more", count[r] - 5) : ""
        printf "  %s (%d test%s)\n      %s%s\n", r, count[r], count[r] == 1 ? "" : "s", names[r], more
    }
}
