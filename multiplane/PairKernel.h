#pragma once
// The diffraction-model road of every single-pair analysis: either the
// core's DM refinement of the registered pair or the multi-plane joint fit
// of its two images, both returning a TWavefrontResult on the INTRA grid
// and a TAdvancedDiagnostics report.
//
// Report of the multi-plane fit: Message holds the one-line summary,
// Warnings the solver's warnings, GridProfileText the plan text and TotalMs
// the elapsed time; FastFallback stays false (no DM grid fallback).
#include <string>

#include "DiffractionData.h"
#include "ImageTypes.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// The unregistered pair as recorded, for the diffraction fits to see the
// recorded discs rather than the resampled ones. Filled by PairRawImages.
struct TPairRawImages {
  bool Valid = false;  // both images present and a pixel pitch above 0
  TDoubleImage IntraRaw;
  TDoubleImage ExtraRaw;  // unrotated, as recorded
  double IntraCentreX = 0.0;  // disc centre (column, row); NaN = not given
  double IntraCentreY = 0.0;
  double ExtraCentreX = 0.0;
  double ExtraCentreY = 0.0;
  double RawPixelUm = 0.0;
  // The registered pair is these images resampled about these centres
  // without scaling (the EXTRA turned by 180 degrees first when
  // ExtraTurned): the DM kernel then fits them moved by whole pixels.
  bool RegisteredAboutCentres = false;
  bool ExtraTurned = false;
};

// "multi-plane joint fit" for apkMultiPlane, else "DM (pair)".
std::string PairKernelText(TAdvancedPairKernel kernel);

// No raw images: not valid, empty images, NaN centres, pitch 0.
TPairRawImages NoPairRawImages();

// Valid when both images have a width above 0 and PixelUm is above 0.
TPairRawImages PairRawImages(const TDoubleImage& intra, const TDoubleImage& extra, double intraCentreX,
                             double intraCentreY, double extraCentreX, double extraCentreY, double pixelUm);

// Intra, Extra and Mask are the registered pair on the common pupil grid,
// EXTRA rotated by 180 degrees like the INTRA orientation. With apkMultiPlane
// the multi-plane joint fit, otherwise the core's DM refinement, which fits
// the pair of WholePixelFitPair where there is one (and never reads Raw
// otherwise). Raises on failure; EDiffractionCancelled passes through.
void ReconstructPairDiffraction(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                const TByteMask& mask, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                const TPairRawImages& raw, TAdvancedDiagnostics& report);
// The same without raw images.
void ReconstructPairDiffraction(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                const TByteMask& mask, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                TAdvancedDiagnostics& report);

// The joint fit of the pair as two measurement planes by the multi-plane
// driver. Raises "Multi-plane kernel: ..." for a bad pair; the driver's
// errors pass unchanged (one retry with uniform variances when the
// background noise is zero). Neither sets nor clears the stop request.
void ReconstructPairMultiPlane(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                               const TByteMask& mask, const TRoddierInstrument& instrument,
                               const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                               const TPairRawImages& raw, TAdvancedDiagnostics& report);

// The recorded pair moved onto the registered pair's grid by whole pixels
// (the EXTRA turned as registered), each plane's detector axis at the
// sub-pixel rest of its centre; false where that does not apply: Raw not
// registered about its centres, no finite centres, a sampling scale other
// than 1 or another pitch, a crop beyond the image, or a crop whose disc
// centroid is not where the registered image has it (within 0.3 px).
bool WholePixelFitPair(const TDoubleImage& intra, const TDoubleImage& extra, const TRoddierCalibration& calibration,
                       const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedFitPair& fit);

// Disc centre of a raw image: the image centre when it is flat or has no
// weight, else the centroid of the pixels above the mid level, each
// weighted by its value minus that level.
void RawDiscCentre(const TDoubleImage& image, double& x, double& y);

// --- Steps of the multi-plane fit, offered for their tests -----------------

// The driver's options for a pair: the options' order (2 .. 20) and mode
// removals, gain noise model, positions checked against the discs when the
// defocus is known and scaled to them otherwise, pupil scaled to the discs,
// the remeasuring, amplitude and weight-check passes, no output map; each
// RODDIER_MP_KERNEL_* variable, read at every call, can switch one off
// ("1" switches blur fitting on).
TDiffractionOptions PairKernelDiffractionOptions(const TAdvancedOptions& options, bool defocusKnown);

// The defocus of both planes is known: given per plane in the options or
// in the instrument (not derived from the disc).
bool PairDefocusKnown(const TRoddierCalibration& calibration, const TAdvancedOptions& options);

// The input checks and the two measurement planes "INTRA" and "EXTRA",
// each cropped about its disc.
TMeasurementPlaneArray PairKernelPlanes(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                                        const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                                        const TAdvancedOptions& options, const TPairRawImages& raw);
