#!/usr/bin/env bash
# Sets up dependencies, builds into build/ and runs the whole test suite.
# BUILD_DIR and CMAKE_ARGS select another build (the sanitizer run of CI uses them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR=$root
# Debug info would otherwise put the checkout's folder into every cache key.
export CCACHE_NOHASHDIR=true
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
