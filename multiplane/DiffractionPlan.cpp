/*
 * Turns detector geometry and optical figures into one pupil sample count and one FFT grid size
 * that serve every plane, or into a message about the first condition that fails. PlanPropagation
 * checks the inputs, takes the pupil count from the plane that asks for the widest field, then the
 * grid from that count and the finest pixel demand, and last derives the per-plane figures from
 * the chosen grid. A spectral band is handled by expanding the planes with BandPlanes and running
 * the same planner on the longer list. The propagator reuses BandPlanes, PropagationDistance and
 * DetectorToFocal, so its plane order and coordinates agree with the plan's.
 */
#include "DiffractionPlan.h"

#include <algorithm>
#include <cmath>

#include "ComplexMathUnit.h"
#include "OrvoText.h"

namespace {

// Starting value of the maximum in PlanPropagation, so it also binds an explicit count:
// PupilSamples = 64 is refused even where the geometry alone would need less.
constexpr double kMinAutoPupilSamples = 128.0;

// Sample counts are worked out in double: a tiny pitch or a huge span must
// give a message with the whole number, not an overflowed integer.
std::string CountText(double count) { return FormatFloat("0", count); }

// A nm is 1e-6 mm, so 550 nm gives 5.5e-4 mm. A wavelength of 0 means the reference; negative ones
// are refused by PlanPropagation before it calls this.
double PlaneWavelengthMm(const TPlaneGeometry& plane, double referenceNm) {
  return (plane.WavelengthNm > 0.0 ? plane.WavelengthNm : referenceNm) * 1e-6;
}

// Larger side of the box holding the detector corners (pixel edges, mapped
// to the focal plane) and the disc of radius DiscUm / 2 about the axis.
double DetectorSpan(const TPlaneGeometry& plane, double discUm) {
  const double r = 0.5 * discUm;
  // Starting from the disc's own box keeps the axis inside the span even when the detector lies
  // beside it. With 100 pixels of 10 um and the axis at 49.5 the corners lie at -500 and +500 um:
  // a span of 1000, or 1200 once the disc measures 1200.
  double minX = -r, maxX = r, minY = -r, maxY = r;
  for (const double cx : {-0.5, plane.Width - 0.5}) {
    for (const double cy : {-0.5, plane.Height - 0.5}) {
      double fx = 0.0, fy = 0.0;
      DetectorToFocal(plane, (cx - plane.AxisX) * plane.PitchXUm, (cy - plane.AxisY) * plane.PitchYUm, fx, fy);
      minX = std::min(minX, fx);
      maxX = std::max(maxX, fx);
      minY = std::min(minY, fy);
      maxY = std::max(maxY, fy);
    }
  }
  return std::max(maxX - minX, maxY - minY);
}

bool Fail(std::string& message, const std::string& text) {
  message = text;
  return false;
}

}  // namespace

bool IsFiniteNumber(double x) { return std::isfinite(x); }

// The distance L of the transform's sampling lambda L / (N dx): f for the
// focal-plane Fourier transform of the pupil with the defocus as a pupil
// phase, f + z for the Fresnel transform to the plane itself, whose pupil
// phase keeps what the Fresnel kernel does not cancel of the lens's (Goodman
// (2005) Introduction to Fourier Optics, 3rd ed., 4.2 and 5.2).
double PropagationDistance(TDiffractionPropagation model, double focalLengthMm, double zMm) {
  return model == dpmFresnel ? focalLengthMm + zMm : focalLengthMm;
}

void DetectorToFocal(const TPlaneGeometry& geometry, double x, double y, double& fx, double& fy) {
  // The offsets are taken from the optical axis, so mirror and rotation both act about it and add
  // no shift. BuildSampling in the propagator depends on this: it maps columns and rows separately
  // and adds the results. A quarter turn takes (1, 0) to (0, 1).
  if (geometry.MirrorX) x = -x;
  if (geometry.MirrorY) y = -y;
  if (geometry.Rotation != 0.0) {
    const double c = std::cos(geometry.Rotation), s = std::sin(geometry.Rotation);
    // Held apart from x because the next line still needs the unrotated x.
    const double rx = x * c - y * s;
    y = x * s + y * c;
    x = rx;
  }
  fx = x;
  fy = y;
}

bool IsEven235(std::int64_t n) {
  // Refusing values below 2 first also keeps 0 out of the division loop, which would never end
  // since 0 % 2 is 0. As examples, 360 divides down to 1 and passes, while 14 leaves 7 and fails.
  if (n < 2 || n % 2 != 0) return false;
  for (const std::int64_t f : {2, 3, 5})
    while (n % f == 0) n /= f;
  return n == 1;
}

TPropagationSettings DefaultPropagationSettings() { return TPropagationSettings{}; }

TPlaneGeometry PlaneGeometryOf(const TMeasurementPlane& plane) {
  TPlaneGeometry g;
  g.Width = plane.Image.Width();
  g.Height = plane.Image.Height();
  g.PitchXUm = plane.PitchXUm;
  g.PitchYUm = plane.PitchYUm;
  // A non-finite axis means the image centre. With pixel centres at integers that is 50 for 101
  // columns and 49.5 for 100, so the geometry handed on has a finite axis.
  g.AxisX = IsFiniteNumber(plane.AxisX) ? plane.AxisX : (g.Width - 1) / 2.0;
  g.AxisY = IsFiniteNumber(plane.AxisY) ? plane.AxisY : (g.Height - 1) / 2.0;
  g.Rotation = plane.Rotation;
  g.MirrorX = plane.MirrorX;
  g.MirrorY = plane.MirrorY;
  g.ZMm = plane.PositionMm;
  g.WavelengthNm = plane.WavelengthNm;
  return g;
}

TPlaneGeometryArray BandPlanes(const TPlaneGeometryArray& planes, double bandNm, std::int32_t bandSamples,
                               double wavelengthNm) {
  TPlaneGeometryArray band;
  band.reserve(planes.size() * static_cast<std::size_t>(std::max(bandSamples, 0)));
  // The planes are the inner loop, which gives the index b x plane count + p that the plan's
  // vectors and the propagator share. A band of 10 nm in 5 samples yields the offsets 0, +2, -2,
  // +4 and -4 nm.
  for (std::int32_t b = 0; b < bandSamples; ++b) {
    // The halving is an integer division, so samples 1 and 2 share one step and samples 3 and 4
    // the next, which makes symmetric pairs about sample 0.
    const double step = ((b + 1) / 2) * bandNm / bandSamples;
    const double offset = b % 2 == 1 ? step : -step;
    for (const TPlaneGeometry& plane : planes) {
      TPlaneGeometry copy = plane;
      if (b >= 1) copy.WavelengthNm = (plane.WavelengthNm > 0.0 ? plane.WavelengthNm : wavelengthNm) + offset;
      band.push_back(copy);
    }
  }
  return band;
}

// On failure the plan may already hold some per-plane entries while PupilSamples and GridSize are
// still 0, so callers must go by the result, not by the vectors.
bool PlanPropagation(const TPlaneGeometryArray& planes, const TPropagationSettings& settings, TPropagationPlan& plan,
                     std::string& message, double apertureMm, double focalLengthMm, double wavelengthNm) {
  plan = TPropagationPlan{};
  message.clear();
  if (planes.empty()) return Fail(message, "no planes");

  if (settings.BandSamples >= 2 && settings.BandNm > 0.0) {
    // An even count would leave one offset without its partner. The largest offset stays below
    // half the band, so a band narrower than the reference wavelength cannot push a plane at that
    // wavelength to zero or below. The negated comparison also refuses a NaN wavelength.
    if (settings.BandSamples % 2 == 0 || !(settings.BandNm < wavelengthNm))
      return Fail(message, "spectral band: odd number of samples and a width below the wavelength needed");
    TPropagationSettings mono = settings;
    // One sample sends the inner call past this branch, so the recursion is one level deep.
    mono.BandSamples = 1;
    // Messages and description number the expanded list: with 3 planes, the first plane of band
    // sample 1 is reported as plane 4.
    const bool ok = PlanPropagation(BandPlanes(planes, settings.BandNm, settings.BandSamples, wavelengthNm), mono,
                                    plan, message, apertureMm, focalLengthMm, wavelengthNm);
    // Set after the inner call, because that call resets the plan and would wipe them.
    plan.BandNm = settings.BandNm;
    plan.BandSamples = settings.BandSamples;
    plan.Description += "\n" + Format("  spectral band %s nm, %d wavelengths per plane",
                                      FormatFloat("0.#", settings.BandNm), settings.BandSamples);
    return ok;
  }

  const auto positive = [](double v) { return IsFiniteNumber(v) && v > 0.0; };
  if (!positive(apertureMm) || !positive(focalLengthMm) || !positive(wavelengthNm))
    return Fail(message, "aperture, focal length and wavelength must be positive");

  // A NaN setting counts like one out of range.
  const double margin = settings.Margin >= 1.0 ? settings.Margin : 1.1;
  const double samplesPerPixel = settings.SamplesPerPixel > 0.0 ? settings.SamplesPerPixel : 2.0;
  const std::int32_t pad = std::max(settings.MinPad, 2);
  const std::int32_t limit = settings.GridLimit >= 1 ? settings.GridLimit : 4096;
  const std::int32_t subsamples = std::max(settings.PixelSubsamples, 1);

  const std::size_t count = planes.size();
  std::vector<double> distance(count), lambdaMm(count);
  double need = kMinAutoPupilSamples;
  for (std::size_t p = 0; p < count; ++p) {
    const TPlaneGeometry& plane = planes[p];
    const int number = static_cast<int>(p) + 1;
    // The axis and rotation are tested too: a NaN there would make every
    // later figure NaN instead of giving a message.
    if (plane.Width < 1 || plane.Height < 1 || !positive(plane.PitchXUm) || !positive(plane.PitchYUm) ||
        !IsFiniteNumber(plane.ZMm) || !IsFiniteNumber(plane.AxisX) || !IsFiniteNumber(plane.AxisY) ||
        !IsFiniteNumber(plane.Rotation))
      return Fail(message, Format("plane %d: invalid detector geometry or position", number));
    // With the Fresnel model the distance is f + z, so z = -1200 mm at f = 1000 mm gives -200 and
    // is refused below. With the focal scale it is f whatever z is.
    distance[p] = PropagationDistance(settings.Propagation, focalLengthMm, plane.ZMm);
    if (!(distance[p] > 0.0))
      return Fail(message, Format("plane %d: position %s mm is behind the exit pupil", number,
                                  FormatFloat("0.###", plane.ZMm)));
    // Similar triangles of the converging cone, in um: 2 mm from focus with a 200 mm aperture and
    // f = 1000 mm the disc is 400 um wide.
    const double disc = std::fabs(plane.ZMm) * apertureMm / focalLengthMm * 1000.0;
    plan.DiscUm.push_back(disc);
    const double span = DetectorSpan(plane, disc);
    plan.SpanUm.push_back(span);
    if (!IsFiniteNumber(plane.WavelengthNm) || plane.WavelengthNm < 0.0)
      return Fail(message, Format("plane %d: invalid wavelength", number));
    lambdaMm[p] = PlaneWavelengthMm(plane, wavelengthNm);
    // The FFT field is lambda L / dx with dx = aperture / samples; setting it to at least margin x
    // span and solving for the samples gives this line. A span of 1000 um with a 100 mm aperture,
    // 600 nm, L = 1000 mm and margin 1.1 needs 183.3, hence 184 samples.
    need = std::max(need, std::ceil(margin * span / 1000.0 * apertureMm / (lambdaMm[p] * distance[p])));
  }
  // The automatic count is rounded up to even, 185 becoming 186. An explicit count is compared
  // with this figure but otherwise kept as given, odd ones included.
  need = 2.0 * std::ceil(need / 2.0);

  double np = need;
  if (settings.PupilSamples >= 1) {
    np = settings.PupilSamples;
    if (np < need)
      return Fail(message, Format("pupil grid %d samples too coarse: the FFT field must cover the ROI and the "
                                  "defocused disc of every plane, at least %s samples needed (or crop the images / "
                                  "use planes closer to focus)",
                                  settings.PupilSamples, CountText(need)));
  }

  const double dx = apertureMm / np;
  double leastGrid = pad * np;
  for (std::size_t p = 0; p < count; ++p) {
    const double minPitch = std::min(planes[p].PitchXUm, planes[p].PitchYUm);
    // Here the FFT step lambda L / (grid x dx) must fit samplesPerPixel times into the smaller
    // pitch. For 600 nm, L = 1000 mm, dx = 0.5 mm, a 5 um pitch and 2 samples per pixel that takes
    // a grid of about 480.
    leastGrid = std::max(leastGrid, std::ceil(samplesPerPixel * lambdaMm[p] * distance[p] * 1000.0 / (dx * minPitch)));
  }

  const auto beyondLimit = [&](double grid) {
    return Fail(message, Format("FFT grid %s exceeds the limit %d (pupil %s samples x padding %d); crop the images to "
                                "the star, use binning or planes closer to focus",
                                CountText(grid), limit, CountText(np), pad));
  };
  double grid = 0.0;
  if (settings.GridSize < 1) {
    // Past the power-of-two range the least grid itself is what exceeds.
    if (!(leastGrid <= static_cast<double>(1 << 30))) return beyondLimit(leastGrid);
    // The range test above comes first because this cast could not hold a larger value; being
    // negated, it also sends a NaN to the message.
    grid = NextPowerOfTwo(static_cast<std::int32_t>(leastGrid));
  } else {
    grid = settings.GridSize;
    if (!IsEven235(settings.GridSize))
      return Fail(message, Format("FFT grid %d is not an even product of the factors 2, 3 and 5", settings.GridSize));
    if (grid < leastGrid)
      return Fail(message, Format("FFT grid %d too small: at least %s needed (padding %d x pupil %s, %s FFT samples "
                                  "per pixel)",
                                  settings.GridSize, CountText(leastGrid), pad, CountText(np),
                                  FormatFloat("0.#", samplesPerPixel)));
  }
  // The limit binds a given grid size as well as an automatic one.
  if (grid > limit) return beyondLimit(grid);

  const std::int32_t n = static_cast<std::int32_t>(grid);
  for (std::size_t p = 0; p < count; ++p) {
    const double lambdaL = lambdaMm[p] * distance[p];
    const double fftStep = lambdaL / (n * dx) * 1000.0;
    plan.FFTStepUm.push_back(fftStep);
    plan.FieldUm.push_back(lambdaL / dx * 1000.0);
    plan.SamplesPerPixel.push_back(std::min(planes[p].PitchXUm, planes[p].PitchYUm) / fftStep);
    // Slope of the paraxial defocus z r^2 / (2 f L) at the rim r = aperture / 2, times dx, in
    // waves. For z = 2 mm, a 100 mm aperture, f = L = 1000 mm, dx = 0.5 mm and 500 nm it is 0.1.
    // Above half a wave per sample the phase is no longer sampled unambiguously.
    const double edgeStep = apertureMm * 0.5 * std::fabs(planes[p].ZMm) / (focalLengthMm * distance[p]) * dx / lambdaMm[p];
    plan.EdgePhaseStep.push_back(edgeStep);
    if (edgeStep > 0.5)
      return Fail(message, Format("plane %d: defocus phase step %s waves per pupil sample at the edge (> 0.5, the "
                                  "disc does not fit the FFT field)",
                                  static_cast<int>(p) + 1, FormatFloat("0.###", edgeStep)));
  }

  plan.PupilSamples = static_cast<std::int32_t>(np);
  plan.GridSize = n;
  plan.PixelSubsamples = subsamples;
  plan.PupilStepMm = dx;
  plan.Propagation = settings.Propagation;
  plan.ExactDefocus = settings.ExactDefocus;
  plan.Description =
      Format("propagation %s; pupil %d samples (%s mm), FFT %d (padding %s), pixel integration %d x %d",
             settings.Propagation == dpmFresnel ? "Fresnel (L = f + z)" : "focal scale (L = f, as DM)",
             plan.PupilSamples, FormatFloat("0.0000", dx), n, FormatFloat("0.##", grid / np), subsamples, subsamples);
  for (std::size_t p = 0; p < count; ++p) {
    const TPlaneGeometry& plane = planes[p];
    const std::string ending =
        plane.WavelengthNm > 0.0 ? ", wavelength " + FormatFloat("0.#", plane.WavelengthNm) + " nm" : std::string();
    plan.Description +=
        "\n" + Format("  plane %d: z %s mm, FFT step %s um (%s per pixel), field %s um for span %s um (disc %s um), "
                      "edge phase step %s waves%s",
                      static_cast<int>(p) + 1, FormatFloat("+0.0000;-0.0000;0.0000", plane.ZMm),
                      FormatFloat("0.0000", plan.FFTStepUm[p]), FormatFloat("0.0#", plan.SamplesPerPixel[p]),
                      FormatFloat("0.0", plan.FieldUm[p]), FormatFloat("0.0", plan.SpanUm[p]),
                      FormatFloat("0.0", plan.DiscUm[p]), FormatFloat("0.000", plan.EdgePhaseStep[p]), ending);
  }
  return true;
}

// GridLimit, Margin and SamplesPerPixel have no counterpart copied here and keep their defaults. A
// MinPad of 1 is passed on, and the planner then counts it as 2.
TPropagationSettings PropagationSettingsOf(const TDiffractionOptions& options) {
  TPropagationSettings settings = DefaultPropagationSettings();
  settings.Propagation = options.Propagation;
  settings.ExactDefocus = options.ExactDefocus;
  settings.BandNm = options.BandNm;
  settings.BandSamples = options.BandSamples;
  settings.PupilSamples = options.PupilSamples;
  settings.GridSize = options.GridSize;
  settings.PixelSubsamples = std::max(1, options.PixelSubsamples);
  if (options.MinPad > 0) settings.MinPad = options.MinPad;
  return settings;
}
