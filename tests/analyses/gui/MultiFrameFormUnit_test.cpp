// The multi-frame window offscreen: construction, the option controls and
// their round trip, the change handlers and their guards, the status line,
// the grids, the four layouts at the design size and at a narrow width, the
// layout audit and screenshots of every page.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "MultiFrameFormUnit.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoZoom.h"

namespace {

// Expected distances are written in design pixels and scaled here, so the layout tests also hold
// at another screen density.
int S(int n) { return ScalePx(n); }

// Handling one layout event can post another, for instance when a wrapped label changes the height
// of its panel. Four rounds let such chains finish, and the fixed number keeps a layout that does
// not come to rest from hanging the test.
void Settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

TRoddierInstrument TestInstrument() {
  TRoddierInstrument instrument;
  instrument.ApertureMm = 200;
  instrument.FocalLengthMm = 1000;
  instrument.PixelSizeUm = 2.9;
  instrument.Binning = 1;
  instrument.WavelengthNm = 555;
  // Negative on purpose: the window shows the magnitude 0.800000 in its field while the instrument
  // has to keep the sign.
  instrument.DefocusMm = -0.8;
  return instrument;
}

// Options that differ from the defaults in fields the window has no
// controls for, so that a round trip shows they are kept.
TMultiFrameOptions TestOptions() {
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  options.Iterations = 1234;
  options.ZernikeOrder = 10;
  options.SORRelaxation = 1.5;
  options.MaxShiftPx = 17;
  options.RemoveComa = false;
  options.AutoCollimation = true;
  options.ArtificialStarDistanceM = 42;
  options.DiameterRatioTolerance = 0.2;
  options.GroupDriftToleranceNm = 7;
  options.RobustMinRelativeDeviation = 0.4;
  options.DM.DMPasses = 5;
  return options;
}

// Creates one window per test with a defocus sign of -1, a default disc of 120 px and an
// obstruction of 0.3, values that the construction test looks for again. The window has no owner
// widget, so form_ alone owns it.
class MultiFrameForm : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    form_ = TMultiFrameForm::CreateConfigured(nullptr, TestInstrument(), -1, TestOptions(), 120, 0.3);
  }
  void TearDown() override { form_.reset(); }

  void ShowAt(int width, int height) {
    // The window is created with its design size as its minimum, and Qt would enlarge a smaller
    // request to that minimum. Once lowered, the minimum stays at 0 for the rest of the test.
    if (width < form_->minimumWidth() || height < form_->minimumHeight()) form_->setMinimumSize(0, 0);
    form_->resize(width, height);
    form_->show();
    Settle();
  }
  // Visits the pages one after another, because a page is laid out and shown only while it is the
  // current one. The findings are joined into one text that is empty when there are none, and the
  // first page is selected again at the end.
  QString Audit(const QString& prefix) {
    QStringList lines;
    for (int i = 0; i < form_->PageControlMain->count(); ++i) {
      form_->PageControlMain->setCurrentIndex(i);
      Settle();
      // The page number in the prefix counts from 0, so "design page 1" is the results page.
      AuditFormLayout(form_.get(), prefix + QStringLiteral(" page %1").arg(i), lines);
    }
    form_->PageControlMain->setCurrentIndex(0);
    Settle();
    return lines.join(QLatin1Char('\n'));
  }
  void Screenshots(const QString& name) {
    // One name per page in tab order; a new page needs a new name here, since the loop runs over
    // the pages and not over this array.
    const char* pages[] = {"images", "results", "protocol"};
    for (int i = 0; i < form_->PageControlMain->count(); ++i) {
      form_->PageControlMain->setCurrentIndex(i);
      Settle();
      EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MultiFrame_%1_%2").arg(name, QLatin1String(pages[i])))
                       .isEmpty());
    }
    form_->PageControlMain->setCurrentIndex(0);
    Settle();
  }

  std::unique_ptr<TMultiFrameForm> form_;
};


// A grey ramp with a frame in the preview, so that the screenshots show
// where the picture lies.
void FillPreview(TImage* image) {
  QImage picture(160, 120, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      // The outermost pixels are 40 and form the frame; inside it the grey runs from 61 at x = 1
      // to 218 at x = 158, which stays below 255.
      const int g = x == 0 || y == 0 || x == picture.width() - 1 || y == picture.height() - 1 ? 40 : 60 + x;
      picture.setPixel(x, y, qRgb(g, g, g));
    }
  image->SetPicture(picture);
}

// A column without a header item contributes an empty text, so the texts after it keep their
// positions.
QStringList HeaderTexts(const QTableWidget* grid) {
  QStringList texts;
  for (int c = 0; c < grid->columnCount(); ++c)
    texts << (grid->horizontalHeaderItem(c) ? grid->horizontalHeaderItem(c)->text() : QString());
  return texts;
}

// Positions are relative to the parent, so two controls can be compared by CentreY or Bottom only
// if they lie in the same panel.
int CentreY(const QWidget* control) { return control->y() + control->height() / 2; }
int Bottom(const QWidget* control) { return control->y() + control->height(); }

// Pretends an analysis has finished.
void FakeResult(TMultiFrameForm& f) {
  // Fills the flag, the pairs, the combined map, the statistics and both labels with values that
  // differ from the cleared state, so ResultCleared and ResultKept can tell a partial reset from a
  // complete one.
  f.HasResult = true;
  f.PairResults.resize(2);
  f.CombinedResult.RMS = 12.5;
  f.Statistics.PairsFormed = 2;
  f.SetResultSummary(QStringLiteral("2 pairs combined"));
  f.SetStatus(QStringLiteral("Finished"));
}

// True only if every part of the result is gone; a handler that cleared the numbers but left a
// label would fail here.
bool ResultCleared(const TMultiFrameForm& f) {
  return !f.HasResult && f.PairResults.empty() && f.CombinedResult.RMS == 0 && f.Statistics.PairsFormed == 0 &&
         f.LabelStatus->text() == QLatin1String("No result yet.") &&
         f.LabelResultSummary->text() == QLatin1String("No result yet.");
}

// Repeats the values written by FakeResult, so the two have to be changed together. 12.5 is exact
// in binary and can be compared with ==.
bool ResultKept(const TMultiFrameForm& f) {
  return f.HasResult && f.PairResults.size() == 2 && f.CombinedResult.RMS == 12.5 && f.Statistics.PairsFormed == 2 &&
         f.LabelStatus->text() == QLatin1String("Finished") &&
         f.LabelResultSummary->text() == QLatin1String("2 pairs combined");
}

// Checks a window that has just been created: its arguments, its empty state, its captions and
// lists, the three grids, and that closing it does not destroy it.
TEST_F(MultiFrameForm, ConstructionCopiesTheArgumentsAndBuildsTheControls) {
  TMultiFrameForm& f = *form_;
  EXPECT_EQ(f.windowTitle(), QStringLiteral("OrvoRoddier - Multiple INTRA/EXTRA Images"));
  EXPECT_EQ(f.size(), QSize(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight));
  EXPECT_EQ(f.minimumSize(), QSize(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight));
  // Closing must not delete the window, because form_ still owns it and would delete it a second
  // time.
  EXPECT_FALSE(f.testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(f.windowFlags() & Qt::WindowMaximizeButtonHint);

  EXPECT_EQ(f.Instrument.DefocusMm, -0.8);
  EXPECT_EQ(f.Instrument.FocalLengthMm, 1000);
  EXPECT_EQ(f.DefocusSign, -1);
  // The disc diameter and the obstruction are the last two arguments of CreateConfigured; distinct
  // values show that they have not been swapped.
  EXPECT_EQ(f.DefaultDiscPx, 120);
  EXPECT_EQ(f.Obstruction, 0.3);
  EXPECT_EQ(f.Options.Iterations, 1234);
  EXPECT_TRUE(f.Ready);
  EXPECT_FALSE(f.HasResult);
  EXPECT_FALSE(f.Updating);
  EXPECT_TRUE(f.Frames.empty());
  EXPECT_TRUE(f.PairResults.empty());
  EXPECT_EQ(f.LabelStatus->text(), QStringLiteral("No result yet."));
  EXPECT_EQ(f.LabelResultSummary->text(), QStringLiteral("No result yet."));
  EXPECT_FALSE(f.TestLog);
  EXPECT_FALSE(f.BatchLines);
  // The timer exists from the start but must not run in an ordinary window.
  ASSERT_NE(f.TestTimer, nullptr);
  EXPECT_FALSE(f.TestTimer->isActive());

  // The registration list in the order of TRegistrationMethod.
  ASSERT_EQ(f.ComboRegMethod->count(), 3);
  // The entries are looked up by enum value, so this fails if the list order and the enum drift
  // apart; the selected index stands for the method.
  for (TRegistrationMethod m : {rmDiscCentroid, rmDiscEdge, rmGradientCorrelation})
    EXPECT_EQ(f.ComboRegMethod->itemText(m), QString::fromStdString(RegistrationMethodText(m)));
  ASSERT_EQ(f.ComboPairing->count(), 3);
  EXPECT_EQ(f.ComboPairing->itemText(pmSymmetric), QStringLiteral("symmetric (|dz| within tol.)"));
  EXPECT_EQ(f.ComboPairing->itemText(pmAllowAsymmetric), QStringLiteral("asymmetric allowed"));
  EXPECT_EQ(f.ComboPairing->itemText(pmManual), QStringLiteral("manual (Pair # column)"));
  EXPECT_EQ(f.rbMode->title(), QStringLiteral("Analysis model"));
  EXPECT_EQ(f.rbMode->Item(0), QStringLiteral("SOR Neumann"));
  EXPECT_EQ(f.rbMode->Item(1), QStringLiteral("DM (Diffraction Model)"));
  // Two columns put both model buttons on one row, which the bottom panel test checks by position.
  EXPECT_EQ(f.rbMode->Columns(), 2);

  ASSERT_EQ(f.PageControlMain->count(), 3);
  EXPECT_EQ(f.PageControlMain->currentIndex(), 0);
  EXPECT_EQ(f.PageControlMain->tabText(0), QStringLiteral("Images and registration"));
  EXPECT_EQ(f.PageControlMain->tabText(1), QStringLiteral("Result and statistics"));
  EXPECT_EQ(f.PageControlMain->tabText(2), QStringLiteral("Protocol"));
  EXPECT_TRUE(f.MemoProtocol->isReadOnly());
  EXPECT_EQ(f.MemoProtocol->lineWrapMode(), QPlainTextEdit::NoWrap);

  EXPECT_TRUE(f.btnAnalyze->isDefault());
  EXPECT_EQ(f.btnAnalyze->text(), QStringLiteral("Analyze all"));
  EXPECT_EQ(f.btnClose->text(), QStringLiteral("Close"));
  EXPECT_EQ(f.cbPhotometricCalibration->text(), QStringLiteral("Photometric calibration"));
  EXPECT_EQ(f.SaveImageDialog->Title, QStringLiteral("Save picture"));
  EXPECT_EQ(f.SaveImageDialog->DefaultExt, QStringLiteral(".png"));
  EXPECT_TRUE(f.SaveImageDialog->OverwritePrompt);
  EXPECT_TRUE(f.OpenDialogImages->AllowMultiSelect);
  EXPECT_TRUE(f.OpenDialogImages->FileMustExist);
  EXPECT_EQ(f.miImageFit->text(), QStringLiteral("Whole picture"));
  EXPECT_EQ(f.miImageSave->text(), QStringLiteral("Save picture as shown..."));
  EXPECT_EQ(f.miImageSaveFull->text(), QStringLiteral("Save the whole picture..."));

  // Each grid: its header, one empty row, no fixed column; only the frame
  // grid is edited in place.
  for (QTableWidget* grid : {f.StringGridFrames, f.GridPairs, f.GridStatistics}) {
    EXPECT_EQ(grid->rowCount(), 1) << grid->objectName().toStdString();
    EXPECT_TRUE(grid->verticalHeader()->isHidden());
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    // The empty row has no items at all rather than items with empty texts, so code reading a cell
    // has to expect a null item.
    for (int c = 0; c < grid->columnCount(); ++c) EXPECT_EQ(grid->item(0, c), nullptr);
  }
  EXPECT_NE(f.StringGridFrames->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(f.GridPairs->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(f.GridStatistics->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(HeaderTexts(f.StringGridFrames).join(QLatin1Char('|')),
            QStringLiteral("Use|Type|File|Defocus [mm; +/- opt.; 0=instr.]|Diameter [px; 0=auto]|Dimensions|Status|"
                           "Pair #|Measured dia. [px]"));
  EXPECT_EQ(f.GridPairs->columnCount(), 14);
  EXPECT_EQ(f.GridStatistics->columnCount(), 12);

  // Closing hides the window; its owner frees it.
  QPointer<TMultiFrameForm> guard(form_.get());
  // A QPointer becomes null when its object is destroyed, so the survival of the window can be
  // tested before the window is touched again.
  f.show();
  Settle();
  f.close();
  Settle();
  EXPECT_FALSE(guard.isNull());
  EXPECT_FALSE(f.isVisible());
}

// Checks hint texts for their line breaks as well as their words, and that the controls are set up
// to show them.
TEST_F(MultiFrameForm, HintsCarryTheirLineBreaksAndShow) {
  TMultiFrameForm& f = *form_;
  EXPECT_EQ(f.edRobustSigma->toolTip(),
            QStringLiteral("Outlier test inside each defocus group of at least 3 pairs: a pair is rejected when its RMS "
                           "differs from the group median by more than this number of robust sigmas (1.4826 x MAD, but "
                           "at least the pairs' own noise and 2 % of the median RMS, so that noise alone never rejects "
                           "a pair).\nTypical 3 to 3.5; 0 = no outlier test."));
  EXPECT_EQ(f.edMinCorrelation->toolTip(),
            QStringLiteral("Registered pairs with a lower INTRA / EXTRA correlation (-1 to 1) are rejected.\n"
                           "-1 = no limit."));
  // Two line breaks make three lines, one for each pairing mode.
  EXPECT_EQ(f.ComboPairing->toolTip().count(QLatin1Char('\n')), 2);
  EXPECT_TRUE(f.ComboPairing->toolTip().startsWith(
      QStringLiteral("symmetric: INTRA and EXTRA images with the same |dz| within the tolerance.\nasymmetric allowed: ")));
  EXPECT_TRUE(f.ComboPairing->toolTip().endsWith(
      QStringLiteral("|dz|.\nmanual: pairs are given by the Pair # column of the table.")));
  EXPECT_TRUE(f.ComboRegMethod->toolTip().startsWith(
      QStringLiteral("How the INTRA and EXTRA discs are centred on each other.\nDisc centroid is recommended; ")));
  // A text in toolTip() alone is not enough; each of these controls must also be one that shows
  // its hint.
  for (QWidget* control : std::initializer_list<QWidget*>{
           f.edDefaultDefocus, f.edRobustSigma, f.edMinCorrelation, f.EditPairTol, f.EditAsymThreshold, f.ComboPairing,
           f.ComboRegMethod, f.StringGridFrames, f.CheckRejectInconsistent, f.CheckAutoModel, f.CheckResidualWeights,
           f.CheckAllGroups, f.btnPreviewPairs, f.cbPhotometricCalibration})
    EXPECT_TRUE(ControlShowsHint(control)) << control->objectName().toStdString();
  // The hints of these three fields consist of a single line.
  for (QWidget* control : std::initializer_list<QWidget*>{f.edDefaultDefocus, f.EditPairTol, f.EditAsymThreshold})
    EXPECT_FALSE(control->toolTip().contains(QLatin1Char('\n'))) << control->objectName().toStdString();
}

// Checks the direction from the options to the controls: first the values given at creation, then
// a second set that moves most fields away from them.
TEST_F(MultiFrameForm, OptionsAreWrittenInTheirFormats) {
  TMultiFrameForm& f = *form_;
  // The defaults, the instrument's defocus as a magnitude.
  EXPECT_EQ(f.edDefaultDefocus->text(), QStringLiteral("0.800000"));
  EXPECT_EQ(f.edRobustSigma->text(), QStringLiteral("3.5"));
  EXPECT_EQ(f.edMinCorrelation->text(), QStringLiteral("-1.000"));
  EXPECT_EQ(f.EditPairTol->text(), QStringLiteral("0.050"));
  EXPECT_EQ(f.EditAsymThreshold->text(), QStringLiteral("30.0"));
  EXPECT_EQ(f.ComboPairing->currentIndex(), 0);
  EXPECT_EQ(f.ComboRegMethod->currentIndex(), 0);
  EXPECT_TRUE(f.CheckBoxUseRegistration->isChecked());
  EXPECT_TRUE(f.CheckBoxRotateExtra->isChecked());
  EXPECT_TRUE(f.CheckBoxRobustMedian->isChecked());
  EXPECT_FALSE(f.CheckAutoModel->isChecked());
  EXPECT_FALSE(f.CheckRejectInconsistent->isChecked());
  EXPECT_TRUE(f.CheckResidualWeights->isChecked());  // cwResidual
  EXPECT_FALSE(f.CheckAllGroups->isChecked());       // gcConsistentGroupsOnly
  EXPECT_EQ(f.rbMode->ItemIndex(), 0);

  // Several values have more digits than their field shows: 0.12345 appears as 0.123 and 1.23456
  // as 1.235. The asymmetry threshold is a fraction in the options and per cent in the window, so
  // 0.125 appears as 12.5.
  f.Options.RobustSigmaLimit = 3.0;
  f.Options.MinCorrelation = 0.12345;
  f.Options.PairingToleranceMm = 1.23456;
  f.Options.AsymmetryThreshold = 0.125;
  f.Options.PairingMode = pmManual;
  f.Options.RegistrationMethod = rmGradientCorrelation;
  // Two enums are shown as check boxes: cwEqual clears the residual weight box, and gcAllGroups
  // ticks the box for all groups.
  f.Options.CombineWeighting = cwEqual;
  f.Options.GroupCombination = gcAllGroups;
  f.Options.Model = mfmDiffraction;
  f.Options.RejectInconsistentPairs = true;
  f.Options.AutoModelByAsymmetry = true;
  f.Options.UseRegistration = false;
  f.Instrument.DefocusMm = 1.25;
  // Changing the options does not touch the window by itself; they become visible only through
  // this call.
  f.ApplyOptionsToControls();
  EXPECT_EQ(f.edDefaultDefocus->text(), QStringLiteral("1.250000"));
  EXPECT_EQ(f.edRobustSigma->text(), QStringLiteral("3.0"));
  EXPECT_EQ(f.edMinCorrelation->text(), QStringLiteral("0.123"));
  EXPECT_EQ(f.EditPairTol->text(), QStringLiteral("1.235"));
  EXPECT_EQ(f.EditAsymThreshold->text(), QStringLiteral("12.5"));
  EXPECT_EQ(f.ComboPairing->currentIndex(), 2);
  EXPECT_EQ(f.ComboRegMethod->currentIndex(), 2);
  EXPECT_FALSE(f.CheckResidualWeights->isChecked());
  EXPECT_TRUE(f.CheckAllGroups->isChecked());
  EXPECT_EQ(f.rbMode->ItemIndex(), 1);
  EXPECT_TRUE(f.CheckRejectInconsistent->isChecked());
  EXPECT_TRUE(f.CheckAutoModel->isChecked());
  EXPECT_FALSE(f.CheckBoxUseRegistration->isChecked());
  // The sigma field shows at least one decimal and up to three: 3.0 stays "3.0" while 2.12345
  // becomes "2.123".
  f.Options.RobustSigmaLimit = 2.12345;
  f.ApplyOptionsToControls();
  EXPECT_EQ(f.edRobustSigma->text(), QStringLiteral("2.123"));
  // Writing the options while ready clears nothing: the change handlers
  // of those controls are not the window's concern here.
}

// Checks the direction from the controls to the options: number parsing and limits, the lists and
// boxes, a full round trip, and the fields that have no control.
TEST_F(MultiFrameForm, ControlsAreReadBackIntoTheOptions) {
  TMultiFrameForm& f = *form_;
  using TAct = std::function<void(TMultiFrameForm&)>;
  using TGet = std::function<double(const TMultiFrameOptions&)>;
  // These getters return enums as double too, so a single table with one expected number can cover
  // fields of different types.
  const TGet tolerance = [](const TMultiFrameOptions& o) { return o.PairingToleranceMm; };
  const TGet sigma = [](const TMultiFrameOptions& o) { return o.RobustSigmaLimit; };
  const TGet correlation = [](const TMultiFrameOptions& o) { return o.MinCorrelation; };
  const TGet threshold = [](const TMultiFrameOptions& o) { return o.AsymmetryThreshold; };
  const TGet pairing = [](const TMultiFrameOptions& o) { return double(o.PairingMode); };
  const TGet registration = [](const TMultiFrameOptions& o) { return double(o.RegistrationMethod); };
  const TGet model = [](const TMultiFrameOptions& o) { return double(o.Model); };
  const TGet weighting = [](const TMultiFrameOptions& o) { return double(o.CombineWeighting); };
  const TGet groups = [](const TMultiFrameOptions& o) { return double(o.GroupCombination); };
  // Makes an action that types a text into the edit named by a member pointer. It stores only the
  // pointer to the text, which is sound for the string literals used in the table.
  auto type = [](QLineEdit* TMultiFrameForm::*edit, const char* text) -> TAct {
    return [edit, text](TMultiFrameForm& form) { (form.*edit)->setText(QString::fromUtf8(text)); };
  };
  // Before changes the options, Act changes the controls, and Field picks the option that is then
  // compared with Expected.
  struct TCase {
    const char* Name;
    TAct Before;  // on the options, before they are written into the controls
    TAct Act;
    TGet Field;
    double Expected;
  };
  const TAct none = [](TMultiFrameForm&) {};
  // Text that is no finite number keeps the previous option: "abc" leaves 0.07 and "1e999" leaves
  // 0.05. Numbers out of range are limited: a tolerance of -1 becomes 0 and a correlation of 1.7
  // becomes 1. Sigma has a gap: 0 and below turn the test off as 0, but a positive 0.05 is raised
  // to 0.1. A list without a selection keeps its option, while a model group without one gives
  // SOR.
  const TCase cases[] = {
      {"decimal comma", none, type(&TMultiFrameForm::EditPairTol, "2,5"), tolerance, 2.5},
      {"tolerance no number", [](TMultiFrameForm& x) { x.Options.PairingToleranceMm = 0.07; },
       type(&TMultiFrameForm::EditPairTol, "abc"), tolerance, 0.07},
      {"tolerance empty", none, type(&TMultiFrameForm::EditPairTol, ""), tolerance, 0.05},
      {"tolerance negative", none, type(&TMultiFrameForm::EditPairTol, "-1"), tolerance, 0.0},
      {"tolerance overflow", none, type(&TMultiFrameForm::EditPairTol, "1e999"), tolerance, 0.05},
      {"sigma 0: no outlier test, as the hint says", none, type(&TMultiFrameForm::edRobustSigma, "0"), sigma, 0.0},
      {"sigma below 0: no outlier test", none, type(&TMultiFrameForm::edRobustSigma, "-2"), sigma, 0.0},
      {"sigma 0.05", none, type(&TMultiFrameForm::edRobustSigma, "0.05"), sigma, 0.1},
      {"sigma blanks and comma", none, type(&TMultiFrameForm::edRobustSigma, " 3,25 "), sigma, 3.25},
      {"sigma no number", none, type(&TMultiFrameForm::edRobustSigma, "x"), sigma, 3.5},
      {"correlation above 1", none, type(&TMultiFrameForm::edMinCorrelation, "1.7"), correlation, 1.0},
      {"correlation below -1", none, type(&TMultiFrameForm::edMinCorrelation, "-3"), correlation, -1.0},
      {"correlation inside", none, type(&TMultiFrameForm::edMinCorrelation, "0,45"), correlation, 0.45},
      {"threshold per cent", none, type(&TMultiFrameForm::EditAsymThreshold, "35"), threshold, 0.35},
      {"threshold negative", none, type(&TMultiFrameForm::EditAsymThreshold, "-5"), threshold, 0.0},
      {"threshold no number", none, type(&TMultiFrameForm::EditAsymThreshold, "30 %"), threshold, 0.3},
      {"pairing picked", none, [](TMultiFrameForm& x) { x.ComboPairing->setCurrentIndex(1); }, pairing,
       double(pmAllowAsymmetric)},
      {"pairing none selected", [](TMultiFrameForm& x) { x.Options.PairingMode = pmManual; },
       [](TMultiFrameForm& x) { x.ComboPairing->setCurrentIndex(-1); }, pairing, double(pmManual)},
      {"registration picked", none, [](TMultiFrameForm& x) { x.ComboRegMethod->setCurrentIndex(2); }, registration,
       double(rmGradientCorrelation)},
      {"registration none selected", [](TMultiFrameForm& x) { x.Options.RegistrationMethod = rmDiscEdge; },
       [](TMultiFrameForm& x) { x.ComboRegMethod->setCurrentIndex(-1); }, registration, double(rmDiscEdge)},
      {"DM picked", none, [](TMultiFrameForm& x) { x.rbMode->SetItemIndex(1); }, model, double(mfmDiffraction)},
      {"no model picked", [](TMultiFrameForm& x) { x.Options.Model = mfmDiffraction; },
       [](TMultiFrameForm& x) { x.rbMode->SetItemIndex(-1); }, model, double(mfmSOR)},
      {"equal weights", none, [](TMultiFrameForm& x) { x.CheckResidualWeights->setChecked(false); }, weighting,
       double(cwEqual)},
      {"all groups", none, [](TMultiFrameForm& x) { x.CheckAllGroups->setChecked(true); }, groups,
       double(gcAllGroups)},
  };
  for (const TCase& c : cases) {
    // Every row starts from the same options. Before has to run ahead of ApplyOptionsToControls,
    // which would otherwise write the unchanged values, and Act after it, or its input would be
    // overwritten.
    f.Options = TestOptions();
    c.Before(f);
    f.ApplyOptionsToControls();
    c.Act(f);
    f.UpdateOptions();
    // The comparison is exact, so the per cent conversion must give precisely the double nearest
    // to 0.35 for a typed 35, and the limits precisely 0, 0.1, 1 and -1.
    EXPECT_EQ(c.Field(f.Options), c.Expected) << c.Name;
  }

  // The threshold typed in per cent comes back in per cent.
  f.EditAsymThreshold->setText(QStringLiteral("35"));
  // The value goes from 35 to the fraction 0.35 and back to "35.0"; a conversion missing in one
  // direction would show up as 0.4 or 3500.0.
  f.UpdateOptions();
  f.ApplyOptionsToControls();
  EXPECT_EQ(f.EditAsymThreshold->text(), QStringLiteral("35.0"));

  // The flags follow their boxes both ways.
  struct TFlag {
    // Pairs a box with the option it controls through a member pointer, so that one loop can cover
    // the plain flags.
    QCheckBox* Box;
    bool TMultiFrameOptions::*Field;
  };
  const TFlag flags[] = {{f.CheckBoxUseRegistration, &TMultiFrameOptions::UseRegistration},
                         {f.CheckBoxRotateExtra, &TMultiFrameOptions::RotateExtra180},
                         {f.CheckBoxRobustMedian, &TMultiFrameOptions::UseMedian},
                         {f.CheckAutoModel, &TMultiFrameOptions::AutoModelByAsymmetry},
                         {f.CheckRejectInconsistent, &TMultiFrameOptions::RejectInconsistentPairs}};
  for (const TFlag& flag : flags) {
    // Setting a box first on and then off changes it at least once whatever its state was, so an
    // option that ignores its box cannot pass.
    for (bool on : {true, false}) {
      flag.Box->setChecked(on);
      f.UpdateOptions();
      EXPECT_EQ(f.Options.*flag.Field, on) << flag.Box->objectName().toStdString();
    }
  }

  // Untouched controls give the options back unchanged, and the options
  // without a control keep the values given at creation.
  f.Options = TestOptions();
  // Writes the options into the controls and reads them back at once, with nothing touched in
  // between.
  f.ApplyOptionsToControls();
  f.UpdateOptions();
  const TMultiFrameOptions given = TestOptions();
  const TMultiFrameOptions& o = f.Options;
  // Exact equality is possible because the given values fit the decimals shown: 0.05 is written as
  // 0.050 and the fraction 0.3 as 30.0. A default with more digits would come back rounded and
  // fail here.
  EXPECT_EQ(o.RobustSigmaLimit, given.RobustSigmaLimit);
  EXPECT_EQ(o.MinCorrelation, given.MinCorrelation);
  EXPECT_EQ(o.PairingToleranceMm, given.PairingToleranceMm);
  EXPECT_EQ(o.AsymmetryThreshold, given.AsymmetryThreshold);
  EXPECT_EQ(o.PairingMode, given.PairingMode);
  EXPECT_EQ(o.RegistrationMethod, given.RegistrationMethod);
  EXPECT_EQ(o.CombineWeighting, given.CombineWeighting);
  EXPECT_EQ(o.GroupCombination, given.GroupCombination);
  EXPECT_EQ(o.Model, given.Model);
  // From here on come mostly fields without a control. Reading the controls has to change Options
  // in place; building a new set from the window would lose these values.
  EXPECT_EQ(o.Iterations, 1234);
  EXPECT_EQ(o.ZernikeOrder, 10);
  EXPECT_EQ(o.SORRelaxation, 1.5);
  EXPECT_EQ(o.MaxShiftPx, 17);
  EXPECT_FALSE(o.RemoveComa);
  EXPECT_TRUE(o.AutoCollimation);
  EXPECT_EQ(o.ArtificialStarDistanceM, 42);
  EXPECT_EQ(o.DiameterRatioTolerance, 0.2);
  EXPECT_EQ(o.GroupDriftToleranceNm, 7);
  EXPECT_EQ(o.RobustMinRelativeDeviation, 0.4);
  EXPECT_EQ(o.DM.DMPasses, 5);
  EXPECT_EQ(o.MaxAsymmetry, given.MaxAsymmetry);
  EXPECT_EQ(o.SubPixelStep, given.SubPixelStep);
  EXPECT_EQ(o.ScaleToCommonPupil, given.ScaleToCommonPupil);
  // The default defocus field is not read back.
  f.edDefaultDefocus->setText(QStringLiteral("5"));
  // The typed 5 must not reach the instrument, which still holds -0.8 with its sign.
  f.UpdateOptions();
  EXPECT_EQ(f.Instrument.DefocusMm, -0.8);
}

// Checks the parser behind the number fields: the text has to be one finite number from start to
// end, apart from blanks around it, or the default is returned.
TEST_F(MultiFrameForm, ReadFloatTakesCommaOrPointAndElseTheDefault) {
  struct TCase {
    const char* Text;
    double Expected;
  };
  // The comma is a decimal separator and not a thousands separator, so "1,234.5" has one separator
  // too many and gives the default. A unit as in "2 mm", hexadecimal digits, nan, inf and numbers
  // too large for a double do so as well.
  const TCase cases[] = {
      {"1,5", 1.5},     {"1.5", 1.5},      {"  2,5  ", 2.5},   {"-0.25", -0.25},  {"+3", 3.0},
      {"1e-3", 0.001},  {",5", 0.5},       {"", 7.0},          {"   ", 7.0},      {"abc", 7.0},
      {"1,234.5", 7.0}, {"1.2.3", 7.0},    {"2 mm", 7.0},      {"nan", 7.0},      {"inf", 7.0},
      {"-inf", 7.0},    {"1e999", 7.0},    {"-1e999", 7.0},    {"0x10", 7.0},     {"--1", 7.0},
  };
  // The default 7 is the value of none of the texts, so a 7 can only mean that the text was
  // refused.
  for (const TCase& c : cases)
    EXPECT_EQ(TMultiFrameForm::ReadFloat(QString::fromUtf8(c.Text), 7.0), c.Expected) << '"' << c.Text << '"';
  // The default is handed back unchanged even when it is NaN. NaN does not equal itself, hence
  // isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(TMultiFrameForm::ReadFloat(QStringLiteral("x"), std::numeric_limits<double>::quiet_NaN())));
}

// Runs through the option controls and checks which of them discard a finished result, then the
// two flags that suppress this, then what clearing does to the frames.
TEST_F(MultiFrameForm, OnlyTheOptionsThatInvalidateAResultClearIt) {
  TMultiFrameForm& f = *form_;
  using TAct = std::function<void(TMultiFrameForm&)>;
  struct TCase {
    const char* Name;
    TAct Change;
    bool Clears;
  };
  // Each change really alters its control, for instance the tolerance from 0.050 to 0.1. Setting
  // the value already present would emit no change signal and prove nothing about the handler.
  const TCase cases[] = {
      {"CheckRejectInconsistent", [](TMultiFrameForm& x) { x.CheckRejectInconsistent->toggle(); }, true},
      {"ComboPairing", [](TMultiFrameForm& x) { x.ComboPairing->setCurrentIndex(2); }, true},
      {"EditPairTol", [](TMultiFrameForm& x) { x.EditPairTol->setText(QStringLiteral("0.1")); }, true},
      {"ComboRegMethod", [](TMultiFrameForm& x) { x.ComboRegMethod->setCurrentIndex(1); }, true},
      {"CheckAutoModel", [](TMultiFrameForm& x) { x.CheckAutoModel->toggle(); }, true},
      {"EditAsymThreshold", [](TMultiFrameForm& x) { x.EditAsymThreshold->setText(QStringLiteral("40")); }, true},
      {"CheckResidualWeights", [](TMultiFrameForm& x) { x.CheckResidualWeights->toggle(); }, true},
      {"CheckAllGroups", [](TMultiFrameForm& x) { x.CheckAllGroups->click(); }, true},
      {"edDefaultDefocus", [](TMultiFrameForm& x) { x.edDefaultDefocus->setText(QStringLiteral("1")); }, false},
      {"edRobustSigma", [](TMultiFrameForm& x) { x.edRobustSigma->setText(QStringLiteral("3")); }, false},
      {"edMinCorrelation", [](TMultiFrameForm& x) { x.edMinCorrelation->setText(QStringLiteral("0.5")); }, false},
      {"CheckBoxUseRegistration", [](TMultiFrameForm& x) { x.CheckBoxUseRegistration->toggle(); }, false},
      {"CheckBoxRotateExtra", [](TMultiFrameForm& x) { x.CheckBoxRotateExtra->toggle(); }, false},
      {"CheckBoxRobustMedian", [](TMultiFrameForm& x) { x.CheckBoxRobustMedian->click(); }, false},
  };
  for (const TCase& c : cases) {
    // The result is faked again for each row, because the row before may have cleared it. The
    // controls themselves keep the changes of earlier rows.
    FakeResult(f);
    c.Change(f);
    if (c.Clears)
      EXPECT_TRUE(ResultCleared(f)) << c.Name;
    else
      EXPECT_TRUE(ResultKept(f)) << c.Name;
  }

  // Not before the window is ready, nor while the frame grid is filled.
  FakeResult(f);
  // While Ready is false a box and an edit change without effect; the flag is set again before the
  // check so that the next part starts from a working window.
  f.Ready = false;
  f.CheckAllGroups->toggle();
  f.EditPairTol->setText(QStringLiteral("0.3"));
  f.Ready = true;
  EXPECT_TRUE(ResultKept(f));
  // Updating guards in the same way, but Ready stays true here, so this flag alone has to stop the
  // handler.
  f.Updating = true;
  f.CheckAllGroups->toggle();
  f.Updating = false;
  EXPECT_TRUE(ResultKept(f));

  // Clearing resets the frames' status.
  TRoddierFrame used, unused;
  // One frame carries the traces of an analysis and the other is disabled and rejected; both must
  // return to the loaded state.
  used.Status = rfsSolved;
  used.StatusText = "pair 1";
  unused.Enabled = false;
  unused.Status = rfsRejected;
  f.Frames = {used, unused};
  f.ClearAnalysis();
  EXPECT_EQ(f.Frames[0].Status, rfsLoaded);
  EXPECT_EQ(f.Frames[0].StatusText, "");
  EXPECT_EQ(f.Frames[1].Status, rfsLoaded);
  // A disabled frame does not get an empty text: the reason it is not used is written again, as
  // the status column shows it.
  EXPECT_EQ(f.Frames[1].StatusText, "disabled - not used");
  EXPECT_TRUE(f.MemoProtocol->toPlainText().isEmpty());
}

// The status label grows with its text up to three lines and the summary up to half its page.
// Longer texts are cut off on screen, so the whole text goes into the hint, which disappears again
// with a short text.
TEST_F(MultiFrameForm, ALongStatusShowsThreeLinesAndCarriesTheWholeTextAsItsHint) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  // The heights with the initial short text are remembered, so the end of the test can show that
  // label and panel return exactly to them.
  const int oneLine = f.LabelStatus->height();
  const int panelHeight = f.PanelBottom->height();
  QString text;
  // Forty sentences of at least 45 characters make 1800 characters or more, too many for three
  // lines at the design width.
  for (int i = 0; i < 40; ++i) text += QStringLiteral("Pair %1 rejected: the correlation is too low. ").arg(i + 1);
  f.SetStatus(text);
  Settle();
  // One line is measured with "Ag", which has both an ascender and a descender, at a width of 1000
  // where it cannot wrap. Three such lines plus 2 pixels are the limit.
  const int threeLines = 3 * WrappedTextHeight(f.LabelStatus, QStringLiteral("Ag"), 1000) + 2;
  EXPECT_EQ(f.LabelStatus->height(), threeLines);
  EXPECT_EQ(f.LabelStatus->toolTip(), text);
  EXPECT_TRUE(ControlShowsHint(f.LabelStatus));
  // The panel follows its label: its height is the lower edge of the label plus a margin of 4
  // design pixels.
  EXPECT_EQ(f.PanelBottom->height(), Bottom(f.LabelStatus) + S(4));
  EXPECT_GT(f.PanelBottom->height(), panelHeight);
  SaveScreenshot(&f, QStringLiteral("MultiFrame_long_status"));
  // A short one: no hint, the panel back to its height.
  f.SetStatus(QStringLiteral("Done."));
  Settle();
  EXPECT_EQ(f.LabelStatus->height(), oneLine);
  EXPECT_TRUE(f.LabelStatus->toolTip().isEmpty());
  EXPECT_FALSE(ControlShowsHint(f.LabelStatus));
  EXPECT_EQ(f.PanelBottom->height(), panelHeight);

  // The same for the result summary, at most half the page high.
  f.PageControlMain->setCurrentWidget(f.TabResults);
  Settle();
  // Four copies of the text make 160 sentences, enough to reach the limit of half the page instead
  // of the text's own height.
  f.SetResultSummary(text + text + text + text);
  Settle();
  EXPECT_EQ(f.LabelResultSummary->height(), f.TabResults->height() / 2);
  EXPECT_EQ(f.LabelResultSummary->toolTip(), text + text + text + text);
  f.SetResultSummary(QStringLiteral("No result yet."));
  Settle();
  EXPECT_TRUE(f.LabelResultSummary->toolTip().isEmpty());
}

// The controls of the top panel flow into rows like words in a paragraph. The same checks run at
// the design width and at 800 pixels, where more rows are needed and the panel has to become
// higher.
TEST_F(MultiFrameForm, TopPanelFlowsItsGroupsAndGrowsWhenNarrow) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  const int margin = S(16);
  EXPECT_EQ(f.LabelTitle->x(), margin);
  EXPECT_EQ(f.LabelInfo->x(), margin);
  EXPECT_EQ(f.LabelInfo->y(), Bottom(f.LabelTitle) + S(4));
  EXPECT_EQ(f.LabelInfo->width(), f.PanelTop->width() - 2 * margin);
  EXPECT_EQ(f.btnAddIntra->x(), margin);
  EXPECT_GE(f.btnAddIntra->y(), Bottom(f.LabelInfo) + S(8));
  // The buttons and the calibration box on the first row, the options from
  // a new row on.
  for (QWidget* control :
       std::initializer_list<QWidget*>{f.btnAddExtra, f.btnRemove, f.btnClear, f.cbPhotometricCalibration})
    EXPECT_EQ(CentreY(control), CentreY(f.btnAddIntra)) << control->objectName().toStdString();
  // Neighbouring groups are 18 design pixels apart, while a caption and its own control are only 6
  // apart, as checked below.
  EXPECT_EQ(f.btnAddExtra->x(), f.btnAddIntra->x() + f.btnAddIntra->width() + S(18));
  EXPECT_EQ(f.LabelDefaultDefocus->x(), margin);
  EXPECT_GT(f.LabelDefaultDefocus->y(), Bottom(f.btnAddIntra));
  EXPECT_EQ(f.edDefaultDefocus->x(), f.LabelDefaultDefocus->x() + f.LabelDefaultDefocus->width() + S(6));

  // A caption with the control that belongs to it; the two must stay on one row wherever the row
  // breaks.
  struct TGroup {
    QWidget* Caption;
    QWidget* Control;
  };
  // The threshold edit appears twice, once as the control after its check box and once as the
  // caption before the per cent sign. The chain keeps all three on the same row.
  const TGroup groups[] = {{f.LabelDefaultDefocus, f.edDefaultDefocus}, {f.LabelPairingMode, f.ComboPairing},
                           {f.LabelPairTol, f.EditPairTol},             {f.LabelRegMethod, f.ComboRegMethod},
                           {f.LabelRobustSigma, f.edRobustSigma},       {f.LabelMinCorrelation, f.edMinCorrelation},
                           {f.CheckAutoModel, f.EditAsymThreshold},     {f.EditAsymThreshold, f.LabelAsymPercent}};
  // Checks that pairs are centred on each other, keep their gap and end inside the right margin,
  // and collects the lowest edge on the way. The panel must end 8 design pixels below that edge,
  // with the pages starting right beneath it.
  auto checkRows = [&](const char* size) {
    int lowest = 0;
    for (const TGroup& g : groups) {
      EXPECT_EQ(CentreY(g.Caption), CentreY(g.Control)) << size << " " << g.Control->objectName().toStdString();
      EXPECT_EQ(g.Control->x(), g.Caption->x() + g.Caption->width() + S(6)) << size;
      EXPECT_LE(g.Control->x() + g.Control->width(), f.PanelTop->width() - margin) << size;
      lowest = std::max({lowest, Bottom(g.Caption), Bottom(g.Control)});
    }
    // This box has no caption and so is not among the groups, but it can be the lowest control and
    // has to count for the panel height.
    lowest = std::max(lowest, Bottom(f.CheckRejectInconsistent));
    EXPECT_EQ(f.PanelTop->height(), lowest + S(8)) << size;
    EXPECT_EQ(f.PanelTop->y(), 0);
    EXPECT_EQ(f.PageControlMain->y(), f.PanelTop->height());
  };
  checkRows("design");
  const int designHeight = f.PanelTop->height();

  ShowAt(800, kMultiFrameFormDesignHeight);
  checkRows("narrow");
  EXPECT_GT(f.PanelTop->height(), designHeight);
  // One line of this text needs about 20 design pixels at most, so a greater height shows that it
  // wraps.
  EXPECT_GT(f.LabelInfo->height(), S(20));  // wraps onto more lines
}

// Close is anchored to the right edge and the other controls flow from the left. When the room
// between them runs out, the model group moves to a row of its own.
TEST_F(MultiFrameForm, BottomPanelKeepsCloseAtTheRightAndWrapsTheModelBelowTheButtons) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  const int margin = S(8);
  EXPECT_EQ(f.btnClose->width(), S(120));
  EXPECT_EQ(f.btnClose->x() + f.btnClose->width(), f.PanelBottom->width() - margin);
  EXPECT_EQ(f.btnClose->y(), margin);
  EXPECT_EQ(f.btnAnalyze->x(), margin);
  EXPECT_EQ(f.btnAnalyze->width(), S(150));
  EXPECT_EQ(f.btnPreviewPairs->width(), S(130));
  EXPECT_EQ(f.btnPreviewPairs->x(), f.btnAnalyze->x() + f.btnAnalyze->width() + S(16));
  EXPECT_EQ(f.rbMode->x(), f.btnPreviewPairs->x() + f.btnPreviewPairs->width() + S(16));
  EXPECT_EQ(f.rbMode->Button(0)->y(), f.rbMode->Button(1)->y());  // two columns
  EXPECT_EQ(f.LabelStatus->x(), margin);
  // The status line starts below whichever reaches lower, the model group or the Close button, so
  // it overlaps neither of them.
  EXPECT_EQ(f.LabelStatus->y(), std::max(Bottom(f.rbMode), Bottom(f.btnClose)) + S(4));
  EXPECT_EQ(f.LabelStatus->width(), f.PanelBottom->width() - 2 * margin);
  EXPECT_EQ(f.PanelBottom->height(), Bottom(f.LabelStatus) + S(4));
  // The panel ends at the lower edge of the window, so when it grows it does so upwards, at the
  // expense of the pages.
  EXPECT_EQ(f.PanelBottom->y() + f.PanelBottom->height(), f.height());

  // Too narrow for one row: the model group goes below the buttons and
  // stays clear of Close.
  ShowAt(560, kMultiFrameFormDesignHeight);
  EXPECT_EQ(f.btnClose->x() + f.btnClose->width(), f.PanelBottom->width() - margin);
  EXPECT_EQ(f.rbMode->x(), margin);
  EXPECT_GT(f.rbMode->y(), Bottom(f.btnAnalyze));
  // Even on its own row the group must end left of Close, because it may still be beside that
  // button.
  EXPECT_LE(f.rbMode->x() + f.rbMode->width(), f.btnClose->x());
  EXPECT_EQ(f.PanelBottom->height(), Bottom(f.LabelStatus) + S(4));
  SaveScreenshot(&f, QStringLiteral("MultiFrame_560_images"));
}

// The right-hand panel is laid out from both ends: the caption at the top, the options at the
// bottom, and the preview takes what is left between them.
TEST_F(MultiFrameForm, ImagesPanelPutsThePreviewAboveTheBlockOfOptions) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  QWidget* panel = f.PanelImagesRight;
  const int margin = S(12);
  // 351 design pixels are the minimum; the panel becomes wider when the two columns of check boxes
  // need more.
  EXPECT_GE(panel->width(), S(351));
  // The second column starts 24 design pixels after the wider of the two boxes in the first
  // column, so that both of its boxes line up whatever the texts measure.
  const int column2 = margin + std::max(f.CheckResidualWeights->width(), f.CheckBoxUseRegistration->width()) + S(24);
  EXPECT_GE(panel->width(), column2 + std::max(f.CheckAllGroups->width(), f.CheckBoxRotateExtra->width()) + margin);
  EXPECT_EQ(panel->x() + panel->width(), f.TabImages->width());  // aligned to the right
  EXPECT_EQ(f.LabelPreview->pos(), QPoint(margin, margin));
  // The height of the preview is what remains between the caption and the first check boxes, less
  // a gap of 8 above and 10 below it, in design pixels.
  EXPECT_EQ(f.ImagePreview->geometry(),
            QRect(margin, Bottom(f.LabelPreview) + S(8), panel->width() - 2 * margin,
                  f.CheckBoxUseRegistration->y() - S(10) - Bottom(f.LabelPreview) - S(8)));
  EXPECT_TRUE(f.ImagePreview->isVisible());
  EXPECT_EQ(f.CheckBoxRotateExtra->pos(), QPoint(column2, f.CheckBoxUseRegistration->y()));
  EXPECT_EQ(f.CheckResidualWeights->pos(), QPoint(margin, Bottom(f.CheckBoxUseRegistration) + S(4)));
  EXPECT_EQ(f.CheckAllGroups->pos(), QPoint(column2, f.CheckResidualWeights->y()));
  EXPECT_EQ(f.CheckBoxRobustMedian->pos(), QPoint(margin, Bottom(f.CheckResidualWeights) + S(4)));
  EXPECT_EQ(f.LabelPairing->pos(), QPoint(margin, Bottom(f.CheckBoxRobustMedian) + S(4)));
  EXPECT_EQ(Bottom(f.LabelPairing), panel->height() - margin);  // the block sits at the bottom

  // A low window leaves no room for the preview: it is hidden and the
  // block starts below the caption.
  ShowAt(kMultiFrameFormDesignWidth, 440);
  // With the preview hidden the options follow the caption at a distance of 8 instead of being
  // pushed over it from below.
  EXPECT_FALSE(f.ImagePreview->isVisible());
  EXPECT_EQ(f.CheckBoxUseRegistration->y(), Bottom(f.LabelPreview) + S(8));
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  // The preview comes back when the window is enlarged, so hiding it is a matter of the current
  // height and not permanent.
  EXPECT_TRUE(f.ImagePreview->isVisible());
}

// Summary, pair grid and statistics grid are stacked without gaps. The height below the summary is
// halved for the pair grid, and the statistics grid reaches down to the end of the page.
TEST_F(MultiFrameForm, ResultsPageGivesThePairGridHalfOfTheRoomBelowTheSummary) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  f.PageControlMain->setCurrentWidget(f.TabResults);
  Settle();
  EXPECT_EQ(f.LabelResultSummary->pos(), QPoint(S(12), S(8)));
  EXPECT_EQ(f.LabelResultSummary->width(), f.TabResults->width() - S(24));
  EXPECT_EQ(f.PanelResultsTop->height(), Bottom(f.LabelResultSummary) + S(8));
  EXPECT_EQ(f.GridPairs->y(), f.PanelResultsTop->height());
  EXPECT_EQ(f.GridPairs->height(), (f.TabResults->height() - f.PanelResultsTop->height()) / 2);
  EXPECT_EQ(f.GridStatistics->y(), Bottom(f.GridPairs));
  EXPECT_EQ(Bottom(f.GridStatistics), f.TabResults->height());
  // At least 60 high.
  ShowAt(kMultiFrameFormDesignWidth, 380);
  // The lower limit wins when the halved room falls below 60 design pixels; the statistics grid
  // then has to give way.
  EXPECT_EQ(f.GridPairs->height(), std::max((f.TabResults->height() - f.PanelResultsTop->height()) / 2, S(60)));
}

// Recomputes the width rule for all three grids. Ordinary columns have a design width that their
// text may exceed up to a limit, and one named column per grid fills the remaining width.
TEST_F(MultiFrameForm, GridColumnsStartAtTheirDesignWidthsAndTheNamedColumnTakesTheRest) {
  TMultiFrameForm& f = *form_;
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  const int frames[] = {55, 65, 310, 105, 90, 90, 130, 60, 120};
  const int pairs[] = {45, 130, 130, 95, 80, 80, 80, 80, 80, 100, 220, 75, 110, 320};
  const int statistics[] = {35, 35, 190, 85, 85, 85, 85, 85, 85, 95, 95, 130};
  // Named is the index of the filling column. Minimum repeats that column's design width, for
  // example 130 for column 6 of the frame grid, and has to be changed together with the array.
  struct TGrid {
    QTableWidget* Grid;
    const int* Widths;
    int Count;
    int Named;
    int Minimum;
  };
  const TGrid grids[] = {{f.StringGridFrames, frames, 9, 6, 130},
                         {f.GridPairs, pairs, 14, 13, 320},
                         {f.GridStatistics, statistics, 12, 11, 130}};
  for (const TGrid& g : grids) {
    const std::string name = g.Grid->objectName().toStdString();
    ASSERT_EQ(g.Grid->columnCount(), g.Count) << name;
    int others = 0;
    for (int c = 0; c < g.Count; ++c) {
      if (c == g.Named) continue;
      // Widened to the header's text, never narrowed.
      EXPECT_EQ(g.Grid->columnWidth(c), std::max(S(g.Widths[c]), std::min(GridTextWidth(g.Grid, c), S(360))))
          << name << " column " << c;
      others += g.Grid->columnWidth(c);
    }
    // The named column gets the viewport width less the other columns and 2 pixels, but not less
    // than its minimum or its longest text. Its text is not limited to 360, so the grid may become
    // wider than its viewport.
    EXPECT_EQ(g.Grid->columnWidth(g.Named),
              std::max(g.Grid->viewport()->width() - others - 2, std::max(GridTextWidth(g.Grid, g.Named), S(g.Minimum))))
        << name;
  }
  // The header of the defocus column is wider than its design width.
  EXPECT_GT(f.StringGridFrames->columnWidth(3), S(105));
  // The frame grid has no room to spare: its status column keeps its
  // minimum; the statistics grid fills its width.
  EXPECT_EQ(f.StringGridFrames->columnWidth(6), S(130));
  f.PageControlMain->setCurrentWidget(f.TabResults);
  Settle();
  int total = 0;
  for (int c = 0; c < 12; ++c) total += f.GridStatistics->columnWidth(c);
  // The remaining width went to the named column, so the sum of the twelve columns is the viewport
  // less the 2 pixels kept free.
  EXPECT_EQ(total, f.GridStatistics->viewport()->width() - 2);

  // A long text widens its column to at most 360; in the named column it
  // is the minimum.
  const QString longText = QString(QStringLiteral("x")).repeated(200);
  // The table takes ownership of the new items, so they need no delete here.
  f.GridPairs->setItem(0, 1, new QTableWidgetItem(longText));
  f.GridPairs->setItem(0, 13, new QTableWidgetItem(longText));
  // The widths are worked out again by this call, after both texts are in place.
  f.GridsResize();
  EXPECT_EQ(f.GridPairs->columnWidth(1), S(360));
  EXPECT_EQ(f.GridPairs->columnWidth(13), GridTextWidth(f.GridPairs, 13));
  EXPECT_GT(f.GridPairs->columnWidth(13), S(360));
}

// Checks that the preview is registered with the zoom set and shares the picture menu, and that
// saving proposes a file name with this window's prefix.
TEST_F(MultiFrameForm, PreviewZoomsAndProposesItsPictureUnderTheWindowsPrefix) {
  TMultiFrameForm& f = *form_;
  ASSERT_TRUE(f.ZoomSet);
  ASSERT_NE(f.ZoomSet->ZoomerOf(f.ImagePreview), nullptr);
  EXPECT_EQ(f.ZoomSet->ZoomerOf(f.ImagePreview)->MaxZoom, 16);
  EXPECT_EQ(f.ImagePreview->PopupMenu(), f.pmImage);
  FillPreview(f.ImagePreview);
  // Has to exist before SavePicture opens its dialog; it records the request and, having no queued
  // file name, acts as a cancelled dialog.
  TDialogAnswers answers;  // the save dialog is cancelled
  // An empty result is how SavePicture reports that the user cancelled; the recorded dialog still
  // shows what was proposed.
  EXPECT_TRUE(f.ZoomSet->SavePicture(f.ImagePreview, false).isEmpty());
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].FileName, QStringLiteral("multiframe_preview.png"));
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Save picture"));
  EXPECT_EQ(answers.FileDialogs[0].Kind, TFileDialogKind::fdSave);
}

// Runs the layout audit over all pages at two widths. The design size must be first, because going
// to 800 lowers the minimum size of the window for good.
TEST_F(MultiFrameForm, TheAuditFindsNothingAndTheScreenshotsAreWritten) {
  // The picture is loaded before the window is shown, so that the audit and the screenshots see
  // the preview in use instead of an empty area.
  FillPreview(form_->ImagePreview);
  ShowAt(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight);
  // The findings are compared as text with the empty string, so a failure prints each finding with
  // its page.
  EXPECT_EQ(Audit(QStringLiteral("design")).toStdString(), "");
  Screenshots(QStringLiteral("design"));
  // Narrower: the top panel's rows wrap and the panel grows.
  ShowAt(800, kMultiFrameFormDesignHeight);
  EXPECT_EQ(Audit(QStringLiteral("narrow")).toStdString(), "");
  Screenshots(QStringLiteral("narrow"));
}

}  // namespace
