#!/usr/bin/env bash
# Builds the Debian packages vesparo and vesparo-relay: a Release build in
# build-pkg/ of only the programs they hold, then `cpack -G DEB`.
# BUILD_DIR and BUILD_TYPE select another build folder or type.
# Prints each package's path and size. Check them with scripts/package-check.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-pkg}

bash "$root/scripts/install-deps.sh" --packaging
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# Debian's hardening: fortified libc calls, stack protector, read-only relocations.
hardening="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DCMAKE_INSTALL_PREFIX=/usr -DVESPARO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" \
  -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now"
cmake --build "$build" -j"$(nproc)" \
  --target vesparo vesparo-cli vesparo-relay vesparo_calling vesparo_camera_scan

mkdir -p "$build/packages"
rm -f "$build/packages"/*.deb
(cd "$build" && cpack -G DEB -B "$build/packages")
echo
for deb in "$build/packages"/*.deb; do
  printf '%s  %s (installed: %s KiB)\n' "$(du -h "$deb" | cut -f1)" "$deb" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done
