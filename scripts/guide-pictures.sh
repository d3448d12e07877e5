#!/usr/bin/env bash
# Makes the pictures of the user guide (docs/pictures/) anew with the
# program's snapshot hook (DOVUVIR_EROV_IDA): the sample set opened and
# evaluated, every page of the main window and every dialog pictured on Qt's
# offscreen platform, on the CPU, with settings of its own. Run it after a
# change to a window the guide shows, then rebuild (the guide follows).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh OrvoRoddier vantor_kestrel roddier_vulkan_probe
build_dir="${ORVO_BUILD_DIR:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen RODDIER_FORCE_CPU=1 ORVO_CONFIG_DIR="$work/config" \
  DOVUVIR_EROV_IDA="$work/shots" "$build_dir/bin/OrvoRoddier" samples/sample.roddierset >"$work/log.txt" 2>&1 || {
  cat "$work/log.txt"
  exit 1
}
# The snapshot's own name, then the guide's.
pictures=(
  "Main_design_PageControl1_0.png main-instrument.png"
  "Main_design_pgSettings_1.png main-solver-settings.png"
  "Main_design_PageControl1_1.png main-images.png"
  "Main_design_PageControl1_2.png main-results.png"
  "Main_design_PageControl1_3.png main-psf-mtf.png"
  "Main_small_PageControl1_2.png main-results-small.png"
  "HintMain_edDefocusMm.png hint-defocus.png"
  "DefocusCalculatorForm_design.png optimal-defocus.png"
  "ManualDiskMeasureForm_design.png manual-disc.png"
  "MultiFrameForm_design_PageControlMain_0.png multi-frame.png"
  "FullFrameForm_design_pgResults_0.png full-frame.png"
  "ChromaticForm_design_PageControl_0.png chromatic.png"
  "MultiPlaneForm_design.png multi-plane.png"
  "FrameCalibrationForm_design.png calibration-frames.png"
)
mkdir -p docs/pictures
for entry in "${pictures[@]}"; do
  read -r shot name <<<"$entry"
  cp "$work/shots/$shot" "docs/pictures/$name"
  echo "docs/pictures/$name"
done
# What the audit found in the windows pictured (nothing, normally).
grep -v -e '^Screen ' -e '^--- ' -e ': hint window ' "$work/shots/layout.txt" || true
