#!/usr/bin/env bash
# Sets up, builds and runs the program's main job: OrvoRoddier analyses the
# sample INTRA/EXTRA pair in samples/ as a batch job of the control
# application would, without a screen, and the measured figures are shown
# next to the ones the sample was simulated with (samples/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
# The program, the GPU backend library with its driver probe, and the user
# guide where Help > User guide finds it; the tests are built by
# scripts/test.sh.
bash scripts/build.sh OrvoRoddier vantor_kestrel roddier_vulkan_probe OrvoRoddierUserGuide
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
# Rounded to what they mean: hundredths of a nanometre, thousandths of the
# Strehl ratio ("." whatever the locale).
rounded() { LC_ALL=C awk -v v="$1" -v d="$2" 'BEGIN { if (v == "") print "-"; else printf "%.*f\n", d, v }'; }
echo
echo "                       measured    sample (simulated)"
printf "  RMS wavefront [nm]   %-10s  53.90  (50 nm Z(4,0) spherical + 20 nm Z(2,2) astigmatism)\n" \
  "$(rounded "$(value RmsNm)" 2)"
printf "  Strehl ratio         %-10s  0.685  (Marechal, 550 nm)\n" "$(rounded "$(value Strehl)" 3)"
echo "  Reliability: $(value Reliability)"
echo "  The measured values differ from the simulated ones by the method's own errors at this"
echo "  small defocus; samples/README.md (section \"Aberrations\") explains the gap."
warnings="$(value Warnings)"
[ -n "$warnings" ] && echo "  Warnings: $warnings"
exit 0
