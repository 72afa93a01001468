#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian 12 root made with mmdebstrap
# (from the mirror this machine's apt uses) and checks them from the installed
# files: the programs start, the relay runs as its system user on its data
# folder, the menu entry is valid; then lintian on both packages.
# Usage: scripts/package-check.sh [DEB_DIR]   (default build-pkg/packages); needs root.
# KEEP_ROOT=1 leaves the root in place for a look.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
debs_dir=$(cd "${1:-$root_dir/build-pkg/packages}" && pwd)
client_deb=$(ls "$debs_dir"/vesparo_*.deb | tail -1)
relay_deb=$(ls "$debs_dir"/vesparo-relay_*.deb | tail -1)

bash "$root_dir/scripts/install-deps.sh" --packaging

# The Debian mirror of this machine's apt sources (deb822 or one-line form).
mirror=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
  grep -oE 'https?://[^ ]+/debian/?$' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror%/}
security=${mirror%/debian}/debian-security

chroot_dir=$(mktemp -d /tmp/vesparo-pkg-root.XXXXXX)
relay_pid=""
cleanup() {
  if [[ -n $relay_pid ]] && kill -0 "$relay_pid" 2>/dev/null; then
    kill "$relay_pid" || true
  fi
  for m in proc dev/pts; do
    mountpoint -q "$chroot_dir/$m" && umount "$chroot_dir/$m"
  done
  if [[ ${KEEP_ROOT:-} == 1 ]]; then
    echo "root kept: $chroot_dir"
  else
    rm -rf "$chroot_dir"
  fi
}
trap cleanup EXIT
in_root() { chroot "$chroot_dir" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "clean Debian 12 root from $mirror (minbase)"
mmdebstrap --quiet --mode=root --variant=minbase --skip=cleanup/apt/lists bookworm "$chroot_dir" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main"
mount -t proc proc "$chroot_dir/proc"
mkdir -p "$chroot_dir/dev/pts"
mount -t devpts devpts "$chroot_dir/dev/pts"
# Packages this machine has fetched already are offered as apt's cache (hard
# links); apt checks each against the root's own index and fetches the rest.
cp -l /var/cache/apt/archives/*.deb "$chroot_dir/var/cache/apt/archives/" 2>/dev/null || true

step "apt-get install ./vesparo ./vesparo-relay (no recommends)"
mkdir -p "$chroot_dir/tmp/debs"
cp "$client_deb" "$relay_deb" "$chroot_dir/tmp/debs/"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/debs/$(basename "$client_deb")" "/tmp/debs/$(basename "$relay_deb")" >"$chroot_dir/tmp/apt.log" 2>&1 ||
  {
    tail -40 "$chroot_dir/tmp/apt.log"
    exit 1
  }
grep -E '^(Setting up vesparo|[0-9]+ upgraded)' "$chroot_dir/tmp/apt.log"
in_root dpkg-query -W -f='${Package} ${Version} ${Installed-Size} KiB\n' vesparo vesparo-relay

step "programs run from the installed files"
for p in vesparo vesparo-cli vesparo-relay; do
  printf '%s -> %s\n' "$p" "$(in_root sh -c "command -v $p")"
done
# Whole output first: head closing the pipe early would end the program with SIGPIPE.
for p in vesparo-relay vesparo-cli vesparo; do
  out=$(in_root "$p" --help)
  printf '$ %s --help\n%s\n' "$p" "$(printf '%s\n' "$out" | head -3)"
done
in_root vesparo --version
missing=$(in_root sh -c 'ldd /usr/bin/vesparo /usr/bin/vesparo-cli /usr/bin/vesparo-relay /usr/lib/*/vesparo/*.so' |
  grep 'not found' || true)
[[ -z $missing ]] || {
  echo "missing libraries: $missing"
  exit 1
}
echo "ldd: every library of the programs and of /usr/lib/*/vesparo/*.so resolves"
# The windows start (offscreen: no display here); still up after 5 s means the
# platform plugin, fonts and libraries loaded and the sign-in window is open.
set +e
in_root env HOME=/tmp QT_QPA_PLATFORM=offscreen timeout 5 vesparo >"$chroot_dir/tmp/gui.log" 2>&1
gui_rc=$?
set -e
if [[ $gui_rc -ne 124 ]]; then
  echo "vesparo ended early with $gui_rc:"
  cat "$chroot_dir/tmp/gui.log"
  exit 1
fi
echo "vesparo: the desktop client was still running after 5 s (offscreen), stopped by timeout"

step "relay: system user, data folder, configuration"
in_root getent passwd vesparo-relay
in_root stat -c '%n %U:%G %a' /var/lib/vesparo-relay /etc/vesparo/relay.conf
grep -E '^(ExecStart|User|Group|StateDirectory)' "$chroot_dir/usr/lib/systemd/system/vesparo-relay.service"
# No systemd runs in a chroot: start it the way the unit does, as the service user
# with the packaged configuration (any free port, so nothing here is disturbed).
ids=$(in_root sh -c 'echo "$(id -u vesparo-relay):$(id -g vesparo-relay)"')
chroot --userspec="$ids" "$chroot_dir" /usr/bin/vesparo-relay \
  --config /etc/vesparo/relay.conf --listen 127.0.0.1:0 >"$chroot_dir/tmp/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do
  grep -q 'listening on' "$chroot_dir/tmp/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$chroot_dir/tmp/relay.log"
grep -q 'listening on' "$chroot_dir/tmp/relay.log"
uid=$(ps -o uid= -p "$relay_pid" | tr -d ' ')
echo "relay process $relay_pid runs as uid $uid = $(in_root getent passwd "$uid" | cut -d: -f1) in the root"
in_root stat -c '%n %U:%G %a' /var/lib/vesparo-relay/relay.db
kill -TERM "$relay_pid"
wait "$relay_pid" || true
relay_pid=""
tail -1 "$chroot_dir/tmp/relay.log"

step "menu entry and icon"
ls -l "$chroot_dir/usr/share/applications/vesparo.desktop" \
  "$chroot_dir/usr/share/icons/hicolor/scalable/apps/vesparo.svg"
desktop-file-validate "$chroot_dir/usr/share/applications/vesparo.desktop"
echo "desktop-file-validate: passed"

step "purge of the relay removes its data, keeps the client"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vesparo-relay >/dev/null
[[ ! -e $chroot_dir/var/lib/vesparo-relay && ! -e $chroot_dir/etc/vesparo/relay.conf ]]
in_root vesparo-cli --help >/dev/null
echo "purged: /var/lib/vesparo-relay and /etc/vesparo/relay.conf are gone; vesparo-cli still runs"

step "lintian"
lintian --info --display-info --pedantic "$client_deb" "$relay_deb" || true

step "done: both packages install and run on a clean Debian 12 root"
