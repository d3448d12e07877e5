#pragma once
// Test bench: a defocused INTRA/EXTRA pair with a known wavefront, simulated
// by the core's diffraction pair model, for checking every solver against a
// known answer.
//
// Geometry. The discs are centred on the map centre ((W - 1) / 2, (H - 1) / 2)
// with the geometric radius R = DefocusMm / (2 f / A) / EffectivePixelUm
// (EffectivePixelUm = PixelSizeUm x Binning), as if the pair mapping had
// registered them already: both images show the pupil the same way round
// (the model reads the INTRA plane point-reflected). Set ExtraRotated180 for
// an EXTRA frame as the camera records it, which the main window's
// "rotate EXTRA by 180 degrees" option turns back.
//
// Wavefront. Either Map (W x H, nm, used as given; it should be defined a
// pixel beyond the disc, since the model interpolates bilinearly) or the sum
// of Terms: circle Zernikes Z(n, m) in the ANSI/OSA normalisation (unit RMS
// over the unit disc, n <= 6, m < 0 sine terms) on the disc of radius R
// about the map centre, evaluated over the whole map. A coefficient of c nm
// therefore gives c nm RMS over a full disc, which is what the DM basis and
// the annular Zernike fit report for that mode (to the accuracy of the
// pixel disc). With an obstruction the fit's annular modes are not the
// circle terms (c nm of Z(4,0) reads about 0.83 c at 30 %): compare with the
// fit of Wavefront on Mask instead. The sign convention is the model's for
// DefocusSign.
//
// Edge. The disc edge is diffracted (Fresnel): the geometric edge R lies at
// a quarter of the plateau level, and the half level, where the robust disc
// measurement puts the edge, lies 0.176 / sqrt(W020 / lambda) of R inside
// it (W020 = DefocusMm / (8 (f / A)^2)): 3 % at 200 px in the example
// telescope. benchmarks/RoddierAccuracy.cpp tabulates what the SOR road makes
// of such pairs.
//
// Photometry. Each image is Background + DiscLevel x (model intensity
// scaled so that its total flux is DiscLevel x pi R^2 (1 - Obstruction^2)),
// so the mean level inside a flat disc is about DiscLevel; then Gaussian
// noise of NoiseSigma from a fixed seed (INTRA uses Seed, EXTRA Seed + 1).
//
// Model. The FFT grid and the pupil step come from ResolveAdvancedGrid with
// GridProfile, or Grid when it is not 0 (the pupil step is then the one the
// automatic grid would use). The whole pupil is sampled (the mask is
// ignored), with the rim values interpolated from the map beyond the disc,
// as the real pupil would image. Subsamples detector subsamples per axis
// integrate each pixel (more than the solver's default, so a solve does not
// see its own model exactly). Raises std::runtime_error when the grid is not
// usable or the instrument is not valid.
#include <cstdint>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"

struct TPairZernikeTerm {
  int N = 0;
  int M = 0;
  double Nm = 0.0;
};

struct TPairSimulation {
  // The example telescope: 200 mm f/5, 3.76 um pixels, 550 nm, 1.5 mm defocus
  // (disc radius 39.9 px).
  TRoddierInstrument Instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 1.5};
  int Width = 128;
  int Height = 128;
  double Obstruction = 0.0;  // inner / outer radius of the pupil
  int DefocusSign = 1;
  double IntraDefocusMm = 0.0;  // 0 = Instrument.DefocusMm
  double ExtraDefocusMm = 0.0;
  std::vector<TPairZernikeTerm> Terms;
  TDoubleImage Map;  // when not empty, the wavefront instead of Terms
  TAdvancedGridProfile GridProfile = agpPrecise;
  int Grid = 0;
  int Subsamples = 4;
  double DiscLevel = 1000.0;
  double Background = 0.0;
  double NoiseSigma = 0.0;
  std::uint64_t Seed = 1;
  bool ExtraRotated180 = false;
};

struct TSimulatedPair {
  TDoubleImage Intra;
  TDoubleImage Extra;
  TDoubleImage Wavefront;  // the map the model saw, nm
  TByteMask Mask;          // the annular pupil mask of radius R
  TRoddierCalibration Calibration;
  // DefaultAdvancedOptions with this pair's defocus, sign and grid: ready
  // for a DM solve of the pair.
  TAdvancedOptions Options;
  std::int32_t Grid = 0;
  double PupilStepMm = 0.0;
};

// The geometric disc radius in map pixels for the instrument.
double SimulatedDiscRadiusPx(const TRoddierInstrument& instrument);

// The wavefront of Terms over a W x H map for a disc of the given radius.
TDoubleImage ZernikeTermsMap(const std::vector<TPairZernikeTerm>& terms, int width, int height, double radiusPx);

TSimulatedPair SimulatePair(const TPairSimulation& simulation);

// The sample measurement shipped in samples/: 200 mm f/5, 3.76 um pixels,
// 550 nm, 2.25 mm defocus each side, discs of 120 px diameter in 160 x 160
// frames; 50 nm RMS of primary spherical aberration Z(4,0) and 20 nm RMS of
// astigmatism Z(2,2); a little background and noise; the EXTRA frame as the
// camera records it (turned by 180 deg).
TPairSimulation SampleMeasurementSimulation();

// The settings a DM pair test runs under: the CPU model (no GPU library in
// LibraryDir, no cached device context), no SOR forward refinement and 2 x 2
// detector subsamples; Restore... goes back to the environment's.
void UseCpuDiffractionModel(const std::string& libraryDir);
void RestoreDiffractionModelSettings();
