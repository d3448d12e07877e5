/*
 * Drives the form through its working cycle: choosing stars, detecting, analysing, toggling stars
 * and changing the direction, with the previews underneath. Some tests place stars by hand with
 * StarsAt to fix the geometry; others load a simulated field, where btnDetectClick has to run
 * before btnAnalyzeClick. The star list is the shared state: selection, status and results live in
 * it, the grids and pictures are filled from it, and a changed selection makes the overall result
 * invalid. The tests therefore check the list, the grids and HasResult together after a step.
 */
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FullFrameFieldFixture.h"
#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "PairSimulator.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A cell without an item reads as empty text, so the checks for emptiness accept a missing item as
// well as a blank one.
QString Cell(QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text() : QString();
}

using FullFrameRunTest = FullFrameFieldTest;

TEST_F(FullFrameRunTest, SelectionTakesTheBestStarThenItsMirrorThenSpreads) {
  // The best star, the mirror of it (not the second best), then the middle.
  StarsAt({{0.5, 0.0}, {0.1, 0.0}, {-0.1, 0.05}, {0.9, 0.3}});
  form->edMaxStars->setText(QStringLiteral("1"));
  form->AutoSelectStarsForAnalysis();
  // Star 1 at (0.1, 0) lies nearest the centre. Its mirror point is (-0.1, 0), and star 2, 0.05
  // away from that, comes next.
  EXPECT_EQ(Chosen(), std::vector<int>({1}));
  form->edMaxStars->setText(QStringLiteral("2"));
  form->AutoSelectStarsForAnalysis();
  EXPECT_EQ(Chosen(), std::vector<int>({1, 2}));
  form->edMaxStars->setText(QStringLiteral("0"));  // below 1 counts as 1
  form->AutoSelectStarsForAnalysis();
  // One star is left after two were chosen, so each call starts the selection afresh and does not
  // add to the former one.
  EXPECT_EQ(Chosen().size(), 1u);
  EXPECT_EQ(form->Stars[0].StatusText, "candidate");
  EXPECT_EQ(form->Stars[1].StatusText, "selected");

  // 21 stars along each direction's line, 21 off it: the five chosen spread
  // along the line, all on it.
  for (int direction = 0; direction < 4; ++direction) {
    // The stars go in as pairs, first the one on the line and then the one off it, so even indices
    // are on the line.
    std::vector<std::pair<double, double>> xy;
    for (int k = -10; k <= 10; ++k) {
      const double t = k / 10.0;
      const std::pair<double, double> on[] = {{t, 0.0}, {0.0, t}, {t, t}, {t, -t}};
      const std::pair<double, double> off[] = {{t, 0.6}, {0.6, t}, {t, 0.6 * t - 0.3}, {t, 0.3 - 0.6 * t}};
      xy.push_back(on[direction]);
      xy.push_back(off[direction]);
    }
    StarsAt(xy);
    // A change of the direction box triggers a selection of its own. With signals blocked the
    // explicit call below is the one under test.
    form->cbPreselectDirection->blockSignals(true);
    form->cbPreselectDirection->setCurrentIndex(direction);
    form->cbPreselectDirection->blockSignals(false);
    form->edMaxStars->setText(QStringLiteral("5"));
    form->AutoSelectStarsForAnalysis();
    const std::vector<int> chosen = Chosen();
    ASSERT_EQ(chosen.size(), 5u) << direction;
    // Both start outside the range -1 to 1, so the first star replaces them.
    double lo = 2, hi = -2;
    std::vector<double> us;
    for (int i : chosen) {
      EXPECT_EQ(i % 2, 0) << "on the line, direction " << direction;
      double u = 0, v = 0;
      TFullFrameForm::SelectionCoordinates(direction, form->NormalizedFieldX(form->Stars[i]),
                                           form->NormalizedFieldY(form->Stars[i]), u, v);
      // Rounding to hundredths removes floating-point noise, so the positions can be compared
      // exactly below.
      us.push_back(std::round(u * 100) / 100);
      lo = std::min(lo, u);
      hi = std::max(hi, u);
    }
    // With N = 5 the step is 2 / 4 = 0.5. The pair -0.1 and 0.0 leads outwards to -0.6 and 0.5;
    // the gap from 0.0 to 0.5 has its middle at 0.25, which the star at 0.2 fills.
    std::sort(us.begin(), us.end());
    // The middle star, its mirror, then steps of 2 / (N - 1) out from the
    // pair and the widest gaps filled at their middle.
    EXPECT_EQ(us, std::vector<double>({-0.6, -0.1, 0.0, 0.2, 0.5})) << direction;
    EXPECT_LT(lo, -0.5) << direction;
    EXPECT_GT(hi, 0.4) << direction;
  }

  // Text that is no number: up to 20; a rejected star stays out.
  std::vector<std::pair<double, double>> many;
  // The stars run from -1 to 0.93 in steps of 1/15, so star 15 sits at the centre and star 14
  // right beside it.
  for (int k = 0; k < 30; ++k) many.push_back({-1 + k / 15.0, 0.0});
  StarsAt(many);
  // Star 14 would be a prime choice by its place; the rejection must outweigh that and keep its
  // own text.
  form->Stars[14].Status = ffsRejected;
  form->Stars[14].StatusText = "kept";
  form->Stars[15].Status = ffsSolved;
  form->edMaxStars->setText(QStringLiteral("lots"));
  form->AutoSelectStarsForAnalysis();
  // 29 stars may be chosen, so the limit of 20 decides the count and not the supply.
  EXPECT_EQ(Chosen().size(), 20u);
  EXPECT_EQ(form->Stars[14].Status, ffsRejected);
  EXPECT_FALSE(form->Stars[14].Selected);
  EXPECT_EQ(form->Stars[14].StatusText, "kept");
  // A solved star loses that status in a new selection, unlike a rejected one.
  EXPECT_NE(form->Stars[15].Status, ffsSolved);
}

TEST_F(FullFrameRunTest, NormalisedCoordinatesAndDirectionNames) {
  StarsAt({{0.5, -0.5}});
  form->Stars[0].IntraX = 500;
  form->Stars[0].IntraY = -80;
  // Positions outside the image are clamped to the edge values 1 and -1.
  EXPECT_EQ(form->NormalizedFieldX(form->Stars[0]), 1.0);
  EXPECT_EQ(form->NormalizedFieldY(form->Stars[0]), -1.0);
  form->Stars[0].IntraX = 150;
  // The coordinate is 2 * x / (width - 1) - 1: in an image 201 wide, x = 150 gives 300 / 200 - 1 =
  // 0.5. In the 301 wide EXTRA image below, the same x is the centre, 0.
  EXPECT_DOUBLE_EQ(form->NormalizedFieldX(form->Stars[0]), 0.5);
  // The EXTRA image gives the size while the INTRA one is missing.
  form->ExtraImage = CreateImage(301, 101, 0.0);
  form->IntraImage = TDoubleImage();
  EXPECT_DOUBLE_EQ(form->NormalizedFieldX(form->Stars[0]), 0.0);
  const char* names[] = {"Horizontal", "Vertical", "Diagonal (\\)", "Diagonal (/)", "Horizontal"};
  // The fifth entry is past the last direction and falls back to "Horizontal".
  for (int d = 0; d < 5; ++d) EXPECT_EQ(TFullFrameForm::PreselectDirectionName(d), QString::fromLatin1(names[d]));
  double u = 0, v = 0;
  TFullFrameForm::SelectionCoordinates(2, 0.4, 0.2, u, v);
  // On the diagonals u is half the sum or difference, so that the corners lie at -1 and 1, while v
  // is the signed distance from the line: (0.4 + 0.2) / 2 = 0.3 and (0.2 - 0.4) / sqrt(2).
  EXPECT_DOUBLE_EQ(u, 0.3);
  EXPECT_DOUBLE_EQ(v, -0.2 / std::sqrt(2.0));
  TFullFrameForm::SelectionCoordinates(3, 0.4, 0.2, u, v);
  // The other diagonal swaps the roles: u = (0.4 - 0.2) / 2 = 0.1 and v = (0.4 + 0.2) / sqrt(2).
  EXPECT_DOUBLE_EQ(u, 0.1);
  EXPECT_DOUBLE_EQ(v, 0.6 / std::sqrt(2.0));
}

TEST_F(FullFrameRunTest, GuardsBecomeTheBatchErrorText) {
  // In batch mode a failed guard goes to BatchError, so no message box waits for an answer.
  form->BatchMode = true;
  form->btnDetectClick();
  EXPECT_EQ(form->BatchError, QStringLiteral("FullFrame: Load both images first."));
  // Cleared so that the second check cannot pass on the first message.
  form->BatchError.clear();
  form->btnAnalyzeClick();
  EXPECT_EQ(form->BatchError, QStringLiteral("FullFrame: Select at least one matched star."));
}

TEST_F(FullFrameRunTest, DetectAnalyzeToggleAndChangeTheDirection) {
  LoadField(50, 20);
  form->ImageField->resize(720, 220);
  form->btnDetectClick();
  EXPECT_EQ(form->StatusText(), QStringLiteral("Preselection: Horizontal"));
  ASSERT_EQ(form->Stars.size(), 3u);
  // No override cursor may be left over from the run, and the controls below must be usable again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  for (QWidget* w : std::initializer_list<QWidget*>{form->cbPreselectDirection, form->cbPhotometricCalibration,
                                                    form->btnAnalyze, form->btnClear, form->btnDetect})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(Chosen().size(), 3u);
  EXPECT_EQ(form->StarGrid->rowCount(), 3);
  EXPECT_EQ(Cell(form->StarGrid, 0, 0), QStringLiteral("YES"));
  // Column 11 has two uses: the status text until the star is solved, then its MTF at 40 lp/mm, as
  // checked after the analysis.
  EXPECT_EQ(Cell(form->StarGrid, 0, 11), QStringLiteral("selected"));
  EXPECT_TRUE(form->ImageField->HasPicture());
  form->pgResults->setCurrentWidget(form->TabSelection);
  form->pgResults->resize(900, 500);
  EXPECT_FALSE(SaveScreenshot(form->TabSelection, QStringLiteral("fullframe_selection")).isEmpty());

  form->btnAnalyzeClick();
  // A finished analysis leaves a single blank as status, not an empty string.
  EXPECT_EQ(form->StatusText(), QStringLiteral(" "));
  ASSERT_TRUE(form->HasResult);
  EXPECT_EQ(form->CountSolvedStars(), 3);
  EXPECT_EQ(form->pgResults->currentWidget(), form->TabResults);
  EXPECT_TRUE(form->btnAnalyze->isEnabled());
  EXPECT_EQ(form->ResultsGrid->rowCount(), 3);
  EXPECT_EQ(form->ResultsGrid->columnCount(), 12);
  EXPECT_EQ(form->StarResultsGrid->columnCount(), 10);
  EXPECT_EQ(form->StarResultsGrid->rowCount(), 3);
  const TFullFrameStar& s0 = form->Stars[0];
  // The expected texts are formatted from the star itself, so these checks tie a column to its
  // field and number of decimals without fixing measured values.
  EXPECT_EQ(Cell(form->StarGrid, 0, 6), Q(SafeFormatFloat("0.000", s0.RMSNm)));
  EXPECT_EQ(Cell(form->StarGrid, 0, 8), Q(SafeFormatFloat("0.0000", s0.Strehl)));
  EXPECT_EQ(Cell(form->StarGrid, 0, 11), Q(SafeFormatFloat("0.000", s0.MTF40)));
  EXPECT_EQ(Cell(form->ResultsGrid, 0, 0), QStringLiteral("1"));
  EXPECT_EQ(Cell(form->ResultsGrid, 0, 2), Q(SafeFormatFloat("0.0", s0.IntraY)));
  EXPECT_EQ(Cell(form->ResultsGrid, 0, 4), Q(SafeFormatFloat("0.000", form->NormalizedFieldY(s0))));
  EXPECT_EQ(Cell(form->StarResultsGrid, 0, 9), Q(SafeFormatFloat("0.000", s0.MTF40)));
  EXPECT_TRUE(form->ImageMap->HasPicture());
  form->ImageMap->resize(240, 150);
  form->CurrentStar = 1;
  form->DrawStarMap();
  EXPECT_FALSE(SaveScreenshot(form->ImageMap, QStringLiteral("fullframe_starmap")).isEmpty());
  // A solved star puts a red dot on the map.
  {
    const QImage map = form->ImageMap->Picture().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < map.height(); ++y)
      for (int x = 0; x < map.width(); ++x)
        if (map.pixel(x, y) == qRgb(255, 0, 0)) ++red;
    EXPECT_GT(red, 20);
  }

  // NaN shows as "n/a"; the "#" of a result row is the star's number.
  form->Stars[1].RMSNm = NAN;
  // Toggling a solved star deselects it, drops its results and makes the overall result invalid,
  // but the other two stars stay solved and keep their rows.
  form->ToggleStar(0);
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(form->Stars[0].Status, ffsCandidate);
  EXPECT_EQ(form->Stars[0].StatusText, "candidate");
  for (int c = 6; c <= 10; ++c) EXPECT_TRUE(Cell(form->StarGrid, 0, c).isEmpty()) << c;
  EXPECT_EQ(Cell(form->StarGrid, 0, 11), QStringLiteral("candidate"));
  EXPECT_EQ(Cell(form->StarGrid, 0, 0), QStringLiteral("NO"));
  // The row for star 1 is now the first one, and its number is still 2: rows move up, numbers do
  // not.
  EXPECT_EQ(form->ResultsGrid->rowCount(), 2);
  EXPECT_EQ(Cell(form->ResultsGrid, 0, 0), QStringLiteral("2"));
  EXPECT_EQ(Cell(form->ResultsGrid, 0, 6), QStringLiteral("n/a"));
  EXPECT_EQ(Cell(form->ResultsGrid, 1, 0), QStringLiteral("3"));
  // Rows count from 1 here and run over the solved stars alone: row 1 is star index 1 now that
  // star 0 is out. Row 0 and rows past the last solved star give -1.
  EXPECT_EQ(form->SolvedRowToStarIndex(1), 1);
  EXPECT_EQ(form->SolvedRowToStarIndex(2), 2);
  EXPECT_EQ(form->SolvedRowToStarIndex(3), -1);
  EXPECT_EQ(form->SolvedRowToStarIndex(0), -1);

  // A new direction discards the results and keeps a rejected star out.
  form->HasResult = true;
  // A blank picture is enough to see that the change of direction removes it.
  form->ImageProfile->SetPicture(QImage(8, 8, QImage::Format_RGB32));
  form->Stars[2].Status = ffsRejected;
  // setCurrentIndex emits its signal at once, so the handler has finished before the next line.
  form->cbPreselectDirection->setCurrentIndex(1);
  EXPECT_FALSE(form->HasResult);
  EXPECT_FALSE(form->ImageProfile->HasPicture());
  EXPECT_EQ(form->Statistics.SolvedCount, 0);
  EXPECT_EQ(form->Stars[2].Status, ffsRejected);
  EXPECT_EQ(form->pgResults->currentWidget(), form->TabSelection);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Preselection: Vertical"));
  // No solved star left: the result grids keep one empty data row.
  EXPECT_EQ(form->ResultsGrid->rowCount(), 1);
  EXPECT_TRUE(Cell(form->ResultsGrid, 0, 0).isEmpty());
  EXPECT_EQ(form->StarResultsGrid->rowCount(), 1);
}

TEST_F(FullFrameRunTest, ClicksKeysAndDoubleClicksToggleStars) {
  LoadField(50, 20);
  // The widget is twice as wide as the 360 pixel image, which leaves (720 - 360) / 2 = 180 on
  // either side.
  form->ImageField->resize(720, 220);  // scale 1, the image from x = 180
  form->btnDetectClick();
  ASSERT_EQ(form->Stars.size(), 3u);
  // Detection has selected the stars; with all of them off, the first hit can only switch one on.
  for (TFullFrameStar& s : form->Stars) s.Selected = false;
  auto selected = [&](int i) { return form->Stars[i].Selected; };
  // Looks the star up by its INTRA position, since the order of the detected stars is not assumed.
  const int star = [&] {
    for (int i = 0; i < 3; ++i)
      if (std::fabs(form->Stars[i].IntraX - 60) < 2) return i;
    return -1;
  }();
  // A result of -1 must not be used as an index in the next line.
  ASSERT_GE(star, 0);
  const double radius = form->Stars[star].IntraRadius;

  form->ImageFieldMouseDown(Qt::LeftButton, {}, 100, 100);  // left of the image
  EXPECT_FALSE(selected(star));
  // A click counts within max(8, 1.5 * radius) pixels of the star. With a radius of 10 that is 15:
  // the click 17 pixels away misses, the one 13 away hits.
  const int beyond = static_cast<int>(std::ceil(std::max(8.0, 1.5 * radius))) + 2;
  form->ImageFieldMouseDown(Qt::LeftButton, {}, 180 + 60 - beyond, 100);
  EXPECT_FALSE(selected(star));
  form->ImageFieldMouseDown(Qt::LeftButton, {}, 180 + 60 - beyond + 4, 100);
  EXPECT_TRUE(selected(star));

  // A right click shows EXTRA; clicks then hit the EXTRA positions.
  form->ImageFieldMouseDown(Qt::RightButton, Qt::ShiftModifier, 0, 0);
  ASSERT_TRUE(form->ShowExtra);
  // The INTRA place of the star is empty ground while EXTRA is shown, so the selection stays.
  form->ImageFieldMouseDown(Qt::LeftButton, {}, 180 + 60, 100);
  EXPECT_TRUE(selected(star));
  // In EXTRA the star lies 50 to the right and 20 down, at (110, 120), and the hit switches it
  // off.
  form->ImageFieldMouseDown(Qt::LeftButton, {}, 180 + 110, 120);
  EXPECT_FALSE(selected(star));
  form->ImageFieldMouseDown(Qt::RightButton, {}, 0, 0);
  EXPECT_FALSE(form->ShowExtra);

  double ix = 0, iy = 0;
  // The left edge belongs to the image, the right one does not: column 180 is image x = 0, column
  // 540 is already outside.
  EXPECT_TRUE(form->DisplayToImage(180, 0, ix, iy));
  EXPECT_EQ(ix, 0.0);
  EXPECT_FALSE(form->DisplayToImage(180 + 360, 0, ix, iy));

  // Enter and a double click in the star table toggle the row's star.
  form->StarGrid->setCurrentCell(1, 3);
  const bool before = selected(1);
  // True means the key was used up; other keys, such as A, are reported as not handled.
  EXPECT_TRUE(form->StarGridKeyDown(Qt::Key_Return));
  EXPECT_NE(selected(1), before);
  EXPECT_FALSE(form->StarGridKeyDown(Qt::Key_A));
  form->StarGrid->setCurrentCell(1, 3);
  // The signal is emitted by hand, which also checks that it is connected. This second toggle
  // brings the star back to its first state.
  emit form->StarGrid->cellDoubleClicked(1, 3);
  EXPECT_EQ(selected(1), before);
}

TEST_F(FullFrameRunTest, NoMatchKeepsTheTimingAndAFailedAnalysisReports) {
  LoadField(0, 0, true);
  form->btnDetectClick();
  EXPECT_TRUE(form->Stars.empty());
  // Only the start is compared because the text goes on with timings that differ from run to run.
  EXPECT_TRUE(form->StatusText().startsWith(QStringLiteral("0 candidates; Horizontal | INTRA ")))
      << form->StatusText().toStdString();
  EXPECT_EQ(form->ResultsGrid->rowCount(), 1);

  // One selected star off the field: nothing solves.
  TFullFrameStar s;
  // Such a star cannot come from detection, so it is built by hand, already selected, and put in
  // as the whole list.
  s.IntraX = s.ExtraX = -500;
  s.IntraY = s.ExtraY = -500;
  s.IntraRadius = s.ExtraRadius = 10;
  s.Selected = true;
  s.Status = ffsSelected;
  form->Stars = {s};
  // Must exist before the click, since it takes the error message that would otherwise wait for a
  // user.
  TDialogAnswers answers;
  form->btnAnalyzeClick();
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(form->StatusText(), QStringLiteral(" "));
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("FullFrame analysis"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("No selected star was successfully reconstructed."));
  EXPECT_EQ(form->Stars[0].Status, ffsError);
  // The failing path has to free the button and the cursor just as a successful one does.
  EXPECT_TRUE(form->btnAnalyze->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FullFrameRunTest, PreviewsAreGreyBlackWhenFlatAndCached) {
  TDoubleImage ramp = CreateImage(4, 2, 0.0);
  // Both rows rise from 0 to 3 across the columns; the NaN that follows replaces the first value
  // of the second row.
  for (int c = 0; c < 4; ++c) ramp[0][c] = ramp[1][c] = c;
  ramp[1][0] = NAN;
  form->IntraImage = ramp;
  // Changed pixels do not reach the previews until the cached pictures and ranges are dropped.
  form->InvalidatePreviews();
  const QImage p = form->CachedPreview(fpkIntra, 8, 8).convertToFormat(QImage::Format_RGB32);
  // 4 x 2 into 8 x 8: scale 2, rows 2..5.
  EXPECT_EQ(p.pixel(0, 0), qRgb(0, 0, 0));
  // Preview column 7 is image column 3, the maximum, and so white.
  EXPECT_EQ(p.pixel(7, 2), qRgb(255, 255, 255));
  // Brightness follows the square root of the place in the range: value 1 of 0 to 3 gives
  // sqrt(1/3) * 255, rounded to 147.
  const int g = static_cast<int>(std::lround(std::sqrt(1.0 / 3.0) * 255));
  EXPECT_EQ(p.pixel(2, 2), qRgb(g, g, g));
  EXPECT_EQ(p.pixel(0, 4), qRgb(0, 0, 0)) << "NaN";
  // White comes out as grey 160 in the dimmed preview.
  const int dim = static_cast<int>(std::lround(160.0));
  EXPECT_EQ(form->CachedPreview(fpkDimmedIntra, 8, 8).convertToFormat(QImage::Format_RGB32).pixel(7, 2),
            qRgb(dim, dim, dim));
  const qint64 key = form->CachedPreview(fpkIntra, 8, 8).cacheKey();
  // Equal cache keys mean both calls returned the same picture data, so nothing was drawn anew.
  EXPECT_EQ(form->CachedPreview(fpkIntra, 8, 8).cacheKey(), key);
  // The range is kept until the previews are invalidated.
  form->IntraImage[0][3] = 100;
  // The new height asks for another picture, but the range comes from the first pass: the maximum
  // stays 3 although a pixel now holds 100.
  EXPECT_EQ(form->CachedPreview(fpkIntra, 8, 4).width(), 8);
  EXPECT_EQ(form->Ranges[0].Maximum, 3.0);

  form->IntraImage = CreateImage(5, 5, 7.0);
  form->InvalidatePreviews();
  const QImage flat = form->CachedPreview(fpkIntra, 5, 5).convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(flat.pixel(x, y), qRgb(0, 0, 0));
  // A flat image has no range of its own, so the maximum is set 1 above the value: 7 to 8. That
  // avoids a division by zero and puts all pixels at the black end.
  EXPECT_EQ(form->Ranges[0].Maximum, 8.0);
  // No EXTRA image: a black preview.
  EXPECT_EQ(form->CachedPreview(fpkExtra, 3, 3).convertToFormat(QImage::Format_RGB32).pixel(1, 1), qRgb(0, 0, 0));
}

}  // namespace
