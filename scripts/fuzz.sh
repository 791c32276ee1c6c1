#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed time, starting from
# its checked-in seed corpus in fuzz/corpus/<target>. A crash, a sanitizer
# report, an input that runs longer than 10 s or a broken invariant fails the
# run; the input is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                 every target for 10 s
#   scripts/fuzz.sh 600             every target for 10 minutes
#   scripts/fuzz.sh 3600 reader_fuzz
#
# New inputs go to a scratch corpus; the checked-in one is only read.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(reception_fuzz reader_fuzz cfi_fuzz rig_fuzz calibration_csv_fuzz)

cxx="$("$root/scripts/clangxx.sh")"
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER="${cxx/++/}" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQP_SANITIZE=address,undefined -DQP_WARNINGS_AS_ERRORS=ON -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF -DQP_BUILD_FUZZ=ON \
  >/dev/null
cmake --build "$build" -j "${QP_JOBS:-$(nproc)}" --target "${targets[@]}"

mkdir -p "$build/artifacts"
# One target's run: its log in build-fuzz/artifacts/<target>.log, its verdict
# on the standard streams.
run_target() {
  local t="$1" scratch log status=0 runs
  scratch="$(mktemp -d)"
  log="$build/artifacts/$t.log"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$scratch" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t FAILED after ${runs:-?} executions (see $log)" >&2
    grep -E "ERROR|broken invariant|SUMMARY|Test unit written" "$log" >&2 || tail -20 "$log" >&2
    return 1
  fi
  echo "fuzz: $t: ${runs} executions in ${seconds} s, no finding"
}

# The targets are single-threaded: as many run at once as there are cores.
parallel="${QP_JOBS:-$(nproc)}"
started=0
finished=0
failed=0
for t in "${targets[@]}"; do
  if [ $((started - finished)) -ge "$parallel" ]; then
    wait -n || failed=1
    finished=$((finished + 1))
  fi
  run_target "$t" &
  started=$((started + 1))
done
while [ "$finished" -lt "$started" ]; do
  wait -n || failed=1
  finished=$((finished + 1))
done
exit "$failed"
