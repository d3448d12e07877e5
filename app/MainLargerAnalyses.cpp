// The multi-frame, full-frame and chromatic windows launched from the main
// window: their options from the window's entries, the entry checks, the
// set's images or an unattended run, and the take-over of a combined result
// (the chromatic window keeps its results to itself).
#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "FitsSimple.h"
#include "LargerAnalysisWindows.h"
#include "MainUnit.h"
#include "MultiFrameTexts.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "RoddierSetFile.h"
#include "RoddierRoad.h"
#include "RoddierSettings.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Both commands fill the same options through LaunchOptions; this value decides which of them also
// reads the registration choice, the registration method and the artificial star.
enum class TLaunch { lMultiFrame, lFullFrame };

// The options both commands hand their window, from the entries.
TMultiFrameOptions LaunchOptions(TMainForm& f, TLaunch launch, std::int32_t defocusSign) {
  const bool multi = launch == TLaunch::lMultiFrame;
  // Everything not set below keeps its default. For the full-frame launch that includes the
  // sub-pixel radius, the SOR relaxation, the star distance and the registration method, which are
  // written only in the multi-frame branch.
  TMultiFrameOptions o = DefaultMultiFrameOptions();
  // An entry that cannot be read counts as 2500 and any other is pulled into the range, so 50
  // becomes 100 and 50000 becomes 30000. The same clamped number goes to both the DM options and
  // the outer options, so the two cannot disagree.
  const std::int32_t iterations = std::clamp(TMainForm::TryReadInteger(f.edIterations->text(), 2500), 100, 30000);
  const std::int32_t order = std::clamp(TMainForm::TryReadInteger(f.edZernikeOrder->text(), 8), 2, 20);
  const TModeRemovals removals = f.ChosenModeRemovals();
  const bool autocollimation = f.cbAutocolimation->isChecked();

  o.Model = f.ChosenRoad().Diffraction ? mfmDiffraction : mfmSOR;
  TAdvancedOptions& dm = o.DM;
  dm.SORIterations = iterations;
  if (multi) dm.SOROmega = kSORRelaxation;
  dm.ZernikeOrder = order;
  dm.DMPasses = std::max(TMainForm::TryReadInteger(f.edIterations_Adv->text(), 3), 1);
  dm.InitialStepNm = TMainForm::TryReadFloat(f.edIniStep->text(), 1.0);
  dm.MinStepNm = TMainForm::TryReadFloat(f.edMinStep->text(), 0.5);
  dm.GridSize = TMainForm::TryReadInteger(f.edGridSize->text(), 0);
  dm.OptimizeDefocus = false;
  dm.Autocollimation = autocollimation;
  SetModeRemovals(dm, removals);
  dm.DefocusSign = defocusSign;
  f.ApplyAdvancedPerformanceOptions(dm);
  f.ApplyPerformanceSettings();

  // The lower limit depends on the command: an entry of 0 stays 0 for multi-frame but becomes 3
  // for full-frame. Both stop at 250.
  o.MaxShiftPx = std::clamp(TMainForm::TryReadInteger(f.edMaxShift->text(), 40), multi ? 0 : 3, 250);
  o.Iterations = iterations;
  o.ZernikeOrder = order;
  o.SubPixelStep = std::clamp(TMainForm::TryReadFloat(f.edSubPixel->text(), 0.05), 0.02, 1.0);
  o.RotateExtra180 = f.cbRotateExtra180->isChecked();
  // The full-frame launch always registers; only the multi-frame launch follows the check box.
  o.UseRegistration = multi ? f.cbZarovnat->isChecked() : true;
  o.AutoCollimation = autocollimation;
  SetModeRemovals(o, removals);
  if (multi) {
    o.SubPixelRadius = 1;
    o.SORRelaxation = kSORRelaxation;
    // The distance stays 0 unless the compensation box is ticked and the test is not in
    // autocollimation; a negative entry is raised to 0 as well.
    double distance = 0.0;
    if (f.cbCompensateStar->isChecked() && !autocollimation)
      distance = std::max(TMainForm::TryReadFloat(f.edArtificialStarDistanceM->text(), 0.0), 0.0);
    o.ArtificialStarDistanceM = distance;
    o.RegistrationMethod = f.SelectedRegistrationMethod();
  }
  return o;
}

// The frames of a multi-frame result as the lines a set stores.
QStringList ResultFrameLinesOf(const TRoddierFrameArray& frames) {
  QStringList lines;
  for (const TRoddierFrame& frame : frames) {
    // The kind and file name open each frame's group, and the optional lines after it belong to
    // that frame. A disabled intra frame a.fits of pair 2 without defocus or disc gives "INTRA
    // a.fits", "PAIR 2", "DISABLED".
    lines << Q((frame.Kind == rfkIntra ? "INTRA " : "EXTRA ") + frame.FileName);
    // A NaN compares unequal to 0 and is therefore written, whereas the "greater than 0" test on
    // the disc diameter below drops one.
    if (frame.SignedDefocusMm != 0.0)  // NaN too
      lines << Q("DEFOCUS " + RoddierSetFloat(frame.SignedDefocusMm));
    if (frame.PairNumber > 0) lines << Q("PAIR " + IntToStr(frame.PairNumber));
    if (frame.DiscDiameterPx > 0.0) lines << Q("DISC " + RoddierSetFloat(frame.DiscDiameterPx));
    if (!frame.Enabled) lines << QStringLiteral("DISABLED");
  }
  return lines;
}

// The calibration of a multi-frame result: what the statistics and the
// instrument say of the combined pairs, with the mask and the scale of the
// combined map's pupil.
TRoddierCalibration MultiFrameCalibration(const TMultiFrameStatistics& s, const TRoddierInstrument& instrument,
                                          double obstruction, const TByteMask& mask) {
  TRoddierCalibration c;
  // The reference radius wins when there is one; otherwise the mean disc diameter is halved.
  // Either way the diameter is twice the radius: a radius of 80 gives 160, and a mean disc of 150
  // gives a radius of 75.
  if (s.ReferenceRadiusPx > 0) {
    c.DiscRadiusPx = s.ReferenceRadiusPx;
    c.DiscDiameterPx = 2.0 * s.ReferenceRadiusPx;
  } else {
    c.DiscDiameterPx = s.MeanDiscPx;
    c.DiscRadiusPx = s.MeanDiscPx / 2.0;
  }
  c.Obstruction = obstruction;
  c.DefocusMm = s.MeanDefocusMm;
  // A single pair counted as non-mechanical is enough to mark the defocus as not specified.
  c.DefocusSpecified = s.NonMechanicalPairs == 0;
  c.FRatio = instrument.FocalLengthMm / instrument.ApertureMm;
  // Binning is folded in here: 2.9 um at binning 2 gives 5.8 um. CarryMaskAndScale relies on that
  // and must not apply the binning again.
  c.EffectivePixelUm = instrument.PixelSizeUm * instrument.Binning;
  // The defocus in waves too: with it 0 the export's W020 line and the
  // low-defocus warning read a combined result as taken at focus.
  SetCalibrationDefocusUnits(c, instrument.WavelengthNm);
  // Comes last because it reads the disc radius, obstruction, defocus and effective pixel set
  // above.
  CarryMaskAndScale(c, mask, instrument, s.DefocusSign);
  return c;
}

// The instrument both commands start from; on failure page 1 is shown and
// the problem reported (a batch job's error).
bool LaunchInstrument(TMainForm& f, TLargerAnalysisSetup& setup) {
  QString message;
  // On success the setup holds the instrument and the defocus sign. Callers must return on false,
  // before any window is made.
  if (f.BuildInstrument(setup.Instrument, setup.DefocusSign, message)) return true;
  f.PageControl1->setCurrentWidget(f.TabInstrument);
  f.ShowProblem(QStringLiteral("Instrument parameters"), message, TMsgDlgType::mtError, mbOK);
  return false;
}

// A taken-over result shown as a pair's is, on the results page.
void ShowTakenOverResult(TMainForm& f) {
  // Works from the form's own members, so both callers store the result, its calibration and
  // HasResult before calling it.
  f.ShowWavefrontResult();
  f.actInterferogramExecute();
  f.actShowProfileExecute();
  f.PageControl1->setCurrentWidget(f.TabResults);
  f.ToolButtonReport->setEnabled(true);
}

}  // namespace

// Bad solver settings end the command, while a failed import of the source images only warns and
// the window still opens. Nothing is read back from the window after it closes.
void TMainForm::mmChromaticClick() {
  TChromaticSolverOptions settings;
  try {
    ApplyPerformanceSettings();
    settings = BuildSolverSettings();
  } catch (const std::exception& e) {
    ShowProblem(QStringLiteral("Solver settings"), Q(e.what()), TMsgDlgType::mtError, mbOK);
    return;
  }
  std::unique_ptr<TChromaticWindow> window = MakeChromaticWindow(this);
  window->ApplyMainSettings(settings, TryReadFloat(edApertureMm->text(), 200), TryReadFloat(edFocalLengthMm->text(), 1000),
                            TryReadFloat(edPixelSizeUm->text(), 2.9), TryReadFloat(edBinning->text(), 1),
                            TryReadFloat(edCentralObstructionPct->text(), 0));
  // One chosen image is enough to try the import; the other name may be empty.
  if (!IntraFileName.isEmpty() || !ExtraFileName.isEmpty()) {
    try {
      window->ImportSourceFiles(IntraFileName, ExtraFileName);
    } catch (const std::exception& e) {
      ShowProblem(QStringLiteral("Chromatic input"), QStringLiteral("Automatic source import failed: ") + Q(e.what()),
                  TMsgDlgType::mtWarning, mbOK);
    }
  }
  window->ShowModal();
}

void TMainForm::FullFrameClick() {
  TLargerAnalysisSetup setup;
  if (!LaunchInstrument(*this, setup)) return;
  // The entry is a percentage and the setup takes a fraction: 33 becomes 0.33, and 95 becomes
  // 0.95, which the check below rejects.
  setup.Obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
  if (setup.Obstruction < 0 || setup.Obstruction >= 0.95) {
    ShowProblem(QStringLiteral("Obstruction"), QStringLiteral("Obstruction must be from 0 to less than 95%."),
                TMsgDlgType::mtError, mbOK);
    return;
  }
  setup.Options = LaunchOptions(*this, TLaunch::lFullFrame, setup.DefocusSign);

  std::unique_ptr<TFullFrameWindow> window = MakeFullFrameWindow(this, setup);
  // A job starts the unattended run from the set's images and settings. Without a job, a
  // full-frame set only preloads its images, with the detection settings applied first; if that
  // fails the user can still pick images in the window.
  if (JobAnalysisRunning) {
    window->StartBatch(SetFullFrameIntra, SetFullFrameExtra, *SetFullFrameSettings);
  } else if (SetMethod == smFullFrame && !SetFullFrameIntra.isEmpty()) {
    try {
      window->SetDetectionSettings(*SetFullFrameSettings);
      window->LoadFiles(SetFullFrameIntra, SetFullFrameExtra);
    } catch (const std::exception& e) {
      ShowProblem(QStringLiteral("FullFrame"), QStringLiteral("Images of the set not loaded: ") + Q(e.what()),
                  TMsgDlgType::mtWarning, mbOK);
    }
  }
  window->ShowModal();

  // A job must learn why no result came, but an error already recorded is kept, since it came
  // first.
  if (JobAnalysisRunning && !window->HasResult() && JobErrorText.isEmpty()) JobErrorText = window->ErrorText();
  // Leaving here keeps the main window's previous result untouched, because ClearAll has not run
  // yet.
  if (!window->HasResult()) return;

  // The old result is cleared before the new fields are written; clearing later would endanger
  // what has just been taken over. The window object still lives, so its getters can be read after
  // it closes.
  ClearAll();
  ResultKind = rkFullFrame;
  FullFrameStats = window->Statistics();
  ResultFullFrameIntra = window->IntraFileName();
  ResultFullFrameExtra = window->ExtraFileName();
  ResultFullFrameSettings->clear();
  window->GetDetectionSettings(*ResultFullFrameSettings);
  StoredResult = window->AverageResult();
  ResultCalibration = window->AverageCalibration();
  const TFullFrameStatistics& s = FullFrameStats;
  StarMeanRmsNm = s.MeanRMSNm;
  StarMeanPvNm = s.MeanPVNm;
  StarMeanStrehl = s.MeanStrehl;
  StarSolvedCount = s.SolvedCount;
  // Without a solved star the means describe nothing, so they are not shown.
  ShowStarMeans = StarSolvedCount > 0;
  HasResult = true;
  NoteResult(QStringLiteral("FullFrame (average of the solved stars)"), Q(LastSORBackend.load()));
  SetResultsNote(Q(Format("FullFrame: solved %d/%d selected stars; mean RMS %.3f +/- %.3f nm; mean SR %.4f +/- %.4f",
                          s.SolvedCount, s.SelectedCount, s.MeanRMSNm, s.StdDevRMSNm, s.MeanStrehl, s.StdDevStrehl)));
  // Only a readable entry of 0 or less is replaced by the calibrated defocus. An unreadable one
  // becomes NaN, for which "<= 0" is false, so the user's text stays. The filled-in text is also
  // kept in AutoDefocusText.
  const double enteredDefocus = TryReadFloat(edDefocusMm->text(), std::numeric_limits<double>::quiet_NaN());
  if (enteredDefocus <= 0 && ResultCalibration.DefocusMm > 0) {
    const QString text = Q(FormatFloat("0.000000", ResultCalibration.DefocusMm));
    edDefocusMm->setText(text);
    AutoDefocusText = text;
  }
  ShowTakenOverResult(*this);
  SetStatus(Q(Format("FullFrame completed: %d of %d selected stars solved.", s.SolvedCount, s.SelectedCount)));
  ContractResultChanged();
}

void TMainForm::MultiFrameClick() {
  TLargerAnalysisSetup setup;
  if (!LaunchInstrument(*this, setup)) return;
  setup.DefaultDiscPx = TryReadFloat(edDiskDiameterPx->text(), 0);
  setup.Obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
  // 0 asks for automatic detection. A diameter of 4 is refused and 4.5 passes; negative entries
  // are refused too.
  if (setup.DefaultDiscPx < 0 || (setup.DefaultDiscPx > 0 && setup.DefaultDiscPx <= 4)) {
    ShowProblem(QStringLiteral("Disc diameter"),
                QStringLiteral("Enter 0 for automatic detection or a default diameter greater than 4 px."),
                TMsgDlgType::mtError, mbOK);
    return;
  }
  setup.Options = LaunchOptions(*this, TLaunch::lMultiFrame, setup.DefocusSign);

  std::unique_ptr<TMultiFrameWindow> window = MakeMultiFrameWindow(this, setup);
  // The set's options go in before any frames are added or a run starts, so that both work with
  // them.
  if (SetMethod == smMultiFrame) window->ApplySetOptions(*SetMultiFrameOptions);
  // A non-empty variable takes precedence over a running job, and a job over merely loading the
  // set's frames; at most one of the three happens.
  const QString script = qEnvironmentVariable("RODDIER_TEST_MULTIFRAME");
  if (!script.isEmpty())
    window->StartTest(script);
  else if (JobAnalysisRunning)
    window->StartBatch(*SetFrameLines);
  else if (SetMethod == smMultiFrame && !SetFrameLines->isEmpty())
    window->AddFrameLines(*SetFrameLines);
  window->ShowModal();

  if (JobAnalysisRunning && !window->HasResult() && JobErrorText.isEmpty()) JobErrorText = window->ErrorText();
  if (!window->HasResult()) return;

  // Reached only with a result in hand, so a window closed without one leaves the previous result
  // in place.
  ClearAll();
  ResultKind = rkMultiFrame;
  *ResultFrameLines = ResultFrameLinesOf(window->Frames());
  ResultMultiFrameOptions->clear();
  window->GetSetOptions(*ResultMultiFrameOptions);
  StoredResult = window->CombinedResult();
  MultiFrameStats = window->Statistics();
  MultiFrameWarnings = window->InputWarnings();
  // What the FITS headers of the used frames say against the entries, as a
  // single pair's images are checked.
  for (const TRoddierFrame& frame : window->Frames()) {
    // Disabled frames yield an empty text and are skipped. The others are appended with their file
    // name, joined as "a.fits: ... | b.fits: ...", after any warnings the window itself gave.
    const std::string warnings =
        frame.Enabled ? FitsInputWarnings(frame.FitsHeader, setup.Instrument.PixelSizeUm, setup.Instrument.Binning) : "";
    if (warnings.empty()) continue;
    if (!MultiFrameWarnings.isEmpty()) MultiFrameWarnings += QStringLiteral(" | ");
    MultiFrameWarnings += Q(ExtractFileName(frame.FileName) + ": " + warnings);
  }
  ShowStarMeans = false;
  HasResult = true;
  NoteResult(QStringLiteral("MultiFrame (combined map)"), Q(MultiFrameStats.Backends));
  // Needs StoredResult already set, for its mask. The instrument is the one read at launch, the
  // same the window calculated with.
  ResultCalibration = MultiFrameCalibration(MultiFrameStats, setup.Instrument, setup.Obstruction, StoredResult.Mask);
  const QString summary = Q(MultiFrameStatisticsText(MultiFrameStats));
  SetResultsNote(QStringLiteral("Multi-image statistics: ") + summary);
  ShowTakenOverResult(*this);
  SetStatus(summary);
  ContractResultChanged();
}

void CarryMaskAndScale(TRoddierCalibration& calibration, const TByteMask& mask, const TRoddierInstrument& instrument,
                       std::int32_t defocusSign) {
  // Runs the calibration of a single pair on a copy of the instrument carrying the combined
  // defocus, then takes over only the mask and scale figures. If the calculation fails, the
  // caller's calibration stays as it was.
  TRoddierInstrument at = instrument;
  at.DefocusMm = calibration.DefocusMm;
  // The effective pixel already contains the binning, hence the binning of 1: 5.8 um must not be
  // doubled to 11.6 um.
  at.PixelSizeUm = calibration.EffectivePixelUm;
  at.Binning = 1.0;
  TRoddierCalibration pair;
  std::string message;
  if (!CalculateRoddierCalibration(at, defocusSign, calibration.DiscRadiusPx, MaskPixelArea(mask),
                                   calibration.Obstruction, pair, message))
    return;
  calibration.MaskPx = pair.MaskPx;
  calibration.ScaleNm = pair.ScaleNm;
}
