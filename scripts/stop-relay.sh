#!/usr/bin/env bash
# Stops the local relay that scripts/run.sh started.
set -euo pipefail
pidfile=$(cd "$(dirname "$0")/.." && pwd)/build/dev/relay.pid
if [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null; then
  echo "relay stopped"
else
  echo "no relay started by scripts/run.sh is running"
fi
rm -f "$pidfile"
