#pragma once
// The DM reconstruction of one registered INTRA/EXTRA pair: the SOR road
// gives the start map (optionally refined by forward simulation), then the
// wavefront is optimised in the DM modes until the simulated defocused
// images of both planes match the observed ones, on the GPU when the backend
// is usable and on the CPU otherwise. The DM result is returned only when it
// lowers the joint objective; otherwise the start result comes back.
#include <string>

#include "ImageTypes.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// Raises with a plain message on invalid input or a failure of the model;
// GPU problems never raise, they lead to the CPU search (BackendText says
// why). Diagnostics keep what was filled when it raises.
void ReconstructRoddier_Advanced(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                 const TByteMask& mask, const TRoddierInstrument& instrument,
                                 const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                 TAdvancedDiagnostics& diagnostics);

// The pair the search fits instead of the registered one: the recorded
// images moved onto the map by whole pixels only (W x H as the registered
// pair, the same way round), the sub-pixel rest of each plane's centring in
// its detector axis. An interpolated sub-pixel shift moves the diffracted
// edge by another amount than the disc body, which the model reads as coma.
struct TAdvancedFitPair {
  TDoubleImage Intra;
  TDoubleImage Extra;
  TDetectorAxes Axes;
};

// The same with the search on Fit: the SOR start still comes from the
// registered Intra and Extra; the tilt modes are searched too (the position
// of the discs is the centring's, not the start's) and what they changed is
// left out of the result, whose tilt stays the start's.
void ReconstructRoddier_Advanced(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                 const TByteMask& mask, const TRoddierInstrument& instrument,
                                 const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                 const TAdvancedFitPair& fit, TAdvancedDiagnostics& diagnostics);

// The scale, sampling, grid, search and backend lines of a DM report, each
// line Prefix + text + "\n"; empty without a recorded scale.
std::string AdvancedScaleReportText(const TAdvancedDiagnostics& diagnostics, const std::string& prefix);
