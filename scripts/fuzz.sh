#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz for [seconds] (default 60) each, in
# parallel, from its checked-in seeds, with a 2 GB memory limit and 10 s per
# input. Fails on any crash, leak, timeout or out-of-memory; the input that
# did it is kept in build-asan/fuzz/artifacts/. Builds build-asan first
# (scripts/test-sanitized.sh configures it) unless ORVO_FUZZ_NO_BUILD is set.
# ORVO_FUZZ_JOBS limits how many targets run at once (default: all);
# ORVO_FUZZ_TARGETS names the targets to run (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build_dir="${ORVO_ASAN_BUILD_DIR:-build-asan}"
if [ -z "${ORVO_FUZZ_NO_BUILD:-}" ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    bash scripts/install-deps.sh
    CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DORVO_SANITIZE=ON -DORVO_FUZZ=ON -DORVO_BUILD_BENCHMARKS=OFF
  fi
  cmake --build "$build_dir" -j "${ORVO_JOBS:-$(nproc)}" --target $(cd tests/fuzz && ls *_fuzz.cpp | sed 's/_fuzz.cpp$//; s/^/fuzz_/')
fi
fuzz_dir="$build_dir/fuzz"
work="$fuzz_dir/work"
artifacts="$fuzz_dir/artifacts"
mkdir -p "$work" "$artifacts"
root="$(pwd)"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizer/ubsan.supp"
targets="${ORVO_FUZZ_TARGETS:-$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/_fuzz.cpp$//')}"
jobs_at_once="${ORVO_FUZZ_JOBS:-0}"
names=()
for name in $targets; do
  if [ "$jobs_at_once" -gt 0 ]; then
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do sleep 1; done
  fi
  mkdir -p "$work/$name"
  rm -f "$fuzz_dir/$name.rc"
  # New inputs go to the work folder; the checked-in seeds stay as they are.
  (
    status=0
    "$fuzz_dir/fuzz_$name" "$work/$name" "tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$fuzz_dir/$name.log" 2>&1 || status=$?
    echo "$status" >"$fuzz_dir/$name.rc"
  ) &
  names+=("$name")
done
wait
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$fuzz_dir/$name.rc" 2>/dev/null)" = "0" ]; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_dir/$name.log" | tail -1)"
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds} s"
  else
    failed=1
    echo "fuzz $name: FAILED (log $fuzz_dir/$name.log)"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$fuzz_dir/$name.log" | head -20 || true
  fi
done
exit "$failed"
