// The main window's measurement set files: opening a set into the window's
// controls and images, saving the window's state as a set, and the File menu
// commands. The file routines themselves are RoddierSetFile.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <algorithm>

#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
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
// Numbers pass through RoddierSetNumberText on their way into a set, while Text only trims.
std::string Number(const QLineEdit* edit) { return RoddierSetNumberText(U(edit->text())); }

// The "name=value" lines of a list into a section, erased first.
void WriteNamedLines(TOrvoIniFile& ini, std::string_view section, const QStringList& lines) {
  // Erasing first keeps names that are no longer in the list from surviving in the section.
  ini.EraseSection(section);
  for (const QString& line : lines) {
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // Skips lines without "=" and lines with an empty name. Only the first "=" separates, so
    // "Name=a=b" is stored as Name with the value "a=b".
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

QString OpenedText(const QString& prefix, const QString& path, const QString& hint) {
  return prefix + path + QStringLiteral(". ") + hint;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and method

QString TMainForm::SetTaskFileName() const {
  // The folder and the name are joined as they are, so OutDir has to end with a path separator.
  if (Contract.Active && !Contract.OutDir.empty()) return Q(Contract.OutDir + "multiplane_task.mpd");
  return Q(OrvoTempDir() + "OrvoRoddier_set.mpd");
}

TRoddierSetMethod TMainForm::SaveSetMethod() const {
  // A result decides first, since it is what the user sees, but only when the inputs needed to
  // write it as a set are known. Otherwise loaded images make it a pair, and failing that the
  // method of the opened set holds. After opening a MultiFrame set the answer is smMultiFrame;
  // once an INTRA image is loaded without a result it becomes smPair.
  if (HasResult) {
    if (ResultKind == rkMultiFrame && !ResultFrameLines->isEmpty()) return smMultiFrame;
    if (ResultKind == rkFullFrame && !ResultFullFrameIntra.isEmpty()) return smFullFrame;
    if (ResultKind == rkMultiPlane) return smMultiPlane;
  }
  if (HasIntra() || HasExtra() || SetMethod == smPair) return smPair;
  return SetMethod;
}

void TMainForm::WriteFramesToSet(TOrvoIniFile& ini, const std::string& setFolder) {
  // The frames of the shown result take precedence over those of the opened set, in line with
  // SaveSetMethod.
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
  // The outer step of opening: OpenSetFileContent does the work, and exceptions become an error
  // text here. The clean-up below runs for success, failure and exception alike.
  error.clear();
  bool ok = false;
  try {
    ok = OpenSetFileContent(path, error);
  } catch (const std::exception& e) {
    error = Q(e.what());
    ok = false;
  }
  // An exception while the rotation box is being set would leave the flag on, and the user's next
  // click would then give no warning.
  SetRotationApplying = false;
  UpdateInterface();
  return ok;
}

bool TMainForm::OpenSetFileContent(const QString& path, QString& error) {
  const std::string file = OrvoExpandFileName(U(path));
  // Up to the point where the set replaces the window's own, each failure returns with the
  // controls, images and lists of the window untouched.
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
  // A multi-plane set is turned into a task file under this name, and SetTaskFile refers to it
  // later, both for showing the task and for saving the set again.
  const std::string taskFile = U(SetTaskFileName());
  bool read = true;
  switch (method) {
    case smPair:
    // A FullFrame set also consists of one INTRA and one EXTRA image, so both methods share the
    // reading routine.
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
  // What belongs to the other methods is emptied too, so that a later save cannot mix the frames
  // or options of the previous set into this one. For any method but MultiFrame the list of frames
  // read is empty.
  SetFrameLines->clear();
  for (const std::string& line : frames) *SetFrameLines << Q(line);
  SetFullFrameIntra.clear();
  SetFullFrameExtra.clear();
  SetFullFrameSettings->clear();
  SetMultiFrameOptions->clear();
  // Options are kept as raw lines and go back through WriteNamedLines when the set is saved, so
  // this code needs no knowledge of their names.
  if (method == smMultiFrame) *SetMultiFrameOptions = SectionLines(ini, "MultiFrame");
  if (method == smFullFrame) {
    SetFullFrameIntra = Q(intra);
    SetFullFrameExtra = Q(extra);
    *SetFullFrameSettings = SectionLines(ini, "FullFrame");
  }
  SetTaskFile = method == smMultiPlane ? Q(taskFile) : QString();

  // The old images and results go before the new controls are applied, so the change handlers of
  // those controls do not work on data of the previous set.
  ClearAll();
  // WriteSetControls takes an edit that equals this text for a value filled in by the program.
  // Values from a set must count as given, so the memory of automatic values is emptied before
  // they are applied.
  AutoDefocusText.clear();
  AutoDiscDiameterText.clear();
  ApplySetControls(ini);

  // Calibration frames: the set's lists and switch, when it has them.
  {
    // Starts from the present settings, so a set without calibration lists or without the switch
    // leaves that part as it is.
    TFrameCalibrationSettings settings = GetFrameCalibration();
    TRoddierSetCalibFiles files;
    const bool hasCalibration = RoddierSetReadCalibration(ini, folder, files);
    if (hasCalibration)
      for (int k = 0; k < kCalibrationFrameKindCount; ++k) settings.Files[k] = files.List(k);
    const bool hasSwitch = ini.ValueExists("Registration", "PhotometricCalibration");
    if (hasSwitch) settings.Enabled = ini.ReadBool("Registration", "PhotometricCalibration", settings.Enabled);
    SetFrameCalibrationOfSet(settings, hasCalibration);
    // The box is ticked only when calibration frames are available as well; the settings passed on
    // above still carry the choice stored in the set.
    if (hasSwitch) SetCalibrationCheckBox(cbPhotometricCalibration, settings.Enabled && FrameCalibrationAvailable());
  }

  UpdateInstrumentInfo();
  // SaveSetClick proposes this name, so saving again goes to the same file by default.
  CurrentSetFile = Q(file);

  const QString shown = Q(file);
  // Only a pair loads its images here, after the controls have their values. The other methods
  // leave them to their own windows, which the status text names.
  switch (method) {
    case smPair:
      try {
        LoadIntraFile(Q(intra));
        LoadExtraFile(Q(extra));
      } catch (const std::exception& e) {
        // If EXTRA fails after INTRA was loaded, half a pair must not remain.
        ClearAll();
        error = Q(e.what());
        return false;
      }
      SetStatus(QStringLiteral("Set opened: ") + shown + QStringLiteral(". ") + StatusText());
      PageControl1->setCurrentWidget(TabImages);
      break;
    case smMultiFrame:
      SetStatus(OpenedText(QStringLiteral("MultiFrame set opened: "), shown,
                           QStringLiteral("Processing -> MultiFrame shows its images.")));
      break;
    case smFullFrame:
      SetStatus(OpenedText(QStringLiteral("FullFrame set opened: "), shown,
                           QStringLiteral("Processing -> FullFrame shows its images.")));
      break;
    case smMultiPlane:
      SetStatus(OpenedText(QStringLiteral("Multi-plane set opened: "), shown,
                           QStringLiteral("Processing -> Multi-plane diffraction shows its task.")));
      break;
  }
  return true;
}

// The controls a set holds, in the order of the file. Every key is named
// here once, for writing and for reading.
std::vector<TMainForm::TSetField> TMainForm::SetFields() {
  using K = TSetField::TKind;
  // Each entry gives section, key, kind and control, then optionally the automatic text, the
  // default index of a radio group and a step to run after reading. The kind must fit the class of
  // the control, because reader and writer use the cast pointer without a test. Values are applied
  // from top to bottom, so the order matters where a handler changes other controls. The Keep keys
  // belong to boxes named Remove: a ticked box includes its mode.
  return {
      {"Instrument", "ApertureMm", K::fkNumber, edApertureMm},
      {"Instrument", "FocalLengthMm", K::fkNumber, edFocalLengthMm},
      {"Instrument", "PixelSizeUm", K::fkNumber, edPixelSizeUm},
      {"Instrument", "WavelengthNm", K::fkNumber, edWavelengthNm},
      {"Instrument", "ObstructionPct", K::fkNumber, edCentralObstructionPct},
      {"Instrument", "Autocollimation", K::fkBool, cbAutocolimation},
      {"Instrument", "Binning", K::fkNumber, edBinning},
      {"Instrument", "DefocusMm", K::fkAutomaticNumber, edDefocusMm, &AutoDefocusText},
      {"Instrument", "DefocusSign", K::fkSign, cbDefocusSign},
      {"Instrument", "DiscDiameterPx", K::fkAutomaticNumber, edDiskDiameterPx, &AutoDiscDiameterText},
      {"Instrument", "CompensateStar", K::fkBool, cbCompensateStar},
      {"Instrument", "ArtificialStarDistanceM", K::fkNumber, edArtificialStarDistanceM},
      {"Registration", "Enabled", K::fkBool, cbZarovnat},
      {"Registration", "Method", K::fkRegistrationMethod, ComboRegMethod},
      {"Registration", "MaxShiftPx", K::fkText, edMaxShift},
      {"Registration", "SubPixelStep", K::fkNumber, edSubPixel},
      {"Registration", "RotateExtra180", K::fkRotation, cbRotateExtra180},
      // Read with the calibration frames (OpenSetFile).
      {"Registration", "PhotometricCalibration", K::fkCalibrationSwitch, cbPhotometricCalibration},
      {"Calibration", "", K::fkCalibrationLists, nullptr},
      {"Solver", "Mode", K::fkRadio, rbMode, nullptr, -1, [this] { rbModeClick(); }},
      {"Solver", "SorEdge", K::fkRadio, rgSorEdge, nullptr, 2, [this] { rgSorEdgeClick(); }},
      {"Solver", "GpuPrecision", K::fkRadio, rgGpuPrecision, nullptr, -1, [this] { rgGpuPrecisionClick(nullptr); }},
      {"Solver", "SORIterations", K::fkText, edIterations},
      {"Solver", "ZernikeOrder", K::fkText, edZernikeOrder, nullptr, 0,
       [this] { edZernikeOrder1->setText(edZernikeOrder->text()); }},
      {"Solver", "DMPasses", K::fkText, edIterations_Adv},
      {"Solver", "InitialStepNm", K::fkNumber, edIniStep},
      {"Solver", "MinStepNm", K::fkNumber, edMinStep},
      {"Solver", "GridSize", K::fkText, edGridSize},
      {"Solver", "GridProfile", K::fkCombo, cbGridProfile},
      {"Solver", "Optimizer", K::fkCombo, cbOptimizer},
      {"Solver", "Kernel", K::fkCombo, cbDMKernel},
      {"Display", "KeepTilt", K::fkBool, cbRemoveTilt},
      {"Display", "KeepDefocus", K::fkBool, cbRemoveDefocus},
      {"Display", "KeepComa", K::fkBool, cbRemoveComa},
      {"Display", "KeepAstigmatism", K::fkBool, cbRemoveAstigmatism},
      {"Display", "KeepSpherical", K::fkBool, cbRemoveSpherical},
      {"Display", "MapKind", K::fkCombo, cbMapKind},
  };
}

void TMainForm::ApplySetControls(const TOrvoIniFile& ini) {
  using K = TSetField::TKind;
  for (const TSetField& f : SetFields()) {
    // A key the set lacks leaves its control as it is and does not run its Applied step. The two
    // calibration kinds are dealt with in OpenSetFileContent.
    if (f.Kind == K::fkCalibrationLists || f.Kind == K::fkCalibrationSwitch || !ini.ValueExists(f.Section, f.Key))
      continue;
    const std::string value = ini.ReadString(f.Section, f.Key, "");
    // At most one of the three casts succeeds; the others give null. The kind decides which
    // pointer may be used.
    auto* edit = qobject_cast<QLineEdit*>(f.Control);
    auto* box = qobject_cast<QCheckBox*>(f.Control);
    auto* combo = qobject_cast<QComboBox*>(f.Control);
    switch (f.Kind) {
      case K::fkNumber:
      case K::fkText:
      case K::fkAutomaticNumber: edit->setText(Q(value)); break;
      // The present state is handed over as the default.
      case K::fkBool: box->setChecked(ini.ReadBool(f.Section, f.Key, box->isChecked())); break;
      case K::fkRotation:
        // setChecked calls cbRotateExtra180Change before it returns, so the flag has to surround
        // just this call to keep the warning dialog away.
        SetRotationApplying = true;
        box->setChecked(ini.ReadBool(f.Section, f.Key, box->isChecked()));
        SetRotationApplying = false;
        break;
      case K::fkSign: {
        double sign = 1;
        // Item 1 stands for a negative sign, item 0 for a positive one: "-1" selects 1, "1"
        // selects 0, and text that is no number also selects 0.
        combo->setCurrentIndex(RoddierSetTryFloat(value, sign) && sign < 0 ? 1 : 0);
        break;
      }
      case K::fkCombo:
      case K::fkRegistrationMethod: {
        // Only an index within the items is applied.
        const int index = ini.ReadInteger(f.Section, f.Key, -1);
        if (index >= 0 && index < combo->count()) combo->setCurrentIndex(index);
        break;
      }
      case K::fkRadio: {
        // Limited to the items.
        auto* group = static_cast<TRadioGroup*>(f.Control);
        // A group with a default of its own, such as SorEdge with 2, uses it; for the others (-1)
        // the present item is the default.
        const int index = ini.ReadInteger(f.Section, f.Key, f.Default >= 0 ? f.Default : group->ItemIndex());
        // With three items, 7 becomes 2 and -4 becomes 0. The inner max keeps the upper limit from
        // falling below the lower one for a group without items, which std::clamp does not allow.
        group->SetItemIndex(std::clamp(index, 0, std::max(0, group->Count() - 1)));
        break;
      }
      // Skipped at the top of the loop; listed so that the switch names every kind.
      case K::fkCalibrationSwitch:
      case K::fkCalibrationLists: break;
    }
    // Runs after the control has its value. The Zernike order needs it because setText does not
    // emit editingFinished, so the second edit would otherwise keep its old text.
    if (f.Applied) f.Applied();
  }
}

void TMainForm::WriteSetControls(TOrvoIniFile& ini, const std::string& setFolder) {
  using K = TSetField::TKind;
  // The counterpart of ApplySetControls over the same table, so an entry added to SetFields is
  // both written and read. A new kind needs a case in both methods.
  for (const TSetField& f : SetFields()) {
    auto* edit = qobject_cast<QLineEdit*>(f.Control);
    auto* box = qobject_cast<QCheckBox*>(f.Control);
    auto* combo = qobject_cast<QComboBox*>(f.Control);
    switch (f.Kind) {
      case K::fkNumber: ini.WriteString(f.Section, f.Key, Number(edit)); break;
      case K::fkText: ini.WriteString(f.Section, f.Key, Text(edit)); break;
      // If the program filled in "12.5" and the edit still shows it, "0" is written; after the
      // user changes it to "12.6" that number is stored. An entry of this kind must have its
      // AutomaticText set, as it is used without a test.
      case K::fkAutomaticNumber:
        // "0" while the edit holds what the program filled in itself.
        ini.WriteString(f.Section, f.Key,
                        !f.AutomaticText->isEmpty() && U(*f.AutomaticText) == Text(edit) ? "0" : Number(edit));
        break;
      case K::fkBool:
      case K::fkRotation:
      case K::fkCalibrationSwitch: ini.WriteBool(f.Section, f.Key, box->isChecked()); break;
      // Stores the sign itself and not the item index; the reader turns it back into an item.
      case K::fkSign: ini.WriteInteger(f.Section, f.Key, combo->currentIndex() == 1 ? -1 : 1); break;
      case K::fkCombo: ini.WriteInteger(f.Section, f.Key, combo->currentIndex()); break;
      case K::fkRegistrationMethod:
        // Written as the number of the method but read back as an index of the combo box, so the
        // enum and the items must keep the same order.
        ini.WriteInteger(f.Section, f.Key, static_cast<int>(SelectedRegistrationMethod()));
        break;
      case K::fkRadio: ini.WriteInteger(f.Section, f.Key, static_cast<TRadioGroup*>(f.Control)->ItemIndex()); break;
      case K::fkCalibrationLists: {
        // This entry has no control: the lists come from the calibration settings.
        const TFrameCalibrationSettings settings = GetFrameCalibration();
        TRoddierSetCalibFiles files;
        for (int k = 0; k < kCalibrationFrameKindCount; ++k) files.List(k) = settings.Files[k];
        RoddierSetWriteCalibration(ini, setFolder, files);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Saving

bool TMainForm::SaveSetFile(const QString& path, QString& error) {
  error.clear();
  try {
    const TRoddierSetMethod method = SaveSetMethod();
    // The same condition as in SaveSetClick, repeated because this method can also be called
    // without the dialog.
    if (method == smPair && !(HasIntra() && HasExtra())) {
      error = QStringLiteral("load the INTRA and EXTRA images first");
      return false;
    }
    const std::string file = OrvoExpandFileName(U(path));
    const std::string folder = ExtractFilePath(file);
    // Starts empty and is filled completely in memory; the target is only touched by the commit at
    // the end. An error on the way therefore writes no half set to it.
    TOrvoIniFile ini;

    ini.WriteString("Set", "Format", "OrvoRoddierSet");
    ini.WriteInteger("Set", "Version", 1);
    ini.WriteString("Set", "Program", "OrvoRoddier " + U(ProgramVersion));
    ini.WriteString("Set", "Method", RoddierSetMethodKeys[method]);

    WriteSetControls(ini, folder);

    switch (method) {
      case smPair: RoddierSetWritePair(ini, folder, U(IntraFileName), U(ExtraFileName)); break;
      case smMultiFrame: {
        WriteFramesToSet(ini, folder);
        // The options come from the result only if it has some, otherwise from the opened set.
        // WriteFramesToSet makes its own, similar choice for the frames.
        const bool fromResult = HasResult && ResultKind == rkMultiFrame && !ResultMultiFrameOptions->isEmpty();
        WriteNamedLines(ini, "MultiFrame", fromResult ? *ResultMultiFrameOptions : *SetMultiFrameOptions);
        break;
      }
      case smFullFrame: {
        // Images and settings use the same answer, so both come from the result or both from the
        // opened set.
        const bool fromResult = HasResult && ResultKind == rkFullFrame;
        RoddierSetWritePair(ini, folder, U(fromResult ? ResultFullFrameIntra : SetFullFrameIntra),
                            U(fromResult ? ResultFullFrameExtra : SetFullFrameExtra));
        WriteNamedLines(ini, "FullFrame", fromResult ? *ResultFullFrameSettings : *SetFullFrameSettings);
        break;
      }
      case smMultiPlane: {
        std::string taskFile = U(SetTaskFile);
        if (HasResult && ResultKind == rkMultiPlane) {
          // RoddierSetFromTask reads a file, so the task of the result is written to one first.
          // The name differs from that of SetTaskFileName, so the task of the opened set is not
          // overwritten.
          taskFile = OrvoTempDir() + "OrvoRoddier_save.mpd";
          SaveDiffractionTask(MultiPlaneTask, taskFile);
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
    // Set only after a successful commit, so a failed save keeps the name of the set used before.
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
  // The dialog is shared with other commands. Its title and filter are put back before the test
  // for a cancel, so both ways out restore them.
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
  // Tested before the dialog, so the user is not asked for a file name that could not be used.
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
  // Proposes the set opened or saved last, and otherwise a name built like those of the exports.
  SaveDialog1->FileName =
      !CurrentSetFile.isEmpty() ? CurrentSetFile : BuildExportBaseName() + QStringLiteral(".roddierset");
  const bool chosen = SaveDialog1->Execute(this);
  // The chosen name has to be taken out before the dialog is put back, because that also restores
  // the former FileName.
  const QString chosenFile = SaveDialog1->FileName;
  *SaveDialog1 = kept;
  if (!chosen) return;
  QString error;
  // The status shows CurrentSetFile, which SaveSetFile has just set to the expanded path.
  if (SaveSetFile(chosenFile, error))
    SetStatus(QStringLiteral("Set saved: ") + CurrentSetFile);
  else
    OrvoMessageDlg(QStringLiteral("Save set"), error, TMsgDlgType::mtError, mbOK, this);
}

void TMainForm::OpenStartupSet(const QString& path) {
  // The window is shown first, so that an error message about the set has a visible parent.
  show();
  QString error;
  if (!OpenSetFile(path, error)) OrvoMessageDlg(QStringLiteral("Open set"), error, TMsgDlgType::mtError, mbOK, this);
}
