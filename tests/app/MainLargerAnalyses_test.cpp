// The multi-frame, full-frame and chromatic launches of the main window with
// fake windows in place of the real ones: the options and entry checks, the
// set's images or a batch run, the take-over of a result with what the
// exports, the rating and the job make of it. The last test runs the real
// multi-frame window on a simulated pair and leaves a picture of the result
// page.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "LargerAnalysisWindows.h"
#include "MainFormFixture.h"
#include "MultiFrameTexts.h"
#include "OrvoContract.h"
#include "OrvoError.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "SyntheticResults.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

QString Q(const std::string& text) { return QString::fromStdString(text); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a fake multi-frame window is told, and how it answers.
struct TMultiFrameScript {
  // These fields are written by the fake window. Nothing resets them between launches, so the
  // counters and vectors add up over a whole test and the expected numbers include the earlier
  // clicks.
  std::vector<TLargerAnalysisSetup> Setups;
  std::vector<QStringList> AppliedOptions;
  QString TestScript;
  QStringList BatchLines, AddedLines;
  int Batches = 0, Added = 0, Shown = 0;

  // From here on the fields are the fake's answers. A test sets them before the click, because the
  // launch reads them while the window exists.
  bool HasResult = false;
  QString Error, InputWarnings;
  TRoddierFrameArray Frames;
  TWavefrontResult Result;
  TMultiFrameStatistics Statistics;
  QStringList Options{"Model=SOR", "UseMedian=1"};
};

// The fake holds no state of its own, only a reference to the script in the fixture. What it was
// told can therefore still be read after the form has destroyed the window, and the script has to
// outlive the window. Its constructor stores the setup, so Setups.size() is also the number of
// windows created.
class TFakeMultiFrameWindow : public TMultiFrameWindow {
 public:
  TFakeMultiFrameWindow(TMultiFrameScript& s, const TLargerAnalysisSetup& setup) : s_(s) { s_.Setups.push_back(setup); }
  void ApplySetOptions(const QStringList& lines) override { s_.AppliedOptions.push_back(lines); }
  void StartTest(const QString& scriptPath) override { s_.TestScript = scriptPath; }
  void StartBatch(const QStringList& lines) override {
    ++s_.Batches;
    s_.BatchLines = lines;
  }
  void AddFrameLines(const QStringList& lines) override {
    ++s_.Added;
    s_.AddedLines = lines;
  }
  // Returns at once, as if the person had closed the window straight away, so the launch goes on
  // to ask for the result without waiting for input.
  void ShowModal() override { ++s_.Shown; }
  bool HasResult() const override { return s_.HasResult; }
  QString ErrorText() const override { return s_.Error; }
  const TRoddierFrameArray& Frames() const override { return s_.Frames; }
  TWavefrontResult CombinedResult() const override { return s_.Result; }
  TMultiFrameStatistics Statistics() const override { return s_.Statistics; }
  QString InputWarnings() const override { return s_.InputWarnings; }
  void GetSetOptions(QStringList& lines) override { lines = s_.Options; }

 private:
  TMultiFrameScript& s_;
};

struct TFullFrameScript {
  std::vector<TLargerAnalysisSetup> Setups;
  QString BatchIntra, BatchExtra, LoadedIntra, LoadedExtra;
  QStringList BatchSettings, DetectionSettings;
  int Batches = 0, Shown = 0;
  // A text here makes LoadFiles throw it as an EOrvoError; an empty one lets the load succeed.
  std::string LoadError;

  bool HasResult = false;
  QString Error;
  TFullFrameStatistics Statistics;
  QString Intra = "/field/i.fits", Extra = "/field/e.fits";
  TWavefrontResult Result;
  TRoddierCalibration Calibration;
  QStringList Settings{"ThresholdSigma=5", "MaxStars=12"};
};

// Works like the multi-frame fake: the constructor adds a setup, the calls are recorded in the
// script and the answers are read from it.
class TFakeFullFrameWindow : public TFullFrameWindow {
 public:
  TFakeFullFrameWindow(TFullFrameScript& s, const TLargerAnalysisSetup& setup) : s_(s) { s_.Setups.push_back(setup); }
  void StartBatch(const QString& intra, const QString& extra, const QStringList& settings) override {
    ++s_.Batches;
    s_.BatchIntra = intra;
    s_.BatchExtra = extra;
    s_.BatchSettings = settings;
  }
  void SetDetectionSettings(const QStringList& lines) override { s_.DetectionSettings = lines; }
  void LoadFiles(const QString& intra, const QString& extra) override {
    // Thrown before the names are stored, so after a failed load LoadedIntra and LoadedExtra still
    // hold those of the last load that worked.
    if (!s_.LoadError.empty()) throw EOrvoError(s_.LoadError);
    s_.LoadedIntra = intra;
    s_.LoadedExtra = extra;
  }
  void ShowModal() override { ++s_.Shown; }
  bool HasResult() const override { return s_.HasResult; }
  QString ErrorText() const override { return s_.Error; }
  TFullFrameStatistics Statistics() const override { return s_.Statistics; }
  QString IntraFileName() const override { return s_.Intra; }
  QString ExtraFileName() const override { return s_.Extra; }
  TWavefrontResult AverageResult() const override { return s_.Result; }
  TRoddierCalibration AverageCalibration() const override { return s_.Calibration; }
  void GetDetectionSettings(QStringList& lines) const override { lines = s_.Settings; }

 private:
  TFullFrameScript& s_;
};

// There is no result to script, because this window hands nothing back to the main form. Made
// counts constructions and Shown counts openings, so a test can tell that no window was even
// created.
struct TChromaticScript {
  TChromaticSolverOptions Options;
  std::vector<double> Values;  // aperture, focal length, pixel, binning, obstruction %
  QString ImportedIntra, ImportedExtra;
  int Imports = 0, Shown = 0, Made = 0;
  std::string ImportError;
};

class TFakeChromaticWindow : public TChromaticWindow {
 public:
  explicit TFakeChromaticWindow(TChromaticScript& s) : s_(s) { ++s_.Made; }
  void ApplyMainSettings(const TChromaticSolverOptions& options, double aperture, double focal, double pixel,
                         double binning, double obstruction) override {
    s_.Options = options;
    s_.Values = {aperture, focal, pixel, binning, obstruction};
  }
  void ImportSourceFiles(const QString& intra, const QString& extra) override {
    // Counted before the possible throw, so failed attempts are included.
    ++s_.Imports;
    if (!s_.ImportError.empty()) throw EOrvoError(s_.ImportError);
    s_.ImportedIntra = intra;
    s_.ImportedExtra = extra;
  }
  void ShowModal() override { ++s_.Shown; }

 private:
  TChromaticScript& s_;
};

// The three launches create their windows through replaceable factories. This fixture installs
// factories that return fakes tied to its scripts, so a test fills a script, clicks a command on
// the form and then looks at both the script and the form.
class MainLargerAnalyses : public MainFormFixture {
 protected:
  void SetUp() override {
    MainFormFixture::SetUp();
    // The variable sends a multi-frame launch to a test script instead of the set or the batch
    // run. A value inherited from the shell would change what the tests see.
    unsetenv("RODDIER_TEST_MULTIFRAME");
    // The setter returns the factory it replaces, which is kept for TearDown. The lambda captures
    // this, so it must not stay installed after the fixture is gone.
    previousMulti_ = SetMultiFrameWindowFactory([this](QWidget*, const TLargerAnalysisSetup& setup) {
      return std::make_unique<TFakeMultiFrameWindow>(multi_, setup);
    });
    previousFull_ = SetFullFrameWindowFactory([this](QWidget*, const TLargerAnalysisSetup& setup) {
      return std::make_unique<TFakeFullFrameWindow>(full_, setup);
    });
    previousChromatic_ =
        SetChromaticWindowFactory([this](QWidget*) { return std::make_unique<TFakeChromaticWindow>(chromatic_); });
  }
  void TearDown() override {
    // The factories go back before the fixture is destroyed, because the installed lambdas refer
    // to its scripts.
    SetMultiFrameWindowFactory(previousMulti_);
    SetFullFrameWindowFactory(previousFull_);
    SetChromaticWindowFactory(previousChromatic_);
    // The option test changes this global through the form's tolerance entry. Without the reset,
    // later tests in the same process would solve with another stop tolerance.
    SORStopTolerance = 0;
    MainFormFixture::TearDown();
  }

  // A finished multi-frame analysis of three pairs, two of them used.
  void ScriptMultiFrameResult() {
    // The figures differ from one another on purpose of the checks: mean RMS 21.5, standard error
    // 0.75, half-width 9.5, and a reference radius of 50 that does not match half the mean disc of
    // 90. A mix-up of two fields therefore fails a test.
    multi_.HasResult = true;
    multi_.Result = ZernikeResult(65, 30, 0, 4, 0, 20.0);
    multi_.Result.RMSIncluded = 21.5;
    multi_.Result.PVIncluded = 80.0;
    TMultiFrameStatistics& s = multi_.Statistics;
    s.PairsFormed = 3;
    s.PairsAccepted = 2;
    s.PairsRejected = 1;
    s.CombinedRMSNm = 21.5;
    s.StdErrRMSNm = 0.75;
    s.HalfWidth95RMSNm = 9.5;
    s.MeanDefocusMm = 1.25;
    s.MeanDiscPx = 90;
    s.ReferenceRadiusPx = 50;
    s.Backends = "CPU SOR";
    s.Warnings = "defocus group 1: 2 pairs, no outlier test";
    s.AnalysisTime = "2026-12-28 01:00:00";
    s.Options = DefaultMultiFrameOptions();
    multi_.InputWarnings = "image not loaded: /night/x.fits: gone";
    // The three frames cover the forms a frame line can take: a defocus with a pair number, an
    // unknown defocus with a disc diameter on a disabled frame, and a frame with nothing but its
    // file. They are appended, so a second call in one test would double them.
    TRoddierFrame f;
    f.Kind = rfkIntra;
    f.FileName = "/night/i1.fits";
    f.SignedDefocusMm = -1.5;
    f.PairNumber = 2;
    multi_.Frames.push_back(f);
    // Starts from the defaults again, otherwise the pair number and defocus of the frame before
    // would be carried into this one.
    f = TRoddierFrame();
    f.Kind = rfkExtra;
    f.FileName = "/night/e1.fits";
    f.SignedDefocusMm = kNaN;
    f.DiscDiameterPx = 120.5;
    f.Enabled = false;
    multi_.Frames.push_back(f);
    f = TRoddierFrame();
    f.Kind = rfkIntra;
    f.FileName = "/night/i2.fits";
    multi_.Frames.push_back(f);
  }

  // A finished full-frame analysis of 3 of 5 selected stars among 12.
  void ScriptFullFrameResult() {
    // The averaged map has an RMS of 14 nm and the stars have a mean RMS of 31.25 nm. Both reach
    // the form, and the distance between them shows which one a field or an export line was taken
    // from.
    full_.HasResult = true;
    full_.Result = ZernikeResult(65, 30, 0, 2, 2, 15.0);
    full_.Result.RMSIncluded = 14.0;
    full_.Result.PVIncluded = 60.0;
    TFullFrameStatistics& s = full_.Statistics;
    s.StarCount = 12;
    s.SelectedCount = 5;
    s.SolvedCount = 3;
    s.FailedCount = 2;
    s.MeanRMSNm = 31.25;
    s.StdDevRMSNm = 4.5;
    s.MeanPVNm = 140.0;
    s.MeanStrehl = 0.8125;
    s.StdDevStrehl = 0.0625;
    full_.Calibration.DefocusMm = 1.234;
    full_.Calibration.DiscDiameterPx = 64;
    full_.Calibration.DiscRadiusPx = 32;
    full_.Calibration.FRatio = 5;
    full_.Calibration.EffectivePixelUm = 3.76;
  }

  // The text export of the stored result.
  std::string ExportText() {
    // Each call uses the same file names, so the text returned belongs to the result stored at
    // that moment.
    const std::string file = files_.File("export.txt");
    form_->WriteResultsFiles(Q(file), Q(files_.File("export")));
    return ReadWholeFile(file);
  }

  TMultiFrameScript multi_;
  TFullFrameScript full_;
  TChromaticScript chromatic_;
  TMultiFrameWindowFactory previousMulti_;
  TFullFrameWindowFactory previousFull_;
  TChromaticWindowFactory previousChromatic_;
};

TEST_F(MainLargerAnalyses, TheMenuItemsOpenTheirWindows) {
  // Triggering the actions, instead of calling the handlers, also tests that the menu items are
  // connected to them.
  form_->mnMultiFrame->trigger();
  form_->mnFullFrame->trigger();
  form_->mmChromatic->trigger();
  EXPECT_EQ(multi_.Shown, 1);
  EXPECT_EQ(full_.Shown, 1);
  EXPECT_EQ(chromatic_.Shown, 1);
}

// The entries reach both windows within their limits: the two commands
// differ in the shift's lower limit, the registration, the relaxation, the
// artificial star and the registration method.
TEST_F(MainLargerAnalyses, TheOptionsReachTheWindowsWithinTheirLimits) {
  // The first row lies below the limits, the second above, the third inside with a decimal comma,
  // and the last cannot be read. A shift of 1 stays 1 for the multi-frame window but becomes 3 for
  // the full-frame one; 500 becomes 250 for both. Iterations are held to 100 to 30000 and the
  // order to 2 to 20, and passes of 0 or -3 become 1.
  const struct {
    const char *Shift, *SubPixel, *Iterations, *Order, *Passes;
    int MultiShift, FullShift;
    double Step;
    int ExpectedIterations, ExpectedOrder, ExpectedPasses;
  } cases[] = {
      {"1", "0.001", "50", "1", "0", 1, 3, 0.02, 100, 2, 1},
      {"500", "2", "40000", "25", "-3", 250, 250, 1.0, 30000, 20, 1},
      {"0", "0,25", "1200", "6", "4", 0, 3, 0.25, 1200, 6, 4},
      {"x", "", "many", "?", "", 40, 40, 0.05, 2500, 8, 3},  // unreadable: the defaults
  };
  for (const auto& c : cases) {
    form_->edMaxShift->setText(c.Shift);
    form_->edSubPixel->setText(c.SubPixel);
    form_->edIterations->setText(c.Iterations);
    form_->edZernikeOrder->setText(c.Order);
    form_->edIterations_Adv->setText(c.Passes);
    form_->MultiFrameClick();
    form_->FullFrameClick();
    // Equal sizes mean that both clicks opened a window, or neither did, so the two back() entries
    // below belong to the same row.
    ASSERT_EQ(multi_.Setups.size(), full_.Setups.size());
    // Refers into the vector of setups. The next click appends to it and may move its elements, so
    // the reference is good only until then.
    const TMultiFrameOptions& m = multi_.Setups.back().Options;
    const TMultiFrameOptions& f = full_.Setups.back().Options;
    EXPECT_EQ(m.MaxShiftPx, c.MultiShift) << c.Shift;
    EXPECT_EQ(f.MaxShiftPx, c.FullShift) << c.Shift;
    // The iterations and the order exist twice, in the options and in their DM part, and both
    // copies have to follow the entry.
    for (const TMultiFrameOptions* o : {&m, &f}) {
      EXPECT_DOUBLE_EQ(o->SubPixelStep, c.Step) << c.SubPixel;
      EXPECT_EQ(o->Iterations, c.ExpectedIterations) << c.Iterations;
      EXPECT_EQ(o->DM.SORIterations, c.ExpectedIterations) << c.Iterations;
      EXPECT_EQ(o->ZernikeOrder, c.ExpectedOrder) << c.Order;
      EXPECT_EQ(o->DM.ZernikeOrder, c.ExpectedOrder) << c.Order;
      EXPECT_EQ(o->DM.DMPasses, c.ExpectedPasses) << c.Passes;
    }
  }

  // Mode, DM settings, sign and the mode boxes (a box not ticked removes its mode).
  form_->rbMode->SetItemIndex(1);
  form_->edIniStep->setText("2,5");
  form_->edMinStep->setText("0.25");
  form_->edGridSize->setText("256");
  form_->cbGridProfile->setCurrentIndex(1);
  form_->cbOptimizer->setCurrentIndex(1);
  form_->cbDMKernel->setCurrentIndex(1);
  form_->cbDefocusSign->setCurrentIndex(1);
  form_->cbAutocolimation->setChecked(true);
  {
    TDialogAnswers answers;  // switching the rotation off warns
    form_->cbRotateExtra180->setChecked(false);
  }
  form_->cbZarovnat->setChecked(false);
  // Ticked and unticked boxes are mixed so that an inverted flag shows: tilt and astigmatism are
  // ticked and must come out as not removed, the other three as removed.
  form_->cbRemoveTilt->setChecked(true);
  form_->cbRemoveDefocus->setChecked(false);
  form_->cbRemoveComa->setChecked(false);
  form_->cbRemoveAstigmatism->setChecked(true);
  form_->cbRemoveSpherical->setChecked(false);
  form_->ComboRegMethod->setCurrentIndex(2);
  form_->edSORTolerance->setText("0.5");  // the performance settings are applied
  form_->MultiFrameClick();
  form_->FullFrameClick();
  // The entry of 0.5 is cut to the upper limit of 0.1. The value is a global, not a member of the
  // options, so it is tested apart from them.
  EXPECT_DOUBLE_EQ(SORStopTolerance, 0.1);
  // m and f are last used before the loop over the stars, whose clicks append to the same vectors
  // and may make these references invalid.
  const TMultiFrameOptions& m = multi_.Setups.back().Options;
  const TMultiFrameOptions& f = full_.Setups.back().Options;
  EXPECT_EQ(multi_.Setups.back().DefocusSign, -1);
  for (const TMultiFrameOptions* o : {&m, &f}) {
    EXPECT_EQ(o->Model, mfmDiffraction);
    EXPECT_DOUBLE_EQ(o->DM.InitialStepNm, 2.5);
    EXPECT_DOUBLE_EQ(o->DM.MinStepNm, 0.25);
    EXPECT_EQ(o->DM.GridSize, 256);
    EXPECT_EQ(o->DM.GridProfile, agpFast);
    EXPECT_EQ(o->DM.Optimizer, aoAdaptiveParabolic);
    EXPECT_EQ(o->DM.PairKernel, apkMultiPlane);
    EXPECT_EQ(o->DM.DefocusSign, -1);
    EXPECT_FALSE(o->DM.OptimizeDefocus);
    EXPECT_TRUE(o->DM.Autocollimation);
    EXPECT_TRUE(o->AutoCollimation);
    EXPECT_FALSE(o->RotateExtra180);
    // Runs the same five checks on the flags of the options and on their copies in the DM part, so
    // that the two cannot drift apart unnoticed.
    for (const auto& [tilt, defocus, coma, astigmatism, spherical] :
         {std::tuple{o->RemoveTilt, o->RemoveDefocus, o->RemoveComa, o->RemoveAstigmatism, o->RemoveSpherical},
          std::tuple{o->DM.RemoveTilt, o->DM.RemoveDefocus, o->DM.RemoveComa, o->DM.RemoveAstigmatism,
                     o->DM.RemoveSpherical}}) {
      EXPECT_FALSE(tilt);
      EXPECT_TRUE(defocus);
      EXPECT_TRUE(coma);
      EXPECT_FALSE(astigmatism);
      EXPECT_TRUE(spherical);
    }
  }
  // Stands for what the full-frame command leaves alone: relaxation and registration method keep
  // these defaults there, while the multi-frame command takes 1.65 and the method chosen in the
  // box.
  const TMultiFrameOptions defaults = DefaultMultiFrameOptions();
  EXPECT_FALSE(m.UseRegistration);
  EXPECT_TRUE(f.UseRegistration);
  EXPECT_DOUBLE_EQ(m.DM.SOROmega, 1.65);
  EXPECT_DOUBLE_EQ(f.DM.SOROmega, defaults.DM.SOROmega);
  EXPECT_EQ(m.SubPixelRadius, 1);
  EXPECT_DOUBLE_EQ(m.SORRelaxation, 1.65);
  EXPECT_EQ(m.RegistrationMethod, rmGradientCorrelation);
  EXPECT_EQ(f.RegistrationMethod, defaults.RegistrationMethod);
  EXPECT_EQ(f.PairingMode, defaults.PairingMode);

  // The artificial star of the multi-frame analysis: only ticked and
  // without autocollimation, never negative; the full-frame one keeps 0.
  const struct {
    bool Ticked, Autocollimation;
    const char* Distance;
    double Expected;
  } stars[] = {{false, false, "120", 0}, {true, false, "120", 120}, {true, true, "120", 0}, {true, false, "-5", 0}};
  // The distance 120 is passed in one row only. The third row shows that autocollimation overrides
  // the tick, and -5 becomes 0 instead of a negative distance.
  for (const auto& s : stars) {
    form_->cbCompensateStar->setChecked(s.Ticked);
    form_->cbAutocolimation->setChecked(s.Autocollimation);
    form_->edArtificialStarDistanceM->setText(s.Distance);
    form_->MultiFrameClick();
    form_->FullFrameClick();
    EXPECT_DOUBLE_EQ(multi_.Setups.back().Options.ArtificialStarDistanceM, s.Expected) << s.Distance;
    EXPECT_DOUBLE_EQ(full_.Setups.back().Options.ArtificialStarDistanceM, 0.0);
  }
}

TEST_F(MainLargerAnalyses, EntryProblemsEndTheCommandsBeforeAWindowOpens) {
  const QString discMessage = "Enter 0 for automatic detection or a default diameter greater than 4 px.";
  // The limit itself is refused: 4 is blocked and 5 passes. 0 asks for automatic detection, and an
  // unreadable entry is treated as 0, so it passes as well.
  const struct {
    const char* Disc;
    bool Blocked;
    double Passed;
  } discs[] = {{"3", true, 0}, {"4", true, 0}, {"-1", true, 0}, {"0", false, 0}, {"5", false, 5}, {"x", false, 0}};
  form_->edCentralObstructionPct->setText("95");  // not tested by the multi-frame command
  for (const auto& d : discs) {
    TDialogAnswers answers;
    form_->edDiskDiameterPx->setText(d.Disc);
    // A window adds one setup when it is created, so an unchanged count proves that the command
    // ended before that.
    const std::size_t before = multi_.Setups.size();
    form_->MultiFrameClick();
    EXPECT_EQ(multi_.Setups.size() == before, d.Blocked) << d.Disc;
    if (d.Blocked) {
      ASSERT_EQ(answers.Messages.size(), 1u) << d.Disc;
      EXPECT_EQ(answers.Messages[0].Title, "Disc diameter");
      EXPECT_EQ(answers.Messages[0].Text, discMessage);
      EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
    } else {
      EXPECT_TRUE(answers.Messages.empty()) << d.Disc;
      EXPECT_DOUBLE_EQ(multi_.Setups.back().DefaultDiscPx, d.Passed);
      // The entry is in percent and the setup takes a fraction, so 95 arrives as 0.95.
      EXPECT_DOUBLE_EQ(multi_.Setups.back().Obstruction, 0.95);
    }
  }

  // 95 is the first refused value and 94.9 still passes. An unreadable entry does not block the
  // command.
  const struct {
    const char* Obstruction;
    bool Blocked;
  } obstructions[] = {{"95", true}, {"120", true}, {"-1", true}, {"94.9", false}, {"0", false}, {"?", false}};
  for (const auto& o : obstructions) {
    TDialogAnswers answers;
    form_->edCentralObstructionPct->setText(o.Obstruction);
    const std::size_t before = full_.Setups.size();
    form_->FullFrameClick();
    EXPECT_EQ(full_.Setups.size() == before, o.Blocked) << o.Obstruction;
    ASSERT_EQ(answers.Messages.size(), o.Blocked ? 1u : 0u) << o.Obstruction;
    if (o.Blocked) {
      EXPECT_EQ(answers.Messages[0].Title, "Obstruction");
      EXPECT_EQ(answers.Messages[0].Text, "Obstruction must be from 0 to less than 95%.");
    }
  }

  // A bad instrument: page 1 and its reason, for both commands.
  form_->edFocalLengthMm->setText("-5");
  // The form's own check supplies the expected reason, so the message is compared with it and the
  // wording is not repeated here.
  TRoddierInstrument instrument;
  std::int32_t sign = 1;
  QString reason;
  ASSERT_FALSE(form_->BuildInstrument(instrument, sign, reason));
  for (auto command : {&TMainForm::MultiFrameClick, &TMainForm::FullFrameClick}) {
    TDialogAnswers answers;
    // Starts from another page, otherwise the switch to the instrument page could not be seen.
    form_->PageControl1->setCurrentWidget(form_->TabResults);
    (form_.get()->*command)();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Title, "Instrument parameters");
    EXPECT_EQ(answers.Messages[0].Text, reason);
    EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabInstrument);
  }

  // In a batch job each becomes the job's error and no box appears.
  form_->edFocalLengthMm->setText("1000");
  form_->BatchJobRunning = true;
  form_->JobAnalysisRunning = true;
  // Each row has exactly one bad entry and sets the other two to good values, so the error can
  // only come from the check that is meant.
  const struct {
    const char *Disc, *Obstruction, *Focal;
    void (TMainForm::*Command)();
    QString Error;
  } jobs[] = {
      {"3", "0", "1000", &TMainForm::MultiFrameClick, "Disc diameter: " + discMessage},
      {"0", "95", "1000", &TMainForm::FullFrameClick, "Obstruction: Obstruction must be from 0 to less than 95%."},
      {"0", "0", "-5", &TMainForm::FullFrameClick, "Instrument parameters: " + reason},
  };
  const std::size_t multiBefore = multi_.Setups.size(), fullBefore = full_.Setups.size();
  for (const auto& j : jobs) {
    TDialogAnswers answers;
    // A batch job keeps its first error, so without clearing it the second and third rows would
    // still find the text of the first.
    form_->JobErrorText.clear();
    form_->edDiskDiameterPx->setText(j.Disc);
    form_->edCentralObstructionPct->setText(j.Obstruction);
    form_->edFocalLengthMm->setText(j.Focal);
    (form_.get()->*j.Command)();
    EXPECT_EQ(form_->JobErrorText, j.Error);
    EXPECT_TRUE(answers.Messages.empty());
  }
  EXPECT_EQ(multi_.Setups.size(), multiBefore);
  EXPECT_EQ(full_.Setups.size(), fullBefore);
  form_->BatchJobRunning = false;
  form_->JobAnalysisRunning = false;
}

TEST_F(MainLargerAnalyses, AFullFrameResultIsTakenOver) {
  ScriptFullFrameResult();
  // 0 leaves the defocus open, which lets the result fill the entry: 1.234 mm appears as
  // "1.234000". Further down an entry of 2 is left as it is.
  form_->edDefocusMm->setText("0");
  form_->FullFrameClick();
  ASSERT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkFullFrame);
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 14.0);
  EXPECT_DOUBLE_EQ(form_->ResultCalibration.DiscDiameterPx, 64);
  EXPECT_EQ(form_->FullFrameStats.StarCount, 12);
  EXPECT_EQ(form_->ResultFullFrameIntra, "/field/i.fits");
  EXPECT_EQ(form_->ResultFullFrameExtra, "/field/e.fits");
  EXPECT_EQ(*form_->ResultFullFrameSettings, full_.Settings);
  EXPECT_TRUE(form_->ShowStarMeans);
  // The star means are held apart from the map: StoredResult keeps the 14 nm of the averaged map,
  // and this field has the 31.25 nm of the stars.
  EXPECT_DOUBLE_EQ(form_->StarMeanRmsNm, 31.25);
  EXPECT_DOUBLE_EQ(form_->StarMeanPvNm, 140.0);
  EXPECT_DOUBLE_EQ(form_->StarMeanStrehl, 0.8125);
  EXPECT_EQ(form_->StarSolvedCount, 3);
  EXPECT_EQ(form_->ResultSource, "FullFrame (average of the solved stars)");
  EXPECT_EQ(form_->ResultsNoteText,
            "FullFrame: solved 3/5 selected stars; mean RMS 31.250 +/- 4.500 nm; mean SR 0.8125 +/- 0.0625");
  EXPECT_EQ(form_->StatusText(), "FullFrame completed: 3 of 5 selected stars solved.");
  EXPECT_EQ(form_->edDefocusMm->text(), "1.234000");
  EXPECT_EQ(form_->AutoDefocusText, "1.234000");
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabResults);
  EXPECT_TRUE(form_->ToolButtonReport->isEnabled());

  // The rating's spread is the stars' standard deviation.
  TRoddierReliabilityInput input = form_->ReliabilityInput();
  EXPECT_EQ(input.Kind, rkFullFrame);
  EXPECT_EQ(input.AcceptedCount, 3);
  EXPECT_EQ(input.TotalCount, 5);
  EXPECT_DOUBLE_EQ(input.MeanRmsNm, 31.25);
  EXPECT_DOUBLE_EQ(input.RmsSpreadNm, 4.5);

  // The text export: the star means before the map figures, the full-frame lines.
  const std::string text = ExportText();
  EXPECT_THAT(text, HasSubstr("\nRESULTS\nFULLFRAME PER-STAR MEANS (original analysis)\nSolved stars: 3\n"));
  EXPECT_THAT(text, HasSubstr("\nFullFrame: 3 of 5 selected stars solved (12 candidates), RMS 31.250 +/- 4.500 nm\n"
                              "FullFrame images: INTRA /field/i.fits; EXTRA /field/e.fits\n\nZERNIKE COEFFICIENTS"));
  EXPECT_THAT(text, Not(HasSubstr("MULTIFRAME")));
  EXPECT_THAT(text, Not(HasSubstr("MultiFrame:")));

  // An entered defocus stays; a result without solved stars shows no star
  // means but is still the stored result; one solved star gives no spread.
  form_->edDefocusMm->setText("2");
  // The window still reports a result, so the map is taken over with its new RMS of 9. Only the
  // means disappear, because there is no star to average.
  full_.Statistics.SolvedCount = 0;
  full_.Result.RMSIncluded = 9.0;
  form_->FullFrameClick();
  EXPECT_EQ(form_->edDefocusMm->text(), "2");
  EXPECT_TRUE(form_->HasResult);
  EXPECT_FALSE(form_->ShowStarMeans);
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 9.0);
  EXPECT_THAT(ExportText(), Not(HasSubstr("FULLFRAME PER-STAR MEANS")));
  full_.Statistics.SolvedCount = 1;
  form_->FullFrameClick();
  EXPECT_EQ(form_->ReliabilityInput().AcceptedCount, 1);
  // The statistics still hold a deviation of 4.5, so the NaN shows that the number of stars
  // decides: a spread needs more than one.
  EXPECT_TRUE(std::isnan(form_->ReliabilityInput().RmsSpreadNm));

  // No result: the earlier one stays.
  full_.HasResult = false;
  // The changed RMS would give away a take-over: the form has to keep 9 and must not show 1.
  full_.Result.RMSIncluded = 1.0;
  form_->FullFrameClick();
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 9.0);
  EXPECT_EQ(form_->ResultKind, rkFullFrame);
}

TEST_F(MainLargerAnalyses, TheFullFrameWindowGetsTheSetOrTheBatchRun) {
  // The names and settings below belong to the opened set, and they are passed on because the
  // method of the set is full-frame.
  form_->SetMethod = smFullFrame;
  form_->SetFullFrameIntra = "/set/i.fits";
  form_->SetFullFrameExtra = "/set/e.fits";
  *form_->SetFullFrameSettings = QStringList{"MaxStars=4", "Model=1"};
  form_->FullFrameClick();
  EXPECT_EQ(full_.DetectionSettings, (QStringList{"MaxStars=4", "Model=1"}));
  EXPECT_EQ(full_.LoadedIntra, "/set/i.fits");
  EXPECT_EQ(full_.LoadedExtra, "/set/e.fits");
  // Outside a job the files are loaded for the person to work on, and no run is started.
  EXPECT_EQ(full_.Batches, 0);

  // Images that do not load: a warning, and the window opens anyway.
  TDialogAnswers answers;
  full_.LoadError = "FITS load failed.";
  form_->FullFrameClick();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "FullFrame");
  EXPECT_EQ(answers.Messages[0].Text, "Images of the set not loaded: FITS load failed.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(full_.Shown, 2);

  // A batch job runs the set's images; without a result the window's error
  // becomes the job's when it has none yet.
  form_->JobAnalysisRunning = true;
  full_.Error = "FullFrame: no result";
  form_->FullFrameClick();
  EXPECT_EQ(full_.Batches, 1);
  EXPECT_EQ(full_.BatchIntra, "/set/i.fits");
  EXPECT_EQ(full_.BatchExtra, "/set/e.fits");
  EXPECT_EQ(full_.BatchSettings, (QStringList{"MaxStars=4", "Model=1"}));
  EXPECT_EQ(form_->JobErrorText, "FullFrame: no result");
  // A second error must not replace the one the job already has.
  full_.Error = "FullFrame: later";
  form_->FullFrameClick();
  EXPECT_EQ(form_->JobErrorText, "FullFrame: no result");
  form_->JobAnalysisRunning = false;
  form_->JobErrorText.clear();
  form_->FullFrameClick();
  EXPECT_TRUE(form_->JobErrorText.isEmpty());  // no job
}

TEST_F(MainLargerAnalyses, AMultiFrameResultIsTakenOver) {
  // An earlier full-frame result with star means.
  ScriptFullFrameResult();
  form_->FullFrameClick();
  ASSERT_TRUE(form_->ShowStarMeans);

  ScriptMultiFrameResult();
  // These entries feed the calibration below: 25 percent becomes the fraction 0.25, and a pixel of
  // 4 with binning 2 gives an effective pixel of 8 µm.
  form_->edCentralObstructionPct->setText("25");
  form_->edPixelSizeUm->setText("4");
  form_->edBinning->setText("2");
  form_->MultiFrameClick();
  ASSERT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkMultiFrame);
  EXPECT_FALSE(form_->ShowStarMeans);
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 21.5);
  EXPECT_EQ(form_->MultiFrameStats.PairsFormed, 3);
  EXPECT_EQ(form_->MultiFrameWarnings, "image not loaded: /night/x.fits: gone");
  // The lines keep the order of the frames, and the optional lines of a frame follow its file. A
  // NaN defocus is written as "Nan", while the third frame, left at its defaults, gives its file
  // line alone.
  EXPECT_THAT(form_->ResultFrameLines->toVector(),
              ElementsAre("INTRA /night/i1.fits", "DEFOCUS -1.5", "PAIR 2", "EXTRA /night/e1.fits", "DEFOCUS Nan",
                          "DISC 120.5", "DISABLED", "INTRA /night/i2.fits"));
  EXPECT_EQ(*form_->ResultMultiFrameOptions, multi_.Options);
  EXPECT_EQ(form_->ResultSource, "MultiFrame (combined map)");
  EXPECT_EQ(form_->ResultBackend, "CPU SOR");
  // Built with the same function as the form's text, so this test covers where the summary appears
  // and not how it is worded.
  const QString summary = Q(MultiFrameStatisticsText(multi_.Statistics));
  EXPECT_EQ(form_->ResultsNoteText, "Multi-image statistics: " + summary);
  EXPECT_EQ(form_->StatusText(), summary);
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabResults);
  EXPECT_TRUE(form_->ToolButtonReport->isEnabled());

  // The calibration from the statistics and the instrument.
  const TRoddierCalibration& c = form_->ResultCalibration;
  EXPECT_DOUBLE_EQ(c.DiscRadiusPx, 50);
  // Twice the reference radius of 50, not the mean disc of 90, which is used only when there is no
  // reference radius.
  EXPECT_DOUBLE_EQ(c.DiscDiameterPx, 100);
  EXPECT_DOUBLE_EQ(c.Obstruction, 0.25);
  EXPECT_DOUBLE_EQ(c.DefocusMm, 1.25);
  EXPECT_TRUE(c.DefocusSpecified);  // every pair had its defocus entered
  EXPECT_DOUBLE_EQ(c.FRatio, 5);
  EXPECT_DOUBLE_EQ(c.EffectivePixelUm, 8);
  // The defocus in waves as well, so that the export's W020 is not 0.
  EXPECT_DOUBLE_EQ(c.DefocusNm, 1.25e6);
  EXPECT_DOUBLE_EQ(c.DefocusWaves, 1.25e6 / form_->edWavelengthNm->text().toDouble());
  // The combined map's own mask and the scale a pair at that defocus has, not
  // "mask 0 px" and "scale 0 nm".
  EXPECT_DOUBLE_EQ(c.MaskPx, MaskPixelArea(multi_.Result.Mask));
  EXPECT_GT(c.MaskPx, 1000);
  // Traced through: the effective pixel of 8 µm is 8000 nm and the defocus of 1.25 mm is 1.25e6
  // nm, so 64e6 / 2.5e6 gives 25.6 with a negative sign. The label below shows the same value.
  EXPECT_DOUBLE_EQ(c.ScaleNm, -(8000.0 * 8000.0) / (2 * 1.25e6));
  EXPECT_THAT(form_->LabelResultScale->text().toStdString(),
              AllOf(HasSubstr(Format("mask %.0f px", c.MaskPx)), HasSubstr("scale -25.6 nm")));
  // Without a reference radius the diameter falls back to the mean disc, 90 px, and the radius to
  // its half, 45. One non-mechanical pair is enough for the defocus to count as not specified.
  multi_.Statistics.ReferenceRadiusPx = 0;
  multi_.Statistics.NonMechanicalPairs = 1;
  form_->MultiFrameClick();
  EXPECT_DOUBLE_EQ(form_->ResultCalibration.DiscDiameterPx, 90);
  EXPECT_DOUBLE_EQ(form_->ResultCalibration.DiscRadiusPx, 45);
  EXPECT_FALSE(form_->ResultCalibration.DefocusSpecified);

  // No result: the earlier one stays.
  multi_.HasResult = false;
  multi_.Result.RMSIncluded = 1.0;
  form_->MultiFrameClick();
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 21.5);
  EXPECT_EQ(form_->MultiFrameStats.PairsFormed, 3);

  // A pair evaluation empties the statistics, as "New calculation" does.
  form_->cbZarovnat->setChecked(false);
  // Real images are needed here, because the pair evaluation runs the solver itself and has no
  // fake. The disc size of 60 matches the diameter entered below.
  form_->LoadIntraFile(Fits("intra.fits", Disc(60, 47.5, 47.5, 96)));
  form_->LoadExtraFile(Fits("extra.fits", Disc(60, 47.5, 47.5, 96)));
  form_->edDiskDiameterPx->setText("60");
  form_->edCentralObstructionPct->setText("0");
  form_->edIterations->setText("300");
  EXPECT_EQ(form_->MultiFrameStats.PairsFormed, 3);  // loading keeps the result
  {
    // Catches the boxes the evaluation may show, so that none of them waits for an answer.
    TDialogAnswers answers;
    form_->CalculateWavefrontCore(nullptr);
  }
  ASSERT_EQ(form_->ResultKind, rkPair) << form_->StatusText().toStdString();
  EXPECT_EQ(form_->MultiFrameStats.PairsFormed, 0);
  EXPECT_TRUE(form_->MultiFrameStats.Warnings.empty());
  EXPECT_THAT(ExportText(), Not(HasSubstr("MULTIFRAME")));
  // Set by hand because the evaluation has just emptied it; otherwise ClearAll would have nothing
  // to clear and the check would prove nothing.
  form_->MultiFrameStats.PairsFormed = 2;
  form_->ClearAll();
  EXPECT_EQ(form_->MultiFrameStats.PairsFormed, 0);
}

TEST_F(MainLargerAnalyses, AStoredMultiFrameResultIsExportedRatedAndWrittenForTheJob) {
  ScriptMultiFrameResult();
  form_->MultiFrameClick();
  ASSERT_EQ(form_->ResultKind, rkMultiFrame);

  const std::string text = ExportText();
  // Pairs are given as used of formed, 2 of 3. The options come from the statistics of the
  // analysis, so the export describes what was run and not what the form shows now.
  const std::string provenance =
      Format("\nMultiFrame: 2 of 3 pairs, analysed 2026-12-28 01:00:00, backend(s) CPU SOR\nMultiFrame options:\n%s\n",
             MultiFrameOptionsText(multi_.Statistics.Options));
  EXPECT_THAT(text, HasSubstr(provenance));
  EXPECT_THAT(text, HasSubstr("\nMULTIFRAME\n" + MultiFrameStatisticsText(multi_.Statistics) + "\n\n" +
                              MultiFrameProtocolText(multi_.Statistics) + "ZERNIKE COEFFICIENTS [nm]\n"));
  EXPECT_THAT(text, Not(HasSubstr("FullFrame:")));

  TRoddierReliabilityInput input = form_->ReliabilityInput();
  EXPECT_EQ(input.Kind, rkMultiFrame);
  EXPECT_EQ(input.AcceptedCount, 2);
  EXPECT_EQ(input.TotalCount, 3);
  EXPECT_DOUBLE_EQ(input.MeanRmsNm, 21.5);
  // The rating takes the 95 percent half-width, 9.5, as its spread. The job's result further down
  // gives the standard error, 0.75, for the same analysis.
  EXPECT_DOUBLE_EQ(input.RmsSpreadNm, 9.5);
  EXPECT_EQ(input.AnalysisWarnings, "defocus group 1: 2 pairs, no outlier test");
  // A pair left out is input the result does not describe.
  EXPECT_EQ(input.InputWarnings, "image not loaded: /night/x.fits: gone; pairs used 2 of 3");
  EXPECT_FALSE(form_->ResultReliabilityText.isEmpty());

  // The job's result: the warnings of the window, then of the statistics,
  // and the standard error of the pairs' mean RMS.
  TTempDir out;
  // The job is made active only after the launch, so the outputs tested here come from the direct
  // call below.
  form_->Contract.Active = true;
  form_->Contract.OutDir = out.Path();
  QString error;
  ASSERT_TRUE(form_->WriteContractOutputs(error)) << error.toStdString();
  TOrvoContractResult result;
  ASSERT_TRUE(OrvoReadContractResult(out.Path(), result));
  // The parts are joined with " | " in a fixed order: input warnings, the note on pairs left out,
  // then the warnings of the analysis. The rating above joins its input warnings with "; "
  // instead.
  EXPECT_EQ(result.Warnings,
            "image not loaded: /night/x.fits: gone | pairs used 2 of 3 | defocus group 1: 2 pairs, no outlier test");
  EXPECT_DOUBLE_EQ(result.RmsUncNm, 0.75);
  EXPECT_THAT(ReadWholeFile(out.File("protocol.txt")), HasSubstr("\nMULTIFRAME\n"));

  // One pair used, or no spread: no uncertainty, no spread in the rating.
  multi_.Statistics.PairsAccepted = 1;
  multi_.Statistics.HalfWidth95RMSNm = kNaN;
  form_->MultiFrameClick();
  EXPECT_TRUE(std::isnan(form_->ReliabilityInput().RmsSpreadNm));
  ASSERT_TRUE(form_->WriteContractOutputs(error)) << error.toStdString();
  ASSERT_TRUE(OrvoReadContractResult(out.Path(), result));
  EXPECT_TRUE(std::isnan(result.RmsUncNm));
  // The default "x" tells the two cases apart: an empty answer means that the key is in the file
  // without a value, and "x" would mean that it is missing.
  EXPECT_EQ(TOrvoIniFile(out.File("result.ini")).ReadString("Result", "RmsUncNm", "x"), "");
}

TEST_F(MainLargerAnalyses, TheMultiFrameWindowGetsTheSetTheBatchOrTheTestScript) {
  *form_->SetMultiFrameOptions = QStringList{"Model=DM"};
  *form_->SetFrameLines = QStringList{"INTRA /set/i.fits", "EXTRA /set/e.fits"};
  // A pair set: neither its options nor its lines.
  form_->MultiFrameClick();
  EXPECT_TRUE(multi_.AppliedOptions.empty());
  EXPECT_EQ(multi_.Added, 0);

  // The same options and lines are now passed on, so it is the method of the set that decides and
  // not whether they are filled.
  form_->SetMethod = smMultiFrame;
  form_->MultiFrameClick();
  ASSERT_EQ(multi_.AppliedOptions.size(), 1u);
  EXPECT_EQ(multi_.AppliedOptions[0], QStringList{"Model=DM"});
  EXPECT_EQ(multi_.Added, 1);
  EXPECT_EQ(multi_.AddedLines, *form_->SetFrameLines);

  form_->JobAnalysisRunning = true;
  multi_.Error = "LOAD ERROR /set/i.fits: gone";
  form_->MultiFrameClick();
  EXPECT_EQ(multi_.Batches, 1);
  // Still 1 from the launch before: in a batch run the lines go to StartBatch and must not be
  // added a second time.
  EXPECT_EQ(multi_.Added, 1);
  EXPECT_EQ(multi_.BatchLines, *form_->SetFrameLines);
  EXPECT_EQ(form_->JobErrorText, "LOAD ERROR /set/i.fits: gone");
  multi_.Error = "later";
  form_->MultiFrameClick();
  EXPECT_EQ(form_->JobErrorText, "LOAD ERROR /set/i.fits: gone");

  // The test hook's script goes first.
  setenv("RODDIER_TEST_MULTIFRAME", "/tmp/mf-script.txt", 1);
  form_->MultiFrameClick();
  unsetenv("RODDIER_TEST_MULTIFRAME");
  EXPECT_EQ(multi_.TestScript, "/tmp/mf-script.txt");
  EXPECT_EQ(multi_.Batches, 2);
  // Five launches and five openings: the window is shown in batch and script runs too.
  EXPECT_EQ(multi_.Shown, 5);
  form_->JobAnalysisRunning = false;
}

TEST_F(MainLargerAnalyses, TheChromaticWindowGetsTheSettingsAndTheImagesAndChangesNothing) {
  // A pair result and a status text are put in place first, so that the end of the test can show
  // that none of the launches touched them.
  form_->StoredResult = ZernikeResult(65, 30, 0, 4, 0, 20.0);
  form_->StoredResult.RMSIncluded = 7;
  form_->HasResult = true;
  form_->ResultKind = rkPair;
  form_->SetStatus("before");
  form_->edApertureMm->setText("250");
  form_->edFocalLengthMm->setText("x");
  form_->edPixelSizeUm->setText("3,8");
  form_->edBinning->setText("");
  form_->edCentralObstructionPct->setText("33");
  form_->cbAutocolimation->setChecked(true);
  form_->mmChromaticClick();
  EXPECT_EQ(chromatic_.Shown, 1);
  // The unreadable focal length becomes 1000 and the empty binning 1, while "3,8" is read with its
  // decimal comma. The obstruction is passed in percent here, not as a fraction as in the
  // multi-frame setup.
  EXPECT_THAT(chromatic_.Values, ElementsAre(250, 1000, 3.8, 1, 33));
  EXPECT_TRUE(chromatic_.Options.Autocollimation);
  EXPECT_EQ(chromatic_.Imports, 0);  // no image loaded

  // Setting the name is enough, no file is read. One image alone already starts the import, and
  // the other name is passed as empty.
  form_->IntraFileName = "/pair/i.fits";
  form_->mmChromaticClick();
  EXPECT_EQ(chromatic_.Imports, 1);
  EXPECT_EQ(chromatic_.ImportedIntra, "/pair/i.fits");
  EXPECT_EQ(chromatic_.ImportedExtra, "");

  // A failing import: a warning, and the window still opens.
  TDialogAnswers answers;
  chromatic_.ImportError = "Colour image expected.";
  form_->mmChromaticClick();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Chromatic input");
  EXPECT_EQ(answers.Messages[0].Text, "Automatic source import failed: Colour image expected.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(chromatic_.Shown, 3);

  // Solver settings out of range: their box, no window.
  form_->edZernikeOrder->setText("99");
  form_->mmChromaticClick();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, "Solver settings");
  EXPECT_EQ(answers.Messages[1].Type, TMsgDlgType::mtError);
  // Still the three windows of the earlier launches, so the check ends the command before a fourth
  // is created.
  EXPECT_EQ(chromatic_.Made, 3);

  EXPECT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkPair);
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 7);
  EXPECT_EQ(form_->StatusText(), "before");
}

// The real multi-frame window in a batch run of one simulated pair: the
// result comes back through the window and is shown; the picture of the
// result page is left for a person to look at.
TEST_F(MainLargerAnalyses, TheRealMultiFrameWindowHandsItsResultOver) {
  // Removes the fake, so the launch creates the real window. TearDown puts back the factory that
  // was there before SetUp.
  SetMultiFrameWindowFactory(nullptr);
  TPairSimulation sim;
  sim.Terms = {{4, 0, 60.0}, {2, 2, 30.0}};
  sim.GridProfile = agpFast;
  sim.Subsamples = 2;
  sim.Background = 10.0;
  sim.NoiseSigma = 1.0;
  const TSimulatedPair pair = SimulatePair(sim);
  const QString intra = Fits("i1.fits", pair.Intra), extra = Fits("e1.fits", pair.Extra);
  form_->resize(kMainFormDesignWidth, kMainFormDesignHeight);
  form_->show();
  form_->edApertureMm->setText("200");
  form_->edFocalLengthMm->setText("1000");
  form_->edPixelSizeUm->setText("3.76");
  form_->edWavelengthNm->setText("550");
  form_->edDiskDiameterPx->setText("0");
  form_->edCentralObstructionPct->setText("0");
  // The form's own defocus stays open, so the 1.5 mm tested below can only come from the DEFOCUS
  // lines of the two frames.
  form_->edDefocusMm->setText("0");
  form_->edIterations->setText("600");
  form_->edZernikeOrder->setText("4");
  {
    TDialogAnswers answers;  // switching the rotation off warns
    form_->cbRotateExtra180->setChecked(false);  // the model's EXTRA is not turned
  }
  form_->SetMethod = smMultiFrame;
  *form_->SetFrameLines = QStringList{"INTRA " + intra, "DEFOCUS -1.5", "EXTRA " + extra, "DEFOCUS 1.5"};
  // Both flags are needed: JobAnalysisRunning makes the launch start the batch run, and
  // BatchJobRunning turns problems into the job's error text instead of boxes nobody would answer.
  form_->BatchJobRunning = true;
  form_->JobAnalysisRunning = true;
  form_->MultiFrameClick();
  // Reset before the first ASSERT, which would leave the test at once on a failure.
  form_->JobAnalysisRunning = false;
  form_->BatchJobRunning = false;
  ASSERT_TRUE(form_->HasResult) << form_->JobErrorText.toStdString();
  EXPECT_EQ(form_->ResultKind, rkMultiFrame);
  EXPECT_EQ(form_->MultiFrameStats.PairsAccepted, 1);
  EXPECT_TRUE(form_->ResultCalibration.DefocusSpecified);
  EXPECT_NEAR(form_->ResultCalibration.DefocusMm, 1.5, 1e-9);
  // The two simulated terms are independent, so their RMS values add in squares: the root of 60² +
  // 30² is about 67.1 nm. The tolerance of 15 allows for the noise and the short solve and accepts
  // about 52 to 82.
  EXPECT_NEAR(form_->StoredResult.RMSIncluded, std::hypot(60.0, 30.0), 15.0);
  EXPECT_THAT(form_->ResultFrameLines->toVector(),
              ElementsAre("INTRA " + intra, "DEFOCUS -1.5", "EXTRA " + extra, "DEFOCUS 1.5"));
  EXPECT_EQ(form_->ResultMultiFrameOptions->size(), 14);
  // The coalesced redraws of the laid-out views run first.
  QElapsedTimer wait;
  // Settle is repeated for 400 ms, because a plain sleep would let the time pass without handling
  // the pending redraws, and the picture would show the page unfinished.
  wait.start();
  while (wait.elapsed() < 400) Settle();
  // The saved picture is not compared with anything; an empty return value is what fails the test.
  EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MainForm_multiframe_result")).isEmpty());
}

}  // namespace
