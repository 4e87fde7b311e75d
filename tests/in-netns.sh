#!/bin/sh
# Runs a command inside a new, private network namespace whose loopback
# interface is up. Without root, a user namespace is made as well.
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
exec unshare $flags -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
