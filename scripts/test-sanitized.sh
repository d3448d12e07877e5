#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UBSan (clang, Debug, in
# build-asan/, with the fuzz targets) and runs it. Leak suppressions for
# third-party libraries: tests/sanitizer/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${ORVO_ASAN_BUILD_DIR:-build-asan}"
jobs="${ORVO_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVO_SANITIZE=ON -DORVO_FUZZ=ON -DORVO_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 900
