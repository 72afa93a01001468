#!/usr/bin/env bash
# Usage: check-debs.sh BUILD_DIR. Packages what BUILD_DIR has built with cpack and
# checks the two packages: what each holds (and that no test or benchmark is in
# them), dependencies, maintainer scripts, the relay's unit, stripped binaries,
# the client's library path and its menu entry.
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf; do
  command -v "$tool" >/dev/null || {
    echo "SKIP: $tool is not installed"
    exit 77
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
client=$(ls "$work"/vesparo_*.deb)
relay=$(ls "$work"/vesparo-relay_*.deb)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# package | path it must hold
must_hold=(
  "$client|./usr/bin/vesparo"
  "$client|./usr/bin/vesparo-cli"
  "$client|/vesparo/libvesparo_calling.so"
  "$client|/vesparo/libvesparo_camera_scan.so"
  "$client|./usr/share/applications/vesparo.desktop"
  "$client|./usr/share/icons/hicolor/scalable/apps/vesparo.svg"
  "$client|./usr/share/doc/vesparo/copyright"
  "$client|./usr/share/man/man1/vesparo.1.gz"
  "$relay|./usr/bin/vesparo-relay"
  "$relay|./usr/lib/systemd/system/vesparo-relay.service"
  "$relay|./etc/vesparo/relay.conf"
  "$relay|./usr/share/doc/vesparo-relay/copyright"
  "$relay|./usr/share/man/man1/vesparo-relay.1.gz"
)
for row in "${must_hold[@]}"; do
  deb=${row%%|*}
  path=${row#*|}
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -qF -- "$path" || fail "$(basename "$deb") lacks $path"
done
for deb in "$client" "$relay"; do
  if dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '(test|bench|fuzz)[^/]*$'; then
    fail "$(basename "$deb") holds a test or benchmark"
  fi
done

# package | control field | text it must contain
must_say=(
  "$client|Depends|libqt6widgets6"
  "$client|Depends|gstreamer1.0-plugins-bad"
  "$client|Depends|gstreamer1.0-nice"
  "$client|Depends|fonts-noto-color-emoji"
  "$relay|Depends|adduser"
  "$relay|Depends|libqt6websockets6"
)
for row in "${must_say[@]}"; do
  IFS='|' read -r deb field text <<<"$row"
  dpkg-deb -f "$deb" "$field" | grep -qF -- "$text" || fail "$(basename "$deb") $field lacks $text"
done

dpkg-deb -e "$relay" "$work/relay-control"
grep -qx /etc/vesparo/relay.conf "$work/relay-control/conffiles" || fail "relay.conf is no conffile"
for script in postinst prerm postrm; do
  [[ -x $work/relay-control/$script ]] && sh -n "$work/relay-control/$script" || fail "relay $script"
done
grep -q 'adduser --system' "$work/relay-control/postinst" || fail "postinst makes no system user"

dpkg-deb -x "$relay" "$work/relay-root"
dpkg-deb -x "$client" "$work/client-root"
unit=$work/relay-root/usr/lib/systemd/system/vesparo-relay.service
for line in ExecStart=/usr/bin/vesparo-relay User=vesparo-relay StateDirectory=vesparo-relay; do
  grep -q "^$line" "$unit" || fail "unit lacks $line"
done
grep -q '^DynamicUser' "$unit" && fail "unit still asks for a dynamic user"
for bin in "$work/client-root/usr/bin/vesparo" "$work/client-root/usr/bin/vesparo-cli" \
  "$work/relay-root/usr/bin/vesparo-relay"; do
  file -b "$bin" | grep -q ', stripped' || fail "$(basename "$bin") is not stripped"
done
runpath=$(readelf -d "$work/client-root/usr/bin/vesparo-cli" | grep -o 'runpath: \[[^]]*' | cut -d[ -f2)
lib_dir=$work/client-root/usr/bin/${runpath#\$ORIGIN/}
[[ -f $lib_dir/libvesparo_calling.so ]] || fail "RUNPATH '$runpath' does not lead to the call engine"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/client-root/usr/share/applications/vesparo.desktop" || fail "menu entry"
else
  echo "note: desktop-file-validate not installed; menu entry not validated"
fi

for deb in "$client" "$relay"; do
  echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
done
((failures == 0)) || exit 1
echo "both packages hold what they should"
