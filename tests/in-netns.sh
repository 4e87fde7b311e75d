#!/bin/sh
# Runs a command inside a new, private network namespace whose loopback
# interface is up. Without root, a user namespace is made as well, in which the
# caller keeps its own user id (PostgreSQL refuses to run as root) and the
# capabilities it needs there (bringing up lo, binding ports below 1024).
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags="-n --map-current-user --keep-caps"; fi
exec unshare $flags -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
