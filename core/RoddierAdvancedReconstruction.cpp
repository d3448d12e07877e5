#include "RoddierAdvancedReconstruction.h"

#include <cmath>
#include <limits>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedSearch.h"
#include "RoddierCudaBackend.h"
#include "RoddierProfiler.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "%.0f", or "-" for a value that is not known (NaN or negative).
std::string MiBText(double value) { return std::isnan(value) || value < 0 ? std::string("-") : Format("%.0f", value); }

std::string Exponent(double value, int digits) { return FloatToStrF(value, TFloatFormat::ffExponent, digits, 2); }

}  // namespace

void ReconstructRoddier_Advanced(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                 const TByteMask& mask, const TRoddierInstrument& instrument,
                                 const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                 TAdvancedDiagnostics& diagnostics) {
  TAdvancedDiagnostics& d = diagnostics;
  d = TAdvancedDiagnostics{};
  d.BackendText = "CPU";
  const double t0 = ProfileClockMs();
  const double objective0 = ProfileInclusiveMs(ppDMObjective);
  const std::int64_t ffts0 = ProfileFFTCount();

  ValidateAdvancedInput(intra, extra, mask, instrument, calibration, options);
  const std::int32_t sign = options.DefocusSign < 0 ? -1 : 1;
  d.IntraDefocusMm = ResolvePlaneDefocus(options.IntraDefocusMm, calibration.DefocusMm);
  d.ExtraDefocusMm = ResolvePlaneDefocus(options.ExtraDefocusMm, calibration.DefocusMm);
  d.IntraPlaneDefocusMm = -sign * d.IntraDefocusMm;
  d.ExtraPlaneDefocusMm = sign * d.ExtraDefocusMm;

  // The start: the SOR road, without autocollimation (applied at the end).
  TWavefrontResult start =
      ReconstructRoddier(intra, extra, mask, calibration.ScaleNm, options.SORIterations, options.SOROmega,
                         options.ZernikeOrder, ModeRemovals(options), false);
  d.SORMs = ProfileClockMs() - t0;
  d.SORIterations = LastSORIterations;
  d.SORResidual = LastSORResidual;
  d.SORSourceMean = LastSORSourceMean;
  d.SORRelativeChange = LastSORRelativeChange;
  d.SOROmega = LastSOROmega;

  const std::int32_t forwardIterations = SORForwardIterations.load();
  if (forwardIterations >= 1) {
    TSORForwardDiagnostics forward;
    RefineSORForward(intra, extra, mask, instrument, calibration, options, forwardIterations, start, forward);
    d.SORForwardText = forward.Summary;
    d.SORForwardMs = forward.TimeMs;
    d.SORForwardOutcome = forward.Outcome;
  }

  TModeSearchState state;
  TDoubleImage normalizedIntra, normalizedExtra;
  TSimContext sim;
  {
    const TProfileScope phase(ppDMSetup);
    const double t = ProfileClockMs();
    GetMaskPixelList(mask, state.X, state.Y);
    // The search starts from the SOR map's annular Zernike modes up to the
    // order, not from the map itself: what the linearised transport leaves
    // outside those modes (mostly at the edge) no modal step can remove, and
    // it pulls the modes off their true values (+8 % on 80 nm of spherical
    // aberration at 34 waves, against +2 % from the modal start).
    {
      TZernikeCoefficientArray coefficients;
      TDoubleImage included;
      double rms = 0, pv = 0, rmsIncluded = 0, pvIncluded = 0;
      FitAnnularZernikes(start.SORMap, mask, options.ZernikeOrder, TModeRemovals(), coefficients, state.Current,
                         included, rms, pv, rmsIncluded, pvIncluded);
    }
    RemoveMaskedMean(state.Current, state.X, state.Y);
    NormalizeObservedImage(normalizedIntra, intra, mask);
    NormalizeObservedImage(normalizedExtra, extra, mask);
    std::string problem;
    std::int32_t grid = 0;
    double pupilStepMm = 0.0;
    ResolveAdvancedGrid(problem, intra.Width(), intra.Height(), instrument, calibration, options, grid,
                        d.PreciseGrid, pupilStepMm, d.GridProfileText, d.FastFallback);
    if (!problem.empty()) throw EOrvoError(problem);
    d.FFTGrid = grid;
    BuildSimContext(sim, intra.Width(), intra.Height(), mask, calibration, instrument, pupilStepMm, grid, sign,
                    options, false);
    d.PixelSubsamples = sim.Subsamples;
    RecordAdvancedScale(d, intra.Width(), intra.Height(), static_cast<std::int32_t>(state.X.size()),
                        sim.SampleCount, grid, pupilStepMm, instrument, calibration, options);
    d.SetupMs = ProfileClockMs() - t;
  }
  {
    const TProfileScope phase(ppDMBasis);
    const double t = ProfileClockMs();
    BuildDMBasis(state.Modes, mask, options.ZernikeOrder, options.OptimizeDefocus, state.X, state.Y);
    d.ModeCount = static_cast<std::int32_t>(state.Modes.size());
    d.BasisMs = ProfileClockMs() - t;
  }
  d.GpuNeedMiB = d.GpuTotalMiB = d.ContextMiB = d.ContextFFTMiB = kNaN;
  d.GpuFreeMiB = -1;

  // The model's discs against the images' before any search: a model of
  // another scale than the images would be fitted by aberrations.
  {
    const TModelEdgeCheck edges =
        CheckModelEdges(normalizedIntra, normalizedExtra, SimulatePlaneImage(sim, 0, state.Current),
                        SimulatePlaneImage(sim, 1, state.Current), calibration.DiscRadiusPx);
    if (!edges.Passed)
      d.GeometryProblem = Format(
          "the disc edges of the model differ from the images by %.2f px on average (half-plateau edge INTRA %.2f "
          "/ model %.2f px, EXTRA %.2f / %.2f px; tolerance %.2f px): the defocus, the focal length or the pixel "
          "size do not fit the images, or their edges are not diffracted as the model's",
          edges.OffsetPx, edges.IntraPx, edges.IntraModelPx, edges.ExtraPx, edges.ExtraModelPx, edges.TolerancePx);
  }
  if (!d.GeometryProblem.empty()) {
    state.Evaluate = [&](const TDoubleImage& wavefront, double& errorIntra, double& errorExtra) {
      return DMObjective(sim, wavefront, normalizedIntra, normalizedExtra, errorIntra, errorExtra);
    };
    BeginModeSearch(state);
    d.InitialObjective = d.FinalObjective = state.Objective;
    d.InitialErrorIntra = d.FinalErrorIntra = state.ErrorIntra;
    d.InitialErrorExtra = d.FinalErrorExtra = state.ErrorExtra;
    d.Evaluations = state.Evaluations;
    d.SearchStopText = "not run: " + d.GeometryProblem;
    d.Message = "DM search not run: SOR result retained (" + d.BackendText + ").";
    result = std::move(start);
    if (options.Autocollimation) ApplyAutocollimationCorrection(result);
    d.CoefficientCount = static_cast<std::int32_t>(result.Zernikes.size());
    d.ObjectiveMs = ProfileInclusiveMs(ppDMObjective) - objective0;
    d.FFTCount = ProfileFFTCount() - ffts0;
    d.FFTSize = d.FFTGrid;
    d.TotalMs = ProfileClockMs() - t0;
    return;
  }

  // The GPU attempt; any problem leaves a reason and the CPU takes over.
  TRoddierCudaContextPtr context;
  std::string reason;
  {
    std::string device;
    double memoryGiB = 0.0;
    bool reused = false;
    const std::int32_t activePixels = static_cast<std::int32_t>(state.X.size());
    if (RoddierCudaAvailable(device, memoryGiB, reason) &&
        CheckAdvancedGpuMemory(sim, d.ModeCount, activePixels, d, reason) &&
        AcquireAdvancedCudaContext(sim, state.X, state.Y, state.Modes, state.Current, normalizedIntra,
                                   normalizedExtra, context, reason, reused)) {
      context->ContextMemory(d.ContextMiB, d.ContextFFTMiB);
      d.ContextReused = reused;
      d.BackendText = Format("%s: %s (%.1f GB) %s", RoddierGpuBackendName(),
                             StringReplaceAll(device, " [Vulkan]", ""), memoryGiB, RoddierGpuPrecisionName());
    }
  }
  state.Evaluate = [&](const TDoubleImage& wavefront, double& errorIntra, double& errorExtra) {
    return DMObjective(sim, wavefront, normalizedIntra, normalizedExtra, errorIntra, errorExtra);
  };
  auto cpuStart = [&](const std::string& why) {
    d.BackendText = why.empty() ? std::string("CPU") : "CPU fallback: " + why;
    BeginModeSearch(state);
    d.InitialObjective = state.Objective;
    d.InitialErrorIntra = state.ErrorIntra;
    d.InitialErrorExtra = state.ErrorExtra;
  };
  if (!context) cpuStart(reason);

  bool gpuSearched = false;
  {
    const TProfileScope phase(ppDMSearch);
    const double t = ProfileClockMs();
    if (context) {
      TRoddierCudaOptimizeOptions o{};
      o.Size = 80;
      o.Mode = options.Optimizer == aoAdaptiveParabolic ? 1 : 0;
      o.MaxPasses = options.DMPasses;
      o.InitialStep = options.InitialStepNm;
      o.MinStep = options.MinStepNm;
      o.PlaneRiseTolerance = 0.0005;
      o.ImproveTolerance = 0.0005;
      o.StagnationLimit = 2;
      TRoddierCudaOptimizeResult r{};
      TDoubleVector values(static_cast<std::size_t>(sim.Width) * sim.Height);
      // The continuation evaluates on the device too; a call that fails
      // there sends the whole search to the CPU.
      struct TDeviceFailure {};
      TModeSearchAccess device;
      device.ModeCount = static_cast<std::int32_t>(state.Modes.size());
      device.PixelCount = 2 * static_cast<std::int64_t>(sim.Width) * sim.Height;
      device.Trial = [&](std::int32_t mode, double offset, double& errorIntra, double& errorExtra) {
        if (!context->EvaluateTrial(mode, offset, errorIntra, errorExtra)) throw TDeviceFailure();
        return errorIntra + errorExtra;
      };
      device.Apply = [&](std::int32_t mode, double offset) {
        if (!context->ApplyMode(mode, offset)) throw TDeviceFailure();
      };
      device.Evaluate = [&](double& errorIntra, double& errorExtra) {
        if (!context->EvaluateCurrent(errorIntra, errorExtra)) throw TDeviceFailure();
        return errorIntra + errorExtra;
      };
      bool searched = false;
      try {
        if (context->Optimize(o, r)) {
          state.Objective = r.FinalObjective;
          state.ErrorIntra = r.FinalSSEIntra;
          state.ErrorExtra = r.FinalSSEExtra;
          state.Evaluations = r.Evaluations;
          d.Passes = r.Passes;
          if (options.SearchToConvergence)
            RunConvergenceSearch(device, options, state.Objective, state.ErrorIntra, state.ErrorExtra,
                                 state.Evaluations, d);
          searched = context->GetWavefront(values);
        }
      } catch (const TDeviceFailure&) {
        searched = false;
      }
      if (searched) {
        d.InitialObjective = r.InitialObjective;
        d.InitialErrorIntra = r.InitialSSEIntra;
        d.InitialErrorExtra = r.InitialSSEExtra;
        d.OptimizerText = options.Optimizer == aoAdaptiveParabolic ? "adaptive parabolic (CUDA)" : "fixed step (CUDA)";
        VectorToImage(values, state.Current);
        gpuSearched = true;
      } else {
        const std::string why = context->LastError;
        context.reset();
        cpuStart(why);
      }
    }
    if (!gpuSearched) {
      d.Passes = 0;
      d.SearchStopText.clear();
      RunModeSearch(state, options, d);
      if (options.SearchToConvergence)
        RunConvergenceSearch(CpuModeSearchAccess(state), options, state.Objective, state.ErrorIntra,
                             state.ErrorExtra, state.Evaluations, d);
    }
    RemoveMaskedMean(state.Current, state.X, state.Y);
    d.SearchMs = ProfileClockMs() - t;
  }
  if (gpuSearched)
    StoreCachedAdvancedContext(context, sim);
  else
    context.reset();
  d.Evaluations = state.Evaluations;
  d.FinalObjective = state.Objective;
  d.FinalErrorIntra = state.ErrorIntra;
  d.FinalErrorExtra = state.ErrorExtra;
  d.Improved = d.FinalObjective < d.InitialObjective * 0.999999999;

  {
    const double t = ProfileClockMs();
    TWavefrontResult chosen;
    if (d.Improved) {
      BuildDMResult(state.Current, mask, options, start, chosen);
      d.Message = "Diffraction fit improved both-plane joint objective (" + d.BackendText + ").";
    } else {
      chosen = std::move(start);
      d.Message = "No improvement: SOR result retained (" + d.BackendText + ").";
    }
    if (options.Autocollimation) ApplyAutocollimationCorrection(chosen);
    d.CoefficientCount = static_cast<std::int32_t>(chosen.Zernikes.size());
    result = std::move(chosen);
    d.FinishMs = ProfileClockMs() - t;
  }
  if (gpuSearched) {
    d.ObjectiveMs = d.SearchMs;
    d.FFTCount = 2 * static_cast<std::int64_t>(d.Evaluations);
  } else {
    d.ObjectiveMs = ProfileInclusiveMs(ppDMObjective) - objective0;
    d.FFTCount = ProfileFFTCount() - ffts0;
  }
  d.FFTSize = d.FFTGrid;
  d.TotalMs = ProfileClockMs() - t0;
}

std::string AdvancedScaleReportText(const TAdvancedDiagnostics& d, const std::string& prefix) {
  if (!d.ScaleValid) return std::string();
  std::vector<std::string> lines;
  lines.push_back(Format(
      "Input to the solver: %d x %d map px; camera pixel %.4f um x binning %.3f = %.4f um per loaded-image px",
      d.MapWidth, d.MapHeight, d.PixelSizeUm, d.Binning, d.EffectivePixelUm));
  lines.push_back(Format("Software scale (loaded-image px per map px): INTRA %.4f, EXTRA %.4f -> map pitch INTRA "
                         "%.4f um, EXTRA %.4f um",
                         d.IntraSamplingScale, d.ExtraSamplingScale, d.EffectivePixelUm * d.IntraSamplingScale,
                         d.EffectivePixelUm * d.ExtraSamplingScale));
  lines.push_back(Format("Pupil on the map: diameter %.2f map px, %d active map px (SOR and Zernike-fit samples)",
                         2 * d.DiscRadiusPx, d.MaskPixels));
  lines.push_back(Format("DM pupil grid: step %.5f mm, %.1f samples across the %.2f mm aperture, %d active samples, "
                         "%.3f map px per sample",
                         d.PupilStepMm, d.PupilSamplesAcross, d.ApertureMm, d.PupilSamples, d.MapPxPerPupilSample));
  lines.push_back(Format("One DM pupil sample = %.3f loaded-image px INTRA / %.3f EXTRA = %.3f / %.3f sensor px (x "
                         "binning)",
                         d.MapPxPerPupilSample * d.IntraSamplingScale, d.MapPxPerPupilSample * d.ExtraSamplingScale,
                         d.MapPxPerPupilSample * d.IntraSamplingScale * d.Binning,
                         d.MapPxPerPupilSample * d.ExtraSamplingScale * d.Binning));
  lines.push_back(std::string("DM pupil grid is ") +
                  (d.MapPxPerPupilSample <= 1.000000001
                       ? "not coarser than the map: samples are interpolated bilinearly from the map, no added "
                         "pupil detail"
                       : "coarser than the map: map detail finer than one sample is not seen by the DM objective"));
  lines.push_back(Format("FFT grid: %d x %d (profile %s; requested %s; precise grid %d; limit auto %d / manual %d); "
                         "detector-plane step %.4f um, field %.1f um",
                         d.FFTGrid, d.FFTGrid, d.GridProfileText, d.GridRequestText, d.PreciseGrid,
                         kAdvancedAutoGridLimit, kAdvancedManualGridLimit, d.DetectorStepUm,
                         d.FFTGrid * d.DetectorStepUm));
  const double cells = static_cast<double>(d.FFTGrid) * d.FFTGrid;
  lines.push_back(Format("FFT buffer: %.0f MiB complex FP64 (%.0f MiB FP32 on GPU), without FFT library workspace",
                         cells * 16 / 1048576.0, cells * 8 / 1048576.0));
  if (d.PixelSubsamples < 2)
    lines.push_back(Format("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: bilinear point "
                           "sample at the pixel centre (no pixel integration)",
                           d.IntraFFTSamplesPerPx, d.ExtraFFTSamplesPerPx));
  else
    lines.push_back(Format("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: pixel "
                           "integration, mean of %dx%d bilinear samples per pixel",
                           d.IntraFFTSamplesPerPx, d.ExtraFFTSamplesPerPx, d.PixelSubsamples, d.PixelSubsamples));
  lines.push_back("FFT padding only refines the detector-plane grid; the pupil detail is set by the DM pupil grid and "
                  "the map");
  lines.push_back(Format("Parameters: radial order %d; DM optimized modes %d (n = 2..%d, no piston/tilt, defocus %s); "
                         "reported Zernike coefficients %d",
                         d.ZernikeOrder, d.ModeCount, d.ZernikeOrder,
                         std::string(d.DefocusModeIncluded ? "included" : "excluded"), d.CoefficientCount));
  lines.push_back(Format("Start SOR: %d iterations, omega %s (%s), relative residual of the Neumann-Poisson system %s "
                         "%s, incompatible source mean %s, last relative sweep change %s",
                         d.SORIterations, FormatFixed(d.SOROmega, 4), SOROmegaSettingText(),
                         Exponent(d.SORResidual, 3), SORConvergenceText(d.SORResidual),
                         Exponent(d.SORSourceMean, 3), Exponent(d.SORRelativeChange, 3)));
  if (!d.SORForwardText.empty()) lines.push_back(Format("%s (%.1f s)", d.SORForwardText, d.SORForwardMs / 1000));
  lines.push_back(Format("DM search: objective %s -> %s (%s), %d passes, %d model evaluations",
                         Exponent(d.InitialObjective, 5), Exponent(d.FinalObjective, 5),
                         std::string(d.Improved ? "improved" : "not improved, SOR result kept"), d.Passes,
                         d.Evaluations));
  if (!d.SearchStopText.empty()) lines.push_back("DM search stopped: " + d.SearchStopText);
  if (!std::isnan(d.GpuNeedMiB))
    lines.push_back(Format("GPU memory: estimate %.0f MiB; context %s MiB (FFT work area %s MiB); free %s of %s MiB",
                           d.GpuNeedMiB, MiBText(d.ContextMiB), MiBText(d.ContextFFTMiB), MiBText(d.GpuFreeMiB),
                           MiBText(d.GpuTotalMiB)));
  if (d.FastFallback)
    lines.push_back(Format("Fallback: precise FFT grid %d > %d (memory budget %.0f MiB), fast profile used",
                           d.PreciseGrid, kAdvancedAutoGridLimit, kAdvancedGridBudgetMiB));
  if (LowerCase(d.BackendText).find("fallback") != std::string::npos)
    lines.push_back("Fallback: " + d.BackendText);
  else
    lines.push_back("Backend: " + d.BackendText);
  std::string text;
  for (const std::string& line : lines) text += prefix + line + "\n";
  return text;
}
