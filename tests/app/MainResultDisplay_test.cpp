/*
 * Follows a finished wavefront result through the window: previews, map choice, labels, redraws,
 * the optical images and the note under the figures. Most tests build a small synthetic result and
 * pass it to TakeResult, which fills the form's fields and then draws; the last test loads,
 * registers and solves a simulated pair instead. DisplayResult picks the map that the labels
 * describe. Resizes are gathered by a timer, so tests that count drawings or measure the layout
 * first let the event loop run until it is idle.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "AdvancedResultsUnit.h"
#include "FitsFixtures.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "OrvoZoom.h"
#include "PairSimulator.h"
#include "RoddierCudaBackend.h"
#include "RoddierProfiler.h"
#include "RoddierReconstruction.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticResults.h"
#include "SyntheticWavefront.h"
#include "TestSupport.h"
#include "WavefrontMapsUnit.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Handling one event can post others, such as a layout request that leads to a repaint, so several
// rounds are run. It does not wait for timers that are still counting.
void Settle() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Runs the event loop until Done or about two seconds have passed.
template <class F>
bool WaitFor(F done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The condition is asked once more, so one that came true in the last slice still counts; false
  // means that the time ran out.
  return done();
}

// Unlike a sleep, this keeps handling events, so timers that fall due within the time do fire.
void Pause(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The map's centre is (96 - 1) / 2 = 47.5, so a pupil of radius 44 leaves 3.5 px free on each
// side.
constexpr int kSize = 96;
constexpr double kRadius = 44;

// Tilt, defocus, coma and spherical on an annular pupil, fitted to order 6
// with the window's default choice (tilt and defocus left out).
TWavefrontResult FittedResult() {
  const double c = (kSize - 1) * 0.5;
  TWavefrontResult r = SyntheticResult(kSize, kRadius, 0.0, [c](double x, double y) {
    return 80 * HandZernike(1, 1, x, y, c, c, kRadius) + 50 * HandZernike(2, 0, x, y, c, c, kRadius) +
           30 * HandZernike(3, 1, x, y, c, c, kRadius) + 20 * HandZernike(4, 0, x, y, c, c, kRadius);
  });
  TDoubleImage all;
  // The first two flags leave tilt and defocus out, so the included RMS is about sqrt(30^2 + 20^2)
  // = 36 nm from coma and spherical. The call fills the coefficients, the modal map and the
  // metrics of r; the map in all is a required output that is not used further.
  FitAnnularZernikes(r.SORMap, r.Mask, 6, {true, true, false, false, false}, r.Zernikes, all, r.ModalMap, r.RMS, r.PV,
                     r.RMSIncluded, r.PVIncluded);
  return r;
}

// The fitted result with detail beyond its order in the raw map: a ripple
// of 8 cycles across the map, 3 nm in amplitude.
TWavefrontResult RippledResult() {
  TWavefrontResult r = FittedResult();
  // The raw map alone is changed, while the coefficients and the modal map stay those of the
  // smooth surface. Raw minus fitted modes therefore leaves the ripple, with a period of 96 / 8 =
  // 12 px and an RMS near 3 / sqrt(2) = 2.1 nm.
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) r.SORMap[y][x] += 3.0 * std::sin(8 * 2 * M_PI * x / kSize);
  return r;
}

// The fields are filled directly, not derived from the form's edits, so they have to agree among
// themselves: the diameter is twice the radius, 1.5 mm is 1.5e6 nm, and at 555 nm that makes about
// 2703 waves.
TRoddierCalibration Calibration(double obstruction) {
  TRoddierCalibration c;
  c.FRatio = 5;
  c.EffectivePixelUm = 3.76;
  c.DiscRadiusPx = kRadius;
  c.DiscDiameterPx = 2 * kRadius;
  c.MaskPx = kRadius;
  c.Obstruction = obstruction;
  c.DefocusMm = 1.5;
  c.DefocusNm = 1.5e6;
  c.DefocusWaves = 1.5e6 / 555;
  c.ScaleNm = 1;
  return c;
}

// Returns the root of the sum. For modes that are orthonormal over the pupil this equals the RMS
// of the ticked part, which gives a check independent of the map's pixels.
double SumOfSquaresIncluded(const TWavefrontResult& r) {
  double s = 0;
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.Included) s += z.Coefficient * z.Coefficient;
  return std::sqrt(s);
}

class ResultDisplay : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made; one serves the whole suite.
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    // Settings from the shell that starts the tests could select another backend or precision, so
    // they are removed and the CPU is forced before the form is built.
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_GPU_PRECISION", "RODDIER_TEST_AUTOQUIT"}) unsetenv(v);
    setenv("RODDIER_FORCE_CPU", "1", 1);
    RoddierCudaUnload();
    RoddierSettingsInit();
    ClearZernikeBasisCache();
    // The configuration directory has to be in place before the form is constructed. setenv copies
    // the path, so the temporary string may go.
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  void TearDown() override {
    // The form goes first, so that none of its objects is left when the CUDA library is unloaded.
    form_.reset();
    RoddierCudaUnload();
    unsetenv("RODDIER_FORCE_CPU");
  }

  void Show() {
    // A fixed size makes the geometry repeatable, and settling lets the layout finish before a
    // test measures it.
    form_->resize(kMainFormDesignWidth, kMainFormDesignHeight);
    form_->show();
    Settle();
  }

  // What a new result goes through (as the evaluation hands it over).
  void TakeResult(const TWavefrontResult& result, const TRoddierCalibration& calibration,
                  const QString& note = QString()) {
    // The fields come first because the calls below read them. NoteResult empties the note, so
    // SetResultsNote has to follow it; in the other order the note would be lost.
    form_->StoredResult = result;
    form_->ResultCalibration = calibration;
    form_->HasResult = true;
    form_->ResultKind = rkPair;
    form_->NoteResult(QStringLiteral("single pair, SOR (TIE)"), QStringLiteral("CPU"));
    form_->SetResultsNote(note);
    form_->ShowWavefrontResult();
    form_->RefreshInterferogramBitmap();
    form_->RefreshProfileBitmap();
  }

  // Declared before form_ and therefore destroyed after it, so the directory outlives the form.
  TTempDir config_;
  std::unique_ptr<TMainForm> form_;
};

// ---------------------------------------------------------------------------
// Previews

TEST_F(ResultDisplay, CachedPreviewSkipsTheImageAlreadyShown) {
  TMainForm& f = *form_;
  // The two input previews remember what they show. Other controls, and a null pointer, have no
  // such key.
  EXPECT_EQ(f.ShownKeyFor(f.ImageIntra), &f.IntraShownKey);
  EXPECT_EQ(f.ShownKeyFor(f.ImageExtra), &f.ExtraShownKey);
  EXPECT_EQ(f.ShownKeyFor(f.ImageWavefront), nullptr);
  EXPECT_EQ(f.ShownKeyFor(nullptr), nullptr);

  f.IntraImage = CreateImage(60, 40, 0.0);
  // The image is indexed [row][column], so the bright point lies at x = 30, y = 20; the pixel
  // checks at the end use the order (x, y).
  f.IntraImage[20][30] = 100;
  f.DrawArrayToImage(f.IntraImage, f.ImageIntra);
  ASSERT_TRUE(f.ImageIntra->HasPicture());
  EXPECT_EQ(f.IntraShownKey.Image, f.IntraImage.Data());
  EXPECT_EQ(f.IntraShownKey.Width, 60);
  EXPECT_EQ(f.IntraShownKey.Height, 40);
  // The cache key of a QImage changes when a new picture is set, so an equal key later proves that
  // nothing was drawn again.
  const qint64 first = f.ImageIntra->Picture().cacheKey();

  // The same object again, directly and through a resize of the control.
  f.DrawArrayToImageCached(f.IntraImage, f.ImageIntra);
  EXPECT_EQ(f.ImageIntra->Picture().cacheKey(), first);
  // sendEvent calls the handler before it returns. The control keeps its real size; the event
  // alone must not cause a new preview.
  QResizeEvent resize(QSize(300, 200), f.ImageIntra->size());
  QCoreApplication::sendEvent(f.ImageIntra, &resize);
  EXPECT_EQ(f.ImageIntra->Picture().cacheKey(), first);

  // Another image of the same size (the first still alive: another object).
  const TDoubleImage other = CreateImage(60, 40, 1.0);
  f.DrawArrayToImageCached(other, f.ImageIntra);
  EXPECT_NE(f.ImageIntra->Picture().cacheKey(), first);
  EXPECT_EQ(f.IntraShownKey.Image, other.Data());

  // A cleared picture is drawn again; an empty image clears key and picture.
  const qint64 second = f.ImageIntra->Picture().cacheKey();
  // The key still names this image but the picture is gone, so the cached path has to look at the
  // control as well as at the key.
  f.ImageIntra->ClearPicture();
  f.DrawArrayToImageCached(other, f.ImageIntra);
  EXPECT_TRUE(f.ImageIntra->HasPicture());
  EXPECT_NE(f.ImageIntra->Picture().cacheKey(), second);
  // The key must go with the picture. If it stayed, a later image allocated at the same address
  // with the same size could be taken for the one on screen.
  f.DrawArrayToImage(TDoubleImage(), f.ImageIntra);
  EXPECT_FALSE(f.ImageIntra->HasPicture());
  EXPECT_EQ(f.IntraShownKey.Image, nullptr);
  EXPECT_EQ(f.IntraShownKey.Width, 0);

  // The preview is the rank stretch: the one bright pixel is white.
  f.DrawArrayToImage(f.IntraImage, f.ImageIntra);
  EXPECT_EQ(qGray(f.ImageIntra->Picture().pixel(30, 20)), 255);
  EXPECT_EQ(qGray(f.ImageIntra->Picture().pixel(0, 0)), 0);
}

TEST_F(ResultDisplay, RegistrationBoxChoosesThePreviewPair) {
  TMainForm& f = *form_;
  // The two pairs differ in size, so the width of a preview tells which pair it came from. Setting
  // the fields draws nothing; changing the box does.
  f.IntraImage = CreateImage(50, 50, 0.0);
  f.ExtraImage = CreateImage(50, 50, 0.0);
  f.RegisteredIntra = CreateImage(30, 30, 0.0);
  f.RegisteredExtra = CreateImage(30, 30, 0.0);
  f.cbZarovnat->setChecked(false);
  EXPECT_EQ(f.ImageIntra->Picture().width(), 50);
  EXPECT_EQ(f.ImageExtra->Picture().width(), 50);
  f.cbZarovnat->setChecked(true);
  EXPECT_EQ(f.ImageIntra->Picture().width(), 30);
  EXPECT_EQ(f.ImageExtra->Picture().width(), 30);
  EXPECT_EQ(f.ExtraShownKey.Image, f.RegisteredExtra.Data());
}

// ---------------------------------------------------------------------------
// Redraws

TEST_F(ResultDisplay, ABurstOfResizesGivesOneRedraw) {
  Show();
  TakeResult(FittedResult(), Calibration(0.3));
  // The redraws set off by showing the form and taking the result have to run out first, or they
  // would be counted below.
  ASSERT_TRUE(WaitFor([&] { return !form_->RedrawTimer->isActive(); }));
  EXPECT_EQ(form_->RedrawTimer->interval(), 75);

  ProfileReset();
  // The widths differ, 300 to 304, so none of the five events is a repeat of the one before.
  for (int i = 0; i < 5; ++i) {
    QResizeEvent resize(QSize(300 + i, 300), QSize(300, 300));
    QCoreApplication::sendEvent(form_->ImageWavefront, &resize);
  }
  // No event loop has run since the resizes, so the timer cannot have fired yet.
  EXPECT_EQ(ProfileCount(ppDrawWavefront), 0);  // not yet
  EXPECT_TRUE(form_->RedrawTimer->isActive());
  // Waiting for the count alone could miss a second redraw still on its way, so the timer has to
  // be idle as well.
  ASSERT_TRUE(WaitFor([&] { return ProfileCount(ppDrawWavefront) > 0 && !form_->RedrawTimer->isActive(); }));
  Settle();
  EXPECT_EQ(ProfileCount(ppDrawWavefront), 1);
  // The interferogram and the profile are counted under ppDrawOther, so a resize of the map
  // control must leave them alone.
  EXPECT_EQ(ProfileCount(ppDrawOther), 0);

  // The interferogram alone.
  ProfileReset();
  QResizeEvent resize(QSize(200, 200), QSize(210, 200));
  QCoreApplication::sendEvent(form_->ImageInterferogram, &resize);
  ASSERT_TRUE(WaitFor([&] { return ProfileCount(ppDrawOther) > 0 && !form_->RedrawTimer->isActive(); }));
  EXPECT_EQ(ProfileCount(ppDrawOther), 1);
  EXPECT_EQ(ProfileCount(ppDrawWavefront), 0);

  // Without a timer the redraw runs at once.
  ProfileReset();
  QTimer* timer = form_->RedrawTimer;
  // The timer is taken away to reach the direct path and put back afterwards, because the form
  // goes on using it.
  form_->RedrawTimer = nullptr;
  form_->ScheduleRedraw(prProfile);
  EXPECT_EQ(ProfileCount(ppDrawOther), 1);
  // The direct path has to clear its pending bit too, or the same drawing would be repeated at the
  // next timer tick.
  EXPECT_EQ(form_->PendingRedraws, 0u);
  form_->RedrawTimer = timer;

  // Without a result nothing is scheduled.
  form_->HasResult = false;
  // The event made for the interferogram serves again; its sizes do not matter here, as the
  // missing result stops the handler.
  QCoreApplication::sendEvent(form_->ImageWavefront, &resize);
  EXPECT_EQ(form_->PendingRedraws, 0u);
}

// ---------------------------------------------------------------------------
// Mode boxes and map kinds

TEST_F(ResultDisplay, TickingAModeChangesTheIncludedRmsWithoutANewSolve) {
  TakeResult(FittedResult(), Calibration(0.3));
  TMainForm& f = *form_;
  const TDoubleImage sor = f.StoredResult.SORMap;
  const double tiltless = f.StoredResult.RMSIncluded;
  // sqrt(900 + 400) is 36.06 nm. The tolerance allows for the pupil being sampled on pixels,
  // whereas the next check uses the fitted coefficients and can be tight.
  EXPECT_NEAR(tiltless, std::sqrt(30.0 * 30 + 20 * 20), 0.7);
  EXPECT_NEAR(tiltless, SumOfSquaresIncluded(f.StoredResult), 1e-9);
  const QString label = f.LabelResultRMS->text();
  EXPECT_THAT(label.toStdString(), StartsWith("RMS of displayed modes: "));

  // Another page is chosen first, so the check below shows that ticking a box brings the results
  // page forward.
  f.PageControl1->setCurrentWidget(f.TabInstrument);
  // Despite its name, the ticked box includes the mode: the expected RMS rises to sqrt(6400 + 900
  // + 400) = 87.7 nm.
  f.cbRemoveTilt->setChecked(true);  // tilt now included
  EXPECT_NEAR(f.StoredResult.RMSIncluded, std::sqrt(80.0 * 80 + 30 * 30 + 20 * 20), 1.5);
  EXPECT_NEAR(f.StoredResult.RMSIncluded, SumOfSquaresIncluded(f.StoredResult), 1e-9);
  EXPECT_TRUE(f.StoredResult.SORMap == sor);  // the solve's map as it was
  EXPECT_EQ(ProfileSORRuns(), 0);
  EXPECT_NE(f.LabelResultRMS->text(), label);
  EXPECT_EQ(f.PageControl1->currentWidget(), f.TabResults);

  // Unticking has to lead back to the same figures and label, which shows that repeated changes do
  // not add up.
  f.cbRemoveTilt->setChecked(false);
  EXPECT_NEAR(f.StoredResult.RMSIncluded, tiltless, 1e-9);
  EXPECT_EQ(f.LabelResultRMS->text(), label);
}

TEST_F(ResultDisplay, AKindThatCannotBeBuiltShowsTheModalMap) {
  // The result has a raw map but no coefficients, so a kind that is built from them has to fail.
  TWavefrontResult bare = SyntheticResult(kSize, kRadius, 0.0, [](double x, double) { return x; });
  bare.ModalMap = CreateImage(kSize, kSize, 7.0);  // tells the modal map apart
  TakeResult(bare, Calibration(0));
  TMainForm& f = *form_;
  f.cbMapKind->setCurrentIndex(wmkCorrected);
  // Starts as false, so the true below can only come from DisplayResult.
  bool useModal = false;
  const TWavefrontResult shown = f.DisplayResult(useModal);
  EXPECT_TRUE(useModal);
  EXPECT_TRUE(shown.ModalMap == bare.ModalMap);
  EXPECT_EQ(f.StatusText(),
            QStringLiteral("Selected map not available (No Zernike coefficients.); the Zernike map is shown."));
  // The text keeps the name of the chosen kind, without RMS and PV, although the modal map is on
  // screen.
  EXPECT_EQ(f.DisplayedMapText().toStdString(), WavefrontMapKindName(wmkCorrected));

  // A kind that can be built replaces the modal map of the copy only.
  TakeResult(RippledResult(), Calibration(0.3));
  f.cbMapKind->setCurrentIndex(wmkResidual);
  const TWavefrontResult residual = f.DisplayResult(useModal);
  EXPECT_TRUE(useModal);
  TDoubleImage expected;
  std::string problem;
  ASSERT_TRUE(BuildWavefrontMap(f.StoredResult, wmkResidual, expected, problem));
  EXPECT_TRUE(residual.ModalMap == expected);
  // The built map must not reach the stored result: other kinds are built from it later and would
  // start from the wrong data.
  EXPECT_FALSE(f.StoredResult.ModalMap == expected);
  f.cbMapKind->setCurrentIndex(wmkRaw);
  // The returned copy is not needed; the call is made for the flag, which is false when the raw
  // map is to be drawn.
  f.DisplayResult(useModal);
  EXPECT_FALSE(useModal);
  double rms = 0, pv = 0;
  ASSERT_TRUE(WavefrontMapMetrics(f.StoredResult.SORMap, f.StoredResult.Mask, rms, pv));
  EXPECT_EQ(f.DisplayedMapText().toStdString(),
            WavefrontMapKindName(wmkRaw) + Format(" - RMS %.3f nm, PV %.3f nm", rms, pv));
  EXPECT_THAT(f.MapSummaryText().toStdString(),
              HasSubstr("\n  Displayed map, RMS/PV/Strehl, profile, interferogram, PSF/MTF, PDF report and DFTFringe "
                        "export use: " +
                        WavefrontMapKindName(wmkRaw) + "\n"));
}

TEST_F(ResultDisplay, ModeBoxesFollowTheKindWhetherOrNotItCanBeBuilt) {
  TMainForm& f = *form_;
  const TWavefrontResult bare = SyntheticResult(kSize, kRadius, 0.0, [](double x, double) { return x; });
  for (bool buildable : {true, false}) {
    TakeResult(buildable ? FittedResult() : bare, Calibration(0));
    // Raw stands at both ends, so the boxes are also checked on the way back from another kind.
    // The second round then starts from the kind that the first one left.
    for (int kind : {wmkRaw, wmkCorrected, wmkModal, wmkResidual, wmkRaw}) {
      f.cbMapKind->setCurrentIndex(kind);
      // The mode choice matters for the corrected and the modal map. Raw and residual do not
      // depend on it, so their boxes are disabled.
      const bool on = kind == wmkCorrected || kind == wmkModal;
      // The element type is written out because a label and check boxes have different pointer
      // types, from which the list's type cannot be deduced.
      for (QWidget* w : std::initializer_list<QWidget*>{f.LabelQualityModes, f.cbRemoveTilt, f.cbRemoveDefocus,
                                                        f.cbRemoveComa, f.cbRemoveAstigmatism, f.cbRemoveSpherical})
        EXPECT_EQ(w->isEnabled(), on) << "kind " << kind << " buildable " << buildable << " "
                                      << w->objectName().toStdString();
    }
  }
}

TEST_F(ResultDisplay, DisplayedMapKindClampsTheIndex) {
  TMainForm& f = *form_;
  // Qt uses -1 for no selection; it has to fall back to the first kind.
  f.cbMapKind->setCurrentIndex(-1);
  EXPECT_EQ(f.DisplayedMapKind(), wmkRaw);
  f.cbMapKind->addItem(QStringLiteral("extra"));
  // The kinds end at index 3, so the added entry at 4 is taken back to the last one, wmkResidual.
  f.cbMapKind->setCurrentIndex(4);
  EXPECT_EQ(f.DisplayedMapKind(), wmkResidual);
  f.cbMapKind->setCurrentIndex(2);
  EXPECT_EQ(f.DisplayedMapKind(), wmkModal);
}

// ---------------------------------------------------------------------------
// Labels, page 4 and the actions

TEST_F(ResultDisplay, LabelsUseTheDisplayedMapAndAWavelengthFallback) {
  TMainForm& f = *form_;
  f.edWavelengthNm->setText(QStringLiteral("abc"));  // unreadable: 555 nm
  TakeResult(FittedResult(), Calibration(0.3));
  bool useModal = false;
  double rms = 0, pv = 0;
  const TWavefrontResult shown = f.DisplayResult(useModal);
  // The expected figures come from the map that DisplayResult chose, so this compares the labels
  // with what is drawn rather than with the stored RMS.
  ASSERT_TRUE(TryCalculateDisplayedWavefrontMetrics(shown, useModal, rms, pv));
  EXPECT_EQ(f.LabelResultRMS->text().toStdString(),
            Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / 555));
  EXPECT_EQ(f.LabelResultPV->text().toStdString(),
            Format("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / 555));
  EXPECT_EQ(f.LabelStrehl->text().toStdString(), Format("Strehl ratio (SR): %.3f", StrehlFromRMS(rms, 555)));
  // The screen shows the micro sign where the text export writes "um".
  EXPECT_EQ(f.LabelResultScale->text().toStdString(),
            StringReplaceAll(CalibrationInfoText(f.ResultCalibration), " um;", " \xC2\xB5m;"));
  // One row for each coefficient, whether or not its mode is ticked; the headings are not part of
  // rowCount.
  EXPECT_EQ(f.GridCoefficients->rowCount(), static_cast<int>(f.StoredResult.Zernikes.size()));

  f.edWavelengthNm->setText(QStringLiteral("-5"));  // not positive: 555 as well
  // With the star means switched on, the labels leave the stored result aside. 55.5 / 555 gives
  // 0.100 lambda and 222 / 555 gives 0.400. The mean Strehl ratio has four decimals, where the
  // single one has three.
  f.ShowStarMeans = true;
  f.StarMeanRmsNm = 55.5;
  f.StarMeanPvNm = 222;
  f.StarMeanStrehl = 0.87654;
  f.StarSolvedCount = 12;
  f.RefreshResultTextAndGrid();
  EXPECT_EQ(f.LabelResultRMS->text(), QStringLiteral("Mean star RMS: 55.500 nm (0.100 lambda)"));
  EXPECT_EQ(f.LabelResultPV->text(), QStringLiteral("Mean star PV: 222.000 nm (0.400 lambda)"));
  EXPECT_EQ(f.LabelStrehl->text(), QStringLiteral("Mean star SR: 0.8765 (N=12)"));
}

// The residual map (raw minus every fitted mode) shows its own RMS and PV,
// but no Strehl ratio: it is no wavefront of the optics.
TEST_F(ResultDisplay, TheResidualMapShowsItsFiguresAndNoStrehlRatio) {
  TMainForm& f = *form_;
  // The ripple is needed here: without detail beyond the fitted order, the residual would be close
  // to zero.
  TakeResult(RippledResult(), Calibration(0.3));
  f.cbMapKind->setCurrentIndex(wmkResidual);
  f.RefreshResultTextAndGrid();
  TDoubleImage residual;
  std::string problem;
  ASSERT_TRUE(BuildWavefrontMap(f.StoredResult, wmkResidual, residual, problem));
  double rms = 0, pv = 0;
  ASSERT_TRUE(WavefrontMapMetrics(residual, f.StoredResult.Mask, rms, pv));
  // Guards the comparison below, as two figures that both print 0.000 would agree without proving
  // anything.
  ASSERT_GT(rms, 0.01);
  const double lambda = f.edWavelengthNm->text().toDouble();
  EXPECT_EQ(f.LabelResultRMS->text().toStdString(),
            Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda));
  EXPECT_EQ(f.LabelResultPV->text().toStdString(),
            Format("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / lambda));
  EXPECT_EQ(f.LabelStrehl->text(), QStringLiteral("Strehl ratio (SR): n/a for the residual map"));

  // A multi-plane fit's raw map is drawn from its modes: its residual is
  // rounding noise, so the Zernike map is shown with its figures.
  TakeResult(FittedResult(), Calibration(0.3));
  // The kind is changed after the result was drawn, so a refresh is needed before the labels
  // follow it.
  f.ResultKind = rkMultiPlane;
  f.RefreshResultTextAndGrid();
  bool useModal = false;
  const TWavefrontResult shown = f.DisplayResult(useModal);
  EXPECT_TRUE(shown.ModalMap == f.StoredResult.ModalMap);
  EXPECT_EQ(f.StatusText(), QStringLiteral("Selected map not available (the raw map is itself modal: no detail "
                                           "beyond the fitted modes); the Zernike map is shown."));
  // The second argument asks for the modal map, the one shown in place of the residual.
  ASSERT_TRUE(TryCalculateDisplayedWavefrontMetrics(f.StoredResult, true, rms, pv));
  EXPECT_EQ(f.LabelResultRMS->text().toStdString(),
            Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda));
  // The Strehl ratio is back because the figures now describe the modal map. The text below still
  // names the chosen kind, since the selection itself is not changed.
  EXPECT_EQ(f.LabelStrehl->text().toStdString(), Format("Strehl ratio (SR): %.3f", StrehlFromRMS(rms, lambda)));
  EXPECT_EQ(f.DisplayedMapText().toStdString(), WavefrontMapKindName(wmkResidual));
}

TEST_F(ResultDisplay, AFailingPage4RebuildIsReportedAndTheRestStays) {
  TMainForm& f = *form_;
  TakeResult(FittedResult(), Calibration(0.3));
  // The pictures have to be there beforehand, or a missing PSF afterwards would prove nothing.
  EXPECT_TRUE(f.ImagePSF->HasPicture());
  EXPECT_TRUE(f.ImageWavefront->HasPicture());
  EXPECT_TRUE(f.ImageInterferogram->HasPicture());
  EXPECT_TRUE(f.ImageWavefrontProfile->HasPicture());
  // The optical images are computed again from the instrument edits, so an aperture of 0 stops
  // them and not the wavefront.
  f.edApertureMm->setText(QStringLiteral("0"));
  f.RecomputeOpticalOutputs();
  EXPECT_EQ(f.StatusText(), QStringLiteral("Wavefront calculated, but PSF/Ronchigram/MTF could not be generated: "
                                           "Aperture must be greater than zero."));
  // The old PSF belonged to the former aperture and is removed instead of being left on screen.
  // The map does not depend on it and stays.
  EXPECT_FALSE(f.ImagePSF->HasPicture());
  EXPECT_TRUE(f.ImageWavefront->HasPicture());
}

// Every column of the Zernike table lies inside the grid's visible area and
// is as wide as its texts, from the smallest window to 1920 x 1200.
TEST_F(ResultDisplay, EveryZernikeColumnIsVisibleAtEveryWindowSize) {
  TMainForm& f = *form_;
  Show();
  TWavefrontResult result = FittedResult();
  TakeResult(result, Calibration(0.3));
  // The page has to be the current one, or the grid would not get its final size.
  f.PageControl1->setCurrentWidget(f.TabResults);
  for (const QSize size : {QSize(kMainFormDesignWidth, kMainFormDesignHeight), QSize(1600, 1000), QSize(1920, 1200)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    f.resize(size);
    Settle();
    // Column widths are read only when the timer is idle and no redraw is pending, so that a late
    // refresh cannot change them.
    EXPECT_TRUE(WaitFor([&] { return !f.RedrawTimer->isActive() && f.PendingRedraws == 0; }));
    Settle();
    QTableWidget* grid = f.GridCoefficients;
    ASSERT_EQ(grid->columnCount(), 5);
    // The viewport leaves out the frame and a vertical scroll bar, so this is the width in which
    // columns can really be seen.
    const int visible = grid->viewport()->width();
    const QFontMetrics fm(grid->font());
    for (int c = 0; c < 5; ++c) {
      // The position is relative to the viewport, so position plus width is the column's right
      // edge in the same units as visible.
      const int right = grid->columnViewportPosition(c) + grid->columnWidth(c);
      EXPECT_LE(right, visible) << "column " << c;
      for (int r = 0; r < grid->rowCount(); ++r) {
        // Cells without an item return null and hold no text to measure.
        if (const QTableWidgetItem* item = grid->item(r, c)) {
          EXPECT_GE(grid->columnWidth(c), fm.horizontalAdvance(item->text())) << "column " << c << " row " << r;
        }
      }
    }
    // The grid stays within the window.
    const QPoint gridRight = grid->mapTo(&f, QPoint(grid->width(), 0));
    EXPECT_LE(gridRight.x(), f.width());
    SaveScreenshot(&f, QStringLiteral("MainResultDisplay_layout_%1x%2").arg(size.width()).arg(size.height()));
  }
  // Zoomed, the map keeps its colour scale in view.
  TImageZoomer* zoomer = f.ZoomSet->ZoomerOf(f.ImageWavefront);
  ASSERT_NE(zoomer, nullptr);
  const QImage whole = zoomer->GetFull();
  // A strip of width 0 would make the comparison below one of empty pictures.
  ASSERT_GT(zoomer->FixedRight(), 0);
  // Setting the fields draws nothing; ShowView turns them into a new picture.
  zoomer->Zoom = 2.4;
  zoomer->CenterX = zoomer->ViewW() * 0.4;
  zoomer->CenterY = zoomer->FullH() * 0.5;
  zoomer->ShowView();
  const QImage zoomed = f.ImageWavefront->Picture();
  const int strip = zoomer->ViewW();
  // From x = ViewW onwards, the colour scale has to be the same pixel for pixel. The format is
  // converted first because QImage treats pictures of different formats as unequal.
  EXPECT_EQ(zoomed.copy(strip, 0, whole.width() - strip, whole.height()),
            whole.copy(strip, 0, whole.width() - strip, whole.height()).convertToFormat(zoomed.format()));
  SaveScreenshot(f.ImageWavefront, QStringLiteral("MainResultDisplay_zoomed_map"));
}

TEST_F(ResultDisplay, ActionsWithoutAResultAskForOne) {
  TDialogAnswers answers;
  form_->actInterferogram->trigger();
  form_->actShowProfile->trigger();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Interferogram"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Calculate the wavefront first."));
  // A missing result is information, not an error: both actions ask for the calculation and draw
  // nothing.
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(answers.Messages[1].Title, QStringLiteral("Wavefront profile"));
  // Nothing is drawn without a result.
  ProfileReset();
  form_->ShowWavefrontResult();
  form_->RefreshInterferogramBitmap();
  form_->RefreshProfileBitmap();
  // The profiler has no entry at all, so the three calls returned before their measured drawing
  // code.
  EXPECT_FALSE(ProfileHasData());
}

TEST_F(ResultDisplay, OptionBoxesOfTheInstrumentPage) {
  TMainForm& f = *form_;
  TDialogAnswers answers;
  f.cbCompensateStar->setChecked(true);
  EXPECT_TRUE(f.edArtificialStarDistanceM->isEnabled());
  EXPECT_TRUE(f.LabelArtificialStarDistanceM->isEnabled());
  EXPECT_EQ(f.LabelFiniteDistanceInfo->text(), QStringLiteral("Artificial-star correction: enabled."));
  f.cbCompensateStar->setChecked(false);
  EXPECT_FALSE(f.edArtificialStarDistanceM->isEnabled());
  EXPECT_EQ(f.LabelFiniteDistanceInfo->text(), QStringLiteral("Artificial-star correction: disabled."));

  // Unticking the rotation warns and drops a registration.
  f.IntraImage = CreateImage(40, 40, 0.0);
  f.ExtraImage = CreateImage(40, 40, 0.0);
  // The registered pair is put in directly, at 20 px against 40 px for the raw images, so the
  // preview width later shows which one is drawn.
  f.RegisteredIntra = CreateImage(20, 20, 0.0);
  f.RegisteredExtra = CreateImage(20, 20, 0.0);
  f.cbRotateExtra180->setChecked(false);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Warning - image rotation disabled"));
  EXPECT_EQ(answers.Messages[0].Text,
            QStringLiteral("Keeping this option enabled is recommended for correct pupil-function calculation."));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_FALSE(f.HasRegisteredPair());
  EXPECT_EQ(f.StatusText(),
            QStringLiteral("The EXTRA rotation was changed; the registration was discarded. Run registration again."));
  EXPECT_EQ(f.ImageExtra->Picture().width(), 40);  // the raw preview
  // Ticking it again does not warn; a set being applied does not either.
  f.cbRotateExtra180->setChecked(true);
  // The flag marks a change made by the program and not by the user. It is set by hand around the
  // call, as the box's handler reads it.
  f.SetRotationApplying = true;
  f.cbRotateExtra180->setChecked(false);
  f.SetRotationApplying = false;
  f.BatchJobRunning = true;
  // The box signals only when its state changes, so it has to be ticked before it can be unticked
  // under the second flag.
  f.cbRotateExtra180->setChecked(true);
  f.cbRotateExtra180->setChecked(false);
  f.BatchJobRunning = false;
  EXPECT_EQ(answers.Messages.size(), 1u);

  // The results page's order edit hands its text over when it is left.
  f.edZernikeOrder->setText(QStringLiteral("11"));
  // setText does not emit editingFinished, so leaving the edit is imitated by sending the signal.
  emit f.edZernikeOrder->editingFinished();
  EXPECT_EQ(f.edZernikeOrder1->text(), QStringLiteral("11"));
  // The settings page's edit only while it has the focus.
  f.edZernikeOrder1->setText(QStringLiteral("6"));
  // The settings edit was changed without having the focus, so its text is not passed on and the
  // 11 stays.
  EXPECT_EQ(f.edZernikeOrder->text(), QStringLiteral("11"));
}

// ---------------------------------------------------------------------------
// Results note

TEST_F(ResultDisplay, NoteResultRecordsTheProvenance) {
  TMainForm& f = *form_;
  // Old text is placed in both notes, so that finding them empty later shows that NoteResult
  // cleared them.
  f.ResultNotes = QStringLiteral("old notes");
  f.SetResultsNote(QStringLiteral("old note"));
  f.rbMode->SetItemIndex(1);
  // The residual is a global of the last solve. NoteResult stores it with the result, so that a
  // later solve cannot change what this one reports.
  LastSORResidual = 0.00125;
  const int before = f.ResultCounter;
  f.NoteResult(QStringLiteral("MultiFrame (combined map)"), QStringLiteral("GPU"));
  EXPECT_EQ(f.ResultSource, QStringLiteral("MultiFrame (combined map)"));
  EXPECT_EQ(f.ResultBackend, QStringLiteral("GPU"));
  EXPECT_THAT(f.ResultTime.toStdString(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(f.ResultCounter, before + 1);
  EXPECT_EQ(f.ResultModeIndex, 1);
  EXPECT_EQ(f.ResultSORResidual, 0.00125);
  EXPECT_TRUE(f.ResultNotes.isEmpty());
  EXPECT_TRUE(f.ResultsNoteText.isEmpty());
  EXPECT_TRUE(f.ResultsNoteLabel->isHidden());
}

TEST_F(ResultDisplay, NoteCarriesTheReliabilityLineInTheLevelsColour) {
  TMainForm& f = *form_;
  f.PageControl1->setCurrentWidget(f.TabResults);  // the note measures its text once the page exists
  Show();
  QLabel* note = f.ResultsNoteLabel;
  // The note is shown in an existing label, so both names have to point to the same widget.
  ASSERT_EQ(note, f.LabelMultiStatistics);

  // No result: only the note, transparent; hidden when blank.
  f.ResultReliabilityText = QStringLiteral("HIGH - repeatable measurement without warnings");
  f.SetResultsNote(QStringLiteral("a note"));
  EXPECT_EQ(note->text(), QStringLiteral("a note"));
  EXPECT_FALSE(note->autoFillBackground());
  EXPECT_FALSE(note->isHidden());
  // Blanks alone count as no note: the label is hidden and the panel returns to its base height.
  f.SetResultsNote(QStringLiteral("   "));
  EXPECT_TRUE(note->isHidden());
  EXPECT_EQ(f.PanelResultsInfo->height(), f.NoteBaseHeight);

  f.HasResult = true;
  // The text stays the same through the loop while the level changes, which shows that the colour
  // depends on the level field and not on the words.
  const struct {
    TRoddierReliability Level;
    QColor Colour;
  } levels[] = {{rrHigh, QColor(184, 235, 184)},
                {rrNormal, QColor(216, 242, 216)},
                {rrLimited, QColor(255, 220, 168)},
                {rrLow, QColor(255, 180, 180)}};
  for (const auto& level : levels) {
    f.ResultReliabilityLevel = level.Level;
    // Even with an empty note, the reliability line keeps the label visible once there is a
    // result.
    f.SetResultsNote(QString());
    EXPECT_EQ(note->text(), QStringLiteral("Reliability: HIGH - repeatable measurement without warnings"));
    EXPECT_TRUE(note->autoFillBackground());
    EXPECT_EQ(note->palette().color(QPalette::Window), level.Colour) << level.Level;
    EXPECT_EQ(note->toolTip(), note->text());
    EXPECT_FALSE(note->isHidden());
  }
  f.SetResultsNote(QStringLiteral("second line"));
  EXPECT_EQ(note->text(),
            QStringLiteral("Reliability: HIGH - repeatable measurement without warnings\nsecond line"));

  // A long note is cut to eight lines; the panel grows by its height + 4.
  QString text;
  for (int i = 0; i < 40; ++i) text += QStringLiteral("Line %1 of a long note\n").arg(i);
  f.SetResultsNote(text);
  const int line = QFontMetrics(note->font()).lineSpacing();
  // Forty lines and the reliability line would push the figures out of the page; eight lines and 2
  // px of margin are the limit.
  EXPECT_EQ(note->height(), 8 * line + 2);
  // The label starts 4 px above the panel's base height and is 8 * line + 2 high. Another 6 px
  // below it give the panel height checked next.
  EXPECT_EQ(note->y(), f.NoteBaseHeight - 4);
  EXPECT_EQ(note->x(), f.LabelResultRMS->x());
  EXPECT_EQ(f.PanelResultsInfo->height(), f.NoteBaseHeight + 8 * line + 4);
  Settle();
  SaveScreenshot(f.TabResults, QStringLiteral("MainResultDisplay_long_note"));

  // A short one: its own height.
  f.SetResultsNote(QStringLiteral("short"));
  // Two lines remain, the reliability line and "short", so the height has to be below that of
  // three.
  EXPECT_LT(note->height(), 3 * line + 2);
  EXPECT_EQ(f.PanelResultsInfo->height(), f.NoteBaseHeight + note->height() + 2);

  // Clearing the task empties the note.
  f.actClear->trigger();
  EXPECT_TRUE(note->isHidden());
  EXPECT_EQ(f.PanelResultsInfo->height(), f.NoteBaseHeight);
}

}  // namespace

namespace {

// The evaluation's test pair (about 200 px discs, 100 nm RMS of (4, 0) and
// 40 nm of (2, 2)), loaded as files, registered and evaluated by the window.
TEST_F(ResultDisplay, ScreenshotsOfEveryResultPageForTheSimulatedPair) {
  TPairSimulation simulation;
  // A disc of 200 px x 3.76 um is 0.752 mm wide, which times f/5 gives this defocus.
  simulation.Instrument.DefocusMm = 3.76;  // disc radius 100 px
  // Discs of about 200 px leave roughly 28 px of background on each side, room for the
  // registration to find their edges.
  simulation.Width = simulation.Height = 256;
  simulation.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
  simulation.Background = 20.0;
  // EXTRA is stored turned, as the form expects with its rotation box ticked; the form turns it
  // back.
  simulation.ExtraRotated180 = true;
  simulation.GridProfile = agpFast;
  const TSimulatedPair pair = SimulatePair(simulation);
  TTempDir files;
  ASSERT_TRUE(WriteFitsImage(files.File("Vega_INTRA.fits"), pair.Intra));
  ASSERT_TRUE(WriteFitsImage(files.File("Vega_EXTRA.fits"), pair.Extra));

  TMainForm& f = *form_;
  // The edits have to repeat the simulated instrument, or the recovered coefficients would be
  // scaled wrongly.
  f.edApertureMm->setText(QStringLiteral("200"));
  f.edFocalLengthMm->setText(QStringLiteral("1000"));
  f.edPixelSizeUm->setText(QStringLiteral("3.76"));
  f.edBinning->setText(QStringLiteral("1"));
  f.edWavelengthNm->setText(QStringLiteral("550"));
  // Diameter and defocus are left at 0, so the form has to measure the first and derive the second
  // before it can solve.
  f.edDiskDiameterPx->setText(QStringLiteral("0"));
  f.edDefocusMm->setText(QStringLiteral("0"));
  f.edCentralObstructionPct->setText(QStringLiteral("0"));
  Show();
  f.LoadIntraFile(QString::fromStdString(files.File("Vega_INTRA.fits")));
  f.LoadExtraFile(QString::fromStdString(files.File("Vega_EXTRA.fits")));
  f.actRegisterExecute();
  ASSERT_TRUE(f.HasRegisteredPair()) << f.StatusText().toStdString();
  TDialogAnswers answers;
  f.actSolveResultExecute();
  // The text after the assertion is evaluated only on failure, when there is a first message to
  // read.
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
  ASSERT_TRUE(f.HasResult);
  // The solved coefficients may differ from the simulated ones by 15 percent: 15 of 100 nm and 6
  // of 40 nm.
  for (const TZernikeCoefficient& z : f.StoredResult.Zernikes) {
    if (z.N == 4 && z.M == 0) {
      EXPECT_NEAR(z.Coefficient, 100, 15);
    }
    if (z.N == 2 && z.M == 2) {
      EXPECT_NEAR(z.Coefficient, 40, 6);
    }
  }

  const char* names[] = {"images", "results", "result2"};
  QWidget* pages[] = {f.TabImages, f.TabResults, f.TabResult2};
  for (int i = 0; i < 3; ++i) {
    f.PageControl1->setCurrentWidget(pages[i]);
    Settle();
    // The form's timer covers its own pictures; the optical page has a separate delay, which the
    // pause below allows for.
    EXPECT_TRUE(WaitFor([&] { return !f.RedrawTimer->isActive() && f.PendingRedraws == 0; }));
    Pause(150);  // the page-4 controller's own 60 ms redraws
    Settle();
    EXPECT_FALSE(SaveScreenshot(&f, QStringLiteral("MainResultDisplay_pair_%1").arg(names[i])).isEmpty());
  }
  // Checked after each page has been shown once, so pictures that are drawn on showing their page
  // count too.
  for (TImage* image : {f.ImageIntra, f.ImageExtra, f.ImageWavefront, f.ImageInterferogram,
                        f.ImageWavefrontProfile, f.ImagePSF, f.ImageRonchigram, f.ImageMTF})
    EXPECT_TRUE(image->HasPicture()) << image->objectName().toStdString();
  EXPECT_THAT(f.ResultsNoteLabel->text().toStdString(), StartsWith("Reliability: "));
  // The raw map with tilt and defocus.
  f.PageControl1->setCurrentWidget(f.TabResults);
  f.cbMapKind->setCurrentIndex(wmkRaw);
  // Both pictures are drawn directly, so the screenshot shows them for the raw map without waiting
  // for a timer.
  f.RefreshInterferogramBitmap();
  f.RefreshProfileBitmap();
  Settle();
  SaveScreenshot(&f, QStringLiteral("MainResultDisplay_pair_results_raw"));
}

}  // namespace
