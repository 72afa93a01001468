#!/usr/bin/env bash
# Stops the local relay that scripts/run.sh started, and the STUN server and
# PulseAudio daemon it started for calls, if any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dev=$root/build/dev
pidfile=$dev/relay.pid
if [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null; then
  echo "relay stopped"
else
  echo "no relay started by scripts/run.sh is running"
fi
rm -f "$pidfile"
[[ -d $dev/stun ]] && bash "$root/scripts/stun.sh" stop "$dev/stun" && echo "STUN server stopped"
[[ -d $dev/pulse ]] && bash "$root/scripts/pulse-null.sh" stop "$dev/pulse" && echo "PulseAudio stopped"
exit 0
