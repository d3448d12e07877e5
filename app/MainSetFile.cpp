// The main window's measurement set files: opening a set into the window's
// controls and images, saving the window's state as a set, and the File menu
// commands. The file routines themselves are RoddierSetFile.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "LargerAnalyses.h"
#include "MainPending.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "RoddierSetFile.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

std::string Text(const QLineEdit* edit) { return Trim(U(edit->text())); }
std::string Number(const QLineEdit* edit) { return RoddierSetNumberText(U(edit->text())); }

// "0" while the edit holds what the program filled in itself.
std::string AutomaticOrNumber(const QLineEdit* edit, const QString& automaticText) {
  const std::string text = Text(edit);
  if (!automaticText.isEmpty() && U(automaticText) == text) return "0";
  return Number(edit);
}

void ReadText(const TOrvoIniFile& ini, std::string_view section, std::string_view key, QLineEdit* edit) {
  if (ini.ValueExists(section, key)) edit->setText(Q(ini.ReadString(section, key, "")));
}

void ReadBool(const TOrvoIniFile& ini, std::string_view section, std::string_view key, QCheckBox* box) {
  if (ini.ValueExists(section, key)) box->setChecked(ini.ReadBool(section, key, box->isChecked()));
}

// A combo box's item index, applied only when it lies within its items.
void ReadItemIndex(const TOrvoIniFile& ini, std::string_view section, std::string_view key, QComboBox* combo) {
  if (!ini.ValueExists(section, key)) return;
  const int index = ini.ReadInteger(section, key, -1);
  if (index >= 0 && index < combo->count()) combo->setCurrentIndex(index);
}

// A radio group's index, limited to its items.
bool ReadLimitedIndex(const TOrvoIniFile& ini, std::string_view section, std::string_view key, TRadioGroup* group,
                      int defaultValue) {
  if (!ini.ValueExists(section, key)) return false;
  const int index = ini.ReadInteger(section, key, defaultValue);
  group->SetItemIndex(std::clamp(index, 0, std::max(0, group->Count() - 1)));
  return true;
}

// The "name=value" lines of a list into a section, erased first.
void WriteNamedLines(TOrvoIniFile& ini, std::string_view section, const QStringList& lines) {
  ini.EraseSection(section);
  for (const QString& line : lines) {
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals <= 0) continue;
    ini.WriteString(section, U(line.left(equals)), U(line.mid(equals + 1)));
  }
}

// Every line of a section, lines without "=" included.
QStringList SectionLines(const TOrvoIniFile& ini, std::string_view section) {
  QStringList lines;
  for (const std::string& line : ini.ReadSectionLines(section)) lines << Q(line);
  return lines;
}

QString OpenedText(TLargerAnalysis analysis, const QString& prefix, const QString& path, const QString& hint) {
  if (!LargerAnalysisAvailable(analysis))
    return prefix + path + QStringLiteral(". ") + Q(LargerAnalysisMissingText(analysis));
  return prefix + path + QStringLiteral(". ") + hint;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and method

QString TMainForm::SetTaskFileName() const {
  if (Contract.Active && !Contract.OutDir.empty()) return Q(Contract.OutDir + "multiplane_task.mpd");
  return Q(OrvoTempDir() + "OrvoRoddier_set.mpd");
}

TRoddierSetMethod TMainForm::SaveSetMethod() const {
  if (HasResult) {
    if (ResultKind == rkMultiFrame && !ResultFrameLines->isEmpty()) return smMultiFrame;
    if (ResultKind == rkFullFrame && !ResultFullFrameIntra.isEmpty()) return smFullFrame;
    if (ResultKind == rkMultiPlane) return smMultiPlane;
  }
  if (HasIntra() || HasExtra() || SetMethod == smPair) return smPair;
  return SetMethod;
}

void TMainForm::WriteFramesToSet(TOrvoIniFile& ini, const std::string& setFolder) {
  const QStringList& source =
      HasResult && ResultKind == rkMultiFrame && !ResultFrameLines->isEmpty() ? *ResultFrameLines : *SetFrameLines;
  std::vector<std::string> lines;
  for (const QString& line : source) lines.push_back(U(line));
  std::vector<std::string> paths, extras;
  RoddierSetFrameImages(lines, paths, extras);
  RoddierSetWriteImages(ini, setFolder, paths, extras);
}

// ---------------------------------------------------------------------------
// Opening

bool TMainForm::OpenSetFile(const QString& path, QString& error) {
  error.clear();
  bool ok = false;
  try {
    ok = OpenSetFileContent(path, error);
  } catch (const std::exception& e) {
    error = Q(e.what());
    ok = false;
  }
  SetRotationApplying = false;
  UpdateInterface();
  return ok;
}

bool TMainForm::OpenSetFileContent(const QString& path, QString& error) {
  const std::string file = OrvoExpandFileName(U(path));
  if (!OrvoFileExists(file)) {
    error = QStringLiteral("set not found: ") + path;
    return false;
  }
  const std::string folder = ExtractFilePath(file);
  const TOrvoIniFile ini(file);

  TRoddierSetMethod method = smPair;
  if (!RoddierSetMethodOf(ini, method)) {
    error = QStringLiteral("unknown method of the set: ") + Q(ini.ReadString("Set", "Method", ""));
    return false;
  }

  std::string intra, extra, message;
  std::vector<std::string> frames;
  const std::string taskFile = U(SetTaskFileName());
  bool read = true;
  switch (method) {
    case smPair:
    case smFullFrame: read = RoddierSetReadPair(ini, folder, intra, extra, message); break;
    case smMultiFrame: read = RoddierSetReadFrames(ini, folder, frames, message); break;
    case smMultiPlane: read = RoddierSetToTask(ini, folder, taskFile, message); break;
  }
  if (!read) {
    error = Q(message);
    return false;
  }

  // The set's content is read: from here on it replaces the window's set.
  SetMethod = method;
  SetFrameLines->clear();
  for (const std::string& line : frames) *SetFrameLines << Q(line);
  SetFullFrameIntra.clear();
  SetFullFrameExtra.clear();
  SetFullFrameSettings->clear();
  SetMultiFrameOptions->clear();
  if (method == smMultiFrame) *SetMultiFrameOptions = SectionLines(ini, "MultiFrame");
  if (method == smFullFrame) {
    SetFullFrameIntra = Q(intra);
    SetFullFrameExtra = Q(extra);
    *SetFullFrameSettings = SectionLines(ini, "FullFrame");
  }
  SetTaskFile = method == smMultiPlane ? Q(taskFile) : QString();

  ClearAll();
  AutoDefocusText.clear();
  AutoDiscDiameterText.clear();
  ApplySetControls(ini);

  // Calibration frames: the set's lists and switch, when it has them.
  {
    TFrameCalibrationSettings settings = GetFrameCalibration();
    TRoddierSetCalibFiles files;
    const bool hasCalibration = RoddierSetReadCalibration(ini, folder, files);
    if (hasCalibration)
      for (int k = 0; k < kCalibrationFrameKindCount; ++k) settings.Files[k] = files.List(k);
    const bool hasSwitch = ini.ValueExists("Registration", "PhotometricCalibration");
    if (hasSwitch) settings.Enabled = ini.ReadBool("Registration", "PhotometricCalibration", settings.Enabled);
    SetFrameCalibrationOfSet(settings, hasCalibration);
    if (hasSwitch) SetCalibrationCheckBox(cbPhotometricCalibration, settings.Enabled && FrameCalibrationAvailable());
  }

  UpdateInstrumentInfo();
  CurrentSetFile = Q(file);

  const QString shown = Q(file);
  switch (method) {
    case smPair:
      try {
        LoadIntraFile(Q(intra));
        LoadExtraFile(Q(extra));
      } catch (const std::exception& e) {
        ClearAll();
        error = Q(e.what());
        return false;
      }
      SetStatus(QStringLiteral("Set opened: ") + shown + QStringLiteral(". ") + StatusText());
      PageControl1->setCurrentWidget(TabImages);
      break;
    case smMultiFrame:
      SetStatus(OpenedText(laMultiFrame, QStringLiteral("MultiFrame set opened: "), shown,
                           QStringLiteral("Processing -> MultiFrame shows its images.")));
      break;
    case smFullFrame:
      SetStatus(OpenedText(laFullFrame, QStringLiteral("FullFrame set opened: "), shown,
                           QStringLiteral("Processing -> FullFrame shows its images.")));
      break;
    case smMultiPlane:
      SetStatus(OpenedText(laMultiPlane, QStringLiteral("Multi-plane set opened: "), shown,
                           QStringLiteral("Processing -> Multi-plane diffraction shows its task.")));
      break;
  }
  return true;
}

void TMainForm::ApplySetControls(const TOrvoIniFile& ini) {
  const std::string_view instrument = "Instrument";
  ReadText(ini, instrument, "ApertureMm", edApertureMm);
  ReadText(ini, instrument, "FocalLengthMm", edFocalLengthMm);
  ReadText(ini, instrument, "PixelSizeUm", edPixelSizeUm);
  ReadText(ini, instrument, "WavelengthNm", edWavelengthNm);
  ReadText(ini, instrument, "ObstructionPct", edCentralObstructionPct);
  ReadBool(ini, instrument, "Autocollimation", cbAutocolimation);
  ReadText(ini, instrument, "Binning", edBinning);
  ReadText(ini, instrument, "DefocusMm", edDefocusMm);
  if (ini.ValueExists(instrument, "DefocusSign")) {
    double sign = 1;
    const bool negative = RoddierSetTryFloat(ini.ReadString(instrument, "DefocusSign", ""), sign) && sign < 0;
    cbDefocusSign->setCurrentIndex(negative ? 1 : 0);
  }
  ReadText(ini, instrument, "DiscDiameterPx", edDiskDiameterPx);
  ReadBool(ini, instrument, "CompensateStar", cbCompensateStar);
  ReadText(ini, instrument, "ArtificialStarDistanceM", edArtificialStarDistanceM);

  const std::string_view registration = "Registration";
  ReadBool(ini, registration, "Enabled", cbZarovnat);
  ReadItemIndex(ini, registration, "Method", ComboRegMethod);
  ReadText(ini, registration, "MaxShiftPx", edMaxShift);
  ReadText(ini, registration, "SubPixelStep", edSubPixel);
  SetRotationApplying = true;
  ReadBool(ini, registration, "RotateExtra180", cbRotateExtra180);
  SetRotationApplying = false;

  const std::string_view solver = "Solver";
  if (ReadLimitedIndex(ini, solver, "Mode", rbMode, rbMode->ItemIndex())) rbModeClick();
  if (ReadLimitedIndex(ini, solver, "SorEdge", rgSorEdge, 2)) rgSorEdgeClick();
  if (ReadLimitedIndex(ini, solver, "GpuPrecision", rgGpuPrecision, rgGpuPrecision->ItemIndex()))
    rgGpuPrecisionClick(nullptr);
  ReadText(ini, solver, "SORIterations", edIterations);
  if (ini.ValueExists(solver, "ZernikeOrder")) {
    ReadText(ini, solver, "ZernikeOrder", edZernikeOrder);
    edZernikeOrder1->setText(edZernikeOrder->text());
  }
  ReadText(ini, solver, "DMPasses", edIterations_Adv);
  ReadText(ini, solver, "InitialStepNm", edIniStep);
  ReadText(ini, solver, "MinStepNm", edMinStep);
  ReadText(ini, solver, "GridSize", edGridSize);
  ReadItemIndex(ini, solver, "GridProfile", cbGridProfile);
  ReadItemIndex(ini, solver, "Optimizer", cbOptimizer);
  ReadItemIndex(ini, solver, "Kernel", cbDMKernel);

  const std::string_view display = "Display";
  ReadBool(ini, display, "KeepTilt", cbRemoveTilt);
  ReadBool(ini, display, "KeepDefocus", cbRemoveDefocus);
  ReadBool(ini, display, "KeepComa", cbRemoveComa);
  ReadBool(ini, display, "KeepAstigmatism", cbRemoveAstigmatism);
  ReadBool(ini, display, "KeepSpherical", cbRemoveSpherical);
  ReadItemIndex(ini, display, "MapKind", cbMapKind);
}

// ---------------------------------------------------------------------------
// Saving

bool TMainForm::SaveSetFile(const QString& path, QString& error) {
  error.clear();
  try {
    const TRoddierSetMethod method = SaveSetMethod();
    if (method == smPair && !(HasIntra() && HasExtra())) {
      error = QStringLiteral("load the INTRA and EXTRA images first");
      return false;
    }
    const std::string file = OrvoExpandFileName(U(path));
    const std::string folder = ExtractFilePath(file);
    TOrvoIniFile ini;

    ini.WriteString("Set", "Format", "OrvoRoddierSet");
    ini.WriteInteger("Set", "Version", 1);
    ini.WriteString("Set", "Program", "OrvoRoddier " + U(ProgramVersion));
    ini.WriteString("Set", "Method", RoddierSetMethodKeys[method]);

    const std::string_view instrument = "Instrument";
    ini.WriteString(instrument, "ApertureMm", Number(edApertureMm));
    ini.WriteString(instrument, "FocalLengthMm", Number(edFocalLengthMm));
    ini.WriteString(instrument, "PixelSizeUm", Number(edPixelSizeUm));
    ini.WriteString(instrument, "WavelengthNm", Number(edWavelengthNm));
    ini.WriteString(instrument, "ObstructionPct", Number(edCentralObstructionPct));
    ini.WriteBool(instrument, "Autocollimation", cbAutocolimation->isChecked());
    ini.WriteString(instrument, "Binning", Number(edBinning));
    ini.WriteString(instrument, "DefocusMm", AutomaticOrNumber(edDefocusMm, AutoDefocusText));
    ini.WriteInteger(instrument, "DefocusSign", cbDefocusSign->currentIndex() == 1 ? -1 : 1);
    ini.WriteString(instrument, "DiscDiameterPx", AutomaticOrNumber(edDiskDiameterPx, AutoDiscDiameterText));
    ini.WriteBool(instrument, "CompensateStar", cbCompensateStar->isChecked());
    ini.WriteString(instrument, "ArtificialStarDistanceM", Number(edArtificialStarDistanceM));

    const std::string_view registration = "Registration";
    ini.WriteBool(registration, "Enabled", cbZarovnat->isChecked());
    ini.WriteInteger(registration, "Method", static_cast<int>(SelectedRegistrationMethod()));
    ini.WriteString(registration, "MaxShiftPx", Text(edMaxShift));
    ini.WriteString(registration, "SubPixelStep", Number(edSubPixel));
    ini.WriteBool(registration, "RotateExtra180", cbRotateExtra180->isChecked());
    ini.WriteBool(registration, "PhotometricCalibration", cbPhotometricCalibration->isChecked());

    {
      const TFrameCalibrationSettings settings = GetFrameCalibration();
      TRoddierSetCalibFiles files;
      for (int k = 0; k < kCalibrationFrameKindCount; ++k) files.List(k) = settings.Files[k];
      RoddierSetWriteCalibration(ini, folder, files);
    }

    const std::string_view solver = "Solver";
    ini.WriteInteger(solver, "Mode", rbMode->ItemIndex());
    ini.WriteInteger(solver, "SorEdge", rgSorEdge->ItemIndex());
    ini.WriteInteger(solver, "GpuPrecision", rgGpuPrecision->ItemIndex());
    ini.WriteString(solver, "SORIterations", Text(edIterations));
    ini.WriteString(solver, "ZernikeOrder", Text(edZernikeOrder));
    ini.WriteString(solver, "DMPasses", Text(edIterations_Adv));
    ini.WriteString(solver, "InitialStepNm", Number(edIniStep));
    ini.WriteString(solver, "MinStepNm", Number(edMinStep));
    ini.WriteString(solver, "GridSize", Text(edGridSize));
    ini.WriteInteger(solver, "GridProfile", cbGridProfile->currentIndex());
    ini.WriteInteger(solver, "Optimizer", cbOptimizer->currentIndex());
    ini.WriteInteger(solver, "Kernel", cbDMKernel->currentIndex());

    const std::string_view display = "Display";
    ini.WriteBool(display, "KeepTilt", cbRemoveTilt->isChecked());
    ini.WriteBool(display, "KeepDefocus", cbRemoveDefocus->isChecked());
    ini.WriteBool(display, "KeepComa", cbRemoveComa->isChecked());
    ini.WriteBool(display, "KeepAstigmatism", cbRemoveAstigmatism->isChecked());
    ini.WriteBool(display, "KeepSpherical", cbRemoveSpherical->isChecked());
    ini.WriteInteger(display, "MapKind", cbMapKind->currentIndex());

    switch (method) {
      case smPair: RoddierSetWritePair(ini, folder, U(IntraFileName), U(ExtraFileName)); break;
      case smMultiFrame: {
        WriteFramesToSet(ini, folder);
        const bool fromResult = HasResult && ResultKind == rkMultiFrame && !ResultMultiFrameOptions->isEmpty();
        WriteNamedLines(ini, "MultiFrame", fromResult ? *ResultMultiFrameOptions : *SetMultiFrameOptions);
        break;
      }
      case smFullFrame: {
        const bool fromResult = HasResult && ResultKind == rkFullFrame;
        RoddierSetWritePair(ini, folder, U(fromResult ? ResultFullFrameIntra : SetFullFrameIntra),
                            U(fromResult ? ResultFullFrameExtra : SetFullFrameExtra));
        WriteNamedLines(ini, "FullFrame", fromResult ? *ResultFullFrameSettings : *SetFullFrameSettings);
        break;
      }
      case smMultiPlane: {
        std::string taskFile = U(SetTaskFile);
        if (HasResult && ResultKind == rkMultiPlane) {
          const std::string saved = PendingSaveMultiPlaneTask(OrvoTempDir() + "OrvoRoddier_save.mpd");
          if (!saved.empty()) taskFile = saved;
        }
        RoddierSetFromTask(taskFile, ini, folder);
        break;
      }
    }

    std::string message;
    if (!RoddierSetCommit(ini, file, message)) {
      error = Q(message);
      return false;
    }
    CurrentSetFile = Q(file);
    return true;
  } catch (const std::exception& e) {
    error = Q(e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Commands

void TMainForm::OpenSetClick() {
  const QString title = OpenDialog1->Title, filter = OpenDialog1->Filter;
  OpenDialog1->Title = QStringLiteral("Open set");
  OpenDialog1->Filter = Q(CaseInsensitiveFilter("OrvoRoddier set|*.roddierset|All files|*.*"));
  const bool chosen = OpenDialog1->Execute(this);
  OpenDialog1->Title = title;
  OpenDialog1->Filter = filter;
  if (!chosen) return;
  QString error;
  if (!OpenSetFile(OpenDialog1->FileName, error))
    OrvoMessageDlg(QStringLiteral("Open set"), error, TMsgDlgType::mtError, mbOK, this);
}

void TMainForm::SaveSetClick() {
  if (SaveSetMethod() == smPair && !(HasIntra() && HasExtra())) {
    OrvoMessageDlg(QStringLiteral("Save set"),
                   QStringLiteral(
                       "Load the INTRA and EXTRA images first (or calculate a MultiFrame, FullFrame or multi-plane "
                       "result)."),
                   TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  // The dialog is the one of the PDF report: its settings are put back.
  const TFileDialog kept = *SaveDialog1;
  SaveDialog1->Title = QStringLiteral("Save set");
  SaveDialog1->Filter = QStringLiteral("OrvoRoddier set (*.roddierset)|*.roddierset");
  SaveDialog1->DefaultExt = QStringLiteral(".roddierset");
  SaveDialog1->FilterIndex = 1;
  SaveDialog1->FileName =
      !CurrentSetFile.isEmpty() ? CurrentSetFile : BuildExportBaseName() + QStringLiteral(".roddierset");
  const bool chosen = SaveDialog1->Execute(this);
  const QString chosenFile = SaveDialog1->FileName;
  *SaveDialog1 = kept;
  if (!chosen) return;
  QString error;
  if (SaveSetFile(chosenFile, error))
    SetStatus(QStringLiteral("Set saved: ") + CurrentSetFile);
  else
    OrvoMessageDlg(QStringLiteral("Save set"), error, TMsgDlgType::mtError, mbOK, this);
}

void TMainForm::OpenStartupSet(const QString& path) {
  show();
  QString error;
  if (!OpenSetFile(path, error)) OrvoMessageDlg(QStringLiteral("Open set"), error, TMsgDlgType::mtError, mbOK, this);
}
