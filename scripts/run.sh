#!/usr/bin/env bash
# Sets up dependencies, builds, starts a local relay (once) and opens the desktop client.
# Running it again opens another client window, so two users can chat on one machine.
# Stop the relay (and the STUN server and sound server it may have started) with:
#   bash scripts/stop-relay.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
dev=$root/build/dev            # local development CA, relay certificate and database
port=${VESPARO_RELAY_PORT:-8765}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)"

bash "$root/scripts/make-certs.sh" "$dev/certs"

if ! (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  echo "starting vesparo-relay on 127.0.0.1:$port (log: $dev/relay.log)"
  setsid nohup "$build/bin/vesparo-relay" --listen "127.0.0.1:$port" \
    --cert "$dev/certs/server.pem" --key "$dev/certs/server.key" \
    --db "$dev/relay.sqlite" >>"$dev/relay.log" 2>&1 &
  echo $! >"$dev/relay.pid"
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.1
  done
fi

# Calls: the compiled-in STUN_URL is a STUN server on 127.0.0.1:3478.
if ! ss -Hlun "sport = :3478" 2>/dev/null | grep -q .; then
  echo "starting a local STUN server on 127.0.0.1:3478"
  bash "$root/scripts/stun.sh" start "$dev/stun" 3478 || echo "no STUN server: calls use host candidates only" >&2
fi
# Without a sound server (a headless machine) calls play into a null sink.
if ! pactl info >/dev/null 2>&1; then
  if [[ ! -S $dev/pulse/runtime/native ]] || ! PULSE_SERVER=unix:$dev/pulse/runtime/native pactl info >/dev/null 2>&1; then
    echo "no sound server found: starting PulseAudio with null sinks"
    bash "$root/scripts/pulse-null.sh" start "$dev/pulse" >/dev/null
  fi
  export PULSE_SERVER=unix:$dev/pulse/runtime/native PULSE_COOKIE=$dev/pulse/cookie
fi

export SSL_CERT_FILE=$dev/certs/ca.pem
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "no display found: running the client under xvfb-run" >&2
  exec xvfb-run -a "$build/bin/vesparo" "$@"
fi
exec "$build/bin/vesparo" "$@"
