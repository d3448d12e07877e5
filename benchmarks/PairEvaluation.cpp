// The whole single-pair evaluation of the main window on the CPU: load the
// INTRA and EXTRA FITS files, register them, and evaluate on the SOR road
// with the automatic disc diameter and defocus, for a pair with a 400 px
// pupil (200 mm f/5, 3.76 um pixels, 7.52 mm defocus, 512 x 512 frames)
// simulated by the project's pair model. Offscreen; the simulation and the
// window are made outside the timing.
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "FitsFixtures.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "TestSupport.h"

namespace {

void BM_PairEvaluation(benchmark::State& state) {
  TestApplication();
  TTempDir dir;
  setenv("ORVO_CONFIG_DIR", dir.Path().c_str(), 1);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();

  TPairSimulation sim;
  sim.Width = sim.Height = 512;
  sim.Instrument.DefocusMm = 7.52;  // R = 200 px
  sim.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
  sim.Background = 20.0;
  sim.NoiseSigma = 2.0;
  sim.GridProfile = agpFast;
  sim.ExtraRotated180 = true;
  const TSimulatedPair pair = SimulatePair(sim);
  const std::string intra = dir.File("intra.fits"), extra = dir.File("extra.fits");
  if (!WriteFitsImage(intra, pair.Intra) || !WriteFitsImage(extra, pair.Extra)) {
    state.SkipWithError("cannot write the pair");
    return;
  }

  auto form = std::make_unique<TMainForm>();
  form->edPixelSizeUm->setText("3.76");
  form->edWavelengthNm->setText("550");
  form->edCentralObstructionPct->setText("0");
  form->edDiskDiameterPx->setText("0");
  form->edDefocusMm->setText("0");
  for (auto _ : state) {
    form->LoadIntraFile(QString::fromStdString(intra));
    form->LoadExtraFile(QString::fromStdString(extra));
    form->actRegisterExecute();
    form->actSolveResultExecute();
    if (!form->HasResult) {
      state.SkipWithError(form->StatusText().toStdString().c_str());
      break;
    }
  }
  for (const TZernikeCoefficient& z : form->StoredResult.Zernikes) {
    if (z.N == 4 && z.M == 0) state.counters["Z40_nm"] = z.Coefficient;
    if (z.N == 2 && z.M == 2) state.counters["Z22_nm"] = z.Coefficient;
  }
  state.counters["disc_px"] = form->edDiskDiameterPx->text().toDouble();
  form.reset();
  unsetenv("RODDIER_FORCE_CPU");
}

BENCHMARK(BM_PairEvaluation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
