#pragma once
// PSF and MTF of a solved wavefront. The PSF is |FFT of the pupil
// function|^2 on a zero-padded grid; the two MTF curves (the bare pupil's
// "theoretical" one and the "measured" one with the wavefront) are the
// pupil autocorrelation along the two image axes, summed over pixel pairs;
// the theoretical curve is the analytic MTF of the annular pupil and the
// measured one that curve times the aberration's share of the autocorrelation,
// interpolated between whole-pixel shifts so that neither shows steps.
// No widget set here: results/gui draws the pictures.
#include <cstdint>
#include <string>

#include "ResultsUnit.h"
#include "RoddierCore.h"

struct TOpticalAnalysisData {
  TDoubleImage PSF;  // GridSize x GridSize, zero frequency at (N/2, N/2), peak 1
  TDoubleVector Frequencies;  // 101 entries k/100 (single precision), 1 = cut-off
  TDoubleVector TheoreticalMTF;
  TDoubleVector MeasuredMTF;
  std::int32_t GridSize = 0;
  std::int32_t PupilWidth = 0;
  std::int32_t PupilHeight = 0;
  bool Valid = false;
  // D / (lambda f) in cycles per mm in the focal plane; NaN when the aperture
  // or the focal length is not known.
  double CutOffCyclesPerMm = 0;
};

// The diffraction-limited MTF of an annular pupil at the frequency Nu
// (1 = cut-off) for the linear obstruction Epsilon (0 = full disc), after
// O'Neill (1956); 0 beyond the cut-off.
double AnnularPupilMtf(double nu, double epsilon);

// D / (lambda f) in cycles/mm for the aperture and focal length in mm and the
// wavelength in nm; NaN unless all three are above 0.
double MtfCutOffCyclesPerMm(double apertureMm, double focalLengthMm, double wavelengthNm);

// The title of the MTF plots' frequency axis, with the cut-off when known.
std::string MtfFrequencyAxisTitle(double cutOffCyclesPerMm);

// The largest map side the PSF grid holds.
constexpr std::int32_t kPsfMaxGrid = 2048;

void ClearOpticalAnalysis(TOpticalAnalysisData& data);

// The selected map when UseSelectedMap is set and it has the SOR map's size
// (width above 0), else the SOR map.
const TDoubleImage& OpticalAnalysisMap(const TWavefrontResult& result, bool useSelectedMap);

// Side of the PSF grid for a map whose larger side is M: the power of two
// at or above max(8 M, 512), at most 2048.
std::int32_t PsfGridSize(std::int32_t largerSide);

// PSF and both MTF curves; a wavelength of 0 or below counts as 555 nm.
// ApertureMm and FocalLengthMm give only CutOffCyclesPerMm. Raises "The wavefront for PSF
// is unavailable.", "The wavefront for MTF is unavailable.", "The pupil mask
// is empty.", "The pupil mask is too small for MTF calculation." or, for a
// map larger than the grid, "The wavefront for PSF is larger than 2048 × 2048
// samples.".
TOpticalAnalysisData CalculatePSFAndMTF(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm,
                                        double apertureMm, double focalLengthMm);

// The 101-point curves alone (used by the report as well).
void ComputeMtfCurves(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm,
                      TDoubleVector& frequencies, TDoubleVector& theoreticalMTF, TDoubleVector& measuredMTF);

// The centred square of the PSF that DrawPSF shows at a zoom of 1 .. 16.
bool PsfCropWindow(const TDoubleImage& psf, std::int32_t zoom, std::int32_t& x0, std::int32_t& y0,
                   std::int32_t& side);

// The window (X0, Y0, W, H) of Data stretched to CW x CH (each at least 1)
// by nearest sample, as grey from its minimum (black) to its maximum
// (white), with LogScale on ln(1 + v). False when W or H is 0 or below.
bool ComposeGrayImageWindow(const TDoubleImage& data, std::int32_t x0, std::int32_t y0, std::int32_t w,
                            std::int32_t h, std::int32_t clientWidth, std::int32_t clientHeight, bool logScale,
                            TRGB24Image& image);

// The Ronchigram of the map (OpticalAnalysisMap) for a grating of LinesPerMm
// (below 1 counts as 1) at DefocusMm from the focus (clamped to +-0.99 F):
// square bars of softness 0.06, single pass, stretched to CW x CH (each at
// least 1), black outside the pupil. False when there is nothing to show
// (empty map or mask, a problem of the model). Raises "Focal length must be
// greater than zero for the Ronchigram." for F of 0 or below.
bool ComposeRonchigramImage(const TWavefrontResult& result, bool useSelectedMap, double apertureMm,
                            double focalLengthMm, double defocusMm, std::int32_t linesPerMm, std::int32_t clientWidth,
                            std::int32_t clientHeight, TRGB24Image& image);
