# Sourced by the scripts that run a command inside a network namespace of its
# own with only loopback (up). enter_loopback_netns NAME COMMAND [ARGS...]
# re-runs the calling script inside a new namespace and returns there; a test
# listing runs unchanged, and so does everything without the rights for a
# namespace (without VESPARO_IN_NETNS, so such tests skip).
enter_loopback_netns() {
    local name=$1
    shift
    # Listing tests needs no namespace.
    for a in "$@"; do
        [[ $a == --gtest_list_tests ]] && exec "$@"
    done
    if [[ -z ${VESPARO_IN_NETNS:-} ]]; then
        if unshare -n true 2>/dev/null; then
            exec env VESPARO_IN_NETNS=1 timeout -k 5 300 unshare -n "$0" "$@"
        fi
        echo "$name: cannot make a network namespace (needs root or CAP_SYS_ADMIN)" >&2
        exec "$@"
    fi
    ip link set lo up
}
