// The core fit of the multi-plane solver: one joint fit of the wavefront to
// the planes, from the plan to the output map.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "DiffractionSolver.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierReconstruction.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool DefaultSorStart(const TMeasurementPlaneArray&, const TIntArray&, const TPupilModel&, std::int32_t,
                     const TIntArray&, const TIntArray&, TDoubleVector&, std::string& text) {
  text = "SOR start failed: multi-frame analysis not available";
  return false;
}

std::int32_t ModeIndex(const TIntArray& n, const TIntArray& m, std::int32_t wantN, std::int32_t wantM) {
  for (std::size_t k = 0; k < n.size() && k < m.size(); ++k)
    if (n[k] == wantN && m[k] == wantM) return static_cast<std::int32_t>(k);
  return -1;
}

double PlaneDiscRadiusPx(const TPlaneGeometry& g, const TPupilModel& pupil) {
  return std::fabs(g.ZMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 /
         std::min(g.PitchXUm, g.PitchYUm);
}

struct TTrial {
  std::string Name;
  TDoubleVector Start;
  double J = 0.0;
  TDoubleVector Coefficients;
  TDoubleVector Axes;
};

}  // namespace

TSorStartFunction StartFromSorPair = DefaultSorStart;

double AstigmatismRms(const TDiffractionDiagnostics& d) {
  double sum = 0.0;
  for (std::size_t k = 0; k < d.ModeN.size() && k < d.ModeM.size() && k < d.Coefficients.size(); ++k)
    if (d.ModeN[k] == 2 && std::abs(d.ModeM[k]) == 2) sum += d.Coefficients[k] * d.Coefficients[k];
  return std::sqrt(sum);
}

void RunCoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                const TDiffractionOptions& options, TDiffractionDiagnostics& d) {
  // 1. Set-up.
  result = TWavefrontResult{};
  ResetDiffractionDiagnostics(d);
  const double startMs = OrvoTimeMs();
  std::string errors, warnings;
  if (!ValidatePlanes(planes, errors, warnings)) throw EOrvoError("Multi-plane reconstruction: " + errors);
  d.Warnings = warnings;
  const std::int32_t target = std::clamp(options.Order, 2, 20);

  TIntArray used;
  TPlaneGeometryArray geometries;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& plane = planes[i];
    if (!plane.Enabled) continue;
    TPlaneGeometry g = PlaneGeometryOf(plane);
    if (!std::isfinite(plane.AxisX) || !std::isfinite(plane.AxisY)) {
      double x = 0.0, y = 0.0;
      if (CentroidAboveBackground(plane.Image, x, y)) {
        g.AxisX = x;
        g.AxisY = y;
      } else {
        const std::string warning = Format("%s: no star found for the rough centre (image centre used)", plane.Name);
        AppendWarning(d.Warnings, warning);
        AppendWarning(d.InputWarnings, warning);
      }
    }
    used.push_back(static_cast<std::int32_t>(i));
    geometries.push_back(g);
  }
  const std::int32_t count = static_cast<std::int32_t>(used.size());
  d.PlaneCount = count;
  d.DistinctPositions = DistinctPositionCount(planes);

  const TPropagationSettings settings = PropagationSettingsOf(options);
  TPropagationPlan plan;
  std::string message;
  if (!PlanPropagation(geometries, settings, plan, message, PupilGridDiameterMm(pupil), pupil.FocalLengthMm,
                       pupil.WavelengthNm))
    throw EOrvoError("Multi-plane reconstruction: " + message);
  d.GridText = plan.Description;
  DiffractionProfileMark(Format("core fit: plan %d x %d grid, start mode %d, variance %d", plan.GridSize,
                                plan.PupilSamples, static_cast<int>(options.Initialization),
                                static_cast<int>(options.VarianceModel)));

  auto solver = std::make_unique<TSolver>();  // freed on every path
  TSolver& s = *solver;
  s.Pupil = RebuildPupilModel(pupil, plan.PupilSamples, std::max(1, options.PupilEdgeSubsamples));
  s.Settings = DefaultObjectiveSettings();
  s.Settings.VarianceModel = options.VarianceModel;
  s.Settings.Criterion = options.Criterion;
  s.Settings.FitBackground = options.FitBackground;
  s.Settings.UserWeights = options.UserWeights;

  for (std::int32_t k = 0; k < count; ++k) {
    const TMeasurementPlane& plane = planes[used[k]];
    const TPlaneGeometry& g = geometries[k];
    const double exclusion = BackgroundExclusionRadiusPx(s.Pupil.DiameterMm, s.Pupil.FocalLengthMm,
                                                         PlaneWavelength(plane, pupil), g.ZMm,
                                                         std::min(g.PitchXUm, g.PitchYUm));
    TPreparedPlane prepared;
    PreparePlane(prepared, plane, g, s.Settings, {}, exclusion);
    prepared.PlaneIndex = used[k];
    if (!prepared.BackgroundNote.empty()) {
      const std::string warning = Format("plane %s: %s; the noise model of this plane is uncertain - use images "
                                         "without clipping of the background",
                                         plane.Name, prepared.BackgroundNote);
      AppendWarning(d.Warnings, warning);
      AppendWarning(d.InputWarnings, warning);
    }
    s.Prepared.push_back(std::move(prepared));
  }
  if (options.VarianceModel == dvmBalanced) {
    std::string text;
    BalancedPlaneWeights(s.Prepared, geometries, s.Pupil, text);
    if (text.find("not applicable") != std::string::npos) AppendWarning(d.Warnings, text);
  }
  DiffractionProfileMark("  planes prepared");

  s.Propagator = std::make_unique<TMultiPlanePropagator>(s.Pupil, geometries, plan);
  DiffractionProfileMark("  propagator created (" + s.Propagator->BackendName() + ")");

  // Joint parameters.
  const bool calibrated = options.PositionMode != dpoUnknownFocusOffset;
  s.FitShifts = options.FitShifts;
  s.ShiftScale.clear();
  for (const TPlaneGeometry& g : geometries)
    s.ShiftScale.push_back(std::min(g.PitchXUm, g.PitchYUm) * 1000.0 * pupil.DiameterMm / (4.0 * pupil.FocalLengthMm));
  s.InitialGeometry = geometries;
  s.Z20PerMm = Z20PerMmOf(pupil);
  s.PositionZ20.assign(count, 0.0);
  s.PositionSigma.assign(count, 0.0);
  std::int32_t fitted = 0;
  if (options.FitPlanePositions)
    for (std::int32_t k = 0; k < count; ++k) {
      const double sigma = planes[used[k]].PositionSigmaMm;
      if (sigma > 0.0) {
        s.PositionSigma[k] = sigma * s.Z20PerMm;
        ++fitted;
      }
    }
  s.FitPositions = options.FitPlanePositions && fitted > 0;
  s.BlurEnabled = options.FitBlur;
  s.BlurFixed.assign(count, false);
  s.Blur.clear();
  if (s.BlurEnabled)
    for (std::int32_t k = 0; k < count; ++k) {
      s.BlurFixed[k] = PlaneDiscRadiusPx(geometries[k], pupil) < 10.0;
      const double start = s.BlurFixed[k] ? 0.0 : 0.25;
      s.Blur.insert(s.Blur.end(), {start, start, 0.0});
    }
  const TDoubleVector blurStart = s.Blur;
  s.ComaEnabled = options.FitComaSlope;
  s.ComaSlope = {0.0, 0.0};
  double meanZ = 0.0;
  for (const TPlaneGeometry& g : geometries) meanZ += std::fabs(g.ZMm);
  s.ComaScale = std::max(count > 0 ? meanZ / count : 0.0, 0.1);
  s.AmplitudeEnabled = options.FitPupilAmplitude;
  s.AmplitudeN.clear();
  s.AmplitudeM.clear();
  if (s.AmplitudeEnabled)
    for (std::int32_t n = 1; n <= std::clamp(options.AmplitudeOrder, 1, 8); ++n)
      for (std::int32_t m = -n; m <= n; m += 2) {
        s.AmplitudeN.push_back(n);
        s.AmplitudeM.push_back(m);
      }
  s.AmplitudeCoefficients.assign(s.AmplitudeN.size(), 0.0);

  d.PositionsText = calibrated ? "calibrated positions"
                               : "unknown focus offset: common offset of all positions fitted (Z(2,0) of the "
                                 "wavefront reinterpreted, defocus not measured)";
  if (s.FitPositions) {
    d.PositionsText += Format("; per-plane position corrections with prior sigma (%d of %d planes, %d fixed)", fitted,
                              count, count - fitted);
    if (fitted == count && calibrated)
      AppendWarning(d.Warnings, "all plane positions are corrected: their mean shift is not separable from the "
                                "defocus of the wavefront (give sigma 0 to at least one reference plane)");
  } else if (options.FitPlanePositions) {
    d.PositionsText += "; position corrections requested but no plane has a position sigma";
  }
  if (options.Propagation == dpmFresnel && (s.FitPositions || !calibrated))
    d.PositionsText += " (Fresnel model: position corrections to first order)";
  d.FocusOffsetMm = kNaN;

  // 2. Start. From here a stop request keeps the best wavefront reached so
  // far (sections 2, 3 and 5), which is then the result of a stopped fit.
  bool stopped = false;
  try {  // sections 2 and 3
  std::int32_t startOrder = std::min(target, 4);
  TIntArray startN, startM;
  DiffractionModeList(startOrder, startN, startM);
  const bool given =
      options.Initialization == dinGiven || (options.Initialization == dinAuto && !options.StartCoefficients.empty());
  bool started = false;
  TDoubleVector startCoefs;
  if (given) {
    startOrder = target;
    DiffractionModeList(startOrder, startN, startM);
    startCoefs.assign(startN.size(), 0.0);
    for (std::size_t k = 0; k < startCoefs.size() && k < options.StartCoefficients.size(); ++k)
      startCoefs[k] = options.StartCoefficients[k];
    d.StartText = "given wavefront";
    started = true;
  } else if (options.Initialization == dinAuto || options.Initialization == dinSORPair) {
    ReportDiffractionStep("SOR start from an INTRA/EXTRA pair ...");
    startCoefs.assign(startN.size(), 0.0);
    std::string text;
    const bool ok = StartFromSorPair
                        ? StartFromSorPair(planes, used, pupil, startOrder, startN, startM, startCoefs, text)
                        : DefaultSorStart(planes, used, pupil, startOrder, startN, startM, startCoefs, text);
    d.StartText = text;
    if (ok) {
      double sum = 0.0;
      for (std::size_t k = 0; k < startN.size() && k < startCoefs.size(); ++k)
        if (startN[k] == 2 && std::abs(startM[k]) == 2) sum += startCoefs[k] * startCoefs[k];
      d.StartAstigmatismNm = std::sqrt(sum);
      const std::int32_t z20 = ModeIndex(startN, startM, 2, 0);
      if (options.DiscScaleApplied && z20 >= 0) startCoefs[z20] = 0.0;
      started = true;
    } else if (options.Initialization == dinSORPair) {
      throw EOrvoError("Multi-plane reconstruction: " + text);
    }
  }
  if (started) {
    s.ModeN = startN;
    s.ModeM = startM;
    s.Coefficients = startCoefs;
    s.SetOrder(startOrder);
    d.StartCriterion = s.Value();
    const std::string folder = DiffractionDumpFolder("RODDIER_MP_DUMP_START");
    if (!folder.empty()) DumpPlanes(folder, s, planes, used);
    d.MultiStartText.clear();
  } else {
    const double amplitude =
        options.MultiStartAmplitudeNm > 0.0 ? options.MultiStartAmplitudeNm : s.Pupil.WavelengthNm / 8.0;
    std::vector<TTrial> trials;
    trials.push_back({"zero", TDoubleVector(startN.size(), 0.0), 0.0, {}, {}});
    const std::int32_t probe[4][2] = {{2, 0}, {2, 2}, {2, -2}, {4, 0}};
    for (const auto& mode : probe) {
      const std::int32_t k = ModeIndex(startN, startM, mode[0], mode[1]);
      if (k < 0) continue;
      for (const double sign : {1.0, -1.0}) {
        TTrial trial;
        trial.Name = Format("%s%s nm Z(%d,%d)", sign > 0 ? "+" : "-", FormatFloat("0", amplitude), mode[0], mode[1]);
        trial.Start.assign(startN.size(), 0.0);
        trial.Start[k] = sign * amplitude;
        trials.push_back(std::move(trial));
      }
    }
    const std::int32_t total = static_cast<std::int32_t>(trials.size());
    std::size_t best = 0;
    for (std::int32_t k = 0; k < total; ++k) {
      TTrial& trial = trials[k];
      ReportDiffractionStep(Format("multi-start %d / %d: %s", k + 1, total, trial.Name));
      s.ModeN = startN;
      s.ModeM = startM;
      s.Coefficients = trial.Start;
      // Position corrections are not reset: they carry over from trial to trial.
      s.Blur = blurStart;
      std::fill(s.AmplitudeCoefficients.begin(), s.AmplitudeCoefficients.end(), 0.0);
      s.ComaSlope = {0.0, 0.0};
      s.SetOrder(startOrder);
      for (std::int32_t p = 0; p < count; ++p) s.Propagator->SetGeometry(p, s.InitialGeometry[p]);
      if (k == 0) d.StartCriterion = s.Value();
      std::string reason;
      trial.J = s.Optimize(startOrder, 25, 1, reason);
      trial.Coefficients = s.Coefficients;
      trial.Axes = s.CurrentAxes();
      if (trial.J < trials[best].J) best = static_cast<std::size_t>(k);
    }
    const TTrial& winner = trials[best];
    d.StartText = Format("low-order multi-start (%d starts, order %d, amplitude %s nm), best: %s", total, startOrder,
                         FormatFloat("0", amplitude), winner.Name);
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < trials.size(); ++k) {
      const double distance = CoefficientDistance(trials[k].Coefficients, winner.Coefficients);
      parts.push_back(Format("%s: J %s, |dW| %s nm", trials[k].Name, FormatFloat("0.000E+00", trials[k].J),
                             FormatFloat("0.0", distance)));
      if (k != best && trials[k].J <= 1.01 * winner.J && distance > s.Pupil.WavelengthNm / 40.0)
        AppendWarning(d.Warnings, Format("weak identifiability: start \"%s\" reaches J within 1 %% of the best with "
                                         "a wavefront %s nm RMS different",
                                         trials[k].Name, FormatFloat("0.0", distance)));
    }
    d.MultiStartText = JoinStrings(parts, "; ");
    // Blur, amplitude, coma and positions stay those of the last trial.
    s.ModeN = startN;
    s.ModeM = startM;
    s.Coefficients = winner.Coefficients;
    s.SetOrder(startOrder);
    s.SetAxes(winner.Axes);
  }
  DiffractionProfileMark("  start ready: " + d.StartText);
  DiffractionProfileMark("  objective created, first value");

  // 3. Order schedule.
  const std::int32_t budget = options.MaxIterations * (1 + (s.BlurEnabled ? 1 : 0) + 2 * (s.AmplitudeEnabled ? 1 : 0) +
                                                       (s.ComaEnabled ? 1 : 0));
  std::int32_t order = startOrder;
  for (;;) {
    ReportDiffractionStep(Format("optimisation, radial order %d of %d ...", std::min(order, target), target));
    if (order >= target) break;
    std::string reason;
    s.Optimize(order, budget, 1, reason);
    order = std::min(order + 2, target);
  }
  d.FinalCriterion = s.Optimize(target, budget, 3, d.StopReason);
  DiffractionProfileMark("  optimisation done");
  } catch (const EDiffractionCancelled&) {
    if (!s.Objective || s.ModeN.empty()) throw;  // nothing fitted yet
    s.RestoreBest();
    stopped = true;
  }

  // 4. Results.
  const std::int32_t z20 = ModeIndex(s.ModeN, s.ModeM, 2, 0);
  if (!calibrated && z20 >= 0) {
    d.FocusOffsetMm = s.Coefficients[z20] / s.Z20PerMm;
    s.Coefficients[z20] = 0.0;
  }
  d.ModeCount = static_cast<std::int32_t>(s.ModeN.size());
  d.ModeN = s.ModeN;
  d.ModeM = s.ModeM;
  d.Coefficients = s.Coefficients;
  // The coefficients of the model itself: Z(2,0) holds the focus offset again.
  auto modelCoefficients = [&] {
    TDoubleVector c = s.Coefficients;
    if (!calibrated && z20 >= 0) c[z20] = d.FocusOffsetMm * s.Z20PerMm;
    return c;
  };
  if (s.ComaEnabled)
    d.ComaSlopeText = Format("coma of a plane = common + z x slope: Z(3,-1) %s, Z(3,1) %s nm/mm (difference INTRA - "
                             "EXTRA at the mean |z| %s mm: %s / %s nm; reported wavefront = coma at z = 0)",
                             FormatFloat("0.000", s.ComaSlope[0]), FormatFloat("0.000", s.ComaSlope[1]),
                             FormatFloat("0.000", s.ComaScale), FormatFloat("0.0", -2.0 * s.ComaSlope[0] * s.ComaScale),
                             FormatFloat("0.0", -2.0 * s.ComaSlope[1] * s.ComaScale));
  if (s.AmplitudeEnabled) {
    double sum = 0.0;
    std::string list;
    for (std::size_t k = 0; k < s.AmplitudeCoefficients.size(); ++k) {
      sum += s.AmplitudeCoefficients[k] * s.AmplitudeCoefficients[k];
      list += Format(" (%d,%d)=%s", s.AmplitudeN[k], s.AmplitudeM[k], FormatFloat("0.000", s.AmplitudeCoefficients[k]));
    }
    const double r = std::sqrt(sum);
    d.FittedAmplitudeText = Format("log-amplitude RMS %s (intensity RMS ~%s %%), coefficients:%s",
                                   FormatFloat("0.000", r), FormatFloat("0.0", 200.0 * r), list);
  }
  const TDoubleVector finalModel = modelCoefficients();
  TPlaneFitArray fits;
  d.FinalCriterion = s.Objective->Evaluate(finalModel, fits);
  if (options.EstimateGain && !stopped) {
    TDoubleVector levels, differences;
    s.Objective->NoiseResidualSamples(finalModel, levels, differences);
    FitNoiseLevels(d.GainFit, levels, differences, static_cast<std::int32_t>(levels.size()), true, 2.0);
    d.GainFit.Source = "fit residuals";
  }
  const std::string dumpFolder = DiffractionDumpFolder("RODDIER_MP_DUMP");
  if (!dumpFolder.empty() && !stopped) {
    const TDoubleVector kept = s.Coefficients;
    s.Coefficients = finalModel;  // the dump shows the model that was fitted
    DumpPlanes(dumpFolder, s, planes, used);
    s.Coefficients = kept;
  }

  const TDoubleVector axes = s.CurrentAxes();
  for (std::int32_t k = 0; k < count; ++k) {
    const TMeasurementPlane& plane = planes[used[k]];
    TPlaneDiagnostics row;
    row.PlaneIndex = used[k];
    row.Name = plane.Name;
    row.PositionMm = plane.PositionMm;
    row.PositionSource = plane.PositionSource;
    row.Kind = PlaneKindOf(plane);
    row.WavelengthNm = PlaneWavelength(plane, pupil);
    row.ValidPixels = fits[k].ValidCount;
    row.ChiSquare = fits[k].Chi2;
    row.ChiSquarePerDof = fits[k].ReducedChi2;
    row.Alpha = fits[k].Alpha;
    row.Background = fits[k].Background;
    row.ShiftX = axes[2 * k] - geometries[k].AxisX;
    row.ShiftY = axes[2 * k + 1] - geometries[k].AxisY;
    row.GridSize = plan.GridSize;
    row.PositionCorrectionMm = s.PositionSigma[k] > 0.0 ? s.PositionZ20[k] / s.Z20PerMm : 0.0;
    row.PositionSigmaMm = plane.PositionSigmaMm;
    if (s.BlurEnabled && !s.BlurFixed[k]) {
      BlurEllipse(s.Blur[3 * k], s.Blur[3 * k + 1], s.Blur[3 * k + 2], row.BlurSigma1Px, row.BlurSigma2Px,
                  row.BlurAngleDeg);
    } else {
      row.BlurSigma1Px = row.BlurSigma2Px = row.BlurAngleDeg = kNaN;
    }
    if (k < static_cast<std::int32_t>(plan.SamplesPerPixel.size()) && plan.SamplesPerPixel[k] < 4.0)
      row.Note = Format("%s FFT samples per pixel", FormatFloat("0.0", plan.SamplesPerPixel[k]));
    d.Planes.push_back(row);
  }
  DiffractionProfileMark("  per-plane diagnostics and residual noise");

  std::string wavelengthText;
  bool mixed = false;
  std::vector<std::string> wavelengths;
  for (std::int32_t k = 0; k < count; ++k) {
    const double w = PlaneWavelength(planes[used[k]], pupil);
    mixed = mixed || std::fabs(w - pupil.WavelengthNm) > 1e-6;
    wavelengths.push_back(FormatFloat("0.#", w));
  }
  if (mixed) {
    wavelengthText = Format("reference wavelength %s nm, plane wavelengths %s nm (OPD in nm common to all planes, no "
                            "chromatic aberration model)",
                            FormatFloat("0.#", pupil.WavelengthNm), JoinStrings(wavelengths, " / "));
    if (!options.FitPlanePositions)
      AppendWarning(d.Warnings, "planes at different wavelengths: a chromatic focus shift (refractor) is not modelled "
                                "- give the planes of the other wavelengths a Sigma z and enable the position "
                                "corrections");
  } else {
    wavelengthText = Format("common wavelength %s nm", FormatFloat("0.#", pupil.WavelengthNm));
  }
  d.FixedText = Format("piston and tilt fixed at 0; calibrated positions; %s; pupil D %s mm, obstruction %s; "
                       "propagation %s; criterion %s; variance %s; shifts %s",
                       wavelengthText, FormatFloat("0.###", pupil.DiameterMm), FormatFloat("0.###", pupil.Obstruction),
                       options.Propagation == dpmFresnel ? "Fresnel (L = f + z)" : "focal scale (L = f, as DM)",
                       CriterionText(options.Criterion), VarianceModelText(options.VarianceModel),
                       options.FitShifts ? "fitted per plane" : "fixed");
  d.ComputeBackend = s.Propagator->BackendName();
  d.ComputeDetail = s.Propagator->UsesGpu() && d.ComputeBackend.find("FP32") != std::string::npos
                        ? "FP32 (GPU), photometry and optimiser FP64"
                        : "FP64";

  const double sorAstigmatism = !std::isnan(d.StartAstigmatismNm) ? d.StartAstigmatismNm
                                : options.SorStartAstigmatismNm > 0.0 ? options.SorStartAstigmatismNm
                                                                      : kNaN;
  TPlaneGeometryArray current;
  for (std::int32_t k = 0; k < count; ++k) current.push_back(s.Propagator->GetGeometry(k));
  CheckDiscShapes(planes, used, s.Prepared, current, sorAstigmatism, pupil, options, s.ModeN, s.ModeM, finalModel,
                  fits, d);
  DiffractionProfileMark("  disc shapes checked");
  CheckResidualSymmetry(s, finalModel, pupil, options.AmplitudeOrder, d);
  DiffractionProfileMark("  residual symmetry checked");

  // 5. Leave-one-out.
  if (options.LeaveOneOut && count > 2 && !stopped) {
    const TDoubleVector saved = finalModel;
    const TDoubleVector savedAxes = s.CurrentAxes();
    std::vector<std::string> parts;
    try {
    for (std::int32_t k = 0; k < count; ++k) {
      ReportDiffractionStep(Format("leave-one-out %d / %d ...", k + 1, count));
      TPreparedPlaneArray without = s.Prepared;
      without[k].Weight = 0.0;
      s.Objective.reset();
      s.Objective = std::make_unique<TMultiPlaneObjective>(s.Propagator.get(), s.Pupil, without, s.ModeN, s.ModeM,
                                                           s.Settings);
      s.HandOver();
      TDoubleVector x = saved;
      std::int32_t iterations = 0, evaluations = 0;
      std::string reason;
      MinimizeLBFGS([&s](const TDoubleVector& v, TDoubleVector& g) { return s.EvalCoefs(v, g); }, x,
                    options.MaxIterations, 5.0, 1e-7, 1e-4, iterations, evaluations, reason);
      TPlaneFitArray looFits;
      s.Objective->Evaluate(x, looFits);
      parts.push_back(Format("without %s: its chi^2/nu %s (joint fit %s), wavefront change %s nm RMS",
                             planes[used[k]].Name, FormatFloat("0.000", looFits[k].ReducedChi2),
                             FormatFloat("0.000", fits[k].ReducedChi2),
                             FormatFloat("0.00", CoefficientDistance(x, saved))));
      s.Objective.reset();
    }
    } catch (const EDiffractionCancelled&) {
      stopped = true;  // the joint fit stands; the checks of the planes left out that ran are kept
    }
    d.LeaveOneOutText = JoinStrings(parts, "; ");
    s.Coefficients = saved;
    s.SetOrder(target);
    s.SetAxes(savedAxes);
    if (!calibrated && z20 >= 0) s.Coefficients[z20] = 0.0;
  }

  // 6. Output.
  d.Evaluations = s.Evaluations;
  if (stopped) MarkStoppedFit(d);
  if (options.OutputRadiusPx < 0) {
    DiffractionProfileMark("  no output map");
    d.ElapsedMs = OrvoTimeMs() - startMs;
    if (stopped) throw EDiffractionStopped(result, d);
    return;
  }
  const std::int32_t radius = options.OutputRadiusPx < 1 ? 100 : options.OutputRadiusPx;
  const std::int32_t size = 2 * radius + 5;
  const double centre = (size - 1) / 2.0;
  const TByteMask mask = MakeAnnularMask(size, size, centre, centre, radius, radius * pupil.Obstruction);
  TDoubleImage map(size, size, 0.0);
  for (std::int32_t r = 0; r < size; ++r)
    for (std::int32_t c = 0; c < size; ++c) {
      if (!mask[r][c]) continue;
      const double x = (c - centre) / radius, y = (r - centre) / radius;
      const double rho = std::hypot(x, y), theta = std::atan2(y, x);
      double v = 0.0;
      for (std::size_t k = 0; k < d.Coefficients.size(); ++k)
        v += d.Coefficients[k] * PupilZernike(d.ModeN[k], d.ModeM[k], rho, theta);
      map[r][c] = v;
    }
  result.SORMap = map;
  result.Mask = mask;
  TModeRemovals removals;
  removals.Tilt = options.RemoveTilt;
  removals.Defocus = options.RemoveDefocus;
  removals.Coma = options.RemoveComa;
  removals.Astigmatism = options.RemoveAstigmatism;
  removals.Spherical = options.RemoveSpherical;
  TDoubleImage allModes;
  FitAnnularZernikes(map, mask, target, removals, result.Zernikes, allModes, result.ModalMap, result.RMS, result.PV,
                     result.RMSIncluded, result.PVIncluded);
  if (options.Autocollimation) ApplyAutocollimationCorrection(result);
  DiffractionProfileMark("  output map");
  d.ElapsedMs = OrvoTimeMs() - startMs;
  if (stopped) throw EDiffractionStopped(result, d);
}
