// The multi-plane launch of the main window with a fake window in place of
// the real one: its configuration, the task of a set or an unattended run,
// the take-over of a result and what a job learns when there is none.
#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FakeMultiPlaneWindow.h"
#include "MainFormFixture.h"
#include "MultiPlaneWindow.h"
#include "OrvoContract.h"
#include "OrvoError.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "SyntheticResults.h"

namespace {

using ::testing::HasSubstr;

// Swaps the maker of the multi-plane window for one that returns a fake driven by script_. A test
// fills script_ with what the window is to hand back, launches it from the menu or through
// RunMultiPlane, and then reads from the same script_ what the form passed in.
class MainMultiPlane : public MainFormFixture {
 protected:
  void SetUp() override {
    MainFormFixture::SetUp();
    // The lambda holds this fixture's address, so it must not stay installed longer than the
    // fixture lives. TearDown therefore puts back the factory that this call returned.
    previous_ = SetMultiPlaneWindowFactory(
        [this](QWidget*) { return std::make_unique<TFakeMultiPlaneWindow>(script_); });
  }
  void TearDown() override {
    SetMultiPlaneWindowFactory(previous_);
    MainFormFixture::TearDown();
  }

  // A finished reconstruction of four planes, three of them used.
  void ScriptResult() {
    // A result is taken over only when the window closes with OK and also has a result. Tests that
    // need the refusal switch off one of the two.
    script_.CloseOk = true;
    script_.HasResult = true;
    TDiffractionTaskData& t = script_.Task;
    t = DefaultDiffractionTask();
    t.ApertureMm = 150;
    t.FocalLengthMm = 1200;
    t.PixelSizeUm = 4;
    t.Binning = 2;
    t.Obstruction = 0.3;
    // The table covers the cases that matter for the defocus: two used planes with positions, one
    // unused plane that lies farther out, and one used plane without a position. Three used planes
    // at two known positions match the PlaneCount and DistinctPositions set below.
    const struct {
      const char* File;
      bool Use, Known;
      double Z;
    } planes[] = {{"/night/a.fits", true, true, -1.5},
                  {"/night/b.fits", true, true, 0.75},
                  {"/night/c.fits", false, true, 3.0},
                  {"/night/d.fits", true, false, 0.0}};
    for (const auto& p : planes) {
      AddTaskPlane(t, p.File);
      t.Planes.back().Use = p.Use;
      t.Planes.back().HasPosition = p.Known;
      // An unknown position is NaN and not 0, so code that uses it without asking HasPosition
      // spoils its sum instead of passing unnoticed.
      t.Planes.back().PositionMm = p.Known ? p.Z : std::numeric_limits<double>::quiet_NaN();
      t.Planes.back().PositionSource = p.Known ? ppsExplicit : ppsUnknown;
    }
    script_.Result = ZernikeResult(65, 30, 0, 4, 0, 20.0);
    // Set by hand so that the expected texts do not depend on the map; the four decimals show the
    // rounding to 12.35 in the status line.
    script_.Result.RMSIncluded = 12.3456;
    script_.Result.PVIncluded = 50.0;
    script_.Diagnostics = TDiffractionDiagnostics();
    script_.Diagnostics.PlaneCount = 3;
    script_.Diagnostics.DistinctPositions = 2;
    script_.Diagnostics.StartText = "SOR pair";
    script_.Diagnostics.ComputeBackend = "CPU";
    // Two lines, so that the contract test can see how a line break inside the warnings is
    // written.
    script_.Diagnostics.Warnings = "plane weights uneven\nsecond line";
  }

  TFakeScript script_;
  TMultiPlaneWindowFactory previous_;
};

// Each launch adds one entry to script_.Configurations, so the order cases can be checked by index
// afterwards. The order is limited to 2 to 20 (25 gives 20, 1 gives 2), an unreadable one becomes
// 8, and blanks around a number are ignored.
TEST_F(MainMultiPlane, TheWindowIsConfiguredFromTheEntries) {
  const struct {
    const char* Order;
    int Expected;
  } cases[] = {{"25", 20}, {"1", 2}, {"x", 8}, {" 12 ", 12}};
  form_->edCentralObstructionPct->setText("25");
  form_->cbAutocolimation->setChecked(true);
  // The boxes are set to a mix, so that two exchanged flags would show. The configuration is
  // expected to carry the opposite of each box: cbRemoveTilt is off here and RemoveTilt comes out
  // true, while cbRemoveComa is on and RemoveComa comes out false.
  form_->cbRemoveTilt->setChecked(false);
  form_->cbRemoveDefocus->setChecked(false);
  form_->cbRemoveComa->setChecked(true);
  form_->cbRemoveAstigmatism->setChecked(false);
  form_->cbRemoveSpherical->setChecked(true);
  for (const auto& c : cases) {
    form_->edZernikeOrder->setText(c.Order);
    form_->mnMultiPlane->trigger();
  }
  ASSERT_EQ(script_.Configurations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(script_.Configurations[i].Order, cases[i].Expected) << cases[i].Order;
  const TMultiPlaneConfiguration& c = script_.Configurations[0];
  // The entry is a percentage and the configuration a fraction: 25 becomes 0.25.
  EXPECT_DOUBLE_EQ(c.Obstruction, 0.25);
  EXPECT_TRUE(c.Autocollimation);
  EXPECT_TRUE(c.RemoveTilt);
  EXPECT_TRUE(c.RemoveDefocus);
  EXPECT_FALSE(c.RemoveComa);
  EXPECT_TRUE(c.RemoveAstigmatism);
  EXPECT_FALSE(c.RemoveSpherical);
  EXPECT_DOUBLE_EQ(c.Instrument.ApertureMm, 200);
  EXPECT_DOUBLE_EQ(c.Instrument.WavelengthNm, 555);
  EXPECT_EQ(c.VersionText, form_->ProgramVersion.toStdString());
  EXPECT_EQ(script_.Shown, 4);
  EXPECT_TRUE(script_.TestTask.empty());

  // The loader is the window's raw loader.
  ASSERT_TRUE(c.Loader);
  // The loader is called here after the fake window has closed, so it may depend on the form but
  // not on the window it was given to.
  TDoubleImage image;
  std::string info;
  EXPECT_TRUE(c.Loader(Fits("p.fits", Disc(60)).toStdString(), image, info));
  EXPECT_EQ(image.Width(), 200);
  EXPECT_EQ(info, form_->LoadInfo.toStdString());

  // An unreadable obstruction counts as none.
  form_->edCentralObstructionPct->setText("none");
  // The obstruction is not a required entry: the text does not stop the launch, which adds a fifth
  // configuration.
  form_->mnMultiPlane->trigger();
  EXPECT_DOUBLE_EQ(script_.Configurations.back().Obstruction, 0.0);
}

// The loader reports through its return value and info alone. On success info is the form's
// LoadInfo, on failure it is the message.
TEST_F(MainMultiPlane, TheLoaderReturnsTheImageOrFalseWithTheMessage) {
  TDoubleImage image;
  std::string info = "old";
  EXPECT_TRUE(form_->LoadImageForDiffraction(Fits("plane.fits", Disc(40)).toStdString(), image, info));
  EXPECT_EQ(image.Width(), 200);
  EXPECT_EQ(info, form_->LoadInfo.toStdString());
  EXPECT_FALSE(info.empty());

  // A missing file and one that is no image: false with the message.
  EXPECT_THAT(form_->LoadImageForDiffraction(files_.File("gone.fits"), image, info) ? "" : info, HasSubstr("gone.fits"));
  // This file exists but has no FITS content, so the failure comes from reading it and not from
  // opening it.
  const std::string broken = files_.File("broken.fits");
  WriteWholeFile(broken, "not a FITS file");
  for (const std::string& file : {files_.File("gone.fits"), broken}) {
    // Reset before each call: a loader that leaves info alone would otherwise pass with the
    // message of the file before.
    info = "old";
    EXPECT_NO_THROW(EXPECT_FALSE(form_->LoadImageForDiffraction(file, image, info)));
    // A failed load must also empty the image, or the caller could go on with the plane loaded
    // before.
    EXPECT_EQ(image.Width(), 0);
    EXPECT_THAT(info, ::testing::Not(::testing::AnyOf("", "old"))) << file;
  }
}

// Follows one result from the window into the form: the stored task and diagnostics, the
// calibration derived from the task, and the texts and page the user sees.
TEST_F(MainMultiPlane, AResultIsTakenOver) {
  ScriptResult();
  // A different defocus is entered on purpose. The calibration must take 1.5 mm from the planes,
  // the larger of |-1.5| and |0.75|, and not this entry.
  form_->edDefocusMm->setText("2.5");
  form_->mnMultiPlane->trigger();
  ASSERT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkMultiPlane);
  EXPECT_EQ(form_->MultiPlaneTask.Planes.size(), 4u);
  EXPECT_EQ(form_->MultiPlaneDiagnostics.StartText, "SOR pair");
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 12.3456);
  EXPECT_FALSE(form_->ShowStarMeans);
  EXPECT_EQ(form_->ResultSource, "Multi-plane diffraction (joint fit)");
  EXPECT_EQ(form_->ResultBackend, "CPU");

  const TRoddierCalibration& c = form_->ResultCalibration;
  EXPECT_DOUBLE_EQ(c.DiscRadiusPx, 100);  // the default OutputRadiusPx
  EXPECT_DOUBLE_EQ(c.DiscDiameterPx, 200);
  EXPECT_DOUBLE_EQ(c.Obstruction, 0.3);
  EXPECT_DOUBLE_EQ(c.DefocusMm, 1.5);  // the unused plane at 3 mm does not count
  EXPECT_TRUE(c.DefocusSpecified);
  // From the task and not from the form's entries: 1200 mm / 150 mm gives f/8, and 4 um with
  // binning 2 gives 8 um.
  EXPECT_DOUBLE_EQ(c.FRatio, 8);
  EXPECT_DOUBLE_EQ(c.EffectivePixelUm, 8);
  EXPECT_DOUBLE_EQ(c.DefocusWaves, 1.5e6 / form_->MultiPlaneTask.WavelengthNm);
  // The result's own mask and the scale a pair at that defocus has.
  EXPECT_DOUBLE_EQ(c.MaskPx, MaskPixelArea(script_.Result.Mask));
  // Guards the comparison above, which two empty masks would also satisfy.
  EXPECT_GT(c.MaskPx, 1000);
  // Effective pixel squared over twice the defocus, all in nm: 8 um is 8000 nm and 1.5 mm is 1.5e6
  // nm, so 6.4e7 / 3e6 gives about -21.33 nm with the minus sign.
  EXPECT_DOUBLE_EQ(c.ScaleNm, -(8000.0 * 8000.0) / (2 * 1.5e6));

  // The 3 images are the PlaneCount of the diagnostics; the stored task still lists all four
  // planes.
  EXPECT_EQ(form_->ResultsNoteText, "Multi-plane diffraction: 3 images, 2 positions, start: SOR pair");
  EXPECT_EQ(form_->StatusText(), "Multi-plane diffraction: map RMS 12.35 nm, 3 images");
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabResults);
  EXPECT_TRUE(form_->ToolButtonReport->isEnabled());
}

// When no used plane has a known position away from 0 mm, the calibration falls back to the
// defocus entered for the instrument. The same launches check the fallback of the output radius.
TEST_F(MainMultiPlane, TheCalibrationOfPlanesWithoutADistanceFromFocus) {
  ScriptResult();
  for (TDiffractionTaskPlane& p : script_.Task.Planes)
    if (p.HasPosition) p.PositionMm = 0.0;
  // The loop above has set this plane to 0 as well. Back at 3 mm, it would give a defocus of 3
  // instead of 2.5 if unused planes were counted.
  script_.Task.Planes[2].PositionMm = 3.0;  // unused
  form_->edDefocusMm->setText("2.5");
  // Zero and negative radii mean the default of 100 px; a positive one is kept, even 1.
  const struct {
    int OutputRadius;
    double Radius;
  } radii[] = {{0, 100}, {-1, 100}, {40, 40}, {1, 1}};
  for (const auto& r : radii) {
    // The form takes the task anew at every launch, so each radius replaces the calibration of the
    // one before.
    script_.Task.Options.OutputRadiusPx = r.OutputRadius;
    form_->mnMultiPlane->trigger();
    EXPECT_DOUBLE_EQ(form_->ResultCalibration.DefocusMm, 2.5);  // the instrument's
    EXPECT_DOUBLE_EQ(form_->ResultCalibration.DiscRadiusPx, r.Radius) << r.OutputRadius;
    EXPECT_DOUBLE_EQ(form_->ResultCalibration.DiscDiameterPx, 2 * r.Radius);
  }
  script_.Result.RMSIncluded = 0;
  form_->mnMultiPlane->trigger();
  EXPECT_EQ(form_->StatusText(), "Multi-plane diffraction: map RMS 0.00 nm, 3 images");
}

// Two launches, each missing one of the two conditions for a take-over: first the OK, then the
// result. The pair result placed in the form beforehand must survive both.
TEST_F(MainMultiPlane, AWindowClosedWithoutAResultLeavesTheStoredOne) {
  form_->StoredResult = ZernikeResult(65, 30, 0, 4, 0, 20.0);
  form_->StoredResult.RMSIncluded = 7;
  form_->HasResult = true;
  form_->ResultKind = rkPair;
  ScriptResult();
  script_.CloseOk = false;  // closed with a result that was not handed over
  form_->mnMultiPlane->trigger();
  script_.CloseOk = true;
  script_.HasResult = false;
  form_->mnMultiPlane->trigger();
  EXPECT_EQ(script_.Shown, 2);
  EXPECT_EQ(form_->ResultKind, rkPair);
  EXPECT_DOUBLE_EQ(form_->StoredResult.RMSIncluded, 7);
  // The task of the first launch was complete, so an empty list shows that nothing is copied
  // before the take-over is decided.
  EXPECT_TRUE(form_->MultiPlaneTask.Planes.empty());
  EXPECT_TRUE(form_->JobErrorText.isEmpty());  // no job
}

// In a job the reason goes to JobErrorText. Only a protocol that starts with "ERROR:" supplies it,
// with the text after the mark; an "ERROR:" on a later line or an empty protocol gives "no
// result".
TEST_F(MainMultiPlane, AJobLearnsWhyThereIsNoResult) {
  form_->JobAnalysisRunning = true;
  form_->Contract.Active = true;
  form_->Contract.OutDir = "/jobs/out/";
  const struct {
    const char* Protocol;
    const char* Error;
  } cases[] = {{"ERROR: no plane has a known position", "Multi-plane diffraction: no plane has a known position"},
               {"ERROR:", "Multi-plane diffraction: "},
               {"protocol of a run\nERROR: late", "Multi-plane diffraction: no result"},
               {"", "Multi-plane diffraction: no result"}};
  for (const auto& c : cases) {
    // Needed in every round, because a text that is already there is not overwritten.
    form_->JobErrorText.clear();
    script_.Protocol = c.Protocol;
    form_->RunMultiPlane("/jobs/out/multiplane_task.mpd");
    EXPECT_EQ(form_->JobErrorText, c.Error) << c.Protocol;
  }
  EXPECT_EQ(script_.TestTask, "/jobs/out/multiplane_task.mpd");
  // The stop file is the name "stop" in the contract's output folder, here "/jobs/out/" + "stop".
  EXPECT_EQ(script_.StopFile, "/jobs/out/stop");

  // The first reporter wins.
  form_->JobErrorText = "Registration error: earlier";
  form_->RunMultiPlane("/jobs/out/multiplane_task.mpd");
  EXPECT_EQ(form_->JobErrorText, "Registration error: earlier");

  // A bad instrument opens no window.
  const int shown = script_.Shown;
  form_->edFocalLengthMm->setText("-5");
  TRoddierInstrument instrument;
  std::int32_t sign = 1;
  QString reason;
  // Called directly to obtain the reason, so that the expected job error follows the wording of
  // BuildInstrument.
  ASSERT_FALSE(form_->BuildInstrument(instrument, sign, reason));
  form_->JobErrorText.clear();
  form_->RunMultiPlane("/jobs/out/multiplane_task.mpd");
  EXPECT_EQ(form_->JobErrorText, "Instrument parameters: " + reason);
  EXPECT_EQ(script_.Shown, shown);
}

// A run that closes with OK and a result beside an error protocol: in a job
// the error is the outcome and no result is taken over.
TEST_F(MainMultiPlane, AJobTakesNoResultBesideAnErrorProtocol) {
  // This sets both CloseOk and HasResult, so outside a job the result would be taken over; the
  // protocol alone makes the difference. The contract is not active either: JobAnalysisRunning is
  // enough to make the run a job.
  ScriptResult();
  script_.Protocol = "ERROR: the result cannot be shown";
  form_->JobAnalysisRunning = true;
  form_->RunMultiPlane("/jobs/out/multiplane_task.mpd");
  EXPECT_FALSE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkNone);
  EXPECT_EQ(form_->JobErrorText, "Multi-plane diffraction: the result cannot be shown");
}

// An unattended run has nobody to correct the entries, so unreadable ones are replaced by a fixed
// instrument instead of ending the run as in a job.
TEST_F(MainMultiPlane, AnUnattendedRunOutsideAJobUsesTheTestInstrument) {
  form_->edApertureMm->setText("abc");
  form_->edDefocusMm->setText("1");
  form_->RunMultiPlane("/tmp/task.mpd");
  ASSERT_EQ(script_.Configurations.size(), 1u);
  const TRoddierInstrument& i = script_.Configurations[0].Instrument;
  EXPECT_DOUBLE_EQ(i.ApertureMm, 200);
  EXPECT_DOUBLE_EQ(i.FocalLengthMm, 1000);
  EXPECT_DOUBLE_EQ(i.PixelSizeUm, 3.76);
  EXPECT_DOUBLE_EQ(i.Binning, 1);
  EXPECT_DOUBLE_EQ(i.WavelengthNm, 550);
  // The entered defocus of 1 was readable and is still not used: the fixed instrument replaces the
  // entries as a whole, not field by field.
  EXPECT_DOUBLE_EQ(i.DefocusMm, 0);
  EXPECT_EQ(script_.TestTask, "/tmp/task.mpd");
  EXPECT_TRUE(script_.StopFile.empty());  // no job

  // From the menu the user is told, on the instrument page.
  TDialogAnswers answers;
  // Start on another page, so that the change to the instrument page can be seen.
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  form_->mnMultiPlane->trigger();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Instrument parameters");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabInstrument);
  // Still the one window of the unattended run: the menu command stopped at the message.
  EXPECT_EQ(script_.Shown, 1);
}

// The task of a set is loaded only if the set's method is multi-plane and its task file exists.
// The fake notes the path it was asked to load in LoadedTask.
TEST_F(MainMultiPlane, TheMenuLoadsTheTaskOfAnOpenedMultiPlaneSet) {
  const std::string task = files_.File("set.mpd");
  WriteWholeFile(task, "[Task]\n");
  form_->SetMethod = smMultiPlane;
  form_->SetTaskFile = QString::fromStdString(task);
  form_->mnMultiPlane->trigger();
  EXPECT_EQ(script_.LoadedTask, task);

  // A task that does not load is reported, and the window opens anyway.
  TDialogAnswers answers;
  script_.LoadedTask.clear();
  // A text in LoadError makes the fake refuse the task; the form shows that text after its own
  // words.
  script_.LoadError = "Planes: Count is missing";
  form_->mnMultiPlane->trigger();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Multi-plane diffraction");
  EXPECT_EQ(answers.Messages[0].Text, "Task of the set not loaded: Planes: Count is missing");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(script_.Shown, 2);

  // A task file that has gone, or a set of another method: nothing loaded.
  script_.LoadError.clear();
  form_->SetTaskFile = QString::fromStdString(files_.File("gone.mpd"));
  form_->mnMultiPlane->trigger();
  // The launch before had the right method but no file, this one has the file but another method,
  // so each condition is tested alone.
  form_->SetMethod = smPair;
  form_->SetTaskFile = QString::fromStdString(task);
  form_->mnMultiPlane->trigger();
  EXPECT_TRUE(script_.LoadedTask.empty());
}

// Takes one stored result through its three users: the reliability rating, the contract outputs of
// a job and the saved set.
TEST_F(MainMultiPlane, AStoredResultIsRatedReportedAndSavedWithItsTask) {
  ScriptResult();
  form_->mnMultiPlane->trigger();
  ASSERT_EQ(form_->ResultKind, rkMultiPlane);
  const TRoddierReliabilityInput input = form_->ReliabilityInput();
  EXPECT_EQ(input.Kind, rkMultiPlane);
  // Accepted images and positions come from the diagnostics (PlaneCount 3, DistinctPositions 2),
  // not from counting the task's planes.
  EXPECT_EQ(input.AcceptedCount, 3);
  EXPECT_EQ(input.TotalCount, 0);
  EXPECT_EQ(input.PositionCount, 2);
  EXPECT_EQ(input.AnalysisWarnings, "plane weights uneven\nsecond line");
  EXPECT_FALSE(form_->ResultReliabilityText.isEmpty());  // rated when shown

  TTempDir out;
  // Switched on only now, so the launch above ran as a user's and not with a job's folder.
  form_->Contract.Active = true;
  form_->Contract.OutDir = out.Path();
  QString error;
  ASSERT_TRUE(form_->WriteContractOutputs(error)) << error.toStdString();
  TOrvoContractResult result;
  ASSERT_TRUE(OrvoReadContractResult(out.Path(), result));
  // The line break between the two warnings has become a blank.
  EXPECT_EQ(result.Warnings, "plane weights uneven second line");
  EXPECT_THAT(ReadWholeFile(out.File("protocol.txt")), HasSubstr("MULTI-PLANE"));

  const std::string set = files_.File("mp.roddierset");
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(set), error)) << error.toStdString();
  const TOrvoIniFile saved(set);
  // The empty default makes a missing key fail the comparison.
  EXPECT_EQ(saved.ReadString("Set", "Method", ""), "multiplane");
  // The instrument saved is that of the task, 150 mm, and not the form's entry. All four planes
  // are written, the unused one with Use 0, and the sections count from 1, so Image3 is Planes[2].
  EXPECT_EQ(saved.ReadString("Instrument", "ApertureMm", ""), "150");
  EXPECT_EQ(saved.ReadString("Images", "Count", ""), "4");
  EXPECT_EQ(saved.ReadString("Image1", "File", ""), "/night/a.fits");
  EXPECT_EQ(saved.ReadString("Image1", "PositionMm", ""), "-1.5");
  EXPECT_EQ(saved.ReadString("Image3", "Use", ""), "0");
  // Saving the set also leaves the task under a fixed name in the temporary folder; only its
  // presence is checked.
  EXPECT_TRUE(OrvoFileExists(OrvoTempDir() + "OrvoRoddier_save.mpd"));
}

}  // namespace
