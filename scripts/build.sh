#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/: everything,
# or only the targets named (scripts/main-job.sh builds the program alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${ORVO_BUILD_DIR:-build}"
jobs="${ORVO_JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" -j "$jobs" --target "$@"
else
  cmake --build "$build_dir" -j "$jobs"
fi
