#!/usr/bin/env bash
# Runs a command inside a network namespace that has only loopback, with a
# user-space PulseAudio daemon (null sinks) and a STUN server on 127.0.0.1,
# all stopped again afterwards. Without the rights for a namespace the command
# runs unchanged and without VESPARO_CALL_ENV, so call tests skip.
#   call-test-env.sh COMMAND [ARGS...]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=netns-enter.sh
source "$here/netns-enter.sh"
enter_loopback_netns call-test-env "$@"
work=$(mktemp -d /tmp/vesparo-callenv.XXXXXX)
cleanup() {
    "$here/stun.sh" stop "$work/stun" >/dev/null 2>&1 &
    "$here/pulse-null.sh" stop "$work/pulse" >/dev/null 2>&1 &
    wait
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$here/stun.sh" start "$work/stun" 3478 &
stun_starter=$!
if ! envs=$("$here/pulse-null.sh" start "$work/pulse"); then
    echo "call-test-env: pulseaudio failed to start" >&2
    exit 1
fi
eval "$envs"
if ! wait "$stun_starter"; then
    echo "call-test-env: STUN server failed to start" >&2
    exit 1
fi
# Under the sanitizers: GLib never frees its first quark block once GStreamer's
# plugins are loaded; the suppression matches its load-time stack, which only the
# slow unwinder sees.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../tests/calling/lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export VESPARO_CALL_ENV=1 VESPARO_CALL_ENV_DIR="$work"
"$@"
