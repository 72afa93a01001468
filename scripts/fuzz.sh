#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan into
# build-fuzz/, then runs each for SECONDS_PER_TARGET (default 20) on a copy of
# its seed corpus. Fails when any target crashes; the crashing input is kept in
# build-fuzz/artifacts/. Prints the executions of every target.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
# FUZZ_TARGETS="base64 envelope" runs only those; FUZZ_JOBS sets build jobs (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

bash "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR=$root
# Debug info would otherwise put the checkout's folder into every cache key.
export CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVESPARO_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-2}"

# The target list is the one place targets are declared: tests/fuzz/CMakeLists.txt.
mapfile -t all_targets < <(sed -n 's/^vesparo_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' \
  "$root/tests/fuzz/CMakeLists.txt")
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
artifacts=$build/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus=$work/$t
  mkdir -p "$corpus"
  cp -r "$root/tests/fuzz/corpus/$t/." "$corpus/"
  log=$work/$t.log
  echo "== fuzz_$t: ${seconds}s on $(find "$corpus" -type f | wc -l) seeds"
  rc=0
  # -close_fd_mask=1: the loaders log each refused file on stdout.
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$artifacts/$t-" "$corpus" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if ((rc != 0)); then
    failed+=("$t")
    tail -n 60 "$log"
    summary+=("$(printf '%-18s CRASH (exit %d), see %s' "$t" "$rc" "$artifacts")")
  else
    summary+=("$(printf '%-18s %10s execs %8s exec/s  %s  corpus %s' "$t" "${execs:-?}" \
      "${rate:-?}" "${cov:-}" "$(find "$corpus" -type f | wc -l)")")
  fi
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz targets that crashed: ${failed[*]}" >&2
  exit 1
fi
