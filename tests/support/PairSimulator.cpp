/*
 * Simulates a defocused image pair from a known wavefront and switches the process-wide model
 * settings for tests. SimulatePair goes from instrument to disc radius, mask and calibration, then
 * to the grid, the wavefront map and one simulation context, from which both planes are rendered
 * in turn. The options it fills on the way are returned with the images, so a solver can be run
 * with the same defocus, sign and grid.
 */
#include "PairSimulator.h"

#include <cmath>
#include <stdexcept>

#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierCudaBackend.h"
#include "RoddierCore.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "SyntheticWavefront.h"

// The defocus times half the aperture ratio gives the radius in mm: 1.5 x 200 / 2000 = 0.15 mm,
// which is 39.9 px of 0.00376 mm.
double SimulatedDiscRadiusPx(const TRoddierInstrument& ins) {
  const double pixelMm = ins.PixelSizeUm * ins.Binning / 1000.0;
  return ins.DefocusMm * ins.ApertureMm / (2.0 * ins.FocalLengthMm) / pixelMm;
}

TDoubleImage ZernikeTermsMap(const std::vector<TPairZernikeTerm>& terms, int width, int height, double radiusPx) {
  TDoubleImage map(width, height, 0.0);
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  for (const TPairZernikeTerm& t : terms)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) map[y][x] += t.Nm * HandZernike(t.N, t.M, x, y, cx, cy, radiusPx);
  return map;
}

namespace {

// The plane arrays again with another subsample count; the pupil positions
// follow from the grid indices as BuildSimContext made them.
void UseSubsamples(TSimContext& ctx, int subsamples, const TRoddierCalibration& cal, const TRoddierInstrument& ins,
                   double pupilStepMm, const TAdvancedOptions& o) {
  // BuildSimContext has already made the planes for its own count, so an equal count needs no
  // rebuild.
  if (subsamples == ctx.Subsamples) return;
  ctx.Subsamples = subsamples;
  const int n = ctx.Grid, c = n / 2;
  const double half = ins.ApertureMm / 2.0;
  TDoubleVector px, py;
  // GridIndex is row-major with the pupil centre at (c, c). On a grid of 256, index 32906 is
  // column 138, row 128, hence 10 steps right of the centre; dividing by the half aperture puts
  // the rim at 1.
  for (std::int32_t index : ctx.GridIndex) {
    px.push_back((index % n - c) * pupilStepMm / half);
    py.push_back((index / n - c) * pupilStepMm / half);
  }
  // A DefocusSign of 0 counts as +1. Plane 0 (INTRA) gets the opposite sign to plane 1 (EXTRA).
  const int s = o.DefocusSign < 0 ? -1 : 1;
  BuildSimPlane(ctx, 0, px, py, cal, ins, pupilStepMm, o.IntraDefocusMm, o.IntraSamplingScale, -s);
  BuildSimPlane(ctx, 1, px, py, cal, ins, pupilStepMm, o.ExtraDefocusMm, o.ExtraSamplingScale, s);
}

}  // namespace

TSimulatedPair SimulatePair(const TPairSimulation& sim) {
  TSimulatedPair out;
  const TRoddierInstrument& ins = sim.Instrument;
  const double radius = SimulatedDiscRadiusPx(ins);
  const double cx = (sim.Width - 1) / 2.0, cy = (sim.Height - 1) / 2.0;
  out.Mask = MakeAnnularMask(sim.Width, sim.Height, cx, cy, radius, sim.Obstruction * radius);
  std::string message;
  if (!CalculateRoddierCalibration(ins, sim.DefocusSign, radius, MaskPixelArea(out.Mask), sim.Obstruction,
                                   out.Calibration, message))
    throw std::runtime_error("SimulatePair: " + message);

  TAdvancedOptions& o = out.Options;
  o = DefaultAdvancedOptions();
  o.DefocusSign = sim.DefocusSign;
  o.IntraDefocusMm = sim.IntraDefocusMm;
  o.ExtraDefocusMm = sim.ExtraDefocusMm;
  o.GridProfile = sim.GridProfile;
  o.GridSize = sim.Grid;

  std::string problem, profile;
  std::int32_t precise = 0;
  bool fallback = false;
  ResolveAdvancedGrid(problem, sim.Width, sim.Height, ins, out.Calibration, o, out.Grid, precise, out.PupilStepMm,
                      profile, fallback);
  if (!problem.empty()) throw std::runtime_error("SimulatePair: " + problem);

  // A given map wins over Terms and must have the size of the frame, since mask, context and
  // images all share it.
  out.Wavefront = sim.Map.Empty() ? ZernikeTermsMap(sim.Terms, sim.Width, sim.Height, radius) : sim.Map;
  if (!out.Wavefront.SameSize(sim.Width, sim.Height)) throw std::runtime_error("SimulatePair: map size");

  TSimContext ctx;
  BuildSimContext(ctx, sim.Width, sim.Height, out.Mask, out.Calibration, ins, out.PupilStepMm, out.Grid,
                  o.DefocusSign, o, true);
  UseSubsamples(ctx, sim.Subsamples > 0 ? sim.Subsamples : 1, out.Calibration, ins, out.PupilStepMm, o);

  // Annulus area times level: an obstruction of 0.3 leaves 0.91 of the full disc's flux. Dividing
  // by the plane's own total below makes both images carry this same flux above the background,
  // whatever their defocus.
  const double flux = sim.DiscLevel * M_PI * radius * radius * (1.0 - sim.Obstruction * sim.Obstruction);
  auto plane = [&](int index, std::uint64_t seed) {
    // The intensities are read from ctx.Scratch, which both planes share, so each image is copied
    // out before the next plane is simulated.
    const double total = SimulatePlane(ctx, index, out.Wavefront);
    TDoubleImage image(sim.Width, sim.Height, 0.0);
    for (std::size_t i = 0; i < image.Size(); ++i) image.Data()[i] = sim.Background + flux * ctx.Scratch[i] / total;
    if (sim.NoiseSigma > 0.0) AddGaussianNoise(image, sim.NoiseSigma, seed);
    return image;
  };
  out.Intra = plane(0, sim.Seed);
  out.Extra = plane(1, sim.Seed + 1);
  // Turned after the noise is added, so the noise turns with the image. Wavefront and Mask keep
  // their orientation, and a solver has to turn EXTRA back first.
  if (sim.ExtraRotated180) out.Extra = RotateImage180(out.Extra);
  return out;
}

// The radius comes to 2.25 x 200 / 2000 / 0.00376 = 59.8 px, which leaves about 20 px of
// background on each side of the 160 px frame.
TPairSimulation SampleMeasurementSimulation() {
  TPairSimulation s;
  s.Instrument = TRoddierInstrument{200.0, 1000.0, 3.76, 1.0, 550.0, 2.25};
  s.Width = s.Height = 160;
  s.Terms = {{4, 0, 50.0}, {2, 2, 20.0}};
  s.DiscLevel = 1000.0;
  s.Background = 50.0;
  s.NoiseSigma = 2.0;
  s.Seed = 20240601;
  s.ExtraRotated180 = true;
  return s;
}

// The overrides come after RoddierSettingsInit so that they are the values left in force. Cached
// device contexts are released before the library is unloaded.
void UseCpuDiffractionModel(const std::string& libraryDir) {
  RoddierSettingsInit();
  SORUseGPU = false;
  SORForwardIterations = 0;
  DMPixelSubsamples = 2;
  ReleaseAdvancedCudaContextCache();
  RoddierCudaUnload();
  RoddierGpuSetExecutableDirForTesting(libraryDir);
}

// Call this once a test is done with UseCpuDiffractionModel, because the settings are globals that
// later tests in the same process would otherwise inherit.
void RestoreDiffractionModelSettings() {
  ReleaseAdvancedCudaContextCache();
  RoddierCudaUnload();
  RoddierGpuSetExecutableDirForTesting("");
  SORForwardSettingsInit();
  DMPixelSubsamplesInit();
}
