# Sourced by the service scripts: stop_pid PID TENTHS sends SIGTERM, waits up to
# TENTHS tenths of a second for the process to go, then kills it outright.
stop_pid() {
    local pid=$1 tenths=$2
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid"
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}
