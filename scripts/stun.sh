#!/usr/bin/env bash
# STUN-only server (coturn's turnserver) on 127.0.0.1 for call tests.
#   stun.sh start DIR [PORT]   start it in the background (default port 3478)
#   stun.sh stop DIR           stop it by the PID kept in DIR
set -euo pipefail
. "$(dirname "$0")/stop-pid.sh"

cmd=${1:-}
dir=${2:-}
port=${3:-3478}
[[ -n $cmd && -n $dir ]] || { echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2; }
mkdir -p "$dir"

case $cmd in
start)
    turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-ip=127.0.0.1 \
        --listening-port="$port" --log-file="$dir/stun.log" --simple-log \
        --pidfile="$dir/stun.pid.turn" >/dev/null 2>&1 &
    echo $! >"$dir/stun.pid"
    for _ in $(seq 50); do
        ss -Hlun "sport = :$port" 2>/dev/null | grep -q . && exit 0
        kill -0 "$(cat "$dir/stun.pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "turnserver did not start, see $dir/stun.log" >&2
    exit 1
    ;;
stop)
    # turnserver lingers for seconds after SIGTERM; it holds no state worth waiting for
    stop_pid "$(cat "$dir/stun.pid" 2>/dev/null || true)" 5
    rm -f "$dir/stun.pid"
    ;;
*)
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
    ;;
esac
