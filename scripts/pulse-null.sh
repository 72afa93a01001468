#!/usr/bin/env bash
# User-space PulseAudio daemon with null sinks, for machines without a sound card.
#   pulse-null.sh start DIR   start a daemon whose state lives in DIR; prints the
#                             environment clients need (eval it)
#   pulse-null.sh stop DIR    stop that daemon by the PID in DIR
# Sinks: "speakers" (default output), "testplay" (tests play into it) and the
# source "microphone" (default input) on the monitor of "testplay". Idle null sinks
# work in 2 s blocks, which starves recorders and bursts players: loopbacks from
# both monitors into a third sink ("drain") keep them running in 20 ms steps.
set -euo pipefail
. "$(dirname "$0")/stop-pid.sh"

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
dir=$(realpath -m "$dir")

env_lines() {
    cat <<ENV
export PULSE_SERVER=unix:$dir/runtime/native
export PULSE_COOKIE=$dir/cookie
export PULSE_RUNTIME_PATH=$dir/runtime
export PULSE_STATE_PATH=$dir/state
export PULSE_SINK=speakers
export PULSE_SOURCE=microphone
export JACK_NO_START_SERVER=1
ENV
}

pid_of() { cat "$dir/runtime/pid" 2>/dev/null || true; }

case $cmd in
start)
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
    chmod 700 "$dir/runtime"
    cat >"$dir/null.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
load-module module-null-sink sink_name=speakers sink_properties=device.description=speakers
load-module module-null-sink sink_name=testplay sink_properties=device.description=testplay
load-module module-remap-source source_name=microphone master=testplay.monitor source_properties=device.description=microphone
load-module module-null-sink sink_name=drain sink_properties=device.description=drain
load-module module-loopback source=speakers.monitor sink=drain latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=testplay.monitor sink=drain latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink speakers
set-default-source microphone
PA
    rm -f "$dir/runtime/pid"
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" \
        PULSE_STATE_PATH="$dir/state" PULSE_RUNTIME_PATH="$dir/runtime" \
        pulseaudio --daemonize=yes --system=false --exit-idle-time=-1 --use-pid-file=yes \
        -n -F "$dir/null.pa" --log-target=file:"$dir/pulse.log" 2>>"$dir/pulse.log"
    for _ in $(seq 50); do
        [[ -S $dir/runtime/native && -n $(pid_of) ]] && break
        sleep 0.1
    done
    [[ -S $dir/runtime/native ]] || { echo "pulseaudio did not start, see $dir/pulse.log" >&2; exit 1; }
    env_lines
    ;;
stop)
    stop_pid "$(pid_of)" 50
    rm -f "$dir/runtime/pid"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
