/*
 * Drives the multi-plane form through its own widgets and compares two sides after the steps: the
 * task data behind the form and the texts, images and messages the user meets. A fixture gives
 * each test a fresh form with a stub loader, where the file name alone decides size or failure;
 * tests that need real pixels swap in a loader for FITS and PNG files written to a temporary
 * folder. Dialogs are answered in advance, so an answer or a watcher has to be in place before the
 * click that opens the dialog. Screen resolution, configuration folder and calibration are global
 * state, set before the form is built and reset after it is gone.
 */
#include "MultiPlaneFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoFormFit.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RasterFixtures.h"
#include "RasterImage16.h"
#include "TestSupport.h"

namespace {

// fromStdString decodes the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A loader that hands out images by file name (the width is the name's
// length, so that every file gives its own size), fails for names holding
// "bad" and raises for names holding "throw"; it counts its calls.
struct TStubLoader {
  // Counted before the name is looked at, so failed and throwing loads are included.
  int Calls = 0;
  // The returned function holds a pointer to this stub, not a copy: the stub has to stay alive as
  // long as a form may load through it, and copies of the function share one counter.
  TDiffractionImageLoader Bind() {
    return [this](const std::string& file, TDoubleImage& image, std::string& info) {
      ++Calls;
      // Emptied before either failure path, so a load that fails or throws hands back an empty
      // image instead of the caller's old one.
      image = TDoubleImage();
      if (file.find("throw") != std::string::npos) throw std::runtime_error("disk on fire");
      if (file.find("bad") != std::string::npos) {
        info = "cannot read";
        return false;
      }
      // The folder is cut off before measuring: "a.fits" has 6 characters and gives 22 px,
      // "bb.fits" and "sub/bb.fits" both give 7 + 16 = 23 px.
      image = CreateImage(static_cast<int>(ExtractFileName(file).size()) + 16, 20, 100.0);
      info = "stub";
      return true;
    };
  }
};

// Reads FITS and 16-bit PNG/TIFF as the main window's raw loader does.
bool ReadersLoader(const std::string& file, TDoubleImage& image, std::string& info) {
  image = TDoubleImage();
  if (IsFitsFile(file)) {
    TFitsHeader header;
    // The return value is taken from Empty() alone, so whatever a failed read left behind has to
    // be dropped here or it would count as loaded.
    if (!LoadFitsImage(file, image, header)) image = TDoubleImage();
    info = "FITS";
  } else if (!TryLoadRasterImage16(file, image, info)) {
    image = TDoubleImage();
  }
  return !image.Empty();
}

// The value tells the pixel's place, so swapped or shifted rows and columns show up: with base 50,
// image[3][4] is 50 + 3 + 4 = 57.
TDoubleImage Ramp(int width, int height, double base) {
  TDoubleImage image = CreateImage(width, height, 0.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) image[r][c] = base + r + c;
  return image;
}

// Google Test makes a new fixture object for each test, so folders, stub and form are not shared
// between tests; the global settings are, which is why TearDown resets them.
class MultiPlaneFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // A fatal failure in SetUp makes Google Test skip the test body, so no test reaches the form
    // pointer while it is still null.
    ASSERT_FALSE(CalibrationTestEnvironment());
    // Set before FrameCalibrationInit here and cleared after it in TearDown, so both
    // initialisations run while the temporary folder is in force and not the user's own
    // configuration.
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    // Fixed before the form is built, because the tests compare sizes in pixels, such as 1180 x
    // 720, which must not depend on the screen of the machine.
    SetScreenPixelsPerInch(96);
    form = std::make_unique<TMultiPlaneForm>();
    TMultiPlaneConfiguration c;
    // In order: aperture 200 mm, focal length 1000 mm, pixel 3.76 um, binning 1 and wavelength 550
    // nm, which makes the telescope f/5.0. The task file test finds these values again after
    // saving and loading.
    c.Instrument = {200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
    c.Loader = stub.Bind();
    form->Configure(c);
  }
  // Runs even when SetUp stopped early; resetting an empty pointer does nothing, so that case
  // needs no check. The form goes before the global settings it was built under are changed.
  void TearDown() override {
    watchers_.clear();
    form.reset();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  QTableWidget* Grid() { return form->GridPlanes; }
  // A missing item reads as "(none)", so comparing with an empty QString proves that the cell
  // exists and is blank.
  QString Cell(int row, int column) {
    const QTableWidgetItem* item = Grid()->item(row, column);
    return item ? item->text() : QStringLiteral("(none)");
  }
  // The user's edit of a cell: the new text arrives as one change.
  void Type(int row, int column, const QString& text) { Grid()->item(row, column)->setText(text); }

  // Adds planes through the dialog as the user does.
  void AddPlanes(const QStringList& files) {
    // Lives for this one click. A handler the test itself holds does not see the dialog, so its
    // FileDialogs list stays unchanged, and it answers again once this one is gone.
    TDialogAnswers answers;
    answers.AnswerFiles(files);
    form->btnAddImages->click();
  }

  // Runs Act once the frame-calibration dialog is up modally.
  void WhenCalibrationDialogOpens(std::function<void(TFrameCalibrationForm*)> act) {
    // Call this before the click that opens the dialog: a modal dialog holds up the caller until
    // it closes, so the timer, firing inside the dialog's own event loop, is what can still reach
    // it.
    watchers_.push_back(std::make_unique<QTimer>());
    QTimer* timer = watchers_.back().get();
    timer->setInterval(5);
    // The lambda copies the action and a plain pointer to the timer. The timer is owned by
    // watchers_, and destroying it also ends the connection, so the pointer cannot outlive its
    // use.
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      auto* dialog = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
      // Null while no modal window is up and also when the modal window is of another type; the
      // timer then tries again 5 ms later.
      if (!dialog) return;
      // Stopped before the action runs, so that a further tick during the action cannot start it a
      // second time.
      timer->stop();
      act(dialog);
    });
    timer->start();
  }
  // Destroys the timers, so it must not be called from within an action, which runs inside a
  // timer's own signal.
  void StopWatching() { watchers_.clear(); }

  TTempDir config;
  TTempDir data;
  // Declared before the form, so it is destroyed after it even without TearDown; the form's loader
  // points to this object.
  TStubLoader stub;
  std::unique_ptr<TMultiPlaneForm> form;
  std::vector<std::unique_ptr<QTimer>> watchers_;
};

// Checks a form straight from its constructor, without Configure, so that the values are the
// form's own defaults and not those given by the fixture.
TEST_F(MultiPlaneFormTest, CreationStartsWithTheDiscMeasurementsOn) {
  TMultiPlaneForm fresh;
  const TDiffractionOptions& o = fresh.Task.Options;
  // The tick boxes map to two modes: ticked is dsmScale, while unticked reads back as dsmCheck, as
  // the options test shows.
  EXPECT_EQ(o.DiscScale, dsmScale);
  EXPECT_EQ(o.ObstructionFromDiscs, dsmScale);
  EXPECT_EQ(o.PupilShapeFromDiscs, dsmScale);
  EXPECT_EQ(o.ObstructionOffsetFromDiscs, dsmScale);
  EXPECT_FALSE(o.AmplitudeFromResiduals);
  EXPECT_FALSE(o.FitBlur);
  EXPECT_FALSE(o.FitPupilAmplitude);
  EXPECT_FALSE(o.FitComaSlope);
  EXPECT_TRUE(fresh.Task.Planes.empty());
  EXPECT_EQ(fresh.StatusText(), QStringLiteral("Add at least two images at two different known positions (z < 0 "
                                               "intra, z = 0 focus, z > 0 extra)."));
  EXPECT_TRUE(fresh.cbDiscScale->isChecked());
  EXPECT_TRUE(fresh.cbObstructionOffset->isChecked());
  EXPECT_TRUE(fresh.cbFitShifts->isChecked());
  EXPECT_FALSE(fresh.cbResidualAmplitude->isChecked());
  EXPECT_EQ(fresh.edOrder->text(), QStringLiteral("8"));
  EXPECT_EQ(fresh.edGain->text(), QStringLiteral("0"));

  EXPECT_EQ(fresh.windowTitle(), QStringLiteral("Multi-plane diffraction reconstruction (any planes incl. focus)"));
  EXPECT_EQ(fresh.size(), QSize(1180, 720));
  EXPECT_EQ(fresh.minimumSize(), QSize(1130, 600));
  EXPECT_EQ(fresh.GridPlanes->rowCount(), 0);
  // Fatal on purpose: with fewer columns horizontalHeaderItem would return null and the next lines
  // would dereference it.
  ASSERT_EQ(fresh.GridPlanes->columnCount(), 14);
  EXPECT_EQ(fresh.GridPlanes->horizontalHeaderItem(4)->text(), QStringLiteral("Position source"));
  EXPECT_EQ(fresh.GridPlanes->horizontalHeaderItem(13)->text(), QStringLiteral("dz [um]"));
  EXPECT_EQ(fresh.GridPlanes->columnWidth(2), 105);
  EXPECT_FALSE(fresh.btnStop->isEnabled());
  EXPECT_FALSE(fresh.btnSaveProtocol->isEnabled());
  EXPECT_FALSE(fresh.btnShowResult->isEnabled());
  EXPECT_TRUE(fresh.btnCalculate->font().bold());
  EXPECT_EQ(fresh.cbPhotometricCalibration->text(), QStringLiteral("Photometric calibration"));

  // The memo: read-only, unwrapped, a fixed-pitch face of 12 px.
  EXPECT_TRUE(fresh.mmProtocol->isReadOnly());
  EXPECT_EQ(fresh.mmProtocol->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(fresh.mmProtocol->font().pixelSize(), 12);
  // QFont holds what was asked for, QFontInfo the face the platform really chose; a fixed-pitch
  // request can still end in a proportional font, so the resolved one is checked.
  EXPECT_TRUE(QFontInfo(fresh.mmProtocol->font()).fixedPitch()) << QFontInfo(fresh.mmProtocol->font()).family().toStdString();

  // Hints of the form and of ApplyHints; Close has none.
  EXPECT_TRUE(fresh.edOrder->toolTip().startsWith(QStringLiteral("Highest radial order")));
  EXPECT_TRUE(fresh.cbVariance->toolTip().contains(QStringLiteral("\nuniform - unweighted least squares;\n")));
  EXPECT_TRUE(fresh.GridPlanes->toolTip().startsWith(QStringLiteral("Position z [mm]: signed distance")));
  EXPECT_EQ(fresh.cbPrecise->toolTip(), QStringLiteral("Finer FFT (padding 8) and 8x8 integration over the pixel;\n"
                                                        "useful for sharp images at or near the focus.\n"
                                                        "Speed: about 3x slower."));
  EXPECT_TRUE(fresh.cbWeightCheck->toolTip().endsWith(QStringLiteral("Speed: two more fits, up to 3x slower.")));
  EXPECT_TRUE(ControlShowsHint(fresh.btnStop));
  EXPECT_FALSE(ControlShowsHint(fresh.btnClose));
  QStringList hints;
  ListInputHints(&fresh, hints);
  for (const QString& line : hints) EXPECT_FALSE(line.contains(QStringLiteral("NO HINT"))) << line.toStdString();

  // "Close" ends with Cancel (the calculation has tests of its own).
  fresh.open();
  // open() returns at once where exec() would block, so the click can simply follow it and
  // result() can be read afterwards.
  fresh.btnClose->click();
  EXPECT_EQ(fresh.result(), QDialog::Rejected);
}

// Follows one plane through a chain of edits; each step starts from the state the step before it
// left, so the order of the blocks matters.
TEST_F(MultiPlaneFormTest, PositionCellsAreReadLenientlyAndKeepTheirSource) {
  AddPlanes({Q(data.File("a.fits")), Q(data.File("b.fits"))});
  EXPECT_EQ(form->StatusText(),
            QStringLiteral("Enter the signed position z [mm] of every image (z < 0 intra, 0 = focus, z > 0 extra)."));
  ASSERT_EQ(Grid()->rowCount(), 2);
  EXPECT_EQ(Cell(0, pgcFile), QStringLiteral("a.fits"));
  EXPECT_EQ(Cell(0, pgcPosition), QString());
  EXPECT_EQ(Cell(0, pgcSource), QStringLiteral("enter z"));
  EXPECT_EQ(Cell(0, pgcKind), QStringLiteral("unknown"));
  EXPECT_EQ(Cell(0, pgcWeight), QStringLiteral("1"));
  EXPECT_EQ(Grid()->item(0, pgcUse)->checkState(), Qt::Checked);

  // Spaces are trimmed and a decimal comma is accepted, then the cell is rewritten in the normal
  // form: " 2,5 " becomes 2.5, shown as "2.5", and its sign makes the plane "extra".
  Type(0, pgcPosition, QStringLiteral(" 2,5 "));
  // A reference into the plane list: it follows later edits, but adding or removing a plane may
  // move the elements and leave it dangling.
  const TDiffractionTaskPlane& p = form->Task.Planes[0];
  EXPECT_TRUE(p.HasPosition);
  EXPECT_EQ(p.PositionMm, 2.5);
  EXPECT_EQ(p.PositionSource, ppsExplicit);
  EXPECT_EQ(Cell(0, pgcPosition), QStringLiteral("2.5"));
  EXPECT_EQ(Cell(0, pgcSource), QStringLiteral("explicit"));
  EXPECT_EQ(Cell(0, pgcKind), QStringLiteral("extra"));

  Type(0, pgcPosition, QString());
  EXPECT_FALSE(p.HasPosition);
  // An unknown position is stored as NaN, which equals nothing, itself included, so it has to be
  // tested with isnan and not with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(p.PositionMm));
  EXPECT_EQ(p.PositionSource, ppsUnknown);
  EXPECT_EQ(Cell(0, pgcSource), QStringLiteral("enter z"));
  EXPECT_EQ(Cell(0, pgcKind), QStringLiteral("unknown"));

  // "focuser" from the pick list with z unchanged: z stays, the source follows.
  Type(0, pgcPosition, QStringLiteral("-1.25"));
  Grid()->setCurrentCell(0, pgcSource);
  // Opens the cell's editor, which creates the combo box; without this the search for "PickList"
  // below would have nothing to find.
  Grid()->editItem(Grid()->item(0, pgcSource));
  auto* pick = Grid()->findChild<QComboBox*>(QStringLiteral("PickList"));
  ASSERT_NE(pick, nullptr);
  ASSERT_EQ(pick->count(), 4);
  EXPECT_EQ(pick->itemText(2), QStringLiteral("migrated INTRA/EXTRA"));
  pick->setCurrentIndex(1);
  // Qt sends activated for a choice made by the user, not for setCurrentIndex, so the signal has
  // to be emitted by hand to finish the pick.
  emit pick->activated(1);
  EXPECT_EQ(form->Task.Planes[0].PositionSource, ppsFocuser);
  EXPECT_EQ(form->Task.Planes[0].PositionMm, -1.25);
  EXPECT_EQ(Cell(0, pgcSource), QStringLiteral("focuser"));
  EXPECT_EQ(Cell(0, pgcKind), QStringLiteral("intra"));
  // Another z turns it back to explicit.
  Type(0, pgcPosition, QStringLiteral("-1.5"));
  EXPECT_EQ(form->Task.Planes[0].PositionSource, ppsExplicit);
  EXPECT_EQ(form->Task.Planes[0].PositionMm, -1.5);
  // A source text typed in any case counts; an unknown word keeps the source.
  Type(0, pgcSource, QStringLiteral(" DISC ESTIMATE "));
  // Surrounding spaces are ignored as well as the case.
  EXPECT_EQ(form->Task.Planes[0].PositionSource, ppsDiscEstimate);
  Type(0, pgcSource, QStringLiteral("guess"));
  EXPECT_EQ(form->Task.Planes[0].PositionSource, ppsDiscEstimate);
  EXPECT_EQ(Cell(0, pgcSource), QStringLiteral("disc estimate"));
  // A negative zero is the focus.
  Type(1, pgcPosition, QStringLiteral("-0"));
  // The sign bit is tested because -0.0 == 0.0 holds, so a comparison with zero would let a
  // negative zero pass.
  EXPECT_FALSE(std::signbit(form->Task.Planes[1].PositionMm));
  EXPECT_EQ(Cell(1, pgcKind), QStringLiteral("focus"));
  EXPECT_EQ(Cell(1, pgcPosition), QStringLiteral("0.0"));
}

// Unusable entries fall back to a neutral value: 1 for the weight, 0 with an empty cell for the
// sigma and the wavelength.
TEST_F(MultiPlaneFormTest, WeightSigmaAndWavelengthCells) {
  AddPlanes({Q(data.File("a.fits"))});
  const TDiffractionTaskPlane& p = form->Task.Planes[0];
  // The pointer to a member names the field that a column feeds, so one loop can check three
  // different fields.
  struct {
    int column;
    const char* typed;
    double TDiffractionTaskPlane::*field;
    double want;
    const char* shown;
  } cases[] = {
      {pgcWeight, "0", &TDiffractionTaskPlane::Weight, 1.0, "1"},
      {pgcWeight, "heavy", &TDiffractionTaskPlane::Weight, 1.0, "1"},
      {pgcWeight, "-2", &TDiffractionTaskPlane::Weight, 1.0, "1"},
      {pgcWeight, "0,25", &TDiffractionTaskPlane::Weight, 0.25, "0.25"},
      {pgcSigma, "-1", &TDiffractionTaskPlane::PositionSigmaMm, 0.0, ""},
      {pgcSigma, "0.05", &TDiffractionTaskPlane::PositionSigmaMm, 0.05, "0.05"},
      {pgcSigma, "x", &TDiffractionTaskPlane::PositionSigmaMm, 0.0, ""},
      {pgcWavelength, "656,28", &TDiffractionTaskPlane::WavelengthNm, 656.28, "656.3"},
      {pgcWavelength, "0", &TDiffractionTaskPlane::WavelengthNm, 0.0, ""},
  };
  // The rows run in order on the same plane, which gives some of them their meaning: "x" follows a
  // stored sigma of 0.05, so the expected 0 proves that a bad text resets the value and does not
  // keep the old one.
  for (const auto& c : cases) {
    Type(0, c.column, QLatin1String(c.typed));
    EXPECT_EQ(p.*c.field, c.want) << c.typed;
    // The cell may show fewer digits than the field holds: 656.28 is stored in full but displayed
    // as "656.3".
    EXPECT_EQ(Cell(0, c.column), QLatin1String(c.shown)) << c.typed;
  }
  // The Use box changes the plane and clears the results, but keeps the grid.
  Grid()->item(0, pgcChiSquare)->setText(QStringLiteral("1.234"));
  // The chi-square text above was planted by hand, as no calculation has run; its disappearance
  // after this change is the sign that results were cleared.
  Grid()->item(0, pgcUse)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(p.Use);
  EXPECT_EQ(Cell(0, pgcChiSquare), QString());
}

TEST_F(MultiPlaneFormTest, EditingOneCellKeepsTheDigitsTheOthersShowRounded) {
  TDiffractionTaskData task = DefaultDiffractionTask();
  AddTaskPlane(task, data.File("a.fits"));
  task.Planes[0].HasPosition = true;
  task.Planes[0].PositionMm = 1.234567;
  task.Planes[0].PositionSource = ppsFocuser;
  task.Planes[0].PositionSigmaMm = 0.012345;
  task.Planes[0].WavelengthNm = 656.28;
  task.Planes[0].Weight = 0.33333;
  task.GainElectronsPerADU = 0.12345;
  // The task goes through a file so that the form receives values with more digits than its cells
  // can show, which typing into the grid could not achieve.
  SaveDiffractionTask(task, data.File("t.mpd"));
  form->LoadTaskFile(data.File("t.mpd"));
  EXPECT_EQ(Cell(0, pgcPosition), QStringLiteral("1.2346"));
  EXPECT_EQ(form->edGain->text(), QStringLiteral("0.123"));
  // Edits one cell of the row; the checks after it make sure that the neighbours keep their full
  // digits and that the position source does not turn to explicit.
  Type(0, pgcWeight, QStringLiteral("2"));
  const TDiffractionTaskPlane& p = form->Task.Planes[0];
  EXPECT_EQ(p.PositionMm, 1.234567);
  EXPECT_EQ(p.PositionSource, ppsFocuser);
  EXPECT_EQ(p.PositionSigmaMm, 0.012345);
  EXPECT_EQ(p.WavelengthNm, 656.28);
  EXPECT_EQ(p.Weight, 2.0);
  // The same rule for the edit fields: "0.123" still stands as it was displayed, so the gain
  // remains 0.12345.
  form->ReadOptions();
  EXPECT_EQ(form->Task.GainElectronsPerADU, 0.12345);
  // A number typed over it is taken as typed.
  Type(0, pgcPosition, QStringLiteral("1.2345"));
  // "1.2345" differs from the displayed "1.2346", so it counts as a new entry although it lies
  // close to the stored number, and the source changes from focuser to explicit.
  EXPECT_EQ(p.PositionMm, 1.2345);
  EXPECT_EQ(p.PositionSource, ppsExplicit);
}

// Images, ImageInfo and CalibrationNotes run parallel to Task.Planes by index; a removal has to
// take the same entry from all of them, or later planes would show a neighbour's image.
TEST_F(MultiPlaneFormTest, RemoveTakesTheCurrentRowAndItsImage) {
  // The third name holds "bad", so its load fails; the plane still gets an entry in Images, an
  // empty one, which keeps the indexes aligned.
  AddPlanes({Q(data.File("a.fits")), Q(data.File("bb.fits")), Q(data.File("bad.fits"))});
  ASSERT_EQ(form->Images.size(), 3u);
  Type(1, pgcPosition, QStringLiteral("1"));
  Grid()->item(2, pgcBackground)->setText(QStringLiteral("12.5"));
  Grid()->setCurrentCell(0, pgcFile);
  form->btnRemove->click();
  ASSERT_EQ(form->Task.Planes.size(), 2u);
  EXPECT_EQ(ExtractFileName(form->Task.Planes[0].File), "bb.fits");
  EXPECT_EQ(form->Task.Planes[0].PositionMm, 1.0);  // the grid was read first
  ASSERT_EQ(form->Images.size(), 2u);
  // The former second plane moved up with its own image: "bb.fits" gives 7 + 16 = 23 px, while the
  // removed "a.fits" had 22.
  EXPECT_EQ(form->Images[0].Width(), 23);
  EXPECT_EQ(form->ImageInfo, (std::vector<std::string>{"23 x 20 px", "load error"}));
  EXPECT_EQ(form->CalibrationNotes.size(), 2u);
  EXPECT_EQ(Grid()->rowCount(), 2);
  EXPECT_EQ(Cell(0, pgcImage), QStringLiteral("23 x 20 px"));
  EXPECT_EQ(Cell(1, pgcBackground), QString());
  // No current row: nothing to remove.
  Grid()->setCurrentCell(-1, -1);
  // With row and column -1 the table has no current cell, so the handler must cope with a negative
  // row and leave the list alone.
  form->btnRemove->click();
  EXPECT_EQ(form->Task.Planes.size(), 2u);
}

TEST_F(MultiPlaneFormTest, OptionsToAndFromTheTask) {
  // The six noise-model items: what each reads as, and back.
  struct {
    // One combo box drives three task fields: the automatic flag, the variance model and the
    // criterion. Items 0, 2 and 4 share a model and differ just in the other two.
    int item;
    bool autoChoice;
    TDiffractionVarianceModel model;
    TDiffractionCriterion criterion;
  } noise[] = {
      {0, true, dvmGainReadNoise, dcLeastSquares}, {1, false, dvmBackground, dcLeastSquares},
      {2, false, dvmGainReadNoise, dcLeastSquares}, {3, false, dvmUniform, dcLeastSquares},
      {4, false, dvmGainReadNoise, dcPoissonGauss}, {5, false, dvmBalanced, dcLeastSquares},
  };
  ASSERT_EQ(form->cbVariance->count(), 6);
  for (const auto& n : noise) {
    form->cbVariance->setCurrentIndex(n.item);
    form->ReadOptions();
    EXPECT_EQ(form->Task.VarianceAuto, n.autoChoice) << n.item;
    EXPECT_EQ(form->Task.Options.VarianceModel, n.model) << n.item;
    EXPECT_EQ(form->Task.Options.Criterion, n.criterion) << n.item;
    // Cleared first so that ShowOptions has to select the item itself; otherwise the index left
    // from the loop would satisfy the check.
    form->cbVariance->setCurrentIndex(-1);
    form->ShowOptions();
    EXPECT_EQ(form->cbVariance->currentIndex(), n.item);
  }
  // Poisson wins over the automatic choice; a given variance shows as item 1.
  form->Task.VarianceAuto = true;
  // The automatic flag alone would give item 0, so the expected 4 shows which of the two is looked
  // at first.
  form->Task.Options.Criterion = dcPoissonGauss;
  form->ShowOptions();
  EXPECT_EQ(form->cbVariance->currentIndex(), 4);
  form->Task.VarianceAuto = false;
  form->Task.Options.Criterion = dcLeastSquares;
  // dvmGiven is not among the six choices in the table above, so the form has to settle on one of
  // the existing items.
  form->Task.Options.VarianceModel = dvmGiven;
  form->ShowOptions();
  EXPECT_EQ(form->cbVariance->currentIndex(), 1);

  // Order, measurement entries, start and propagation.
  struct {
    // Orders are limited to 2..20, so "25" gives 20 and "1" gives 2. A text that is no whole
    // number gives 8 and not the previous order: "6.5" comes after 12 and still yields 8.
    const char* typed;
    int want;
  } orders[] = {{"25", 20}, {"1", 2}, {"eight", 8}, {" 12 ", 12}, {"6.5", 8}};
  for (const auto& o : orders) {
    form->edOrder->setText(QLatin1String(o.typed));
    form->ReadOptions();
    EXPECT_EQ(form->Task.Options.Order, o.want) << o.typed;
  }
  // The label is refreshed by ReadOptions too: the last row of the table left the order at 8.
  EXPECT_TRUE(form->lbInstrument->text().endsWith(QStringLiteral("Output: order 8, autocollimation no")));
  form->edGain->setText(QStringLiteral(" 1,5 "));
  // A negative number and, in the next line, a word: both are expected to read as 0.
  form->edReadNoise->setText(QStringLiteral("-2"));
  form->edSaturation->setText(QStringLiteral("full"));
  form->cbStart->setCurrentIndex(2);
  form->cbPropagation->setCurrentIndex(1);
  // One box sets two fields, MinPad and PixelSubsamples, both to 8.
  form->cbPrecise->setChecked(true);
  form->cbUnknownOffset->setChecked(true);
  // Unticking leads to dsmCheck and not to dsmOff; the obstruction box is left ticked and must
  // keep dsmScale.
  form->cbDiscScale->setChecked(false);
  form->cbWeightCheck->setChecked(true);
  form->ReadOptions();
  const TDiffractionTaskData& t = form->Task;
  EXPECT_EQ(t.GainElectronsPerADU, 1.5);
  EXPECT_EQ(t.ReadNoiseElectrons, 0.0);
  EXPECT_EQ(t.SaturationADU, 0.0);
  EXPECT_EQ(t.Options.Initialization, dinMultiStart);
  EXPECT_EQ(t.Options.Propagation, dpmFresnel);
  EXPECT_EQ(t.Options.MinPad, 8);
  EXPECT_EQ(t.Options.PixelSubsamples, 8);
  EXPECT_EQ(t.Options.PositionMode, dpoUnknownFocusOffset);
  EXPECT_EQ(t.Options.DiscScale, dsmCheck);
  EXPECT_EQ(t.Options.ObstructionFromDiscs, dsmScale);
  EXPECT_TRUE(t.Options.WeightCheck);

  // A loaded task: precise grid only with both at 8 or more; "off" shows as
  // unticked and reads back as only checked; a given start as auto.
  WriteWholeFile(data.File("o.mpd"),
                 "[Task]\nFormat=1\n[Options]\nMinPad=6\nPixelSubsamples=8\nDiscScale=off\nStart=given\n"
                 "Propagation=fresnel\nVarianceAuto=0\nVariance=uniform\nFitShifts=0\nLeaveOneOut=1\n[Planes]\nCount=0\n");
  form->LoadTaskFile(data.File("o.mpd"));
  // MinPad is 6 here, below 8, so the box stays unticked although PixelSubsamples is 8.
  EXPECT_FALSE(form->cbPrecise->isChecked());
  EXPECT_FALSE(form->cbDiscScale->isChecked());
  EXPECT_FALSE(form->cbObstructionFromDiscs->isChecked());  // the file's default "check"
  EXPECT_EQ(form->cbStart->currentIndex(), 0);
  EXPECT_EQ(form->cbPropagation->currentIndex(), 1);
  EXPECT_EQ(form->cbVariance->currentIndex(), 3);
  EXPECT_FALSE(form->cbFitShifts->isChecked());
  EXPECT_TRUE(form->cbLeaveOneOut->isChecked());
  EXPECT_EQ(form->Task.Options.DiscScale, dsmOff);  // untouched until read
  form->ReadOptions();
  // The box cannot express the mixed pair 6 and 8 from the file, so reading the options replaces
  // it by the plain setting, 4 and 4.
  EXPECT_EQ(form->Task.Options.MinPad, 4);
  EXPECT_EQ(form->Task.Options.PixelSubsamples, 4);
  EXPECT_EQ(form->Task.Options.DiscScale, dsmCheck);
  EXPECT_EQ(form->Task.Options.Initialization, dinAuto);
  EXPECT_EQ(form->Task.Options.VarianceModel, dvmUniform);
}

// Configures the form twice, first with an ordinary instrument and then with degenerate numbers,
// and checks that the label stays readable in both cases.
TEST_F(MultiPlaneFormTest, ConfigureAndTheInstrumentLabel) {
  TMultiPlaneConfiguration c;
  c.Instrument = {203.2, 1200.0, 2.9, 0.0, 532.1, 0.0};
  c.Obstruction = 0.333;
  c.Order = 25;
  c.Autocollimation = true;
  c.RemoveTilt = false;
  c.RemoveComa = true;
  c.RemoveSpherical = true;
  c.VersionText = "OrvoRoddier 1.0.0";
  form->Configure(c);
  const TDiffractionTaskData& t = form->Task;
  EXPECT_EQ(t.Binning, 1.0);  // not > 0
  EXPECT_EQ(t.Obstruction, 0.333);
  EXPECT_EQ(t.Options.Order, 20);
  EXPECT_FALSE(t.Options.RemoveTilt);
  // Defocus and astigmatism are not set in the configuration above, so these two lines pin down
  // the defaults that take effect.
  EXPECT_TRUE(t.Options.RemoveDefocus);
  EXPECT_TRUE(t.Options.RemoveComa);
  EXPECT_FALSE(t.Options.RemoveAstigmatism);
  EXPECT_TRUE(t.Options.RemoveSpherical);
  EXPECT_TRUE(t.Options.Autocollimation);
  EXPECT_EQ(form->VersionText, "OrvoRoddier 1.0.0");
  // The new configuration carries no loader, and Configure takes that over too: the stub from
  // SetUp is gone, not kept as a fallback.
  EXPECT_FALSE(form->Loader);
  EXPECT_EQ(form->edOrder->text(), QStringLiteral("20"));
  // The focal ratio is derived: 1200 / 203.2 = 5.9055, shown as f/5.91. The obstruction 0.333
  // appears in percent.
  EXPECT_EQ(form->lbInstrument->text(),
            QStringLiteral("Aperture 203.2 mm, focal length 1200 mm (f/5.91)\nCentral obstruction 33.3 %\n"
                           "Pixel 2.9 um x binning 1\nWavelength 532.1 nm (a plane may set its own)\n"
                           "Output: order 20, autocollimation yes"));
  c.Order = 1;
  // An aperture of 0 must not divide by zero: the expected ratio 800000000000 equals 800 / 1e-9, a
  // tiny divisor in place of 0. The NaN wavelength appears as "n/a".
  c.Instrument = {0.0, 800.0, 4.5, 2.0, std::nan(""), 0.0};
  c.Autocollimation = false;
  form->Configure(c);
  EXPECT_EQ(form->lbInstrument->text(),
            QStringLiteral("Aperture 0 mm, focal length 800 mm (f/800000000000.0)\nCentral obstruction 33.3 %\n"
                           "Pixel 4.5 um x binning 2\nWavelength n/a nm (a plane may set its own)\n"
                           "Output: order 2, autocollimation no"));
}

// The planes are added in batches and later checks address them by index: 0 and 1 failed in the
// stub, 2 is the FITS file, 3 the PNG, 4 a missing file, 5 and 6 repeat the FITS file.
TEST_F(MultiPlaneFormTest, ImagesShowTheirLoadState) {
  TDoubleImage fits = Ramp(40, 30, 50.0);
  ASSERT_TRUE(WriteFitsImage(data.File("star.fits"), fits, {FitsCard("EXPTIME", "2.5")}));
  TRasterFixture png;
  png.Width = 24;
  png.Height = 20;
  png.Bits = 16;
  // One 16-bit sample per pixel, 257 * 40 = 10280. The reader brings 0..65535 to the range 0..255
  // by dividing by 257, so the image is expected to hold 40.
  png.Samples.assign(24 * 20, 257 * 40);
  ASSERT_TRUE(WritePngFixture(data.File("star.png"), png));

  // A stub loader's failures and the readers' images.
  AddPlanes({Q(data.File("bad.fits")), Q(data.File("throw.png"))});
  // A loader that returns false gives the fixed text "load error", and its own "cannot read" is
  // not displayed; an exception shows its message after "error: ".
  EXPECT_EQ(form->ImageInfo, (std::vector<std::string>{"load error", "error: disk on fire"}));
  EXPECT_TRUE(form->Images[0].Empty());
  EXPECT_TRUE(form->Images[1].Empty());
  EXPECT_EQ(Cell(1, pgcImage), QStringLiteral("error: disk on fire"));

  // Replaces the loader in place, without Configure; the two planes already present keep their
  // failed state, which is why the new ones start at index 2.
  form->Loader = ReadersLoader;
  AddPlanes({Q(data.File("star.fits")), Q(data.File("star.png")), Q(data.File("missing.fits"))});
  ASSERT_EQ(form->ImageInfo.size(), 5u);
  EXPECT_EQ(form->ImageInfo[2], "40 x 30 px");
  EXPECT_EQ(form->ImageInfo[3], "24 x 20 px");
  EXPECT_TRUE(StartsText("error: ", form->ImageInfo[4])) << form->ImageInfo[4];
  // Base 50 plus row 3 plus column 4.
  EXPECT_EQ(form->Images[2][3][4], 57.0);
  EXPECT_DOUBLE_EQ(form->Images[3][0][0], 40.0);
  EXPECT_TRUE(form->CalibrationNotes[2].empty());
  EXPECT_EQ(form->CalibrationProtocolText(), "");

  // Calibrated with a dark of the FITS size; the exposure comes from the file.
  ASSERT_TRUE(WriteFitsImage(data.File("dark.fits"), CreateImage(40, 30, 10.0), {FitsCard("EXPTIME", "2.5")}));
  // The dark is a constant 10 with the same exposure as the star image, 2.5, so the subtraction
  // can be followed by hand: 57 - 10 = 47.
  TFrameCalibrationSettings s;
  s.Enabled = true;
  s.Files[cfkDark] = {data.File("dark.fits")};
  SetFrameCalibration(s);
  // Set through the helper because a click on the box would open the modal calibration dialog.
  SetCalibrationCheckBox(form->cbPhotometricCalibration, true);
  // Reloads this single plane, so the others keep their uncalibrated images for now.
  form->LoadPlaneImage(2);
  EXPECT_EQ(form->ImageInfo[2], "40 x 30 px, calibrated");
  EXPECT_EQ(form->Images[2][3][4], 47.0);
  EXPECT_NE(form->CalibrationNotes[2].find("calibrated:"), std::string::npos) << form->CalibrationNotes[2];
  // The PNG's size does not match the dark: the calibration's message.
  form->LoadPlaneImage(3);
  // The PNG has 24 x 20 px against the dark's 40 x 30. The exception ends up in the plane's info
  // text, and the image is left empty instead of uncalibrated.
  EXPECT_TRUE(StartsText("error: Frame calibration: the calibration frames have 40 x 30 px", form->ImageInfo[3]))
      << form->ImageInfo[3];
  EXPECT_TRUE(form->Images[3].Empty());

  // One line per distinct note of the used planes.
  AddPlanes({Q(data.File("star.fits")), Q(data.File("star.fits"))});
  ASSERT_EQ(form->CalibrationNotes.size(), 7u);
  EXPECT_EQ(form->CalibrationNotes[5], form->CalibrationNotes[2]);
  Grid()->item(6, pgcUse)->setCheckState(Qt::Unchecked);
  // A different text on a used plane, to get a second group. Planes 2 and 5 share one note, plane
  // 6 has it too but is unticked, and planes without a note are left out: counts of 1 and 2, in
  // the order of first appearance.
  form->CalibrationNotes[0] = "another note";
  EXPECT_EQ(form->CalibrationProtocolText(), "Photometric calibration: another note - 1 images\n"
                                             "Photometric calibration: " + form->CalibrationNotes[2] + " - 2 images\n");

  // Without a loader a plane stays unloaded.
  form->Loader = nullptr;
  // Image and note from the earlier calibrated load have to go as well, not just the info text.
  form->LoadPlaneImage(2);
  EXPECT_EQ(form->ImageInfo[2], "not loaded");
  EXPECT_TRUE(form->Images[2].Empty());
  EXPECT_TRUE(form->CalibrationNotes[2].empty());
}

// Clicks the box three times: on with success, off, and on with a plane that cannot be calibrated.
// The dark is 10 everywhere, so pixel [0][0] of the second image tells the state, 80 raw and 70
// calibrated.
TEST_F(MultiPlaneFormTest, CalibrationBoxReloadsAndSwitchesOffOnAFailure) {
  form->Loader = ReadersLoader;
  ASSERT_TRUE(WriteFitsImage(data.File("a.fits"), Ramp(40, 30, 50.0)));
  ASSERT_TRUE(WriteFitsImage(data.File("b.fits"), Ramp(40, 30, 80.0)));
  ASSERT_TRUE(WriteFitsImage(data.File("small.fits"), Ramp(20, 30, 80.0)));
  ASSERT_TRUE(WriteFitsImage(data.File("dark.fits"), CreateImage(40, 30, 10.0)));
  TFrameCalibrationSettings s;
  // Enabled is left unset: the dark is known, but the first load below must still give raw images.
  s.Files[cfkDark] = {data.File("dark.fits")};
  SetFrameCalibration(s);
  AddPlanes({Q(data.File("a.fits")), Q(data.File("b.fits"))});
  EXPECT_EQ(form->ImageInfo[0], "40 x 30 px");

  TDialogAnswers answers;
  // Armed before the click, since the click returns only after the dialog has closed.
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  Grid()->item(0, pgcChiSquare)->setText(QStringLiteral("1.0"));
  form->cbPhotometricCalibration->click();
  EXPECT_TRUE(form->cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form->ImageInfo, (std::vector<std::string>{"40 x 30 px, calibrated", "40 x 30 px, calibrated"}));
  EXPECT_EQ(form->Images[1][0][0], 70.0);
  EXPECT_EQ(Cell(0, pgcImage), QStringLiteral("40 x 30 px, calibrated"));
  // New pixel data make old results meaningless, so the planted chi-square has to vanish with the
  // reload.
  EXPECT_EQ(Cell(0, pgcChiSquare), QString());
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded with the photometric calibration."));
  EXPECT_TRUE(answers.Messages.empty());

  // Unticking reloads from the files: never calibrated twice.
  form->cbPhotometricCalibration->click();
  // Exactly the raw 80: undoing the calibration by arithmetic, or starting from the calibrated 70,
  // is not what the form may do. No watcher was armed for this click, as unticking opens no
  // dialog.
  EXPECT_EQ(form->Images[1][0][0], 80.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated."));

  // A plane that cannot be calibrated switches the calibration off again.
  AddPlanes({Q(data.File("small.fits"))});
  // The first watcher has already stopped itself; dropping it leaves just the new one for the
  // third click.
  StopWatching();
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  form->cbPhotometricCalibration->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  const TMessageRequest& m = answers.Messages[0];
  EXPECT_EQ(m.Title, QStringLiteral("Photometric calibration"));
  EXPECT_EQ(m.Type, TMsgDlgType::mtError);
  EXPECT_EQ(m.Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_TRUE(m.Text.startsWith(Q(data.File("small.fits")) + QStringLiteral(": error: Frame calibration: ")))
      << m.Text.toStdString();
  EXPECT_TRUE(m.Text.endsWith(QStringLiteral(
      "\nThe calibration is switched off and the images are reloaded uncalibrated.")))
      << m.Text.toStdString();
  EXPECT_FALSE(form->cbPhotometricCalibration->isChecked());
  // The failure of one plane undoes the calibration for all three, so the set never mixes
  // calibrated and raw images.
  EXPECT_EQ(form->ImageInfo, (std::vector<std::string>{"40 x 30 px", "40 x 30 px", "20 x 30 px"}));
  EXPECT_EQ(form->Images[1][0][0], 80.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated."));
}

// Saves a task from one window and loads it into a second with a different instrument, then tries
// failing and cancelled dialogs. The counts of FileDialogs and Messages add up over the whole
// test, so a new step in between shifts the later numbers.
TEST_F(MultiPlaneFormTest, TaskFilesThroughTheDialogs) {
  TDialogAnswers answers;
  AddPlanes({Q(data.File("a.fits")), Q(data.File("sub/bb.fits"))});
  ASSERT_EQ(answers.FileDialogs.size(), 0u);  // AddPlanes answered with its own handler
  Type(0, pgcPosition, QStringLiteral("-1,5"));
  Type(1, pgcPosition, QStringLiteral("2"));
  Type(1, pgcSigma, QStringLiteral("0.05"));
  Type(1, pgcWavelength, QStringLiteral("600"));
  Grid()->item(0, pgcUse)->setCheckState(Qt::Unchecked);
  // Set without any explicit ReadOptions call, so the value can reach the file only if saving
  // reads the edit fields itself.
  form->edGain->setText(QStringLiteral("1.25"));
  form->cbFitBlur->setChecked(true);

  // Save: the grid and the options are read first, ".mpd" is added.
  answers.AnswerFiles({Q(data.File("task"))});
  form->btnSaveTask->click();
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Kind, TFileDialogKind::fdSave);
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Save multi-plane task"));
  EXPECT_EQ(answers.FileDialogs[0].Filter, QStringLiteral("Multi-plane task (*.mpd)|*.mpd"));
  EXPECT_TRUE(form->dlgSaveTask->OverwritePrompt);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Task saved: ") + Q(data.File("task.mpd")));
  EXPECT_EQ(form->Task.GainElectronsPerADU, 1.25);
  EXPECT_TRUE(form->Task.Options.FitBlur);
  const std::string file = ReadWholeFile(data.File("task.mpd"));
  // The path is written relative to the folder of the task file, which lets the folder be moved as
  // a whole; loading turns it back into a full path, as checked further down.
  EXPECT_NE(file.find("File=sub/bb.fits"), std::string::npos);

  // Load into a new window: the task's instrument replaces the configured one.
  TMultiPlaneForm other;
  TMultiPlaneConfiguration c;
  c.Instrument = {100.0, 500.0, 5.0, 2.0, 650.0, 0.0};
  // A stub of its own, so that its count starts at 0 and covers just the loads of the second
  // window.
  TStubLoader otherStub;
  c.Loader = otherStub.Bind();
  other.Configure(c);
  // A protocol belongs to the task it was calculated from, so loading another task has to clear
  // it.
  other.mmProtocol->setPlainText(QStringLiteral("old protocol"));
  answers.AnswerFiles({Q(data.File("task.mpd"))});
  other.btnLoadTask->click();
  ASSERT_EQ(answers.FileDialogs.size(), 2u);
  EXPECT_EQ(answers.FileDialogs[1].Kind, TFileDialogKind::fdOpen);
  EXPECT_EQ(answers.FileDialogs[1].Title, QStringLiteral("Load multi-plane task"));
  EXPECT_EQ(answers.FileDialogs[1].Filter, QStringLiteral("Multi-plane task (*.mpd)|*.mpd|All files (*.*)|*.*"));
  EXPECT_EQ(other.StatusText(),
            QStringLiteral("Task loaded: ") + Q(data.File("task.mpd")) + QStringLiteral(" (instrument of the task is used)."));
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_TRUE(other.mmProtocol->toPlainText().isEmpty());
  // 200 mm comes from the saved task; the window itself was configured with 100 mm.
  EXPECT_EQ(other.Task.ApertureMm, 200.0);
  EXPECT_EQ(other.Task.WavelengthNm, 550.0);
  ASSERT_EQ(other.Task.Planes.size(), 2u);
  EXPECT_EQ(other.Task.Planes[1].File, data.File("sub/bb.fits"));
  EXPECT_FALSE(other.Task.Planes[0].Use);
  EXPECT_EQ(other.Task.Planes[0].PositionMm, -1.5);
  EXPECT_EQ(other.Task.Planes[1].PositionSigmaMm, 0.05);
  EXPECT_EQ(other.Task.Planes[1].WavelengthNm, 600.0);
  EXPECT_EQ(other.Task.GainElectronsPerADU, 1.25);
  EXPECT_TRUE(other.cbFitBlur->isChecked());
  EXPECT_EQ(otherStub.Calls, 2);  // the disabled plane's image too
  // 6 + 16 = 22 for "a.fits" and 7 + 16 = 23 for "bb.fits"; the folder "sub" adds nothing.
  EXPECT_EQ(other.ImageInfo, (std::vector<std::string>{"22 x 20 px", "23 x 20 px"}));
  EXPECT_EQ(other.GridPlanes->item(1, pgcImage)->text(), QStringLiteral("23 x 20 px"));
  EXPECT_EQ(other.GridPlanes->item(1, pgcSigma)->text(), QStringLiteral("0.05"));
  EXPECT_EQ(other.GridPlanes->item(0, pgcUse)->checkState(), Qt::Unchecked);
  EXPECT_TRUE(other.lbInstrument->text().startsWith(QStringLiteral("Aperture 200 mm, focal length 1000 mm (f/5.0)")));

  // A bad task file: the message box, and the task as it was.
  WriteWholeFile(data.File("bad.mpd"), "[Task]\nFormat=2\n");
  answers.AnswerFiles({Q(data.File("bad.mpd"))});
  other.btnLoadTask->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Load task"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Unknown multi-plane task format 2 in ") + Q(data.File("bad.mpd")));
  // A rejected file must leave the present planes in place, so the form may not clear them before
  // the new task has been read.
  EXPECT_EQ(other.Task.Planes.size(), 2u);
  answers.AnswerFiles({Q(data.File("gone.mpd"))});
  other.btnLoadTask->click();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Text, QStringLiteral("Task file not found: ") + Q(data.File("gone.mpd")));

  // A save that fails shows its message; a cancelled dialog does nothing.
  answers.AnswerFiles({Q(data.File("no/such/folder/task.mpd"))});
  // The folder does not exist, so the write fails. The message's wording is left open below; it
  // just must not be empty.
  other.btnSaveTask->click();
  ASSERT_EQ(answers.Messages.size(), 3u);
  EXPECT_EQ(answers.Messages[2].Title, QStringLiteral("Save task"));
  EXPECT_EQ(answers.Messages[2].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(answers.Messages[2].Text.isEmpty());
  // Remembered so that the two cancelled dialogs can be shown to leave even the status line
  // untouched.
  const QString status = other.StatusText();
  answers.CancelFileDialog();
  other.btnLoadTask->click();
  answers.CancelFileDialog();
  other.btnAddImages->click();
  EXPECT_EQ(other.StatusText(), status);
  EXPECT_EQ(other.Task.Planes.size(), 2u);
  // The add dialog as the window asks it.
  const TDialogAnswers::TFileQuestion& add = answers.FileDialogs.back();
  EXPECT_EQ(add.Title, QStringLiteral("Add images"));
  EXPECT_TRUE(add.Filter.startsWith(QStringLiteral("Images (*.fit;*.fits;*.fts;*.png;*.tif;*.tiff;*.bmp;*.jpg;*.jpeg)|")));
  EXPECT_TRUE(other.dlgAddImages->AllowMultiSelect);
  EXPECT_TRUE(other.dlgAddImages->FileMustExist);
}

TEST_F(MultiPlaneFormTest, LayoutIsCleanWithTwoPlanes) {
  AddPlanes({Q(data.File("intra_2026-12-27_0001.fits")), Q(data.File("extra_2026-12-27_0002.fits"))});
  Type(0, pgcPosition, QStringLiteral("-1.5"));
  Type(1, pgcPosition, QStringLiteral("1.5"));
  form->mmProtocol->setPlainText(QStringLiteral("OrvoRoddier multi-plane protocol\n  plane 1  z = -1.5000 mm"));
  form->show();
  // Lets pending show and layout events run, since the geometry is not settled before that.
  QCoreApplication::processEvents();
  // Fatal because the pixel checks that follow presuppose the design size.
  ASSERT_EQ(form->size(), QSize(1180, 720));
  QStringList findings;
  AuditFormLayout(form.get(), QStringLiteral("design"), findings);
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
  // Every band is on the window, one below the other.
  EXPECT_EQ(form->pnlButtons->y(), 0);
  EXPECT_EQ(form->GridPlanes->y(), form->pnlButtons->height());
  EXPECT_EQ(form->GridPlanes->height(), 200);
  EXPECT_GE(form->pnlOptions->height(), 224);
  // QRect::bottom() is the last row inside the rectangle, y + height - 1, hence the - 1; right()
  // works the same way, which explains the + 1 in the check of the Close button.
  EXPECT_EQ(form->StatusBar1->geometry().bottom(), form->height() - 1);
  EXPECT_GT(form->mmProtocol->height(), 100);
  // Close sits at the right; the File column takes what the others leave.
  EXPECT_EQ(form->btnClose->geometry().right() + 1, form->pnlButtons->width() - 8);
  EXPECT_GE(form->GridPlanes->columnWidth(pgcFile), 230);
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneForm-design")).isEmpty());

  form->resize(1130, 600);
  QCoreApplication::processEvents();
  // The list was passed to the first audit too; emptying it keeps the findings of the two sizes
  // apart.
  findings.clear();
  AuditFormLayout(form.get(), QStringLiteral("minimum"), findings);
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneForm-minimum")).isEmpty());

  // Narrower than the button row: the buttons flow onto more rows and the
  // panel grows with them (the window's own layout keeps it wider).
  const int oneRow = form->pnlButtons->height();
  // Resizes the panel directly and reads the result without processing events, which could let the
  // window's layout set the width again.
  form->pnlButtons->resize(600, oneRow);
  EXPECT_GT(form->pnlButtons->minimumHeight(), oneRow);
  // A larger y than the first button proves that the check box really moved to a lower row.
  EXPECT_GT(form->cbPhotometricCalibration->y(), form->btnAddImages->y());
  EXPECT_EQ(form->btnClose->geometry().right() + 1, 600 - 8);
  // Close keeps its place at the right edge, and the wrapped buttons have to end to the left of it
  // with some free pixels between.
  EXPECT_LE(form->btnShowResult->geometry().right(), form->btnClose->x() - 8);
}

}  // namespace
