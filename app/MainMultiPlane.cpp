// The multi-plane diffraction window launched from the main window: its
// configuration from the window's entries, the task of an opened set or an
// unattended run, and the take-over of its result; also the image loader
// the window reads its planes with.
#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include "MainUnit.h"
#include "MultiPlaneWindow.h"
#include "OrvoText.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// The instrument of an unattended run when the window's entries are unusable.
TRoddierInstrument TestInstrument() {
  TRoddierInstrument instrument;
  instrument.ApertureMm = 200.0;
  instrument.FocalLengthMm = 1000.0;
  instrument.PixelSizeUm = 3.76;
  instrument.Binning = 1.0;
  instrument.WavelengthNm = 550.0;
  instrument.DefocusMm = 0.0;
  return instrument;
}

// The calibration the displays and exports of a multi-plane result use.
TRoddierCalibration MultiPlaneCalibration(const TDiffractionTaskData& task, const TRoddierInstrument& instrument) {
  TRoddierCalibration c;
  // The map's radius as the reconstruction makes it: 0 (or any value below
  // 1) stands for 100 pixels.
  const std::int32_t radius = task.Options.OutputRadiusPx < 1 ? 100 : task.Options.OutputRadiusPx;
  c.DiscRadiusPx = radius;
  c.DiscDiameterPx = 2.0 * radius;
  c.Obstruction = task.Obstruction;
  double defocus = 0.0;
  for (const TDiffractionTaskPlane& plane : task.Planes)
    if (plane.Use && plane.HasPosition && std::isfinite(plane.PositionMm))
      defocus = std::max(defocus, std::fabs(plane.PositionMm));
  c.DefocusMm = defocus > 0.0 ? defocus : instrument.DefocusMm;
  c.DefocusSpecified = true;
  c.FRatio = task.FocalLengthMm / task.ApertureMm;
  c.EffectivePixelUm = task.PixelSizeUm * (task.Binning > 0.0 ? task.Binning : 1.0);
  // The defocus in waves too: with it 0 the export's W020 line and the
  // low-defocus warning read the result as taken at focus.
  SetCalibrationDefocusUnits(c, task.WavelengthNm);
  return c;
}

}  // namespace

bool TMainForm::LoadImageForDiffraction(const std::string& fileName, TDoubleImage& image, std::string& info) {
  image = TDoubleImage();
  info.clear();
  try {
    TFitsHeader header;
    LoadRawImageToArray(Q(fileName), image, header);
    info = U(LoadInfo);
    return image.Width() > 0;
  } catch (const std::exception& e) {
    image = TDoubleImage();
    info = e.what();
    return false;
  }
}

void TMainForm::mnMultiPlaneClick() { RunMultiPlane(QString()); }

void TMainForm::RunMultiPlane(const QString& taskFile) {
  // 1. The instrument.
  TRoddierInstrument instrument;
  std::int32_t defocusSign = 1;
  QString message;
  if (!BuildInstrument(instrument, defocusSign, message)) {
    if (taskFile.isEmpty()) {
      PageControl1->setCurrentWidget(TabInstrument);
      ShowProblem(QStringLiteral("Instrument parameters"), message, TMsgDlgType::mtError, mbOK);
      return;
    }
    if (JobAnalysisRunning) {
      if (JobErrorText.isEmpty()) JobErrorText = QStringLiteral("Instrument parameters: ") + message;
      return;
    }
    instrument = TestInstrument();
  }

  // 2. and 3. The window, configured from the entries.
  TMultiPlaneConfiguration configuration;
  configuration.Instrument = instrument;
  configuration.Obstruction = TryReadFloat(edCentralObstructionPct->text(), 0.0) / 100.0;
  configuration.Order = std::clamp(TryReadInteger(edZernikeOrder->text(), 8), 2, 20);
  configuration.Autocollimation = cbAutocolimation->isChecked();
  configuration.RemoveTilt = !cbRemoveTilt->isChecked();
  configuration.RemoveDefocus = !cbRemoveDefocus->isChecked();
  configuration.RemoveComa = !cbRemoveComa->isChecked();
  configuration.RemoveAstigmatism = !cbRemoveAstigmatism->isChecked();
  configuration.RemoveSpherical = !cbRemoveSpherical->isChecked();
  configuration.Loader = [this](const std::string& fileName, TDoubleImage& image, std::string& info) {
    return LoadImageForDiffraction(fileName, image, info);
  };
  configuration.VersionText = U(ProgramVersion);

  std::unique_ptr<TMultiPlaneWindow> window = MakeMultiPlaneWindow(this);
  window->Configure(configuration);

  // 4. An unattended run, or the task of the opened set.
  if (!taskFile.isEmpty()) {
    if (JobAnalysisRunning && !Contract.OutDir.empty()) window->SetJobStopFile(Contract.OutDir + "stop");
    window->StartTest(U(taskFile));
  } else if (SetMethod == smMultiPlane && !SetTaskFile.isEmpty()) {
    std::error_code ignored;
    if (std::filesystem::exists(U(SetTaskFile), ignored)) {
      try {
        window->LoadTaskFile(U(SetTaskFile));
      } catch (const std::exception& e) {
        ShowProblem(QStringLiteral("Multi-plane diffraction"), QStringLiteral("Task of the set not loaded: ") + Q(e.what()),
                    TMsgDlgType::mtWarning, mbOK);
      }
    }
  }

  // 5. The result taken over. In a job an error of the run is the job's
  // failure, whatever else the window holds.
  const bool accepted = window->ShowModal();
  const bool failedInJob = JobAnalysisRunning && window->ProtocolText().rfind("ERROR:", 0) == 0;
  if (accepted && window->HasResult() && !failedInJob) {
    ClearAll();
    ResultKind = rkMultiPlane;
    MultiPlaneTask = window->Task();
    MultiPlaneDiagnostics = window->Diagnostics();
    StoredResult = window->Result();
    ShowStarMeans = false;
    HasResult = true;
    NoteResult(QStringLiteral("Multi-plane diffraction (joint fit)"), Q(MultiPlaneDiagnostics.ComputeBackend));
    ResultCalibration = MultiPlaneCalibration(MultiPlaneTask, instrument);
    CarryMaskAndScale(ResultCalibration, StoredResult.Mask, instrument, defocusSign);
    SetResultsNote(Q(Format("Multi-plane diffraction: %d images, %d positions, start: %s",
                            MultiPlaneDiagnostics.PlaneCount, MultiPlaneDiagnostics.DistinctPositions,
                            MultiPlaneDiagnostics.StartText)));
    ShowWavefrontResult();
    actInterferogramExecute();
    actShowProfileExecute();
    PageControl1->setCurrentWidget(TabResults);
    ToolButtonReport->setEnabled(true);
    SetStatus(Q(Format("Multi-plane diffraction: map RMS %s nm, %d images",
                       FormatFloat("0.00", StoredResult.RMSIncluded), MultiPlaneDiagnostics.PlaneCount)));
    ContractResultChanged();
    return;
  }

  // 6. No result: a job learns why.
  if (JobAnalysisRunning && JobErrorText.isEmpty()) {
    const std::string protocol = window->ProtocolText();
    if (protocol.rfind("ERROR:", 0) == 0)
      JobErrorText = QStringLiteral("Multi-plane diffraction: ") + Q(protocol.substr(std::min<std::size_t>(7, protocol.size())));
    else
      JobErrorText = QStringLiteral("Multi-plane diffraction: no result");
  }
}
