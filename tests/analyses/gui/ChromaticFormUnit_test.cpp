// The chromatic window offscreen: construction, the settings of the main
// window, colour images from FITS cubes and PNG files (validation,
// calibration and its uncalibrated fallback), reading the inputs, and runs
// on a small colour pair of the pair model, with the event loop running at
// every progress step (stale inputs, a second Analyze, Close meanwhile).
#include "ChromaticFormUnit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoFormFit.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "PairSimulator.h"
#include "RasterFixtures.h"
#include "RoddierSettings.h"
#include "TestSupport.h"

namespace {

// Form texts are QString while the fixtures hand out std::string paths; QString::fromStdString
// takes the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Several rounds, because handling one event can post another: a resize, for example, leads to a
// layout request that is delivered in a later pass. Tests that read positions or sizes call this
// after showing, resizing or changing the page.
void Settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Runs Act at the next turn of the event loop (a progress step of a run).
void Later(std::function<void()> act) { QMetaObject::invokeMethod(qApp, std::move(act), Qt::QueuedConnection); }

// One channel of the example telescope (200 mm f/5, 3.76 um pixels) with its
// own INTRA and EXTRA disc diameters, as the analysis tests make them.
TSimulatedPair SimulateChannel(double intraPx, double extraPx, double wavelengthNm, std::uint64_t seed) {
  // A disc of D pixels needs a defocus of D times the f-number times the pixel size: 5 * 3.76 um =
  // 0.0188 mm per pixel. With 100 and 60 px the planes lie 1.88 mm and 1.128 mm from focus, and
  // the nominal defocus is their mean, 1.504 mm. The f-number and pixel size here must agree with
  // SetInstrument, or a run would be given another telescope than the one simulated.
  TPairSimulation sim;
  const double mmPerPx = 5.0 * 3.76 / 1000.0;
  sim.Instrument.WavelengthNm = wavelengthNm;
  sim.Instrument.DefocusMm = 0.5 * (intraPx + extraPx) * mmPerPx;
  sim.IntraDefocusMm = intraPx * mmPerPx;
  sim.ExtraDefocusMm = extraPx * mmPerPx;
  sim.Width = sim.Height = 150;
  sim.Terms = {{4, 0, 15.0}, {2, 2, 10.0}};
  sim.GridProfile = agpFast;
  sim.Background = 20.0;
  sim.NoiseSigma = 1.0;
  sim.Seed = seed;
  return SimulatePair(sim);
}

// "intra.fit" and "extra.fit": the R, G and B planes of three simulated
// channels with blue and red foci on either side of green.
void WriteColourPair(const TTempDir& dir) {
  // INTRA and EXTRA diameters add up to 160 px in each channel, so the nominal defocus is the same
  // 1.504 mm for all three and just the balance differs. Half the difference is 22 px for blue, 20
  // for green and 18 for red, which puts blue and red 2 px * 0.0188 mm = 37.6 um on either side of
  // green. The completed run checks the signs of these shifts.
  const TSimulatedPair b = SimulateChannel(102, 58, 486.1, 100);
  const TSimulatedPair g = SimulateChannel(100, 60, 546.1, 102);
  const TSimulatedPair r = SimulateChannel(98, 62, 656.3, 104);
  // The cube takes its planes in the order R, G, B, the reverse of the order in which they are
  // simulated above. A failed ASSERT in a helper returns from the helper alone; the calling test
  // goes on and fails later at the import.
  ASSERT_TRUE(WriteFitsCube(dir.File("intra.fit"), {r.Intra, g.Intra, b.Intra}));
  ASSERT_TRUE(WriteFitsCube(dir.File("extra.fit"), {r.Extra, g.Extra, b.Extra}));
}

// 20 x 20 RGB of 8 bits: red = x * 10 + y, green = 255 - x * 12, blue = y * 13.
void WriteColourPng(const std::string& path) {
  // Samples are interleaved, R, G, B for each pixel and row by row. The formulas stay within 8
  // bits over the 20 x 20 grid: red reaches 19 * 10 + 19 = 209, green falls to 255 - 228 = 27 and
  // blue reaches 19 * 13 = 247, so no value wraps and the tests can compare exact numbers.
  TRasterFixture f;
  f.Width = f.Height = 20;
  f.Channels = 3;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      f.Samples.push_back(static_cast<std::uint32_t>(x * 10 + y));
      f.Samples.push_back(static_cast<std::uint32_t>(255 - x * 12));
      f.Samples.push_back(static_cast<std::uint32_t>(y * 13));
    }
  ASSERT_TRUE(WritePngFixture(path, f));
}

// A plane with slope dx per column and dy per row, plus a small repeating pattern of 0 to 4. The
// pattern is 0 at row 0, column 0, so the corner pixel equals base exactly; the tests read that
// pixel to tell which file is loaded and whether it was calibrated.
TDoubleImage Ramp(int width, int height, double base, double dx, double dy) {
  TDoubleImage image = CreateImage(width, height, 0.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) image[r][c] = base + dx * c + dy * r + ((r * 7 + c * 13) % 5);
  return image;
}

// Three independent 40 x 30 planes.
void WriteSmallColour(const std::string& path, double base) {
  // The slopes differ (along columns, along rows, and both), so no two planes are equal and the
  // duplicate-plane check lets the file through. All three have the value base in the corner.
  ASSERT_TRUE(WriteFitsCube(path, {Ramp(40, 30, base, 1, 0), Ramp(40, 30, base, 0, 1), Ramp(40, 30, base, 1, -2)}));
}

// Gives each test a fresh form, a configuration directory of its own and a directory for input
// files. The tests drive the form through its widgets and also read and set its public state
// (Result, Running, Updating, InputsChanged) directly, which lets them check the reactions to a
// change without a full analysis.
class ChromaticFormTest : public ::testing::Test {
 protected:
  // The order matters: a QApplication must exist before a widget is constructed, and the
  // configuration override is in place before FrameCalibrationInit runs. The pixel density is
  // fixed before the form is built because the construction test compares exact sizes such as 1370
  // x 820. If the ASSERT fails, the test body is skipped but TearDown still runs, with a null
  // form, which it tolerates.
  void SetUp() override {
    TestApplication();
    ASSERT_FALSE(CalibrationTestEnvironment());
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    SetScreenPixelsPerInch(96);
    ResetRoddierSettings();
    form = std::make_unique<TChromaticForm>();
  }
  // Undoes SetUp. The timers go first so that none fires while the form is being destroyed, and
  // FrameCalibrationInit runs again while the override is still set, before the next test starts.
  // Resetting a form that a test has already freed does nothing.
  void TearDown() override {
    watchers_.clear();
    form.reset();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // The example telescope that SimulateChannel assumes: 1000 mm / 200 mm gives the f/5 used there.
  // The pixel size has to be set, as the form starts with 2.9 and the simulated discs are sized
  // for 3.76 um.
  void SetInstrument() {
    form->edAperture->setText(QStringLiteral("200"));
    form->edFocalLength->setText(QStringLiteral("1000"));
    form->edPixelSize->setText(QStringLiteral("3.76"));
    form->edBinning->setText(QStringLiteral("1"));
  }
  void LoadPair() {
    WriteColourPair(data);
    form->ImportSourceFiles(Q(data.File("intra.fit")), Q(data.File("extra.fit")));
  }

  // Must be called before the click that opens the dialog: a modal dialog blocks the click until
  // it closes, so the answer has to come from a timer that fires inside the dialog's own event
  // loop. The timer looks every 5 ms for an active calibration dialog and hands it to act once. If
  // none opens, it goes on polling until watchers_ is cleared.
  void WhenCalibrationDialogOpens(std::function<void(TFrameCalibrationForm*)> act) {
    watchers_.push_back(std::make_unique<QTimer>());
    QTimer* timer = watchers_.back().get();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      auto* dialog = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
      // Null while no modal window is up, and also when the active one is of another class; both
      // mean try again at the next tick.
      if (!dialog) return;
      // Stopped before act runs, because act may let the event loop turn and the timer would then
      // call it a second time.
      timer->stop();
      act(dialog);
    });
    timer->start();
  }

  // The audit leaves controls in layouts to their layout; the groups' own
  // labels and buttons must still show their whole text.
  QString CutInGroups() {
    // Collects the object names of cut controls, joined by spaces; an empty string means that
    // nothing is cut.
    QStringList cut;
    for (QGroupBox* group : {form->GroupInstrument, form->GroupSpectral, form->GroupSettings})
      for (QWidget* w : group->findChildren<QWidget*>()) {
        // Skips controls hidden on purpose, such as the iterations edit. isVisibleTo is also false
        // for controls on a tab page that is not current, so the page with the groups has to be in
        // front for this check to mean anything.
        if (!w->isVisibleTo(form.get())) continue;
        auto* label = qobject_cast<QLabel*>(w);
        // A wrapping label has no single natural width, so it is judged by the height its text
        // needs at the present width. The other labels and the buttons are judged by the width
        // they ask for.
        if (label && label->wordWrap()) {
          if (label->heightForWidth(label->width()) > label->height()) cut << label->objectName();
        } else if (label || qobject_cast<QAbstractButton*>(w)) {
          if (w->sizeHint().width() > w->width()) cut << w->objectName();
        }
      }
    return cut.join(QLatin1Char(' '));
  }

  // Checks each tab page in turn and returns the findings one per line, empty when there are none.
  // A page has to be made current and its events handled first, since the layout of a page not yet
  // shown may still be out of date.
  QString Audit(const QString& prefix) {
    QStringList lines;
    for (int i = 0; i < form->PageControl->count(); ++i) {
      form->PageControl->setCurrentIndex(i);
      Settle();
      AuditFormLayout(form.get(), prefix + QStringLiteral(" page %1").arg(i), lines);
    }
    // Leaves the first page in front, so that the checks after an audit start from a known page.
    form->PageControl->setCurrentIndex(0);
    Settle();
    return lines.join(QLatin1Char('\n'));
  }

  // Members are destroyed in reverse order, so the timers and the form go before the directories
  // whose files they use.
  TTempDir config;
  TTempDir data;
  std::unique_ptr<TChromaticForm> form;
  std::vector<std::unique_ptr<QTimer>> watchers_;
};

TEST_F(ChromaticFormTest, ConstructionGivesTheCaptionsDefaultsAndHints) {
  TChromaticForm& f = *form;
  EXPECT_EQ(f.windowTitle(), QStringLiteral("Chromatic aberration analysis - INTRA/EXTRA pair"));
  EXPECT_EQ(f.size(), QSize(1370, 820));
  EXPECT_EQ(f.minimumSize(), QSize(1330, 820));
  // The fixture owns the form through a unique_ptr; a form that deleted itself on closing would be
  // freed twice.
  EXPECT_FALSE(f.testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_EQ(f.PageControl->tabText(0), QStringLiteral("Input and parameters"));
  EXPECT_EQ(f.PageControl->tabText(1), QStringLiteral("Results"));
  EXPECT_EQ(f.PageControl->currentWidget(), f.TabInput);

  const std::vector<std::pair<QLineEdit*, QString>> edits = {
      {f.edAperture, "200"},     {f.edFocalLength, "1000"}, {f.edPixelSize, "2.9"}, {f.edBinning, "1"},
      {f.edObstruction, "0"},    {f.edLambdaB, "486.1"},    {f.edLambdaG, "546.1"}, {f.edLambdaR, "656.3"},
      {f.edWeightB, "0.25"},     {f.edWeightG, "0.50"},     {f.edWeightR, "0.25"},  {f.edBayerPattern, ""},
      {f.edThreshold, "15"},     {f.edIterations, "2500"},  {f.edZernikeOrder, "6"}};
  for (const auto& [edit, text] : edits) EXPECT_EQ(edit->text(), text) << edit->objectName().toStdString();
  // The iterations and order edits are hidden but still hold their defaults (2500 and 6 above),
  // which ReadSolverControls reads later.
  EXPECT_FALSE(f.edIterations->isVisibleTo(&f));
  EXPECT_FALSE(f.edZernikeOrder->isVisibleTo(&f));
  ASSERT_EQ(f.cbFitsLayout->count(), 5);
  EXPECT_EQ(f.cbFitsLayout->itemText(4), QStringLiteral("Monochrome copy"));
  EXPECT_EQ(f.cbFitsLayout->currentIndex(), 0);
  EXPECT_EQ(f.rbMode->Item(0), QStringLiteral("SOR Neumann (fast)"));
  EXPECT_EQ(f.rbMode->Item(1), QStringLiteral("DM (Diffraction Model)"));
  EXPECT_EQ(f.rbMode->ItemIndex(), 0);
  EXPECT_TRUE(f.cbRotateExtra->isChecked());
  EXPECT_FALSE(f.cbAutoCollimation->isChecked());
  EXPECT_EQ(f.cbPhotometricCalibration->text(), QStringLiteral("Photometric calibration"));
  EXPECT_FALSE(f.cbPhotometricCalibration->isChecked());
  EXPECT_EQ(f.lblIntraFile->text(), QStringLiteral("not loaded"));
  EXPECT_EQ(f.btAnalyze->text(), QStringLiteral("Analyze chromatic aberration"));
  EXPECT_TRUE(f.btAnalyze->font().bold());
  EXPECT_EQ(f.btSave->text(), QStringLiteral("Save results..."));
  EXPECT_FALSE(f.btSave->isEnabled());
  EXPECT_TRUE(f.Label19->text().startsWith(QStringLiteral("RC = (|B-G|+|R-G|)/(2T) and RCMaxGreen")));
  EXPECT_TRUE(f.Label20->text().endsWith(QStringLiteral("lateral colour shift indicator.")));
  EXPECT_TRUE(f.Label18->text().startsWith(QStringLiteral("The same two colour frames")));
  EXPECT_EQ(f.StatusText(), QStringLiteral("Load a colour INTRA/EXTRA pair."));
  EXPECT_EQ(f.edAperture->toolTip(), QStringLiteral("Clear aperture of the telescope [mm]."));
  EXPECT_TRUE(f.Label21->toolTip().startsWith(QStringLiteral("RC = (|B-G| + |R-G|) / (2T): sum")));
  // The filter string is in the form "description|pattern;pattern", with the extensions in lower
  // and upper case.
  EXPECT_TRUE(f.OpenDialog->Filter.startsWith(QStringLiteral("Supported images|*.fit;*.FIT;")))
      << f.OpenDialog->Filter.toStdString();
  EXPECT_EQ(f.SolverOptions.SORIterations, DefaultChromaticSolverOptions().SORIterations);
  EXPECT_FALSE(f.Running);
  EXPECT_FALSE(f.Updating);
  EXPECT_FALSE(f.InputsChanged);
}

TEST_F(ChromaticFormTest, MainSettingsAndInstrumentDefaults) {
  TChromaticSolverOptions options = DefaultChromaticSolverOptions();
  options.Advanced = true;
  // Values at the edge of what is accepted: a defocus sign of 0 is stored as 1, and 0 iterations
  // leaves the text in the edit alone, so the 3100 typed below must survive.
  options.DefocusSign = 0;
  options.SORIterations = 0;
  options.ZernikeOrder = 9;
  options.RotateExtra180 = false;
  options.Autocollimation = true;
  options.RemoveComa = true;
  form->edIterations->setText(QStringLiteral("3100"));
  // The arguments go to aperture, focal length, pixel size, binning and obstruction. 3.7654
  // appears rounded as 3.765.
  form->ApplyMainSettings(options, 203.2, 1000, 3.7654, -1, 12.5);
  EXPECT_EQ(form->SolverOptions.DefocusSign, 1);
  EXPECT_TRUE(form->SolverOptions.RemoveComa);
  EXPECT_EQ(form->rbMode->ItemIndex(), 1);
  EXPECT_EQ(form->edIterations->text(), QStringLiteral("3100"));
  EXPECT_EQ(form->edZernikeOrder->text(), QStringLiteral("9"));
  EXPECT_FALSE(form->cbRotateExtra->isChecked());
  EXPECT_TRUE(form->cbAutoCollimation->isChecked());
  EXPECT_EQ(form->edAperture->text(), QStringLiteral("203.2"));
  EXPECT_EQ(form->edFocalLength->text(), QStringLiteral("1000"));
  EXPECT_EQ(form->edPixelSize->text(), QStringLiteral("3.765"));
  EXPECT_EQ(form->edBinning->text(), QStringLiteral("1"));  // not positive: kept
  EXPECT_EQ(form->edObstruction->text(), QStringLiteral("12.5"));
  EXPECT_FALSE(form->Updating);

  options.DefocusSign = -1;
  options.SORIterations = 4000;
  // Zero is treated differently by field: for aperture, focal length and pixel size it means no
  // value, and the earlier text stays, while for obstruction it is a real value, an unobstructed
  // telescope, and replaces 12.5. The binning of 2 is taken and comes back in ReadInputControls
  // below.
  form->ApplyMainSettings(options, 0, 0, 0, 2, 0);
  EXPECT_EQ(form->SolverOptions.DefocusSign, -1);
  EXPECT_EQ(form->edIterations->text(), QStringLiteral("4000"));
  EXPECT_EQ(form->edAperture->text(), QStringLiteral("203.2"));
  EXPECT_EQ(form->edObstruction->text(), QStringLiteral("0"));

  // What the controls give the analysis.
  EXPECT_EQ(TChromaticForm::ReadFloat(QStringLiteral(" 200,5 "), 0), 200.5);
  EXPECT_EQ(TChromaticForm::ReadFloat(QStringLiteral("200.5"), 0), 200.5);
  EXPECT_EQ(TChromaticForm::ReadFloat(QStringLiteral("abc"), 7), 7.0);
  EXPECT_EQ(TChromaticForm::ReadInt(QStringLiteral(" 12 "), -1), 12);
  EXPECT_EQ(TChromaticForm::ReadInt(QStringLiteral("1.5"), -1), -1);
  // The two 0.15 results below come by different ways: the obstruction is 15 percent as typed,
  // while the threshold edit is empty and falls back to its default of 15 percent. Likewise the
  // unreadable blue weight gives its default 0.25, and a decimal comma is read as a point.
  form->edObstruction->setText(QStringLiteral("15"));
  form->edThreshold->clear();
  form->edLambdaG->setText(QStringLiteral("550,5"));
  form->edWeightB->setText(QStringLiteral("x"));
  const TChromaticInput in = form->ReadInputControls();
  EXPECT_DOUBLE_EQ(in.Obstruction, 0.15);
  EXPECT_DOUBLE_EQ(in.DiscThreshold, 0.15);
  EXPECT_EQ(in.WavelengthNm[ccGreen], 550.5);
  EXPECT_EQ(in.SpectralWeight[ccBlue], 0.25);
  EXPECT_EQ(in.Binning, 2.0);

  // The solver controls; the rest comes from the main window.
  form->rbMode->SetItemIndex(0);
  form->edZernikeOrder->setText(QStringLiteral("12"));
  // The mode now comes from the radio group, which was set back to 0, although the options applied
  // earlier had Advanced set. RemoveComa and DefocusSign come from the stored SolverOptions.
  const TChromaticSolverOptions read = form->ReadSolverControls();
  EXPECT_FALSE(read.Advanced);
  EXPECT_EQ(read.SORIterations, 4000);
  EXPECT_EQ(read.ZernikeOrder, 12);
  EXPECT_TRUE(read.RemoveComa);
  EXPECT_EQ(read.DefocusSign, -1);
  // Unlike the optical fields, an unreadable iteration count does not fall back to a default; it
  // is refused with the allowed range.
  form->edIterations->setText(QStringLiteral("many"));
  ExpectOrvoError([&] { form->ReadSolverControls(); }, "SOR iterations must be 100 through 50000.");

  form->cbFitsLayout->setCurrentIndex(3);
  // The pattern is trimmed and put in upper case. Index 3 of the layout box stands for Bayer and
  // index 4 for the monochrome copy.
  form->edBayerPattern->setText(QStringLiteral(" rggb "));
  TFitsColorOptions colour = form->BuildColorOptions();
  EXPECT_EQ(colour.Layout, TFitsColorLayout::fclBayer);
  EXPECT_EQ(colour.BayerPattern, "RGGB");
  form->cbFitsLayout->setCurrentIndex(4);
  EXPECT_EQ(form->BuildColorOptions().Layout, TFitsColorLayout::fclMono);
}

TEST_F(ChromaticFormTest, EveryInputChangeClearsTheResultOrMarksTheRunStale) {
  TChromaticForm& f = *form;
  // Each change gives its control a new value (K differs every time).
  std::vector<std::function<void(int)>> changes;
  // Qt's change signals fire just when the value really changes, so each call has to bring a new
  // one: the edits get 11, 12 and 13.
  for (QLineEdit* edit : {f.edAperture, f.edFocalLength, f.edPixelSize, f.edBinning, f.edObstruction, f.edLambdaB,
                          f.edLambdaG, f.edLambdaR, f.edWeightB, f.edWeightG, f.edWeightR, f.edBayerPattern,
                          f.edThreshold, f.edIterations, f.edZernikeOrder})
    changes.push_back([edit](int k) { edit->setText(QString::number(10 + k)); });
  // k = 1, 2, 3 selects index 2, 3, 4, each different from the one before and from the initial 0.
  changes.push_back([&f](int k) { f.cbFitsLayout->setCurrentIndex(1 + k % 4); });
  changes.push_back([&f](int) { f.cbRotateExtra->toggle(); });
  changes.push_back([&f](int) { f.cbAutoCollimation->toggle(); });
  // Fifteen edits, the layout box and two check boxes.
  ASSERT_EQ(changes.size(), 18u);
  for (size_t i = 0; i < changes.size(); ++i) {
    // Valid and the Save button are set by hand, in place of a run. Each change is then tried in
    // three states: idle, running and updating.
    f.Result.Valid = true;
    f.btSave->setEnabled(true);
    changes[i](1);
    EXPECT_FALSE(f.Result.Valid) << "change " << i;
    EXPECT_FALSE(f.btSave->isEnabled()) << "change " << i;
    // While running only the flag is set; while updating nothing happens.
    f.Result.Valid = true;
    // During a run the old result must stay untouched, as the run itself decides at its end, from
    // InputsChanged, whether to keep what it computed.
    f.Running = true;
    f.InputsChanged = false;
    changes[i](2);
    EXPECT_TRUE(f.InputsChanged) << "change " << i;
    EXPECT_TRUE(f.Result.Valid) << "change " << i;
    f.Running = false;
    // Updating marks changes that the form makes itself; without it, filling the controls from
    // code would throw away a valid result.
    f.Updating = true;
    changes[i](3);
    EXPECT_TRUE(f.Result.Valid) << "change " << i;
    f.Updating = false;
  }

  // The mode: a user pick stores the DM flag; a pick during a run only marks
  // it stale; set by code it changes nothing.
  f.Result.Valid = true;
  f.rbMode->Button(1)->click();
  EXPECT_TRUE(f.SolverOptions.Advanced);
  EXPECT_FALSE(f.Result.Valid);
  f.Running = true;
  f.InputsChanged = false;
  f.rbMode->Button(0)->click();
  EXPECT_TRUE(f.InputsChanged);
  // The click during the run moved the button to 0 but did not store it, so the group and the flag
  // disagree until UpdateSolverControls below puts the button back to the stored mode.
  EXPECT_TRUE(f.SolverOptions.Advanced);
  f.Running = false;
  f.UpdateSolverControls();
  EXPECT_EQ(f.rbMode->ItemIndex(), 1);
  EXPECT_FALSE(f.Updating);
}

TEST_F(ChromaticFormTest, ColourImagesLoadValidateAndKeepThePreviousOnFailure) {
  TDialogAnswers answers;
  WriteSmallColour(data.File("a.fit"), 100);
  WriteSmallColour(data.File("b.fit"), 300);
  ASSERT_TRUE(WriteFitsImage(data.File("mono.fit"), Ramp(40, 30, 5, 1, 1)));
  // Just R and G are equal here, while B differs: one equal pair is enough for a refusal, and the
  // message names the pair.
  ASSERT_TRUE(WriteFitsCube(data.File("same.fit"),
                            {Ramp(40, 30, 5, 1, 1), Ramp(40, 30, 5, 1, 1), Ramp(40, 30, 9, 0, 1)}));
  WriteColourPng(data.File("c.png"));

  // The answer is queued before the click, since the click does not return until the file dialog
  // has been answered.
  answers.AnswerFiles({Q(data.File("a.fit"))});
  form->btLoadIntra->click();
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Load colour INTRA-focal image"));
  EXPECT_EQ(form->StatusText(), QStringLiteral("INTRA loaded: 40 x 30 px."));
  EXPECT_EQ(form->IntraFileName, Q(data.File("a.fit")));
  EXPECT_EQ(form->lblIntraFile->text(), QStringLiteral("a.fit"));
  EXPECT_EQ(form->lblIntraFile->toolTip(), Q(data.File("a.fit")));
  EXPECT_EQ(form->IntraImage.R[0][0], 100.0);
  EXPECT_EQ(form->IntraInfo.Layout, TFitsColorLayout::fclRGBPlanes);
  EXPECT_TRUE(form->ExtraFileName.isEmpty());

  answers.AnswerFiles({Q(data.File("b.fit"))});
  form->btLoadExtra->click();
  EXPECT_EQ(answers.FileDialogs.back().Title, QStringLiteral("Load colour EXTRA-focal image"));
  EXPECT_EQ(form->StatusText(), QStringLiteral("EXTRA loaded: 40 x 30 px."));
  EXPECT_EQ(form->ExtraImage.R[0][0], 300.0);

  // A mono image and duplicate planes are refused; the EXTRA side stays.
  answers.AnswerFiles({Q(data.File("mono.fit"))});
  form->btLoadExtra->click();
  answers.AnswerFiles({Q(data.File("same.fit"))});
  form->btLoadExtra->click();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("EXTRA image"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages[0].Text,
            QStringLiteral("mono.fit is monochromatic; chromatic analysis requires independent RGB data."));
  EXPECT_TRUE(answers.Messages[1].Text.startsWith(QStringLiteral("same.fit contains duplicate RGB planes (R and G")))
      << answers.Messages[1].Text.toStdString();
  // A refused file changes neither the name, the label, the pixels nor the status line, which
  // still reports the last successful load.
  EXPECT_EQ(form->ExtraFileName, Q(data.File("b.fit")));
  EXPECT_EQ(form->lblExtraFile->text(), QStringLiteral("b.fit"));
  EXPECT_EQ(form->ExtraImage.R[0][0], 300.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("EXTRA loaded: 40 x 30 px."));

  // A PNG comes through Qt's reader at 8 bits per channel.
  answers.AnswerFiles({Q(data.File("c.png"))});
  form->btLoadIntra->click();
  EXPECT_EQ(form->StatusText(), QStringLiteral("INTRA loaded: 20 x 20 px."));
  const TFitsRGBImage& png = form->IntraImage;
  // Images are indexed by row, then column. For y = 3, x = 5 the fixture wrote 5 * 10 + 3 = 53 in
  // red and 255 - 5 * 12 = 195 in green; blue in the last row is 19 * 13 = 247. Swapped axes or
  // channels would give other numbers.
  EXPECT_EQ(png.R[3][5], 53.0);
  EXPECT_EQ(png.G[3][5], 195.0);
  EXPECT_EQ(png.B[19][0], 247.0);
  EXPECT_EQ(png.R[0][0], 0.0);
  // A PNG has no FITS header, so the size fields are filled in from the picture.
  EXPECT_EQ(form->IntraHeader.Naxis1, 20);
  EXPECT_EQ(form->IntraHeader.Naxis2, 20);
  EXPECT_EQ(form->IntraInfo.Layout, TFitsColorLayout::fclRGBInterleaved);
  EXPECT_EQ(form->IntraInfo.Naxis3, 3);

  // Too small a picture, a missing file: the reader's refusal, nothing stored.
  TRasterFixture tiny;
  tiny.Width = 15;
  tiny.Height = 20;
  tiny.Channels = 3;
  // All samples are equal, so the planes are duplicates as well; the expected message shows that
  // the size is checked first. The 20 x 20 picture above passes, while a width of 15 does not.
  tiny.Samples.assign(15 * 20 * 3, 7);
  ASSERT_TRUE(WritePngFixture(data.File("tiny.png"), tiny));
  // An empty name leaves that side alone. Called directly, the import throws; the load buttons
  // turn the same errors into message boxes.
  ExpectOrvoError([&] { form->ImportSourceFiles(Q(data.File("tiny.png")), QString()); }, "The image is too small.");
  EXPECT_THROW(form->ImportSourceFiles(QString(), Q(data.File("gone.png"))), std::exception);
  // One side failing keeps both.
  EXPECT_THROW(form->ImportSourceFiles(Q(data.File("a.fit")), Q(data.File("mono.fit"))), std::exception);
  // a.fit alone would have loaded, yet it is not stored because its partner was refused: the INTRA
  // side is still the 20 px PNG and not the 40 px cube. Both files have to be accepted before
  // either is kept.
  EXPECT_EQ(form->IntraFileName, Q(data.File("c.png")));
  EXPECT_EQ(form->IntraImage.R.Width(), 20);
}

TEST_F(ChromaticFormTest, CalibrationReloadsAndFallsBackToUncalibrated) {
  TDialogAnswers answers;
  WriteSmallColour(data.File("a.fit"), 100);
  WriteSmallColour(data.File("b.fit"), 300);
  // A flat dark of 10 at the size of the images takes 100 down to 90 and 300 down to 290. The
  // second dark is 20 wide instead of 40 and cannot be applied.
  ASSERT_TRUE(WriteFitsImage(data.File("dark.fit"), CreateImage(40, 30, 10.0)));
  ASSERT_TRUE(WriteFitsImage(data.File("small.fit"), CreateImage(20, 30, 10.0)));
  form->ImportSourceFiles(Q(data.File("a.fit")), Q(data.File("b.fit")));

  // A dark that fits: both images reloaded calibrated.
  TFrameCalibrationSettings s;
  s.Files[cfkDark] = {data.File("dark.fit")};
  SetFrameCalibration(s);
  // Ticking the box opens the calibration dialog, and the click returns after it has closed, so
  // the OK is arranged beforehand.
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  form->cbPhotometricCalibration->click();
  EXPECT_TRUE(form->cbPhotometricCalibration->isChecked());
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_EQ(form->IntraImage.R[0][0], 90.0);
  EXPECT_EQ(form->ExtraImage.R[0][0], 290.0);
  ASSERT_TRUE(form->CalibrationNote.startsWith(QStringLiteral(", calibrated: "))) << form->CalibrationNote.toStdString();
  EXPECT_EQ(form->StatusText(),
            QStringLiteral("Images reloaded with the photometric calibration") + form->CalibrationNote + ".");

  // Unticked: from the files again, never calibrated twice.
  form->cbPhotometricCalibration->click();
  // Back to 100: the file is read again. Working on the pixels in memory would have left 90, or 80
  // after a second subtraction.
  EXPECT_EQ(form->IntraImage.R[0][0], 100.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated."));

  // A dark of another size: the message, the box unticked, the images
  // reloaded uncalibrated.
  s.Files[cfkDark] = {data.File("small.fit")};
  SetFrameCalibration(s);
  watchers_.clear();
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  // Set by hand to show that the fallback reload also drops an existing result.
  form->Result.Valid = true;
  form->cbPhotometricCalibration->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Photometric calibration"));
  EXPECT_TRUE(answers.Messages[0].Text.startsWith(QStringLiteral("Frame calibration: ")))
      << answers.Messages[0].Text.toStdString();
  EXPECT_TRUE(answers.Messages[0].Text.endsWith(
      QStringLiteral("\nThe calibration is switched off and the images are reloaded uncalibrated.")));
  EXPECT_FALSE(form->cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form->IntraImage.R[0][0], 100.0);
  EXPECT_EQ(form->ExtraImage.R[0][0], 300.0);
  EXPECT_FALSE(form->Result.Valid);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated."));
  // No override cursor is left, so the failed reload restored the cursor too.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // Uncalibrated with a file gone: "Reloading images", the images stay.
  ASSERT_EQ(std::remove(data.File("b.fit").c_str()), 0);
  // Ticks the box from code, so that the click unticks it and asks for an uncalibrated reload,
  // which fails because b.fit is gone. With no calibration left to switch off there is no second
  // fallback, and the old pixels stay.
  SetCalibrationCheckBox(form->cbPhotometricCalibration, true);
  form->cbPhotometricCalibration->click();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, QStringLiteral("Reloading images"));
  EXPECT_EQ(form->ExtraImage.R[0][0], 300.0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ChromaticFormTest, AnalyzeRefusesMissingAndInvalidInput) {
  TDialogAnswers answers;
  WriteColourPair(data);
  form->ImportSourceFiles(Q(data.File("intra.fit")), QString());
  form->btAnalyze->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Chromatic analysis"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Load both INTRA and EXTRA colour images first."));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Analysis failed."));
  EXPECT_EQ(form->IntraFileName, Q(data.File("intra.fit")));
  // A failed run has to leave the form usable: not running, button and input page enabled, cursor
  // restored. Otherwise the user could not correct the input and try again.
  EXPECT_FALSE(form->Running);
  EXPECT_TRUE(form->btAnalyze->isEnabled());
  EXPECT_TRUE(form->TabInput->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  form->ImportSourceFiles(QString(), Q(data.File("extra.fit")));
  // Text that is not a number ends in the same refusal as a value that is not positive.
  form->edAperture->setText(QStringLiteral("two hundred"));
  form->btAnalyze->click();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Text, QStringLiteral("Aperture, focal length, pixel size and binning must be positive."));
  EXPECT_FALSE(form->Result.Valid);
  EXPECT_EQ(form->PageControl->currentWidget(), form->TabInput);
}

TEST_F(ChromaticFormTest, ACompletedRunShowsTheResultsPage) {
  TDialogAnswers answers;
  SetInstrument();
  LoadPair();
  QString progress;
  // Queued before the click because the whole run happens inside click(); the lambda is carried
  // out at the first progress step and records the text shown then.
  Later([&] { progress = form->StatusText(); });
  form->btAnalyze->click();
  // The streamed message is evaluated just when the check fails, that is when Messages is not
  // empty, so reading element 0 is valid.
  EXPECT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
  EXPECT_EQ(progress, QStringLiteral("Measuring colour-channel discs..."));
  EXPECT_EQ(form->StatusText(), QStringLiteral("Chromatic analysis completed."));
  EXPECT_TRUE(form->Result.Valid);
  // Agrees with the simulated pair, whose blue and red shifts are 37.6 um to either side of green.
  EXPECT_GT(form->Result.Channels[ccBlue].FocusRelGreenUm, 0.0);
  EXPECT_LT(form->Result.Channels[ccRed].FocusRelGreenUm, 0.0);
  EXPECT_EQ(form->PageControl->currentWidget(), form->TabResults);
  EXPECT_TRUE(form->btSave->isEnabled());
  EXPECT_TRUE(form->TabInput->isEnabled());
  EXPECT_FALSE(form->Running);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ChromaticFormTest, ProgressStepsRunTheEventLoop) {
  bool ran = false;
  Later([&] { ran = true; });
  // ReportProgress handles pending events before it returns, so the queued lambda has already run
  // at the next line. The tests that act in the middle of a run rely on this.
  form->ReportProgress("Measuring colour-channel discs...");
  EXPECT_TRUE(ran);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Measuring colour-channel discs..."));

  // A wavelength set from a progress step, and a second Analyze meanwhile:
  // the run completes, its result is discarded, the page stays.
  TDialogAnswers answers;
  SetInstrument();
  LoadPair();
  // Both start with the opposite of the expected value, so the checks also fail if the lambda
  // never runs.
  bool runningThen = false, changedThen = true;
  Later([&] {
    runningThen = form->Running;
    // Called directly and not through the button, because click() on a disabled button does
    // nothing and would not reach the handler.
    form->btAnalyzeClick();  // ignored
    // Read before the wavelength is edited: the second Analyze must not mark the inputs as changed
    // by itself.
    changedThen = form->InputsChanged;
    form->edLambdaB->setText(QStringLiteral("480"));
  });
  form->btAnalyze->click();
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_TRUE(runningThen);
  EXPECT_FALSE(changedThen);
  EXPECT_EQ(form->StatusText(),
            QStringLiteral("Inputs changed during the analysis; the result was discarded. Run Analyze again."));
  EXPECT_FALSE(form->Result.Valid);
  EXPECT_EQ(form->PageControl->currentWidget(), form->TabInput);
  EXPECT_FALSE(form->btSave->isEnabled());
  EXPECT_FALSE(form->Running);
  EXPECT_TRUE(form->btAnalyze->isEnabled());
}

TEST_F(ChromaticFormTest, CloseDuringARunEndsTheDialogAfterTheRun) {
  TDialogAnswers answers;
  SetInstrument();
  LoadPair();
  QString statusAtClose;
  // The run has to start inside exec(), so it is begun by a timer once the dialog's event loop
  // turns. The inner call is queued first and presses Close at the first progress step, which
  // nests three levels: exec, the run, the close.
  QTimer::singleShot(0, form.get(), [&] {
    Later([&] {
      statusAtClose = form->StatusText();
      form->btClose->click();
    });
    form->btAnalyze->click();
  });
  // Returns after the run has unwound, since the run is on the stack of this event loop. The
  // status has moved from the first progress text to completed and the result is valid, so Close
  // did not cut the analysis short.
  form->exec();
  EXPECT_EQ(statusAtClose, QStringLiteral("Measuring colour-channel discs..."));
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->StatusText(), QStringLiteral("Chromatic analysis completed."));
  EXPECT_TRUE(form->Result.Valid);
  EXPECT_FALSE(form->Running);
  // Hidden, not deleted: the owner frees it.
  form.reset();
}

TEST_F(ChromaticFormTest, WideAndNarrowLayoutsAuditCleanWithScreenshots) {
  SetInstrument();
  // The long name puts the file label under pressure: it must not push other controls aside or
  // fail the layout checks.
  WriteSmallColour(data.File("a_rather_long_file_name_of_the_intra_focal_colour_image.fit"), 100);
  form->ImportSourceFiles(Q(data.File("a_rather_long_file_name_of_the_intra_focal_colour_image.fit")), QString());
  form->show();
  Settle();
  // Wide: the three groups side by side.
  EXPECT_EQ(form->GroupSpectral->y(), form->GroupInstrument->y());
  EXPECT_EQ(form->GroupSettings->y(), form->GroupInstrument->y());
  EXPECT_GT(form->GroupSpectral->x(), form->GroupInstrument->x());
  // Compared as text with an empty string, so that a failure prints the findings themselves.
  EXPECT_EQ(Audit(QStringLiteral("wide")).toStdString(), "");
  EXPECT_EQ(CutInGroups().toStdString(), "");
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("ChromaticForm-wide")).isEmpty());
  form->PageControl->setCurrentWidget(form->TabResults);
  Settle();
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("ChromaticForm-results")).isEmpty());
  form->PageControl->setCurrentWidget(form->TabInput);

  // Narrow: spectral below the instrument, the settings to their right.
  form->setMinimumSize(0, 0);
  form->resize(800, 820);
  Settle();
  EXPECT_EQ(form->GroupSpectral->x(), form->GroupInstrument->x());
  EXPECT_GT(form->GroupSpectral->y(), form->GroupInstrument->y());
  // Beyond the right edge of the instrument group, not just further right than its left edge, so
  // the two cannot overlap.
  EXPECT_GT(form->GroupSettings->x(), form->GroupInstrument->x() + form->GroupInstrument->width());
  EXPECT_EQ(Audit(QStringLiteral("narrow")).toStdString(), "");
  EXPECT_EQ(CutInGroups().toStdString(), "");
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("ChromaticForm-narrow")).isEmpty());
  form->hide();
}

}  // namespace
