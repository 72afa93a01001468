#!/usr/bin/env bash
# Runs a command inside a network namespace of its own that has only loopback
# (up), so that a test may take the network down and up again without
# touching the machine's. Without the rights for a namespace the command runs
# unchanged and without VESPARO_IN_NETNS, and such tests skip.
#   netns-loopback.sh COMMAND [ARGS...]
set -uo pipefail

# Listing tests needs no namespace.
for a in "$@"; do
    [[ $a == --gtest_list_tests ]] && exec "$@"
done

if [[ -z ${VESPARO_IN_NETNS:-} ]]; then
    if unshare -n true 2>/dev/null; then
        exec env VESPARO_IN_NETNS=1 timeout -k 5 300 unshare -n "$0" "$@"
    fi
    echo "netns-loopback: cannot make a network namespace (needs root or CAP_SYS_ADMIN)" >&2
    exec "$@"
fi

ip link set lo up
exec "$@"
