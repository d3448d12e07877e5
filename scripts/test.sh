#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; then the suite again built
# with AddressSanitizer and UBSan (build-asan/), and every fuzz target of
# the file readers for 30 s. Set ORVO_SKIP_SANITIZED=1 for the plain suite only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir="${ORVO_BUILD_DIR:-build}"
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
if [ -z "${ORVO_SKIP_SANITIZED:-}" ]; then
  start=$(date +%s)
  bash scripts/test-sanitized.sh
  ORVO_FUZZ_NO_BUILD=1 bash scripts/fuzz.sh 30
  echo "sanitizer build, suite and fuzzing: $(( $(date +%s) - start )) s"
fi
