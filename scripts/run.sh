#!/usr/bin/env bash
# Sets up dependencies, builds, starts a local relay (once) and opens the desktop client.
# Running it again opens another client window, so two users can chat on one machine.
# Stop the relay with: bash scripts/stop-relay.sh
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

export SSL_CERT_FILE=$dev/certs/ca.pem
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "no display found: running the client under xvfb-run" >&2
  exec xvfb-run -a "$build/bin/vesparo" "$@"
fi
exec "$build/bin/vesparo" "$@"
