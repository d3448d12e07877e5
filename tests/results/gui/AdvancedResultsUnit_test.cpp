/*
 * Checks how the controller keeps three pictures, two sliders and two labels in step. Update and
 * Redraw draw at once, while a slider change or a resize enters the view in PendingRedraws and
 * starts RedrawTimer, so that several changes end in one drawing. Labels follow the sliders
 * without that delay. The fixture counts picture changes per image, and the profiler counts the
 * drawing passes. The timing tests run the event loop with QTest::qWait, without which the timer
 * could not fire.
 */
#include "AdvancedResultsUnit.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "RoddierProfiler.h"
#include "SyntheticResults.h"

namespace {

// The result page as the main window sets it up: density 1..30 at 10,
// defocus -1000..1000 at 0, the pictures stretched.
class AdvancedResultsUnitTest : public ::testing::Test {
 protected:
  // The application object must exist before the first widget. The page is the parent of the
  // images, sliders and labels and deletes them, so the fixture keeps plain pointers to them.
  void SetUp() override {
    TestApplication();
    page = std::make_unique<QWidget>();
    page->resize(900, 400);
    psf = new TImage(page.get());
    ronchi = new TImage(page.get());
    mtf = new TImage(page.get());
    psf->setGeometry(0, 60, 200, 200);
    ronchi->setGeometry(300, 60, 200, 200);
    mtf->setGeometry(600, 60, 280, 200);
    for (TImage* i : {psf, ronchi, mtf}) i->SetStretch(true);
    density = new QSlider(Qt::Vertical, page.get());
    density->setRange(1, 30);
    density->setValue(10);
    density->setGeometry(250, 60, 30, 200);
    defocus = new QSlider(Qt::Vertical, page.get());
    defocus->setRange(-1000, 1000);
    defocus->setValue(0);
    defocus->setGeometry(520, 60, 30, 200);
    densityLabel = new QLabel(page.get());
    densityLabel->setGeometry(300, 10, 150, 20);
    defocusLabel = new QLabel(page.get());
    defocusLabel->setGeometry(300, 30, 200, 20);
    page->show();
    QTest::qWait(1);  // let the first resize events pass
    controller = new TAdvancedResultsController(page.get(), psf, ronchi, mtf, density, defocus, densityLabel,
                                                defocusLabel);
    for (TImage* i : {psf, ronchi, mtf}) {
      TImage* image = i;
      // The hook is set after the controller is built, so the counts cover later picture changes.
      image->OnPictureChange = [this, image] { ++draws[image]; };
    }
  }

  void Load() {
    // Update draws straight away, so the counts are cleared afterwards and a test starts from zero
    // with valid data.
    controller->Update(ZernikeResult(48, 22, 0, 4, 0, 60), true, 550, 200, 1000, 1.0);
    draws.clear();
  }

  std::unique_ptr<QWidget> page;
  TImage *psf, *ronchi, *mtf;
  QSlider *density, *defocus;
  QLabel *densityLabel, *defocusLabel;
  TAdvancedResultsController* controller = nullptr;
  // Reading with the index operator adds an entry of 0, so an empty map means that no picture
  // changed and no count was looked up.
  std::map<TImage*, int> draws;
};

TEST_F(AdvancedResultsUnitTest, LabelsFollowTheBars) {
  EXPECT_EQ(controller->RedrawTimer->interval(), 60);
  EXPECT_FALSE(controller->RedrawTimer->isActive());
  // SetUp left the bar at 0, so the controller itself moved it to 333 of 1000.
  EXPECT_EQ(defocus->value(), 333);
  EXPECT_EQ(densityLabel->text(), "Grid: 10 lines/mm");
  EXPECT_EQ(defocusLabel->text(), "Defocus: 0.000 mm");  // no data: distance 0, without a sign
  Load();
  EXPECT_EQ(controller->MaxDefocusMm, 3.0);
  // The distance is the bar's fraction of the maximum: 333 / 1000 * 3.0 = 0.999 mm.
  EXPECT_EQ(defocusLabel->text(), "Defocus: +0.999 mm");
  defocus->setValue(-1000);
  EXPECT_EQ(defocusLabel->text(), "Defocus: -3.000 mm");
  density->setValue(25);
  EXPECT_EQ(densityLabel->text(), "Grid: 25 lines/mm");
  controller->Clear();
  EXPECT_EQ(defocusLabel->text(), "Defocus: 0.000 mm");
  EXPECT_FALSE(psf->HasPicture());
  // A bar whose ends are both 0 gives the full distance.
  Load();
  // With both ends at 0 there is no range to divide by.
  defocus->setRange(0, 0);
  EXPECT_EQ(controller->CurrentRonchiDefocus(), 3.0);
  // Without a density bar: density 1 and the label "Grid density".
  TAdvancedResultsController bare(page.get(), nullptr, ronchi, nullptr, nullptr, nullptr, densityLabel, nullptr);
  EXPECT_EQ(densityLabel->text(), "Grid density");
  EXPECT_EQ(bare.CurrentRonchiDefocus(), 0);
}

TEST_F(AdvancedResultsUnitTest, UpdateDrawsAllThreeAndWithoutDataNothingIsScheduled) {
  // No wait follows this call, so the pictures must be there when Update returns.
  controller->Update(ZernikeResult(48, 22, 0, 2, 2, 40), true, 550, 200, 1000, 1.0);
  EXPECT_TRUE(controller->OpticalValid);
  EXPECT_TRUE(psf->HasPicture());
  EXPECT_TRUE(ronchi->HasPicture());
  EXPECT_TRUE(mtf->HasPicture());
  SaveScreenshot(page.get(), "ResultPage");
  controller->Clear();
  // Counting restarts after Clear, so that only the resize and the bar change could add to it.
  draws.clear();
  psf->resize(180, 180);
  defocus->setValue(100);
  EXPECT_FALSE(controller->RedrawTimer->isActive());
  // 100 ms is longer than the 60 ms interval, so a timer started by mistake would have fired by
  // now.
  QTest::qWait(100);
  EXPECT_TRUE(draws.empty());
  // A failing calculation passes its exception on.
  TWavefrontResult bad = FlatResult(16, 6, 0, 0);
  // With no pupil sample left the optical calculation cannot succeed.
  bad.Mask.Fill(0);
  EXPECT_THROW(controller->Update(bad, true, 550, 200, 1000, 1), EOrvoError);
}

TEST_F(AdvancedResultsUnitTest, FiveBarChangesGiveOneDrawing) {
  Load();
  ProfileReset();
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longestGap = 0;
  QStringList labels;
  for (int i = 0; i < 5; ++i) {
    // The five changes span about 80 ms, more than the interval of 60 ms. A single drawing
    // therefore requires that each change restarts the wait, not just the first one.
    if (i > 0) QTest::qWait(20);
    const qint64 now = clock.elapsed();
    if (i > 0) longestGap = std::max(longestGap, now - last);
    last = now;
    // Bar value 100 is a tenth of the range, so each step adds 0.3 mm to the label.
    defocus->setValue(100 * (i + 1));
    labels << defocusLabel->text();
  }
  // Every intermediate value is shown at once.
  EXPECT_EQ(labels, QStringList({"Defocus: +0.300 mm", "Defocus: +0.600 mm", "Defocus: +0.900 mm",
                                 "Defocus: +1.200 mm", "Defocus: +1.500 mm"}));
  EXPECT_EQ(draws[ronchi], 0);
  QTest::qWait(150);
  // A machine that stalled between two changes for the whole interval may
  // draw in between; otherwise exactly once.
  if (longestGap < 55) {
    // The strict count holds only if no gap came near 60 ms; the limit of 55 leaves a small margin
    // for the clock.
    EXPECT_EQ(draws[ronchi], 1);
  }
  EXPECT_GE(draws[ronchi], 1);
  // Defocus affects the Ronchi picture alone, so the other two views must not be drawn again.
  EXPECT_EQ(draws[psf], 0);
  EXPECT_EQ(draws[mtf], 0);
  EXPECT_EQ(ProfileCount(ppDrawOptical), draws[ronchi]);
}

TEST_F(AdvancedResultsUnitTest, ResizeAndBarChangeDrawTogetherOnce) {
  Load();
  ProfileReset();
  QElapsedTimer clock;
  clock.start();
  psf->resize(190, 190);
  defocus->setValue(-200);
  // The time between the two changes is measured because a long stall could split them into two
  // passes.
  const qint64 gap = clock.elapsed();
  EXPECT_TRUE(controller->RedrawTimer->isActive());
  EXPECT_TRUE(controller->PendingRedraws.Contains(aprPSF));
  EXPECT_TRUE(controller->PendingRedraws.Contains(aprRonchi));
  EXPECT_FALSE(controller->PendingRedraws.Contains(aprMTF));
  QTest::qWait(150);
  if (gap < 55) {
    // One pass serves both pending views, so the profiler counts 1 although two pictures change.
    EXPECT_EQ(ProfileCount(ppDrawOptical), 1);
  }
  EXPECT_EQ(draws[psf], 1);
  EXPECT_EQ(draws[ronchi], 1);
  EXPECT_EQ(draws[mtf], 0);
  // The picture is made anew at the widget's size, not stretched from the old one.
  EXPECT_EQ(psf->Picture().size(), QSize(190, 190));
  EXPECT_TRUE(controller->PendingRedraws.Empty());
}

TEST_F(AdvancedResultsUnitTest, RedrawCancelsWhatIsPending) {
  Load();
  mtf->resize(250, 190);
  ASSERT_TRUE(controller->RedrawTimer->isActive());
  // A direct redraw covers everything that waits, so it must stop the timer and empty the set;
  // otherwise the same picture would be drawn a second time.
  controller->Redraw();
  EXPECT_FALSE(controller->RedrawTimer->isActive());
  EXPECT_TRUE(controller->PendingRedraws.Empty());
  const int afterRedraw = draws[mtf];
  EXPECT_EQ(afterRedraw, 1);  // the redraw itself
  QTest::qWait(120);
  EXPECT_EQ(draws[mtf], afterRedraw);
  // A resize of something that is not one of the three views is ignored.
  controller->ResizeImage(density);
  EXPECT_FALSE(controller->RedrawTimer->isActive());
}

}  // namespace
