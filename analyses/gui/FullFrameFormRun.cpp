// The detection run, the automatic and manual star selection and the
// analysis run of the full-frame window.
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "FullFrameFormUnit.h"
#include "LargerAnalysisSetKeys.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"

namespace {

// While a run lets the event loop run, every command of the window is off:
// a Clear or a Load at that moment would change the images under the run.
// The named controls come back enabled; the others as they were.
class TRunLock {
 public:
  // A widget found in both lists counts as named. The state of the others is read before they are
  // switched off, since afterwards it would read as disabled for all of them.
  TRunLock(std::vector<QWidget*> named, std::vector<QWidget*> others) : named_(std::move(named)) {
    for (QWidget* w : named_) w->setEnabled(false);
    for (QWidget* w : others) {
      if (std::find(named_.begin(), named_.end(), w) != named_.end()) continue;
      others_.emplace_back(w, w->isEnabled());
      w->setEnabled(false);
    }
  }
  // Runs on an exception as well, so a failed run cannot leave the window locked.
  ~TRunLock() {
    for (auto& [w, enabled] : others_) w->setEnabled(enabled);
    for (QWidget* w : named_) w->setEnabled(true);
  }
  // A copy would restore the controls a second time, possibly while another run is still going.
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

 private:
  std::vector<QWidget*> named_;
  std::vector<std::pair<QWidget*, bool>> others_;
};

// Ascending, so the most wanted star comes first. The exchange sort takes quadratic time, which
// matters only for very long lists.
void SortByPriority(std::vector<TStarPriority>& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j)
      if (list[j].Priority < list[i].Priority) std::swap(list[i], list[j]);
}

void SortByU(std::vector<TStarPriority>& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j)
      if (list[j].U < list[i].U) std::swap(list[i], list[j]);
}

// Keeps the flag, the status and its text in step. It also replaces an earlier status such as
// solved or rejected, so callers decide which stars may lose theirs.
void SetStarState(TFullFrameStar& star, bool selected) {
  star.Selected = selected;
  star.Status = selected ? ffsSelected : ffsCandidate;
  star.StatusText = selected ? "selected" : "candidate";
}

}  // namespace

// An index outside 0 to 3, including the -1 of an empty combo box, counts as horizontal.
int TFullFrameForm::PreselectDirectionIndex() const {
  const int index = cbPreselectDirection->currentIndex();
  return index >= 0 && index <= 3 ? index : 0;
}

QString TFullFrameForm::PreselectDirectionName(int direction) {
  switch (direction) {
    case 1:
      return QStringLiteral("Vertical");
    case 2:
      return QStringLiteral("Diagonal (\\)");
    case 3:
      return QStringLiteral("Diagonal (/)");
    default:
      return QStringLiteral("Horizontal");
  }
}

// Turns field coordinates into u along the preferred line and v across it. For direction 2 the
// point (1, 1) gives u = 1, v = 0, and (1, -1) gives u = 0, v = -1.41. Halving keeps u within -1
// to 1 on the diagonals as well, while the root of 2 makes v the true distance from the line.
void TFullFrameForm::SelectionCoordinates(int direction, double x, double y, double& u, double& v) {
  switch (direction) {
    case 1:
      u = y;
      v = x;
      break;
    case 2:
      u = (x + y) / 2.0;
      v = (y - x) / std::sqrt(2.0);
      break;
    case 3:
      u = (x - y) / 2.0;
      v = (x + y) / std::sqrt(2.0);
      break;
    default:
      u = x;
      v = y;
  }
}

namespace {

// (p - c) / c with c the centre of a side of n pixels, held in [-1, 1];
// false when the side is too short to have a centre.
bool NormalizeOnSide(double p, int n, double& out) {
  // One pixel would put the centre at 0, and the division below would fail.
  if (n < 2) return false;
  const double c = (n - 1) / 2.0;
  // A side of 101 pixels has its centre at 50, so pixel 75 gives 0.5. Positions beyond the image
  // are held at the edge.
  out = std::clamp((p - c) / c, -1.0, 1.0);
  // NaN passes through the clamp unchanged, because its comparisons are false; the centre takes
  // its place.
  if (std::isnan(out)) out = 0.0;
  return true;
}

}  // namespace

// The extra image supplies the width when the intra image is too small in either direction, though
// the position is the intra one in both cases. If neither width serves, the star's own FieldX is
// returned.
double TFullFrameForm::NormalizedFieldX(const TFullFrameStar& star) const {
  const TDoubleImage& image = (IntraImage.Width() < 2 || IntraImage.Height() < 2) ? ExtraImage : IntraImage;
  double value = 0.0;
  return NormalizeOnSide(star.IntraX, image.Width(), value) ? value : star.FieldX;
}

// Works like NormalizedFieldX with the height, but falls back to 0.
double TFullFrameForm::NormalizedFieldY(const TFullFrameStar& star) const {
  const TDoubleImage& image = (IntraImage.Width() < 2 || IntraImage.Height() < 2) ? ExtraImage : IntraImage;
  double value = 0.0;
  return NormalizeOnSide(star.IntraY, image.Height(), value) ? value : 0.0;
}

// Chooses up to the requested number of stars spread along the preferred line. The candidate with
// the lowest priority value starts, one near its mirror position follows, and then the
// best-scoring candidate is added until the number is reached. Rejected stars are never chosen
// here.
void TFullFrameForm::AutoSelectStarsForAnalysis() {
  for (TFullFrameStar& star : Stars) {
    star.Selected = false;
    // Solved stars become candidates again, so a new selection drops the solved state of an
    // earlier analysis.
    if (star.Status != ffsRejected) SetStarState(star, false);
  }
  int n = ReadInt(edMaxStars->text(), 20);
  if (n < 1) n = 1;

  const int direction = PreselectDirectionIndex();
  std::vector<TStarPriority> candidates;
  for (std::size_t i = 0; i < Stars.size(); ++i) {
    if (Stars[i].Status != ffsCandidate) continue;
    TStarPriority p;
    // Sorting moves the entries about; this index leads back to the star in Stars at the end.
    p.Index = static_cast<std::int32_t>(i);
    SelectionCoordinates(direction, NormalizedFieldX(Stars[i]), NormalizedFieldY(Stars[i]), p.U, p.V);
    // Distance across the line weighs far more than distance along it. A star at the end of the
    // line (U = 1, V = 0) gets 0.35, while one at the centre but off the line (U = 0, V = 0.2)
    // gets 0.6 and comes later.
    p.Priority = 0.35 * std::fabs(p.U) + 3.0 * std::fabs(p.V);
    candidates.push_back(p);
  }
  SortByPriority(candidates);

  if (!candidates.empty()) {
    // Asking for more stars than there are candidates would leave the loop below without a star to
    // add.
    n = std::min<int>(n, static_cast<int>(candidates.size()));
    std::vector<TStarPriority> chosen{candidates[0]};
    std::vector<bool> taken(candidates.size(), false);
    taken[0] = true;
    if (n > 1) {
      int best = -1;
      double bestScore = 0.0;
      for (std::size_t k = 1; k < candidates.size(); ++k) {
        // Looks for the mirror image of the first star. With its U at 0.1, a candidate at U =
        // -0.1, V = 0 scores 0, one at U = -0.1, V = 0.1 scores 0.2, and one at U = 0.4, V = 0
        // scores 0.5; the lowest wins.
        const double score = std::fabs(candidates[k].U + chosen[0].U) + 2.0 * std::fabs(candidates[k].V);
        if (best < 0 || score < bestScore) {
          best = static_cast<int>(k);
          bestScore = score;
        }
      }
      if (best >= 0) {
        chosen.push_back(candidates[best]);
        taken[best] = true;
      }
    }
    while (static_cast<int>(chosen.size()) < n) {
      SortByU(chosen);
      // The spacing of n stars spread evenly from -1 to 1: five stars give 0.5.
      const double d = n > 1 ? 2.0 / (n - 1) : 2.0;
      int best = -1;
      double bestScore = 0.0;
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (taken[k]) continue;
        const TStarPriority& p = candidates[k];
        bool hasBelow = false, hasAbove = false;
        // Where no chosen star lies on one side, the field edge takes its place in the gap. A
        // chosen star with exactly the same U counts on neither side.
        double uBelow = -1.0, uAbove = 1.0;
        for (const TStarPriority& c : chosen) {
          if (c.U < p.U && (!hasBelow || c.U > uBelow)) {
            uBelow = c.U;
            hasBelow = true;
          }
          if (c.U > p.U && (!hasAbove || c.U < uAbove)) {
            uAbove = c.U;
            hasAbove = true;
          }
        }
        const double gap = uAbove - uBelow;
        // Between two chosen stars the aim is the middle. Beyond the outermost one it is a step d
        // outwards, which lets the selection grow towards the field edges.
        double target;
        if (hasBelow && hasAbove)
          target = (uBelow + uAbove) / 2.0;
        else if (!hasBelow)
          target = uAbove - d;
        else
          target = uBelow + d;
        // The lowest score wins, and the subtracted gap favours wide empty stretches. With
        // neighbours at 0 and 0.8, the target is 0.4; a candidate at U = 0.5, V = 0.1 gets 0.085 +
        // 0.32 - 1.28 + 0.075 = -0.8.
        const double score =
            0.85 * std::fabs(p.U - target) + 3.2 * std::fabs(p.V) - 1.6 * gap + 0.15 * std::fabs(p.U);
        if (best < 0 || score < bestScore) {
          best = static_cast<int>(k);
          bestScore = score;
        }
      }
      // Guards against looping for ever when no candidate is left.
      if (best < 0) break;
      chosen.push_back(candidates[best]);
      taken[best] = true;
    }
    for (const TStarPriority& c : chosen) SetStarState(Stars[c.Index], true);
  }

  // Counts over the whole list, so a star left selected by mistake would show up too. By now n is
  // already lowered to the number of candidates, if there were any.
  const int selected = static_cast<int>(std::count_if(Stars.begin(), Stars.end(),
                                                      [](const TFullFrameStar& s) { return s.Selected; }));
  if (selected > n)
    throw EOrvoError(Format("Internal selection error: selected %d stars, maximum is %d.", selected, n));
}

// Makes a new automatic selection, which overwrites manual choices. Results on display no longer
// match it, so the statistics, star detail and profile are cleared. Nothing happens while loading_
// is set or before stars exist.
void TFullFrameForm::cbPreselectDirectionChange() {
  if (loading_ || Stars.empty()) return;
  AutoSelectStarsForAnalysis();
  HasResult = false;
  Statistics = TFullFrameStatistics{};
  RefreshGrid();
  DrawField();
  ClearStarDetail();
  DrawStarMap();
  ImageProfile->ClearPicture();
  pgResults->setCurrentWidget(TabSelection);
  SetStatus(QStringLiteral("Preselection: ") + PreselectDirectionName(PreselectDirectionIndex()));
}

// Accepts a star of any status: a rejected or solved one also becomes selected or candidate. The
// change makes the analysis result outdated, hence HasResult is reset; an index out of range is
// ignored.
void TFullFrameForm::ToggleStar(int starIndex) {
  if (starIndex < 0 || starIndex >= static_cast<int>(Stars.size())) return;
  TFullFrameStar& star = Stars[starIndex];
  SetStarState(star, !star.Selected);
  HasResult = false;
  CurrentStar = -1;
  RefreshGrid();
  DrawField();
  ClearStarDetail();
  DrawStarMap();
}

void TFullFrameForm::ToggleCurrentStarFromGrid() {
  // The grid keeps its header apart: data row r shows star r.
  const int row = StarGrid->currentRow();
  if (row >= 0) ToggleStar(row);
}

// Rows count from 1 here, unlike those of StarGrid. With stars 0, 3 and 4 solved, row 2 gives 3.
// The count goes up only for solved stars, because && stops before it otherwise; a row past the
// last one gives -1.
int TFullFrameForm::SolvedRowToStarIndex(int row) const {
  if (row < 1) return -1;
  int seen = 0;
  for (std::size_t i = 0; i < Stars.size(); ++i)
    if (Stars[i].Status == ffsSolved && ++seen == row) return static_cast<int>(i);
  return -1;
}

int TFullFrameForm::CountSolvedStars() const {
  return static_cast<int>(
      std::count_if(Stars.begin(), Stars.end(), [](const TFullFrameStar& s) { return s.Status == ffsSolved; }));
}

// Checks images and settings first, then detects in both images, matches the two lists and makes
// the automatic selection. The status texts between the steps carry the progress.
void TFullFrameForm::btnDetectClick() {
  if (IntraImage.Empty() || ExtraImage.Empty()) {
    Problem(QStringLiteral("FullFrame"), QStringLiteral("Load both images first."), TMsgDlgType::mtInformation);
    return;
  }
  // The reader a batch job checks the set's keys with: a value the analysis
  // would not use as it stands is refused by name.
  TSetKeyReport report;
  const TFullFrameDetectionOptions options = FullFrameDetectionOptionsFrom(
      {edThreshold->text().toStdString(), edMaxStars->text().toStdString(), edMatchTolerance->text().toStdString(),
       edSeparation->text().toStdString()},
      report);
  // Returning here comes before anything is changed, so a refused setting leaves the earlier stars
  // and results in place.
  if (!report.Ok()) {
    Problem(QStringLiteral("FullFrame"), QString::fromStdString(report.ErrorText()), TMsgDlgType::mtError);
    return;
  }

  // An exception of the engine passes on to the application's handler once
  // the cursor and the controls are back.
  TRunLock lock({cbPreselectDirection, cbPhotometricCalibration},
                {btnClear, btnLoadIntra, btnLoadExtra, btnDetect, btnAnalyze, rbModel, edMaxStars, edThreshold,
                 edMatchTolerance, edSeparation, pgResults, btnClose});
  // Declared after the lock and therefore destroyed first: the cursor returns to normal before the
  // controls are enabled.
  TScopedWaitCursor wait;
  QElapsedTimer total, step;
  SetStatus(QStringLiteral("Detecting stars in INTRA image..."));
  // The detection blocks the event loop, so the status text has to be painted now.
  QCoreApplication::processEvents();
  total.start();
  step.start();
  DetectDefocusedStars(IntraImage, options, IntraDetections);
  const qint64 intraMs = step.restart();
  SetStatus(QStringLiteral("Detecting stars in EXTRA image..."));
  QCoreApplication::processEvents();
  // Starts the clock again, so that the time spent on painting the status is not counted as
  // detection.
  step.restart();
  DetectDefocusedStars(ExtraImage, options, ExtraDetections);
  const qint64 extraMs = step.restart();
  SetStatus(QStringLiteral("Matching stars between INTRA and EXTRA..."));
  QCoreApplication::processEvents();
  step.restart();
  // Emptied only after both detections have returned; an exception in either leaves the old list
  // standing.
  Stars.clear();
  double shiftX = 0.0, shiftY = 0.0;
  MatchFullFrameStars(IntraDetections, ExtraDetections, IntraImage.Width(), IntraImage.Height(), options, Stars,
                      shiftX, shiftY);
  const qint64 matchMs = step.restart();

  AutoSelectStarsForAnalysis();
  ShowExtra = false;
  HasResult = false;
  CurrentStar = -1;
  RefreshGrid();
  DrawField();
  ClearStarDetail();
  DrawStarMap();
  const qint64 drawMs = step.elapsed();
  const qint64 totalMs = total.elapsed();

  SetStatus(QString::fromStdString(Format("%d candidates; %s | INTRA %d ms; EXTRA %d ms; match %d ms; "
                                          "select/draw %d ms; total %d ms",
                                          static_cast<int>(Stars.size()),
                                          PreselectDirectionName(PreselectDirectionIndex()).toStdString(),
                                          static_cast<long long>(intraMs), static_cast<long long>(extraMs),
                                          static_cast<long long>(matchMs), static_cast<long long>(drawMs),
                                          static_cast<long long>(totalMs))));
  // When stars were found, this also clears the statistics and the profile of an earlier analysis
  // and brings the selection tab to the front.
  cbPreselectDirectionChange();
}

// Copies the window's options for the engine, analyses the selected stars and shows the tables,
// the profile and the first solved star. Without a selected star it only shows a message.
void TFullFrameForm::btnAnalyzeClick() {
  if (std::none_of(Stars.begin(), Stars.end(), [](const TFullFrameStar& s) { return s.Selected; })) {
    Problem(QStringLiteral("FullFrame"), QStringLiteral("Select at least one matched star."),
            TMsgDlgType::mtInformation);
    return;
  }
  TFullFrameAnalysisOptions options = DefaultFullFrameAnalysisOptions();
  // Entry 1 stands for diffraction; every other index, including no choice, runs SOR.
  options.Model = rbModel->ItemIndex() == 1 ? mfmDiffraction : mfmSOR;
  options.DM = Options.DM;
  options.Iterations = Options.Iterations;
  options.ZernikeOrder = Options.ZernikeOrder;
  options.SubPixelStep = Options.SubPixelStep;
  // Half the window's limit, but never below 3: a limit of 10 gives 5, one of 4 gives 3.
  options.MaxShiftPx = std::max(3, Options.MaxShiftPx / 2);
  options.RotateExtra180 = Options.RotateExtra180;
  options.AutoCollimation = Options.AutoCollimation;
  options.RemoveTilt = Options.RemoveTilt;
  options.RemoveDefocus = Options.RemoveDefocus;
  options.RemoveComa = Options.RemoveComa;
  options.RemoveAstigmatism = Options.RemoveAstigmatism;
  options.RemoveSpherical = Options.RemoveSpherical;

  {
    // The surrounding block ends the lock before the final event processing, so the commands are
    // available again by then.
    TRunLock lock({cbPreselectDirection, cbPhotometricCalibration, btnAnalyze},
                  {btnClear, btnLoadIntra, btnLoadExtra, btnDetect, rbModel, edMaxStars, edThreshold,
                   edMatchTolerance, edSeparation, pgResults, btnClose});
    TScopedWaitCursor wait;
    SetStatus(QStringLiteral("Analyzing selected field stars..."));
    QCoreApplication::processEvents();
    try {
      // Emptied before the run, so that a failure does not leave the average and statistics of an
      // earlier one.
      AverageResult = TWavefrontResult{};
      Statistics = TFullFrameStatistics{};
      AnalyzeFullFrameStars(IntraImage, ExtraImage, Stars, Instrument, DefocusSign, options, Obstruction,
                            AverageResult, AverageCalibration, Statistics);
      // Set before the tables and pictures are refreshed; an exception from one of those takes it
      // back below.
      HasResult = true;
      RefreshGrid();
      DrawField();
      DrawStarMap();
      SetStatus(QStringLiteral("Preparing MTF field plot..."));
      QCoreApplication::processEvents();
      DrawProfile();
      if (StarResultsGrid->rowCount() > 0 && CountSolvedStars() > 0)
        ShowStarDetail(SolvedRowToStarIndex(1));
      else
        ClearStarDetail();
      pgResults->setCurrentWidget(TabResults);
    } catch (const std::exception& e) {
      // Unlike detection, the analysis reports its exceptions here and does not pass them on. A
      // batch run therefore learns of the failure through HasResult.
      HasResult = false;
      Problem(QStringLiteral("FullFrame analysis"), QString::fromUtf8(e.what()), TMsgDlgType::mtError);
    }
  }
  SetStatus(QStringLiteral(" "));
  QCoreApplication::processEvents();
}
