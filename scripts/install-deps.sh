#!/usr/bin/env bash
# Installs everything the build, the tests and the run command need, from Debian's packages.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev nlohmann-json3-dev
  qt6-base-dev qt6-websockets-dev qcoro-qt6-dev libqt6sql6-sqlite
  libsqlite3-dev openssl ca-certificates
)

# Further packages, one line per subsystem.
PACKAGES+=(
)

PACKAGES+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev libavdevice-dev libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev portaudio19-dev libwebrtc-audio-processing-dev libopencv-videoio-dev pulseaudio pulseaudio-utils coturn sox iproute2)  # calls

PACKAGES+=(xvfb xauth fonts-noto-color-emoji)  # desktop client: emoji font, screenshots under Xvfb

PACKAGES+=(libqrencode-dev libopencv-imgproc-dev libopencv-contrib-dev)  # safety numbers: QR code drawn and read from the camera

PACKAGES+=(dbus dunst libnotify-bin x11-utils)  # desktop notifications: session bus and a notification daemon in tests

PACKAGES+=(libsecret-1-dev gnome-keyring libsecret-tools libglib2.0-bin)  # remember-me on Linux: the Secret Service key ring, a real one in tests

PACKAGES+=(clang libfuzzer-14-dev)  # fuzz targets (scripts/fuzz.sh)

PACKAGES+=(chromium nodejs)  # interop call tests: headless Chromium driven by playwright-core (npm)

PACKAGES+=(libpq-dev postgresql)  # relay: PostgreSQL store (client library; server started by the tests)

PACKAGES+=(desktop-file-utils)  # the menu entry and link handler are checked with desktop-file-validate

PACKAGES+=(dpkg-dev file)  # the packages' ctest: dependencies and stripped binaries of what cpack made

# Debian packages and their check (scripts/package.sh, scripts/package-check.sh):
# only with --packaging (which skips the test-only npm modules below), as neither
# the build nor the tests need them.
packaging=false
[[ ${1:-} == --packaging ]] && packaging=true
if $packaging; then
  PACKAGES+=(dpkg-dev fakeroot file lintian mmdebstrap desktop-file-utils)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if $packaging; then
  exit 0
fi
# Debian's npm; some builds of nodejs bring their own (and conflict with it).
if ! command -v npm >/dev/null; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi

# playwright-core for the interop call tests, from the committed lock file; never a
# browser download (the tests use Debian's /usr/bin/chromium). Skipped while the
# installed modules match the lock file.
interop=$(cd "$(dirname "$0")/../tests/interop" && pwd)
if ! cmp -s "$interop/package-lock.json" "$interop/node_modules/.vesparo-lock"; then
  (cd "$interop" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$interop/package-lock.json" "$interop/node_modules/.vesparo-lock"
fi
