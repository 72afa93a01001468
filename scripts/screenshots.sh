#!/usr/bin/env bash
# Screenshots of the desktop client under Xvfb: the sign-in dialog, the main
# window with a conversation, the profile dialog and the group boxes, taken
# against a throwaway local relay. Usage: scripts/screenshots.sh [OUTDIR]
# (default build/screenshots). BUILD_DIR selects another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/screenshots}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target vesparo-screenshots vesparo-relay
mkdir -p "$out"
out=$(cd "$out" && pwd)

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
# The program makes its own temporary HOME, certificates and relay.
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "$build/bin/vesparo-screenshots" "$out"
echo "screenshots in $out"
