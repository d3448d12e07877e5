// Evaluation of a pair in the main window: a pair with a known wavefront,
// simulated by the project's pair model, loaded as files and evaluated like
// a user would; the checks before the solve and their boundaries; the
// performance settings; and that an evaluation stopped part-way stores
// nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ComplexMathUnit.h"
#include "DiffractionSolver.h"
#include "MainFormFixture.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierSettings.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Searches the list for the pair (n, m). A missing term gives NaN, which fails each EXPECT_NEAR it
// is passed to, whereas a 0 could pass for a small coefficient.
double Coefficient(const TWavefrontResult& result, int n, int m) {
  for (const TZernikeCoefficient& z : result.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return std::numeric_limits<double>::quiet_NaN();
}

class Evaluation : public MainFormFixture {
 protected:
  // The base class has to run first, since it makes form_ usable. The 500 iterations hold for each
  // test that does not enter its own number; the DM test finds them again in its notes.
  void SetUp() override {
    MainFormFixture::SetUp();
    form_->edIterations->setText("500");
  }
  void TearDown() override {
    // Thread count and stop tolerance belong to the process, not to the form:
    // ApplyPerformanceSettings writes them, and without this reset one test's values would carry
    // over into the next.
    FFTWSetThreadCount(1);
    SORStopTolerance = 0;
    MainFormFixture::TearDown();
  }

  // A flat-disc pair of one size, evaluated without registration.
  void LoadFlatPair(double diameter = 60, int size = 96) {
    // With registration off the evaluation takes the loaded images as they are. A test that needs
    // a registration has to tick the box again after this call.
    form_->cbZarovnat->setChecked(false);
    // Pixels count from 0, so the middle of the image is (size - 1) / 2: 47.5 for 96 px, between
    // the two central pixels.
    form_->LoadIntraFile(Fits("intra.fits", Disc(diameter, (size - 1) / 2.0, (size - 1) / 2.0, size)));
    form_->LoadExtraFile(Fits("extra.fits", Disc(diameter, (size - 1) / 2.0, (size - 1) / 2.0, size)));
    form_->edDiskDiameterPx->setText(QString::number(diameter));
    form_->edCentralObstructionPct->setText("0");
  }
  // Registered crops of exactly this size, set as a registration leaves them.
  void SetRegisteredPair(int size) {
    // The disc spans 0.6 of the image, 57.6 px for a size of 96. The images go straight into the
    // form's fields without files, and the same disc serves as both images and both crops. The
    // diameter entry is left to the caller, but the obstruction is set to 0, so a test enters its
    // own obstruction after this call.
    form_->IntraImage = Disc(size * 0.6, (size - 1) / 2.0, (size - 1) / 2.0, size);
    form_->ExtraImage = form_->IntraImage;
    form_->RegisteredIntra = form_->IntraImage;
    form_->RegisteredExtra = form_->IntraImage;
    form_->edCentralObstructionPct->setText("0");
  }
  // Titles of the boxes of one call.
  std::vector<std::string> Titles(const TDialogAnswers& answers) {
    // Titles come in the order the boxes were shown. Comparing the list with a one-element vector
    // therefore checks the title and also that no second box followed.
    std::vector<std::string> titles;
    for (const TMessageRequest& m : answers.Messages) titles.push_back(m.Title.toStdString());
    return titles;
  }
  // A stored result the tests can recognise.
  void StoreMarkerResult() {
    // Each value differs from what a pair evaluation would store: rkMultiFrame instead of rkPair,
    // and numbers and texts no calculation gives. A field overwritten by a run that stops early is
    // thus noticed in ExpectMarkerResult, which has to list the same fields.
    form_->StoredResult = TWavefrontResult();
    form_->StoredResult.RMS = 12345;
    form_->ResultCalibration = TRoddierCalibration();
    form_->ResultCalibration.ScaleNm = 777;
    form_->CausticWarning = "old caustic";
    form_->ResultNotes = "old notes";
    form_->HasResult = true;
    form_->ResultKind = rkMultiFrame;
    form_->HasDMDiagnostics = false;
  }
  // Called after each kind of stop within one test; what names the stop in the failure message.
  void ExpectMarkerResult(const char* what) {
    EXPECT_EQ(form_->StoredResult.RMS, 12345) << what;
    EXPECT_EQ(form_->ResultCalibration.ScaleNm, 777) << what;
    EXPECT_EQ(form_->CausticWarning, "old caustic") << what;
    EXPECT_EQ(form_->ResultNotes, "old notes") << what;
    EXPECT_TRUE(form_->HasResult) << what;
    EXPECT_EQ(form_->ResultKind, rkMultiFrame) << what;
    EXPECT_FALSE(form_->HasDMDiagnostics) << what;
  }
};

TEST_F(Evaluation, ASimulatedPairGivesItsAberrationsThroughTheWindow) {
  // 200 mm f/5, 3.76 um pixels, 550 nm; 3.76 mm defocus: discs of 200 px.
  TPairSimulation sim;
  // At f/5 a defocus of 3.76 mm spreads the light over 3.76 / 5 = 0.752 mm, which is 200 pixels of
  // 3.76 um. The entries typed into the form below have to describe the same instrument.
  sim.Instrument.DefocusMm = 3.76;
  // Leaves 28 px of background on each side of the 200 px disc.
  sim.Width = sim.Height = 256;
  sim.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
  sim.Background = 20.0;
  sim.ExtraRotated180 = true;  // as the camera records it
  sim.GridProfile = agpFast;  // the same answer as the precise grid, a third of the time
  const TSimulatedPair pair = SimulatePair(sim);
  // Checks the simulator's own geometry first; if the radius were not 100 px, the disc and defocus
  // expected below would be wrong for reasons outside the window.
  ASSERT_NEAR(SimulatedDiscRadiusPx(sim.Instrument), 100.0, 1e-9);

  form_->edApertureMm->setText("200");
  form_->edFocalLengthMm->setText("1000");
  form_->edPixelSizeUm->setText("3.76");
  form_->edBinning->setText("1");
  form_->edWavelengthNm->setText("550");
  form_->edDiskDiameterPx->setText("0");  // measured
  form_->edDefocusMm->setText("0");       // derived from the disc
  form_->edCentralObstructionPct->setText("0");
  form_->edIterations->setText("2500");
  form_->LoadIntraFile(Fits("intra.fits", pair.Intra));
  form_->LoadExtraFile(Fits("extra.fits", pair.Extra));
  // Registration comes before the evaluation, as a separate step, so that a failure here is
  // reported with its own status text.
  form_->actRegisterExecute();
  ASSERT_TRUE(form_->HasRegisteredPair()) << form_->StatusText().toStdString();

  // Collects the message boxes shown while it exists, so it has to be created before the call
  // under test.
  TDialogAnswers answers;
  const QString caption = form_->windowTitle();
  form_->actSolveResultExecute();
  // The streamed text is evaluated only when the assertion fails, that is when there is at least
  // one message, so index 0 is valid there.
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Title.toStdString() << ": "
                                        << answers.Messages[0].Text.toStdString();
  // The caption may change while the solver runs; afterwards it has to be the one saved before.
  EXPECT_EQ(form_->windowTitle(), caption);
  ASSERT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkPair);
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabResults);
  EXPECT_TRUE(form_->ToolButtonReport->isEnabled());
  EXPECT_EQ(form_->ResultModeIndex, 0);

  const double spherical = Coefficient(form_->StoredResult, 4, 0);
  const double astigmatism = Coefficient(form_->StoredResult, 2, 2);
  std::printf("Simulated pair: Z(4,0) %.2f nm (100), Z(2,2) %.2f nm (40); disc %s px, defocus %s mm\n", spherical,
              astigmatism, form_->edDiskDiameterPx->text().toUtf8().constData(),
              form_->edDefocusMm->text().toUtf8().constData());
  // Both tolerances are 15 % of the simulated value: 15 of 100 nm and 6 of 40 nm.
  EXPECT_NEAR(spherical, 100.0, 15.0);
  EXPECT_NEAR(astigmatism, 40.0, 6.0);
  // The entry was 0, so this number was measured from the images; 8 px is 4 % of the true
  // diameter.
  EXPECT_NEAR(form_->edDiskDiameterPx->text().toDouble(), 200.0, 8.0);
  // The form remembers the text it filled in itself. While entry and remembered text agree, the
  // value counts as the program's, and a new image may set it back to automatic.
  EXPECT_EQ(form_->AutoDefocusText, form_->edDefocusMm->text());
  EXPECT_FALSE(form_->ResultCalibration.DefocusSpecified);  // derived, not entered

  // The notes: scales, the SOR report, the disc edge, the astigmatism line.
  const std::string notes = form_->ResultNotes.toStdString();
  EXPECT_THAT(notes, StartsWith("Scales (HiResolution stage 1):\n  Loaded images: INTRA 256 x 256 px, EXTRA 256 x 256 "
                                "px; registered (disc centroid), EXTRA rotated 180 deg -> solver input INTRA "));
  EXPECT_THAT(notes, HasSubstr("\n  SOR (TIE): map "));
  EXPECT_THAT(notes, HasSubstr(" um per map px (camera pixel 3.7600 um x binning 1.000, no software scale)\n"
                               "  Pupil on the map: diameter "));
  EXPECT_THAT(notes, HasSubstr("\n  Zernike fit: radial order 8, 45 coefficients reported; no FFT model\n  SOR: "));
  EXPECT_THAT(notes, HasSubstr("\n  SOR disc edge: " + SOREdgeSettingText() + "\n"));
  EXPECT_THAT(notes, HasSubstr("\n  Astigmatism "));
  EXPECT_THAT(form_->StatusText().toStdString(),
              StartsWith("Calculation completed from registered images. Filtered RMS "));

  // Autocollimation: exactly half of every coefficient, the astigmatism
  // line reports the measured (double-pass) value.
  const TWavefrontResult single = form_->StoredResult;
  // The second run uses the same registered pair, so only the double pass differs. Halving a
  // binary floating-point number is exact, which is why the comparisons below use EXPECT_EQ
  // without a tolerance.
  form_->cbAutocolimation->setChecked(true);
  form_->actSolveResultExecute();
  ASSERT_TRUE(answers.Messages.empty());
  // An ASSERT, because the loop indexes both lists with the same i.
  ASSERT_EQ(form_->StoredResult.Zernikes.size(), single.Zernikes.size());
  for (std::size_t i = 0; i < single.Zernikes.size(); ++i)
    EXPECT_EQ(form_->StoredResult.Zernikes[i].Coefficient, single.Zernikes[i].Coefficient / 2) << i;
  EXPECT_EQ(form_->StoredResult.RMS, single.RMS / 2);
  EXPECT_THAT(form_->ResultNotes.toStdString(), HasSubstr(" nm (measured, double pass) = differential edge"));
}

// The example pair (39.9 px discs on 128 x 128) with 40 nm of spherical
// aberration, loaded and evaluated without registration with the true disc
// and defocus.
class EvaluationOfAPair : public Evaluation {
 protected:
  void LoadPair() {
    TPairSimulation sim;
    sim.Terms = {{4, 0, 40.0}};
    sim.Background = 10.0;
    sim.GridProfile = agpFast;
    sim.ExtraRotated180 = true;  // as the camera records it
    const TSimulatedPair pair = SimulatePair(sim);
    form_->edApertureMm->setText("200");
    form_->edFocalLengthMm->setText("1000");
    form_->edPixelSizeUm->setText("3.76");
    form_->edBinning->setText("1");
    form_->edWavelengthNm->setText("550");
    form_->edDefocusMm->setText("1.5");
    // 1.5 mm at f/5 gives a disc of 0.3 mm, or 79.8 px across. The 39.9 px are its radius, so it
    // is doubled for an entry that takes the diameter.
    form_->edDiskDiameterPx->setText(QString::fromStdString(Format("%.4f", 2 * pair.Calibration.DiscRadiusPx)));
    form_->edCentralObstructionPct->setText("0");
    // Radial order 4 is the lowest that contains the simulated Z(4,0) term.
    form_->edZernikeOrder->setText("4");
    form_->cbZarovnat->setChecked(false);
    form_->LoadIntraFile(Fits("intra.fits", pair.Intra));
    form_->LoadExtraFile(Fits("extra.fits", pair.Extra));
  }
  void TearDown() override {
    // The variable has to go first: the init call reads the environment again and so puts the
    // forward setting back. Done here rather than in the test, it also happens after a failed
    // ASSERT.
    unsetenv("RODDIER_SOR_FORWARD");
    SORForwardSettingsInit();
    Evaluation::TearDown();
  }
};

TEST_F(EvaluationOfAPair, TheDMRoadStoresADMResult) {
  LoadPair();
  // Index 1 selects the DM road, index 0 the SOR road.
  form_->rbMode->SetItemIndex(1);
  form_->cbGridProfile->setCurrentIndex(1);
  // A short search for the test: 10 passes, with steps from 10 nm down to 1 nm.
  form_->edIterations_Adv->setText("10");
  form_->edIniStep->setText("10");
  form_->edMinStep->setText("1");
  TDialogAnswers answers;
  form_->actSolveResultExecute();
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Title.toStdString() << ": "
                                        << answers.Messages[0].Text.toStdString();
  ASSERT_TRUE(form_->HasResult);
  // Guards the diagnostics read below, which belong to this result only when the flag is set.
  ASSERT_TRUE(form_->HasDMDiagnostics);
  const TAdvancedDiagnostics& d = form_->DMDiagnostics;
  EXPECT_TRUE(d.Improved) << d.Message;
  EXPECT_THAT(d.Message, StartsWith("Diffraction fit improved both-plane joint objective (CPU"));
  EXPECT_EQ(form_->ResultSource, QStringLiteral("single pair, DM (diffraction model)"));
  // The DM fit is held to 2 nm, 5 % of the simulated 40 nm, which is tighter than the 15 % allowed
  // for the SOR result above.
  EXPECT_NEAR(Coefficient(form_->StoredResult, 4, 0), 40.0, 2.0);
  const std::string notes = form_->ResultNotes.toStdString();
  EXPECT_THAT(notes, HasSubstr("\n  DM search: objective "));
  // The DM search starts from an SOR solution, and the 500 iterations are those entered in SetUp.
  EXPECT_THAT(notes, HasSubstr("\n  Start SOR: 500 iterations, omega "));
  EXPECT_THAT(notes, HasSubstr("\n  SOR disc edge (DM start): "));
}

// The multi-plane kernel fits the loaded pair (the discs as recorded); its
// extra passes are switched off here, the kernel's own tests run them.
TEST_F(EvaluationOfAPair, TheMultiPlaneKernelStoresItsResult) {
  const char* const passes[] = {"RODDIER_MP_KERNEL_DISCSCALE", "RODDIER_MP_KERNEL_OBSTR", "RODDIER_MP_KERNEL_SHAPE",
                                "RODDIER_MP_KERNEL_OFFSET",    "RODDIER_MP_KERNEL_AMP",   "RODDIER_MP_KERNEL_DEFECTS",
                                "RODDIER_MP_KERNEL_CHECK"};
  // The last argument replaces a value already set in the shell, so the passes are off whatever
  // the caller's environment says.
  for (const char* v : passes) setenv(v, "0", 1);
  setenv("RODDIER_MP_GPU", "0", 1);
  LoadPair();
  form_->rbMode->SetItemIndex(1);
  // Index 1 is the multi-plane kernel; the pair kernel of the test above is index 0.
  form_->cbDMKernel->setCurrentIndex(1);
  TDialogAnswers answers;
  form_->actSolveResultExecute();
  // The variables are removed before the first ASSERT, since a failed one leaves the test at once
  // and would keep them set for the tests that follow.
  for (const char* v : passes) unsetenv(v);
  unsetenv("RODDIER_MP_GPU");
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Title.toStdString() << ": "
                                        << answers.Messages[0].Text.toStdString();
  ASSERT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkPair);
  ASSERT_TRUE(form_->HasDMDiagnostics);
  // The two planes are the entered defocus of 1.5 mm with both signs.
  EXPECT_THAT(form_->DMDiagnostics.Message, StartsWith("multi-plane kernel (recorded images): z -1.500 / +1.500 mm"));
  EXPECT_EQ(form_->ResultSource, QStringLiteral("single pair, DM (diffraction model)"));
  EXPECT_THAT(form_->ResultBackend.toStdString(), StartsWith("multi-plane kernel, CPU"));
  // The tolerance is 10 % here, twice that of the pair kernel, as the extra passes are off.
  EXPECT_NEAR(Coefficient(form_->StoredResult, 4, 0), 40.0, 4.0);
  EXPECT_THAT(form_->ResultNotes.toStdString(), HasSubstr("\n  SOR disc edge (DM start): "));
}

TEST_F(EvaluationOfAPair, TheSORNotesCarryTheForwardRefinement) {
  // The setting is read from the environment by the init call, so the variable has to be set
  // before it and both before the evaluation. The 2 comes back in the notes as "of 2 iterations".
  setenv("RODDIER_SOR_FORWARD", "2", 1);
  SORForwardSettingsInit();
  LoadPair();
  TDialogAnswers answers;
  form_->actSolveResultExecute();
  ASSERT_TRUE(answers.Messages.empty());
  ASSERT_TRUE(form_->HasResult);
  const std::string notes = form_->ResultNotes.toStdString();
  EXPECT_THAT(notes, HasSubstr("\n  SOR forward correction: "));
  EXPECT_THAT(notes, HasSubstr(" of 2 iterations accepted, objective "));
}

TEST_F(Evaluation, ChecksBeforeTheSolveStopWithTheirTitles) {
  TDialogAnswers answers;
  // No image has been loaded yet, which is the first reason for refusing a pair.
  form_->actCalculateWavefrontExecute(form_->actCalculateWavefront);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Image pair not usable"});
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(form_->StatusText(), "Wavefront not calculated: " + form_->AnalysisPairProblem());

  // A multi-line problem goes into the status line on one line.
  form_->LoadIntraFile(Fits("i.fits", Disc(40, 31.5, 31.5, 64)));
  form_->LoadExtraFile(Fits("e.fits", Disc(40, 31.5, 31.5, 64)));
  // The same object collects over all calls of the test; without clearing, the list of titles
  // would still hold the box of the previous step.
  answers.Messages.clear();
  form_->actCalculateWavefrontExecute(form_->actCalculateWavefront);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Image pair not usable"});
  // Makes sure that this problem text really has a line break; otherwise the check of the status
  // line below would prove nothing.
  EXPECT_THAT(form_->AnalysisPairProblem().toStdString(), HasSubstr("\n"));
  EXPECT_FALSE(form_->StatusText().contains(QLatin1Char('\n')));

  // The pair is now usable, so the calculation gets as far as the instrument entries and stops at
  // the aperture of 0.
  LoadFlatPair();
  form_->edApertureMm->setText("0");
  answers.Messages.clear();
  form_->actCalculateWavefrontExecute(form_->actCalculateWavefront);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Instrument parameters"});
  EXPECT_FALSE(form_->HasResult);
}

TEST_F(Evaluation, DiscDiameterObstructionAndMaskBoundaries) {
  struct TCase {
    int Size;
    const char* Diameter;
    const char* Obstruction;
    const char* Refused;  // the title of the refusal, or nullptr
  };
  // The rows sit on both sides of each limit. A diameter of 4 px is refused and 4.001 accepted; 95
  // % obstruction is refused and 94.9 accepted. The radius may reach half the size less 1: 198.2
  // px means r = 99.1, too much for 200 px (99) but not for 201 px (99.5). The obstruction "3O"
  // ends in the letter O, not in a zero.
  const TCase cases[] = {
      {200, "4", "0", "Disc diameter"},
      {200, "-1", "0", "Disc diameter"},
      {200, "x", "0", "Instrument parameters"},  // unreadable: refused, not read as 0
      {200, "120", "3O", "Instrument parameters"},
      {200, "4.001", "0", nullptr},
      {200, "120", "95", "Obstruction"},
      {200, "120", "-1", "Obstruction"},
      {200, "120", "94.9", nullptr},
      {200, "198", "0", nullptr},  // r = 99 = 200 x 0.5 - 1
      {200, "198.2", "0", "Mask"},
      {201, "198.2", "0", nullptr},
  };
  for (const TCase& c : cases) {
    // Has to come before the entries, because it sets the obstruction to 0 itself.
    SetRegisteredPair(c.Size);
    form_->edDiskDiameterPx->setText(c.Diameter);
    form_->edCentralObstructionPct->setText(c.Obstruction);
    // A new object for each row, so that the titles belong to this row alone.
    TDialogAnswers answers;
    form_->CalculateWavefrontCore(nullptr);
    const std::vector<std::string> titles = Titles(answers);
    const std::string what = std::string(c.Diameter) + " px, " + c.Obstruction + " %, " + std::to_string(c.Size);
    if (c.Refused) {
      EXPECT_EQ(titles, std::vector<std::string>{c.Refused}) << what;
    } else {
      // An accepted row only has to get past these three checks. A box with another title, from a
      // later step of the calculation, does not fail it.
      for (const char* t : {"Disc diameter", "Obstruction", "Mask"})
        EXPECT_EQ(std::count(titles.begin(), titles.end(), t), 0) << what << ": " << t;
    }
  }
}

TEST_F(Evaluation, PerformanceSettingsAreClampedAndShown) {
  struct TCase {
    const char* Tolerance;
    double Applied;
  };
  // The tolerance is kept within 0 to 0.1: 0.5 becomes 0.1 and -3 becomes 0. Text that is no
  // number gives 0, and a decimal comma is read like a point.
  for (const TCase& c : {TCase{"0.5", 0.1}, TCase{"-3", 0}, TCase{"1e-5", 1e-5}, TCase{"x", 0}, TCase{"0,02", 0.02}}) {
    form_->edSORTolerance->setText(c.Tolerance);
    form_->ApplyPerformanceSettings();
    EXPECT_EQ(SORStopTolerance.load(), c.Applied) << c.Tolerance;
  }
  struct TThreads {
    const char* Text;
    int Requested;
  };
  // The thread count is kept within 1 to 64, and text that is no number gives 1.
  for (const TThreads& t : {TThreads{"100", 64}, TThreads{"0", 1}, TThreads{"3", 3}, TThreads{"x", 1}}) {
    form_->edFFTThreads->setText(t.Text);
    form_->ApplyPerformanceSettings();
    // If FFTW has no thread support the count stays 1 whatever was entered. The field is rewritten
    // with the number in force, so the user sees what really applies.
    const int expected = FFTWThreadsAvailable() ? t.Requested : 1;
    EXPECT_EQ(FFTWThreadCount(), expected) << t.Text;
    EXPECT_EQ(form_->edFFTThreads->text(), QString::number(expected)) << t.Text;
  }
}

TEST_F(Evaluation, SolverSettingsComeFromTheControlsAndAreChecked) {
  form_->rbMode->SetItemIndex(1);
  form_->edIterations->setText("1200");
  form_->edZernikeOrder->setText("10");
  form_->edIterations_Adv->setText("4");
  // Written with a decimal comma on purpose; it has to arrive as 2.0.
  form_->edIniStep->setText("2,0");
  form_->edMinStep->setText("0.5");
  form_->edGridSize->setText("256");
  form_->cbGridProfile->setCurrentIndex(1);
  form_->cbOptimizer->setCurrentIndex(1);
  form_->cbDMKernel->setCurrentIndex(1);
  form_->cbDefocusSign->setCurrentIndex(1);
  TDialogAnswers answers;  // the warning of the unticked rotation
  form_->cbRotateExtra180->setChecked(false);
  // Unticking the rotation shows one warning, which is why the object above has to exist before
  // the box is changed.
  EXPECT_EQ(answers.Messages.size(), 1u);
  form_->cbAutocolimation->setChecked(true);
  form_->cbRemoveTilt->setChecked(true);   // included: not removed
  form_->cbRemoveComa->setChecked(false);  // removed
  // A ticked box means that the term is included, so each Remove flag is the opposite of its box.
  // Only tilt and coma are set here; the flags for defocus, astigmatism and spherical follow from
  // the state the form had before.
  const TChromaticSolverOptions o = form_->BuildSolverSettings();
  EXPECT_TRUE(o.Advanced);
  EXPECT_EQ(o.SORIterations, 1200);
  EXPECT_EQ(o.ZernikeOrder, 10);
  EXPECT_EQ(o.DMPasses, 4);
  EXPECT_EQ(o.DMInitialStepNm, 2.0);
  EXPECT_EQ(o.DMMinStepNm, 0.5);
  EXPECT_EQ(o.FFTGrid, 256);
  EXPECT_EQ(o.GridProfile, agpFast);
  EXPECT_EQ(o.Optimizer, aoAdaptiveParabolic);
  EXPECT_EQ(o.PairKernel, apkMultiPlane);
  EXPECT_EQ(o.DefocusSign, -1);
  EXPECT_FALSE(o.RotateExtra180);
  EXPECT_TRUE(o.Autocollimation);
  EXPECT_FALSE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_TRUE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  // The three choices of grid profile, optimizer and kernel reach the solver by a second way too.
  // Starting from the defaults shows that the call really replaces them, with the same values as
  // BuildSolverSettings.
  TAdvancedOptions a = DefaultAdvancedOptions();
  form_->ApplyAdvancedPerformanceOptions(a);
  EXPECT_EQ(a.GridProfile, agpFast);
  EXPECT_EQ(a.Optimizer, aoAdaptiveParabolic);
  EXPECT_EQ(a.PairKernel, apkMultiPlane);

  // Unreadable text is read as -1, which lies below 100, so it is refused by the same range check
  // as a number that is too small.
  form_->edIterations->setText("abc");  // -1
  EXPECT_EQ(OrvoErrorMessage([&] { form_->BuildSolverSettings(); }), "SOR iterations must be 100 through 50000.");
}

TEST_F(Evaluation, AStopPartWayStoresNothing) {
  // Sets a 96 px image with a disc of 57.6 px.
  SetRegisteredPair(96);
  // A calibration that fails after the caustic test: the thin ring of a
  // 4.001 px disc with 90 % obstruction holds no pixel.
  StoreMarkerResult();
  TDialogAnswers answers;
  // The ring runs from 1.80 to 2.00 px. Around a centre at 47.5 the nearest pixel centres lie at
  // 0.71, 1.58 and 2.12 px, so none falls into it.
  form_->edDiskDiameterPx->setText("4.001");
  form_->edCentralObstructionPct->setText("90");
  form_->CalculateWavefrontCore(nullptr);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Calibration"});
  ExpectMarkerResult("calibration");

  EXPECT_EQ(answers.Messages[0].Text, "The pupil mask is too small.");

  // Settings out of range: a reconstruction error.
  form_->edDiskDiameterPx->setText("57.6");
  // With the true diameter (96 x 0.6 is 57.6) and no obstruction the calibration succeeds, which
  // leaves the 50 iterations as the only reason to stop.
  form_->edCentralObstructionPct->setText("0");
  form_->edIterations->setText("50");
  answers.Messages.clear();
  form_->CalculateWavefrontCore(nullptr);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Reconstruction error"});
  EXPECT_EQ(answers.Messages[0].Text, "SOR iterations must be 100 through 50000.");
  ExpectMarkerResult("settings");

  // The DM road with the multi-plane kernel stopped from outside (the job
  // watch): the stop is a reconstruction error.
  form_->edIterations->setText("500");
  // The iterations are valid again by now; otherwise the range error would come first, under the
  // same title. That is also why the message text is compared and not just the title.
  form_->rbMode->SetItemIndex(1);
  form_->cbDMKernel->setCurrentIndex(1);
  answers.Messages.clear();
  // A flag of the whole process. It is taken back right after the call and before the ASSERT,
  // since a failed ASSERT would leave it set and stop later evaluations as well.
  DiffractionCancelRequested = true;
  form_->CalculateWavefrontCore(nullptr);
  DiffractionCancelRequested = false;
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Reconstruction error"});
  EXPECT_EQ(answers.Messages[0].Text.toStdString(), EDiffractionCancelled().what());
  ExpectMarkerResult("DM");

  // The SOR road completes and replaces everything.
  form_->cbDMKernel->setCurrentIndex(0);
  form_->rbMode->SetItemIndex(0);
  answers.Messages.clear();
  // The counterpart of the checks above: a completed run does replace the marker values, so
  // finding them unchanged after a stop means something.
  form_->CalculateWavefrontCore(nullptr);
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_EQ(form_->ResultKind, rkPair);
  EXPECT_NE(form_->StoredResult.RMS, 12345);
  EXPECT_NE(form_->ResultCalibration.ScaleNm, 777);
  EXPECT_NE(form_->ResultNotes, "old notes");
  EXPECT_THAT(form_->StatusText().toStdString(), StartsWith("Calculation completed from registered images. "));
}

TEST_F(Evaluation, WithoutImagesAStoredResultIsOnlyRefiltered) {
  LoadFlatPair();
  TDialogAnswers answers;
  form_->CalculateWavefrontCore(nullptr);
  ASSERT_TRUE(form_->HasResult);
  const double rmsIncluded = form_->StoredResult.RMSIncluded;
  // Empty images stand for no loaded pair, while the result of the evaluation above stays stored.
  form_->IntraImage = TDoubleImage();
  form_->ExtraImage = TDoubleImage();
  form_->cbRemoveTilt->setChecked(true);  // tilt now counts
  form_->cbRemoveDefocus->setChecked(true);
  const int counter = form_->ResultCounter;
  form_->actSolveResultExecute();
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_EQ(form_->StatusText(), "No INTRA/EXTRA pair is loaded; the existing result was only re-filtered.");
  // Filtering again counts as a new result, although nothing was solved.
  EXPECT_EQ(form_->ResultCounter, counter + 1);
  EXPECT_EQ(form_->ResultKind, rkPair);
  // The tilt terms are those with N = 1; ticking the box has to mark them as included in the
  // stored list itself.
  for (const TZernikeCoefficient& z : form_->StoredResult.Zernikes) {
    if (z.N == 1) {
      EXPECT_TRUE(z.Included);
    }
  }
  // Two more groups of terms now count, so the RMS cannot fall. Equality is allowed because a flat
  // pair may hold next to nothing of them.
  EXPECT_GE(form_->StoredResult.RMSIncluded, rmsIncluded);
}

TEST_F(Evaluation, ArtificialStarCorrectionAndItsLabel) {
  LoadFlatPair();
  TDialogAnswers answers;
  form_->CalculateWavefrontCore(nullptr);
  // A copy of the uncorrected result, against which the maps of the later runs are compared.
  const TWavefrontResult plain = form_->StoredResult;

  form_->cbCompensateStar->setChecked(true);
  form_->edArtificialStarDistanceM->setText("0");
  form_->CalculateWavefrontCore(nullptr);
  EXPECT_EQ(form_->LabelFiniteDistanceInfo->text(),
            "Artificial-star correction: enabled, but no valid distance entered - not applied.");
  // A distance of 0 counts as none: the run completes without the correction, and its map equals
  // the plain one exactly.
  EXPECT_EQ(form_->StoredResult.SORMap, plain.SORMap);

  form_->edArtificialStarDistanceM->setText("20");
  form_->CalculateWavefrontCore(nullptr);
  // The pattern has to match the whole label. The size of the term is left open, while the
  // distance is fixed to two decimals, so 20 appears as 20.00.
  EXPECT_THAT(form_->LabelFiniteDistanceInfo->text().toStdString(),
              testing::MatchesRegex("Artificial-star correction: W040 = [-0-9.]+ nm \\(rho\\^4 term at pupil edge\\) "
                                    "for 20\\.00 m removed; Zernike fit recomputed\\."));
  EXPECT_NE(form_->StoredResult.SORMap, plain.SORMap);

  // Autocollimation takes precedence: the correction is still ticked and the distance of 20 m
  // still valid, yet neither is used.
  form_->cbAutocolimation->setChecked(true);
  form_->CalculateWavefrontCore(nullptr);
  EXPECT_EQ(form_->LabelFiniteDistanceInfo->text(), "Artificial-star correction: not applied in autocollimation mode.");
  // Covers all four evaluations above: a correction that is not applied is told by the label, not
  // by a box.
  EXPECT_TRUE(answers.Messages.empty());
}

TEST_F(Evaluation, TheTimingLogGetsTheNotesOfCompletedEvaluationsOnly) {
  LoadFlatPair();
  form_->cbTimingLog->setChecked(true);
  TDialogAnswers answers;
  // Goes through the menu action rather than CalculateWavefrontCore, as a user's command would.
  form_->actCalculateWavefrontExecute(form_->actCalculateWavefront);
  ASSERT_TRUE(form_->HasResult);
  // The text is kept as it stands after the first evaluation; its length later marks where the
  // second block begins.
  const std::string first = ReadWholeFile(TMainForm::TimingLogFileName());
  EXPECT_THAT(first, HasSubstr("\n  SOR (TIE): map "));
  EXPECT_THAT(first, HasSubstr("Wavefront calculation - SOR Neumann (fast)"));
  EXPECT_THAT(form_->StatusText().toStdString(), HasSubstr("  [time "));

  // A stopped evaluation adds its block without notes.
  form_->edIterations->setText("50");
  form_->actCalculateWavefrontExecute(form_->actCalculateWavefront);
  ASSERT_EQ(Titles(answers), std::vector<std::string>{"Reconstruction error"});
  const std::string second = ReadWholeFile(TMainForm::TimingLogFileName());
  // The log has to grow, not start again. If it had not grown, the part cut out below would be
  // empty and the checks for missing notes would pass without testing anything.
  ASSERT_GT(second.size(), first.size());
  const std::string added = second.substr(first.size());
  EXPECT_THAT(added, HasSubstr("Wavefront calculation - SOR Neumann (fast)"));
  // These two texts come from the notes of an SOR and of a DM result; neither may appear, in
  // particular not the notes of the first evaluation, which is still stored.
  EXPECT_THAT(added, testing::Not(HasSubstr("SOR (TIE)")));
  EXPECT_THAT(added, testing::Not(HasSubstr("DM: grid")));
}

TEST_F(Evaluation, DMDiscCentresComeFromTheMappingOrAreUnknown) {
  double ix = 0, iy = 0, ex = 0, ey = 0;
  form_->cbZarovnat->setChecked(false);
  form_->DMDiscCentres(ix, iy, ex, ey);
  // All four are NaN, not 0, because 0 would be a valid pixel position.
  EXPECT_TRUE(std::isnan(ix) && std::isnan(iy) && std::isnan(ex) && std::isnan(ey));

  form_->cbZarovnat->setChecked(true);
  // The image size matters for the last step: turning by 180 degrees maps x to 99 - x and y to 79
  // - y. Unequal sides would reveal width and height being swapped.
  form_->ExtraImage = CreateImage(100, 80, 0.0);
  form_->PupilMapping.IntraImage = CreateImage(9, 9, 0.0);
  form_->PupilMapping.IntraCenterX = 40;
  form_->PupilMapping.IntraCenterY = 30;
  form_->PupilMapping.ExtraCenterX = 60;
  form_->PupilMapping.ExtraCenterY = 50;
  TDialogAnswers answers;  // the warning of the unticked rotation
  form_->cbRotateExtra180->setChecked(false);
  // Without the rotation the centres are handed over as the mapping holds them.
  form_->DMDiscCentres(ix, iy, ex, ey);
  EXPECT_EQ(ix, 40);
  EXPECT_EQ(iy, 30);
  EXPECT_EQ(ex, 60);
  EXPECT_EQ(ey, 50);
  form_->cbRotateExtra180->setChecked(true);  // back into the unrotated frame
  form_->DMDiscCentres(ix, iy, ex, ey);
  // The EXTRA centre (60, 50) turns into (39, 29); the INTRA centre is not affected by this
  // setting.
  EXPECT_EQ(ex, 99 - 60);
  EXPECT_EQ(ey, 79 - 50);
}

// ---------------------------------------------------------------------------
// What a new user meets: unreadable entries, fields the program filled,
// registration before the evaluation, the caption while a box waits

// Records the window's caption when a box is shown.
class TCaptionAtBox : public TDialogAnswers {
 public:
  explicit TCaptionAtBox(QWidget* window) : window_(window) {}
  // Notes the caption first and then hands the request to the base class, which records and
  // answers it as usual, so Messages is filled here too.
  TModalResult MessageDlg(const TMessageRequest& request) override {
    Captions.push_back(window_->windowTitle());
    return TDialogAnswers::MessageDlg(request);
  }
  std::vector<QString> Captions;

 private:
  // Not owned; the window has to live at least as long as this object.
  QWidget* window_;
};

TEST_F(Evaluation, AnEntryThatCannotBeReadIsRefusedByNameAndFocused) {
  TMainForm& f = *form_;
  // Each row spoils one entry. The message must contain the given text, which for unreadable
  // entries is the label together with the text as typed.
  const struct {
    QLineEdit* Edit;
    const char* Text;
    const char* Message;
  } cases[] = {
      {f.edWavelengthNm, "5,5e2x", "Test wavelength [nm]: \"5,5e2x\" is not a number."},
      {f.edApertureMm, "abc", "Aperture [mm]: \"abc\" is not a number."},
      {f.edApertureMm, "-1000", "Aperture"},  // read, but out of range: the check names it
      {f.edDefocusMm, "1.5 mm", "Defocus of one image from focus [mm]: \"1.5 mm\" is not a number."},
      {f.edCentralObstructionPct, "3O", "Central obstruction [% of diameter]: \"3O\" is not a number."},
  };
  f.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    SetRegisteredPair(200);
    // A valid diameter, so that the spoiled entry is the only reason for the refusal.
    f.edDiskDiameterPx->setText("120");
    // Kept to show that no result was counted, not even a discarded one.
    const std::int32_t results = f.ResultCounter;
    const QString before = c.Edit->text();
    c.Edit->setText(QString::fromUtf8(c.Text));
    // The focus is put on a different field first; finding it on the spoiled entry afterwards
    // proves that the refusal moved it there.
    f.edDiskDiameterPx->setFocus();
    TDialogAnswers answers;
    f.actSolveResultExecute();
    ASSERT_EQ(Titles(answers), std::vector<std::string>{"Instrument parameters"});
    EXPECT_THAT(answers.Messages[0].Text.toStdString(), HasSubstr(c.Message));
    EXPECT_FALSE(f.HasResult);  // nothing computed from a default
    EXPECT_EQ(f.ResultCounter, results);
    EXPECT_EQ(f.focusWidget(), c.Edit);
    EXPECT_EQ(f.PageControl1->currentWidget(), f.TabInstrument);
    // The derived-values line says so at once, not with the last good value.
    if (c.Edit != f.edCentralObstructionPct) {
      EXPECT_EQ(f.LabelInstrumentInfo->text(), "Derived values: enter valid instrument parameters.");
    }
    // The registration refuses it too.
    TDialogAnswers again;
    // The crops set at the start of the row are removed, so that HasRegisteredPair below tells
    // whether the refused registration stored anything.
    f.RegisteredIntra = TDoubleImage();
    f.actRegisterExecute();
    EXPECT_EQ(Titles(again), std::vector<std::string>{"Instrument parameters"});
    EXPECT_FALSE(f.HasRegisteredPair());
    // Puts the valid text back, or the next row would be refused for two entries at once.
    c.Edit->setText(before);
  }
  // An empty entry keeps its default; the line follows the entries.
  f.edWavelengthNm->setText("");
  // 1000 / 200 gives the f/5.000 expected in the line; the empty wavelength shows up as its
  // default of 555.0 nm.
  f.edApertureMm->setText("200");
  f.edFocalLengthMm->setText("1000");
  EXPECT_THAT(f.LabelInstrumentInfo->text().toStdString(), HasSubstr("f/5.000"));
  EXPECT_THAT(f.LabelInstrumentInfo->text().toStdString(), HasSubstr("wavelength 555.0 nm"));
}

TEST_F(Evaluation, AFailedEvaluationChangesNoEntryAndANewImageResetsTheProgramsValues) {
  TMainForm& f = *form_;
  // Refused after the defocus was derived from the disc: the entry goes back.
  SetRegisteredPair(200);
  f.edDiskDiameterPx->setText("120");
  f.edDefocusMm->setText("0.0");
  // An obstruction of 95 % is refused only after the defocus has been worked out, so the form has
  // already had a derived value to take back.
  f.edCentralObstructionPct->setText("95");
  {
    TDialogAnswers answers;
    f.actSolveResultExecute();
    EXPECT_EQ(Titles(answers), std::vector<std::string>{"Obstruction"});
  }
  // The text is "0.0" and not "0", which shows that the user's own entry is restored to the letter
  // and not replaced by a newly written zero.
  EXPECT_EQ(f.edDefocusMm->text(), "0.0");
  EXPECT_EQ(f.edDiskDiameterPx->text(), "120");
  EXPECT_TRUE(f.AutoDefocusText.isEmpty());

  // A completed evaluation keeps the derived value; a new image puts it back
  // to automatic while the diameter the user typed stays.
  LoadFlatPair(60, 96);
  // 0 asks for the defocus to be derived from the 60 px disc. LoadFlatPair has set the obstruction
  // back to 0, so this evaluation can complete.
  f.edDefocusMm->setText("0");
  {
    TDialogAnswers answers;
    f.actSolveResultExecute();
    // If no box was shown the reason is in the status line, so the failure text takes whichever of
    // the two exists.
    ASSERT_TRUE(f.HasResult) << (answers.Messages.empty() ? f.StatusText() : answers.Messages[0].Text).toStdString();
  }
  EXPECT_NE(f.edDefocusMm->text(), "0");
  EXPECT_EQ(f.edDefocusMm->text(), f.AutoDefocusText);
  // The remembered text still equals the entry, which marks the defocus as the program's value.
  // The diameter was entered by LoadFlatPair in the place of the user, so it has to survive the
  // new image.
  f.LoadIntraFile(Fits("intra2.fits", Disc(60, 47.5, 47.5, 96)));
  EXPECT_EQ(f.edDefocusMm->text(), "0");
  EXPECT_EQ(f.edDiskDiameterPx->text(), "60");
}

TEST_F(Evaluation, EvaluateRegistersAnUnregisteredPairFirstAndBoxesDoNotAskToWait) {
  TMainForm& f = *form_;
  LoadFlatPair(60, 96);
  f.cbZarovnat->setChecked(true);  // a set opened with registration on: nothing registered yet
  // Both commands have to be offered although no registered pair exists yet, because the
  // evaluation can make one itself.
  f.UpdateInterface();
  EXPECT_TRUE(f.actCalculateWavefront->isEnabled());
  EXPECT_TRUE(f.actSolveResult->isEnabled());
  ASSERT_FALSE(f.HasRegisteredPair());
  {
    TDialogAnswers answers;
    f.actSolveResultExecute();
    EXPECT_TRUE(answers.Messages.empty()) << answers.Messages[0].Title.toStdString();
  }
  EXPECT_TRUE(f.HasRegisteredPair());
  EXPECT_TRUE(f.HasResult);
  EXPECT_THAT(f.StatusText().toStdString(), HasSubstr("Calculation completed from registered images."));

  // The menu's command does the same.
  f.LoadExtraFile(Fits("extra2.fits", Disc(60, 47.5, 47.5, 96)));
  // Loading a new image discards the registration made from the old one, so the next command has
  // to register again.
  ASSERT_FALSE(f.HasRegisteredPair());
  // HasResult is already true from the first evaluation; only a higher counter shows that the
  // command calculated a new result.
  const std::int32_t results = f.ResultCounter;
  f.actCalculateWavefrontExecute();
  EXPECT_TRUE(f.HasRegisteredPair());
  EXPECT_GT(f.ResultCounter, results);

  // A box shown during the evaluation finds the caption without the request to wait.
  const QString caption = f.windowTitle();
  // An obstruction of 95 % is refused during the evaluation with a single box, which gives one
  // caption to look at.
  f.edCentralObstructionPct->setText("95");
  TCaptionAtBox boxes(&f);
  f.actSolveResultExecute();
  ASSERT_EQ(boxes.Captions.size(), 1u);
  // The box shows the ordinary caption, and the check after it makes sure that the same caption
  // remains once the refused evaluation has returned.
  EXPECT_EQ(boxes.Captions[0], caption);
  EXPECT_EQ(f.windowTitle(), caption);
}

}  // namespace
