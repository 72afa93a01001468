#!/usr/bin/env bash
# Screenshots of the desktop client under Xvfb: the sign-in dialog, the main
# window with a conversation (link strip in each state, own texts in each
# delivery state, banners), the profile dialog, the group box and a group
# conversation with three senders and its join/leave notes, taken
# against a throwaway local relay, and a window on a stored history (unread
# counts, scrolled back, the question before deleting a conversation), the
# safety number dialog, the verified marks and the banner of a changed safety
# number; then both call windows during a call between
# two client processes, inside the call test network (scripts/call-test-env.sh:
# loopback only, local STUN, PulseAudio null sinks, lavfi test sources).
# Usage: scripts/screenshots.sh [OUTDIR] (default build/screenshots).
# BUILD_DIR selects another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/screenshots}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target vesparo-screenshots vesparo-call-screenshots \
  vesparo-test-call-client vesparo-relay
mkdir -p "$out"
out=$(cd "$out" && pwd)

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
# The program makes its own temporary HOME, certificates and relay.
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "$build/bin/vesparo-screenshots" "$out"
# The call needs its own network namespace (root or CAP_SYS_ADMIN).
if unshare -n true 2>/dev/null; then
  "$root/scripts/call-test-env.sh" xvfb-run -a -s "-screen 0 1280x800x24" \
    env QT_QPA_PLATFORM=xcb "$build/bin/vesparo-call-screenshots" "$out"
else
  echo "skipping the call windows: no network namespace for the call test network" >&2
fi
echo "screenshots in $out"
