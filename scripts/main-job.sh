#!/usr/bin/env bash
# Sets up, builds and runs the program's main job: OrvoRoddier analyses the
# sample INTRA/EXTRA pair in samples/ as a batch job of the control
# application would, without a screen, and the measured figures are shown
# next to the ones the sample was simulated with (samples/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir="${ORVO_BUILD_DIR:-build}"
program="$build_dir/bin/OrvoRoddier"
out="${ORVO_JOB_OUT:-$build_dir/main-job}"
# The default folder is the script's own: no outputs of an earlier run stay.
[ -z "${ORVO_JOB_OUT:-}" ] && rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
set_file="$(pwd)/samples/sample.roddierset"

# Qt wants a private runtime folder; a bare shell (as root on a fresh
# machine) has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d)"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

echo "Running: $program --job=$set_file --out=$out/ --batch"
code=0
QT_QPA_PLATFORM=offscreen "$program" "--job=$set_file" "--out=$out/" --batch || code=$?

value() { sed -n "s/^$1=//p" "$out/result.ini" | head -n 1; }
if [ ! -f "$out/result.ini" ]; then
  echo "The job wrote no result.ini (exit code $code)."
  exit "${code/#0/1}"
fi
echo
echo "Job ended with exit code $code, status $(value Status)."
if [ "$code" -ne 0 ]; then
  echo "Reason: $(value Warnings)"
  exit "$code"
fi
echo "Outputs in $out/:"
for f in result.ini status.ini protocol.txt wavefront.wft; do
  [ -f "$out/$f" ] && echo "  $f"
done
for f in "$out"/protocol_*.png; do
  [ -f "$f" ] && echo "  $(basename "$f")"
done
echo
echo "                       measured    sample (simulated)"
printf "  RMS wavefront [nm]   %-10s  53.9  (50 nm Z(4,0) spherical + 20 nm Z(2,2) astigmatism)\n" "$(value RmsNm)"
printf "  Strehl ratio         %-10s  0.685 (Marechal, 550 nm)\n" "$(value Strehl)"
echo "  Reliability: $(value Reliability)"
warnings="$(value Warnings)"
[ -n "$warnings" ] && echo "  Warnings: $warnings"
exit 0
