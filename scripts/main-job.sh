#!/usr/bin/env bash
# Sets up, builds and runs the program's main job: a batch analysis of a
# synthesised INTRA/EXTRA pair.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir="${ORVO_BUILD_DIR:-build}"
if [ ! -x "$build_dir/app/OrvoRoddier" ]; then
  echo "The libraries are built; the program OrvoRoddier is not built yet, so there is no job to run."
  exit 0
fi
