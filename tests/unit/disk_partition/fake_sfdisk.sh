#!/bin/sh
# Stands in for /sbin/sfdisk in the partition lookup tests: records its arguments and prints what the
# test put into /tmp/sfdisk.out.
printf '%s\n' "$@" > /tmp/sfdisk.args
[ -f /tmp/sfdisk.out ] && cat /tmp/sfdisk.out
exit 0
