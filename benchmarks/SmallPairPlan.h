#pragma once
// The multi-plane benchmarks' plan of a small pair: the example telescope
// (200 mm f/5, 550 nm), 3.76 um pixels, two 128 x 128 crops at -1.5 and
// +1.5 mm (disc 300 um), default plan settings with 4 pixel sub-samples as
// the core fit asks for them, and its circular pupil.
#include <string>

#include "DiffractionData.h"
#include "DiffractionPlan.h"

struct TSmallPairPlan {
  TPlaneGeometryArray Planes;
  TPropagationPlan Plan;
  TPupilModel Pupil;
};

// False with the planner's message when the plan fails.
inline bool MakeSmallPairPlan(TSmallPairPlan& out, std::string& message) {
  out.Planes.assign(2, TPlaneGeometry{});
  for (int p = 0; p < 2; ++p) {
    out.Planes[p].Width = out.Planes[p].Height = 128;
    out.Planes[p].PitchXUm = out.Planes[p].PitchYUm = 3.76;
    out.Planes[p].AxisX = out.Planes[p].AxisY = 63.5;
    out.Planes[p].ZMm = p == 0 ? -1.5 : 1.5;
  }
  TPropagationSettings settings = DefaultPropagationSettings();
  settings.PixelSubsamples = 4;
  if (!PlanPropagation(out.Planes, settings, out.Plan, message, 200.0, 1000.0, 550.0)) return false;
  out.Pupil = CreatePupilModel(200.0, 0.0, 1000.0, 550.0, out.Plan.PupilSamples, 8);
  return true;
}
