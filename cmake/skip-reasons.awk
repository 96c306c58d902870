# SPDX-License-Identifier: GPL-3.0-or-later
# Reads CTest's LastTest.log and prints why each skipped test skipped: the
# message GoogleTest prints between "file:line: Skipped" and "[  SKIPPED ]".
# CTest itself lists skipped tests without their reason. Tests that skip for
# the same reason are listed under it.
/^[0-9]+\/[0-9]+ Testing: / {
    name = $0
    sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
    reason = ""
    inside = 0
    next
}
/: Skipped$/ { inside = 1; next }
inside && /^\[  SKIPPED \]/ {
    inside = 0
    if (reason == "")
        reason = "(no reason given)"
    if (!(reason in count))
        order[++reasons] = reason
    count[reason]++
    names[reason] = names[reason] (count[reason] > 1 ? ", " : "") name
    next
}
inside { reason = reason (reason == "" ? "" : " ") $0; next }
END {
    if (reasons == 0)
        exit 0
    print ""
    print "Why tests were skipped:"
    for (i = 1; i <= reasons; i++) {
        r = order[i]
        printf "  %s (%d test%s)\n      %s\n", r, count[r], count[r] == 1 ? "" : "s", names[r]
    }
}
