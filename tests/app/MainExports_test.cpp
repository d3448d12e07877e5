/*
 * Drives the main window's exports through its menu actions and methods, and checks the files,
 * dialogs and messages that come out. Most tests build an exact wavefront from Zernike modes,
 * store it in the form with fixed provenance, trigger an export and read the result back from a
 * test folder. File dialogs and message boxes are answered and recorded by a TDialogAnswers
 * object, which has to exist before the action is triggered. Fixed times, versions and solver
 * figures keep the exported text reproducible, so it can be compared with a golden file.
 */
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QCheckBox>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "DftFringeExport.h"
#include "MainFormFixture.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "OrvoZoom.h"
#include "PdfTestSupport.h"
#include "RoddierReconstruction.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticResults.h"
#include "SyntheticWavefront.h"
#include "WavefrontMapsUnit.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// With the centre at 23.5 the disc of radius 21 reaches from 2.5 to 44.5, so it stays inside the
// 48 pixel frame on every side.
constexpr int kSize = 48;
constexpr double kRadius = 21;

// Tilt, defocus, astigmatism and spherical with exact coefficients on an
// annular pupil: the map is the sum of the mask's own orthonormal modes, so
// the figures do not hang on the last bits of a fit.
TWavefrontResult FittedResult() {
  // The centre (48 - 1) * 0.5 = 23.5 lies between pixels 23 and 24, which keeps the mask symmetric
  // on an even-sized grid.
  const double c = (kSize - 1) * 0.5;
  TWavefrontResult r;
  r.Mask = MakeAnnularMask(kSize, kSize, c, c, kRadius, 0.25 * kRadius);
  TIntArray n, m;
  int count = 0, failing = 0;
  BuildZernikeModeList(4, n, m, count);
  TZernikeBasisRef basis;
  // EXPECT and not ASSERT: the ASSERT macros return without a value and so do not compile in a
  // function that returns a result.
  EXPECT_EQ(AcquireZernikeBasis(kSize, kSize, r.Mask, n, m, basis, failing), zbsOk);
  r.SORMap = CreateImage(kSize, kSize, 0.0);
  // Modes without a value here are still stored with coefficient 0, so the coefficient list is
  // complete and not just the four modes that shape the map.
  for (int k = 0; k < count; ++k) {
    double value = 0;
    if (n[k] == 1 && m[k] == -1) value = 60;
    if (n[k] == 2 && m[k] == 0) value = 10;
    if (n[k] == 2 && m[k] == 2) value = 25.125;
    if (n[k] == 4 && m[k] == 0) value = -35.5;
    r.Zernikes.push_back({n[k], m[k], ZernikeName(n[k], m[k]), value, false});
    // The basis holds samples of masked pixels in a flat list; XIndex and YIndex lead each sample
    // back to its pixel. Pixels that are not in the list keep the 0.0 the map was created with.
    for (int i = 0; i < basis->SampleCount; ++i) r.SORMap[basis->YIndex[i]][basis->XIndex[i]] += value * basis->Basis[k][i];
  }
  // These figures describe the full sum, tilt and defocus included, so they must be taken from
  // SORMap here and not from the filtered map built in the next step.
  EXPECT_TRUE(WavefrontMapMetrics(r.SORMap, r.Mask, r.RMS, r.PV));
  // The window's default choice: tilt and defocus left out.
  RebuildFilteredWavefrontFromModes(r, {true, true, false, false, false});
  return r;
}

TRoddierCalibration Calibration() {
  TRoddierCalibration c;
  c.FRatio = 5;
  c.EffectivePixelUm = 3.76;
  c.DiscRadiusPx = kRadius;
  c.DiscDiameterPx = 2 * kRadius;
  c.MaskPx = 1300;
  c.Obstruction = 0.25;
  c.DefocusMm = 1.5;
  c.DefocusNm = 1.5e6;
  c.DefocusWaves = 1.5e6 / 555;
  c.ScaleNm = 2.5;
  c.DefocusSpecified = true;
  return c;
}

// A failed read is recorded with its path but does not stop the test, so callers that index into
// the text or its lines assert the size first.
std::string ReadFile(const std::string& path) {
  std::string text;
  EXPECT_EQ(OrvoReadWholeFile(path, text), 0) << path;
  return text;
}

// The tests count on a final line feed giving no empty last entry: for a result without
// coefficients the last entry is the column header itself.
std::vector<std::string> Lines(const std::string& text) { return SplitLines(text); }

// Fixture that puts a known result into the form without running a solve. What is written
// therefore depends on the values set here and on the form's settings, not on the numerics of a
// reconstruction.
class Exports : public MainFormFixture {
 protected:
  void SetUp() override {
    MainFormFixture::SetUp();
    // The provenance reports this variable as a setting, and one test sets it without clearing it,
    // so each test starts from the unset state.
    unsetenv("RODDIER_CUDA_NO_CONTEXT_REUSE");
    // These two values are not reached through form_. They are fixed before TakeResult calls
    // NoteResult, so that nothing left by another solve can get into the expected text.
    LastSORResidual = std::numeric_limits<double>::quiet_NaN();
    LastSOROmega = 1.95;  // the relaxation of the result's SOR solve
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure, so a test that switched to the comma locale cannot
    // pass it on to the next one.
    UseClassicLocale();
    MainFormFixture::TearDown();
  }

  // A stored result with fixed provenance, as the evaluation leaves it.
  void TakeResult(const TWavefrontResult& result) {
    TMainForm& f = *form_;
    // Done once per form. Visiting both result pages lays out their views and leaves TabResults
    // current. A test that shows the window itself beforehand skips this, and so keeps the result
    // pages unvisited.
    if (!f.isVisible()) {  // the views at the window's design size
      f.resize(kMainFormDesignWidth, kMainFormDesignHeight);
      f.show();
      for (QWidget* page : {f.TabResult2, f.TabResults}) {
        f.PageControl1->setCurrentWidget(page);
        Settle();
      }
    }
    // The pair of names gives the export base name Vega_2 used by the tests below: the leading
    // "intra_" goes first, then "INTRA-" in what is left.
    f.IntraFileName = QStringLiteral("/data/night/intra_Vega_INTRA-2.fits");
    f.ExtraFileName = QStringLiteral("/data/night/extra_Vega_EXTRA-2.fits");
    f.StoredResult = result;
    f.ResultCalibration = Calibration();
    f.HasResult = true;
    f.ResultKind = rkPair;
    f.NoteResult(QStringLiteral("single pair, SOR (TIE)"), QStringLiteral("CPU"));
    // The notes carry trailing blanks and empty last lines, so the golden comparison also pins how
    // the export treats them.
    f.ResultNotes = QStringLiteral("Scales (HiResolution stage 1):\n  line two   \n\n");
    f.CausticWarning = QStringLiteral("bright caustic ring");
    // The views need their pictures before an export, since a view without one is skipped. Settle
    // lets pending window work finish before the fixed values below are set.
    f.ShowWavefrontResult();
    f.RefreshInterferogramBitmap();
    f.RefreshProfileBitmap();
    Settle();
    // Set after NoteResult and the refreshes, so that these fixed values stand whatever those
    // calls stored. A real time or version would make the golden text differ from run to run.
    f.ProgramVersion = QStringLiteral("1.2.3.4");
    f.ResultTime = QStringLiteral("2024-05-06 07:08:09");
    f.ResultReliabilityText = QStringLiteral("LOW - caustic");
  }

  // Without ORVO_SOURCE_DIR the path is taken relative to the working directory, so the test then
  // has to be started in the source root.
  std::string Golden() const {
    const char* source = std::getenv("ORVO_SOURCE_DIR");
    return ReadFile(std::string(source ? source : ".") + "/tests/app/golden/result_export.txt");
  }

  // Suffixes are added straight to the base path, as in "Vega_2" + "_PSF.png". The order is the
  // same as that of the views table in the picture size test.
  const std::string files[6] = {"_WAVEFRONT.png", "_INTERFEROGRAM.png", "_PROFILE.png",
                                "_PSF.png",       "_RONCHI.png",        "_MTF.png"};
};

// ---------------------------------------------------------------------------

TEST_F(Exports, BaseNameTable) {
  // The table shows the rules: INTRA counts in any letter case when a blank, "_" or "-" follows
  // it. One at the start is dropped, then the first of each kind in the rest: "INTRA_a_INTRA_b"
  // becomes "a_INTRA_b" and then "a_b". A dot does not count as a separator, so "Vega.INTRA.x"
  // stays whole. An empty remainder gives "Roddier".
  const struct {
    const char* Intra;
    const char* Base;
  } cases[] = {
      {"/d/intra_Vega_INTRA-2.fits", "Vega_2"},
      {"/d/INTRA star.fit", "star"},
      {"/d/INTRA.fits", "INTRA"},  // no separator after the word
      {"", "Roddier"},
      {"/d/INTRA_a_INTRA_b.fits", "a_b"},
      {"/d/a_INTRA_b_INTRA_c.fits", "a_b_INTRA_c"},  // the first of each pattern only
      {"/d/Intra-  .fits", "Roddier"},               // blank after the lead-in: trimmed away
      {"/d/m42 intra .png", "m42"},
      {"/d/Vega.INTRA.x.fits", "Vega.INTRA.x"},
      {"/d/x_INTRA-INTRA_INTRA y.fit", "x_y"},  // one of each pattern, in their order
      {"relative/INTRA_Jupiter.tif", "Jupiter"},
  };
  // The name is derived from the text of the path alone; none of these files has to exist.
  for (const auto& c : cases) {
    form_->IntraFileName = QString::fromUtf8(c.Intra);
    EXPECT_EQ(form_->BuildExportBaseName().toStdString(), c.Base) << c.Intra;
  }

  // The proposed names of the three save dialogs.
  TakeResult(FittedResult());
  // Has to follow TakeResult, which sets the file name to the Vega image.
  form_->IntraFileName = QStringLiteral("/d/INTRA star.fit");
  // No answer is queued here; the test reads the recorded requests. Their order is that of the
  // triggers: three with a file name, then the report and the wavefront export again without one.
  TDialogAnswers answers;
  form_->MenuItem2->trigger();
  form_->actReport->trigger();
  form_->actWavefrontExport->trigger();
  form_->IntraFileName.clear();
  form_->actReport->trigger();
  form_->actWavefrontExport->trigger();
  ASSERT_EQ(answers.FileDialogs.size(), 5u);
  EXPECT_TRUE(answers.Messages.empty());
  // The text export proposes the shortened base name, while the report and the .wft keep the
  // image's full name, "INTRA star". Without an image the fallbacks differ as well: the report
  // puts "Roddier" before its usual "-Roddier-report", the .wft becomes "Roddier-wavefront".
  const struct {
    const char *Title, *FileName, *Filter, *Extension;
  } dialogs[] = {
      {"Export to TXT and PNG files", "star_RESULTS.txt", "Text files (*.txt)|*.txt", ".txt"},
      {"Export measurement report", "INTRA star-Roddier-report.pdf", "PDF files (*.pdf)|*.pdf", ".pdf"},
      {"Export wavefront for DFTFringe", "INTRA star.wft", "DFTFringe wavefront (*.wft)|*.wft", ".wft"},
      {"Export measurement report", "Roddier-Roddier-report.pdf", "PDF files (*.pdf)|*.pdf", ".pdf"},
      {"Export wavefront for DFTFringe", "Roddier-wavefront.wft", "DFTFringe wavefront (*.wft)|*.wft", ".wft"},
  };
  for (int i = 0; i < 5; ++i) {
    const auto& asked = answers.FileDialogs[i];
    EXPECT_EQ(asked.Kind, TFileDialogKind::fdSave);
    EXPECT_EQ(asked.Title.toStdString(), dialogs[i].Title) << i;
    EXPECT_EQ(asked.FileName.toStdString(), dialogs[i].FileName) << i;
    EXPECT_EQ(asked.Filter.toStdString(), dialogs[i].Filter) << i;
    EXPECT_EQ(asked.DefaultExt.toStdString(), dialogs[i].Extension) << i;
  }

  // The zoom set's picture names follow the set file.
  EXPECT_TRUE(form_->ZoomBaseName().isEmpty());
  // Just the last extension is dropped, so a dot inside the set's name survives.
  form_->CurrentSetFile = QStringLiteral("/sets/night.one.roddierset");
  EXPECT_EQ(form_->ZoomBaseName(), QStringLiteral("night.one"));
  form_->ZoomSaved(QStringLiteral("Picture saved: x.png"));
  EXPECT_EQ(form_->StatusText(), QStringLiteral("Picture saved: x.png"));
}

TEST_F(Exports, GoldenTextExportAlsoUnderACommaLocale) {
  TakeResult(FittedResult());
  for (bool comma : {false, true}) {
    // The locale changes after the result was stored and shown, so the second pass tests the
    // number formatting of the writing itself. It stays in force for the rest of this test, until
    // TearDown.
    if (comma) UseCommaLocale();
    const std::string text = files_.File(comma ? "comma.txt" : "classic.txt");
    form_->WriteResultsFiles(QString::fromStdString(text), QString::fromStdString(files_.File("Vega_2")));
    const std::string written = ReadFile(text);
    // With ORVO_WRITE_GOLDEN set, the classic pass replaces the golden file and is then compared
    // with its own output. The comma pass is never written, so it is still checked against the
    // classic text.
    if (std::getenv("ORVO_WRITE_GOLDEN") && !comma) {
      const std::string golden = std::string(std::getenv("ORVO_SOURCE_DIR")) + "/tests/app/golden/result_export.txt";
      ASSERT_TRUE(OrvoWriteWholeFile(golden, written));
    }
    EXPECT_EQ(written, Golden()) << (comma ? "comma locale" : "classic locale");
    EXPECT_FALSE(std::filesystem::exists(text + ".tmp"));
  }
  // UTF-8, a line feed after every line, no carriage return.
  const std::string written = ReadFile(files_.File("classic.txt"));
  // back() on an empty string is undefined, so an empty file has to end the test here.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(written.find('\r'), std::string::npos);

  // The six pictures are the full pictures of the views, a zoomed view too.
  TImageZoomer* zoomer = form_->ZoomSet->ZoomerOf(form_->ImageWavefront);
  ASSERT_NE(zoomer, nullptr);
  // A copy taken before zooming, as the reference for the saved file and for the view, which
  // changes with the zoom.
  const QImage unzoomed = form_->ImageWavefront->Picture();
  zoomer->ZoomAt(unzoomed.width() / 3, unzoomed.height() / 3, 4);
  ASSERT_TRUE(zoomer->Zoomed());
  form_->WriteResultsFiles(QString::fromStdString(files_.File("zoomed.txt")),
                           QString::fromStdString(files_.File("Z")));
  for (const std::string& suffix : files) {
    const QImage png(QString::fromStdString(files_.File("Z" + suffix)));
    EXPECT_FALSE(png.isNull()) << suffix;
  }
  const QImage saved(QString::fromStdString(files_.File("Z_WAVEFRONT.png")));
  // QImage's comparison also looks at the pixel format, and a PNG may load in another format than
  // the view's picture has. Both sides are converted first so that the pixels alone decide.
  EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB32), unzoomed.convertToFormat(QImage::Format_RGB32));
  EXPECT_NE(form_->ImageWavefront->Picture().convertToFormat(QImage::Format_RGB32),
            unzoomed.convertToFormat(QImage::Format_RGB32));  // the view itself is zoomed
  const QImage psf(QString::fromStdString(files_.File("Z_PSF.png")));
  EXPECT_EQ(psf.size(), form_->ImagePSF->Picture().size());
  // A view without a picture is skipped; a missing control is nothing.
  form_->ImageMTF->ClearPicture();
  form_->WriteResultsFiles(QString::fromStdString(files_.File("nomtf.txt")),
                           QString::fromStdString(files_.File("N")));
  EXPECT_TRUE(std::filesystem::exists(files_.File("N_PSF.png")));
  EXPECT_FALSE(std::filesystem::exists(files_.File("N_MTF.png")));
  form_->SaveImageControlToPng(nullptr, QString::fromStdString(files_.File("none.png")));
  EXPECT_FALSE(std::filesystem::exists(files_.File("none.png")));
  // A PNG whatever the extension.
  form_->SaveImageControlToPng(form_->ImagePSF, QString::fromStdString(files_.File("psf.bmp")));
  // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(ReadFile(files_.File("psf.bmp")).substr(1, 3), "PNG");
}

TEST_F(Exports, BlocksOfSpecialResults) {
  TMainForm& f = *form_;
  // No Zernike coefficients: the header and no coefficient line.
  TWavefrontResult bare = SyntheticResult(kSize, kRadius, 0.0, [](double x, double) { return x; });
  TakeResult(bare);
  const std::string path = files_.File("bare.txt");
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("bare")));
  std::vector<std::string> lines = Lines(ReadFile(path));
  // Guards the size() - 2 below, which would wrap around to a huge index on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ZERNIKE COEFFICIENTS [nm]");
  EXPECT_EQ(lines.back(), "Use\tn\tm\tName\tValue");

  // A displayed RMS that is not a number, and the Strehl line from it.
  TWavefrontResult nan = FittedResult();
  // The modal map and the two stored figures are made non-finite together, so the text has no
  // finite displayed value to fall back on. RMS and PV get different values, NaN and infinity, so
  // that a mix-up of the two would show.
  for (double& v : nan.ModalMap) v = std::numeric_limits<double>::quiet_NaN();
  nan.RMSIncluded = std::numeric_limits<double>::quiet_NaN();
  nan.PVIncluded = std::numeric_limits<double>::infinity();
  f.StoredResult = nan;  // (its pictures cannot be drawn)
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("nan")));
  std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("\nDisplayed RMS [nm]: Nan\nDisplayed PV [nm]: +Inf\n"));
  EXPECT_THAT(text, HasSubstr("\nFiltered RMS [nm]: Nan\nPV [nm]: +Inf\n"));
  // The expectation calls the same Strehl function with a NaN and 555 nm. It pins which RMS goes
  // into the line, not what the function makes of it.
  EXPECT_THAT(text, HasSubstr("\nStrehl: " + Format("%.6f", StrehlFromRMS(std::nan(""), 555)) + "\n"));

  // Full-frame star means stand before the displayed RMS.
  TakeResult(FittedResult());
  // The means are set directly on a pair result; no star analysis runs. 33.25, 150.5 and 0.8125
  // are exact in binary, so their six printed decimals involve no rounding.
  f.ShowStarMeans = true;
  f.StarSolvedCount = 7;
  f.StarMeanRmsNm = 33.25;
  f.StarMeanPvNm = 150.5;
  f.StarMeanStrehl = 0.8125;
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("ff")));
  text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("\nRESULTS\nFULLFRAME PER-STAR MEANS (original analysis)\nSolved stars: 7\n"
                              "Mean star RMS [nm]: 33.250000\nMean star PV [nm]: 150.500000\nMean star SR: 0.812500\n"
                              "The following map metrics describe the averaged wavefront, not mean star quality.\n"
                              "Displayed RMS [nm]: "));
  EXPECT_THAT(text, Not(HasSubstr("MULTI-PLANE")));
  EXPECT_THAT(text, Not(HasSubstr("FullFrame:")));

  // Provenance: unreadable solver settings, the artificial star, no version.
  f.ProgramVersion.clear();
  // An unreadable entry must not stop the provenance: the validation message takes the place of
  // the solver settings, and the Registration line still follows.
  f.edIterations->setText(QStringLiteral("abc"));
  f.cbCompensateStar->setChecked(true);
  f.edArtificialStarDistanceM->setText(QStringLiteral("25"));
  // Changed after the form was built, and the next call must already report it as disabled. SetUp
  // of the following test clears it.
  setenv("RODDIER_CUDA_NO_CONTEXT_REUSE", "1", 1);
  const std::string provenance = f.ProvenanceText().toStdString();
  EXPECT_THAT(provenance, HasSubstr("Program version: (unknown)\n"));
  EXPECT_THAT(provenance, HasSubstr("\nCUDA DM context reuse: not applied, no DM pair solve (setting disabled)\n"));
  EXPECT_THAT(provenance, HasSubstr("\nSolver settings: SOR iterations must be 100 through 50000.\nRegistration: "));
  EXPECT_THAT(provenance, Not(HasSubstr("Removed modes:")));
  EXPECT_THAT(provenance, HasSubstr("\nArtificial-star correction: distance 25 m (not applied in autocollimation)\n"));
  // The provenance ends with the EXTRA path and no line feed of its own.
  EXPECT_THAT(provenance, ::testing::EndsWith("\nEXTRA: /data/night/extra_Vega_EXTRA-2.fits"));

  // An invalid instrument writes nothing.
  f.edApertureMm->setText(QStringLiteral("0"));
  const std::string none = files_.File("none.txt");
  // Caught by hand and not with EXPECT_THROW, so that the start of the message can be checked.
  // Reaching the line after the call counts as a failure.
  try {
    f.WriteResultsFiles(QString::fromStdString(none), QString::fromStdString(files_.File("none")));
    ADD_FAILURE() << "no exception";
  } catch (const EOrvoError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Instrument parameters: "));
  }
  // Neither the text nor the first picture may exist: the instrument has to be checked before the
  // first file is opened.
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(std::filesystem::exists(files_.File("none_WAVEFRONT.png")));
}

TEST_F(Exports, AMultiPlaneResultCarriesItsProtocol) {
  TakeResult(FittedResult());
  TMainForm& f = *form_;
  // Set after TakeResult, which marks the result as a pair.
  f.ResultKind = rkMultiPlane;
  f.MultiPlaneTask = DefaultDiffractionTask();
  AddTaskPlane(f.MultiPlaneTask, "/data/night/p1.fits");
  AddTaskPlane(f.MultiPlaneTask, "/data/night/p2.fits");
  f.MultiPlaneDiagnostics = TDiffractionDiagnostics();
  f.MultiPlaneDiagnostics.FocusOffsetMm = std::numeric_limits<double>::quiet_NaN();
  // Three parallel lists, one entry per mode: index 0 is n 2, m 0 with 12.5 and index 1 is n 2, m
  // 2 with -3.25. They come out as "Z(2,0) 12.50  Z(2,2) -3.25".
  f.MultiPlaneDiagnostics.ModeN = {2, 2};
  f.MultiPlaneDiagnostics.ModeM = {0, 2};
  f.MultiPlaneDiagnostics.Coefficients = {12.5, -3.25};
  const std::string path = files_.File("mp.txt");
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("mp")));
  std::string text = ReadFile(path);
  // The version at the end of the heading is the fixed one from TakeResult, not the version of the
  // running program.
  EXPECT_THAT(text, HasSubstr("\n\nMULTI-PLANE DIFFRACTION\nJoint multi-plane diffraction reconstruction - 1.2.3.4\n"
                              "Created "));
  EXPECT_THAT(text, HasSubstr("\n  2. [used]     p2.fits, z unknown, weight 1\n"));
  EXPECT_THAT(text, HasSubstr("\n  Z(2,0) 12.50  Z(2,2) -3.25\n"));
  EXPECT_THAT(text, HasSubstr("do not apply.\n\nZERNIKE COEFFICIENTS [nm]\n"));
  EXPECT_THAT(text, Not(HasSubstr("FullFrame")));
  EXPECT_THAT(text, Not(HasSubstr("MULTIFRAME")));

  // Lists of unequal length: the placeholder, and the export goes on.
  f.MultiPlaneDiagnostics.ModeM.pop_back();
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("mp")));
  text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("\nMULTI-PLANE DIFFRACTION\n(protocol not available: The mode list does not match the "
                              "coefficients (2 n, 1 m, 2 coefficients).)\n\nZERNIKE COEFFICIENTS [nm]\n"));
  // No part of the protocol may stand before the placeholder; the block is either whole or
  // replaced.
  EXPECT_THAT(text, Not(HasSubstr("Joint multi-plane")));
  EXPECT_TRUE(std::filesystem::exists(files_.File("mp_PSF.png")));

  // A pair result has no such block.
  f.ResultKind = rkPair;
  f.WriteResultsFiles(QString::fromStdString(path), QString::fromStdString(files_.File("mp")));
  EXPECT_THAT(ReadFile(path), Not(HasSubstr("MULTI-PLANE")));
}

TEST_F(Exports, InteractiveExportMakesItsProtocolPdfFromThePicturesOfThisExport) {
  TakeResult(FittedResult());
  TMainForm& f = *form_;
  // A picture of an earlier export with the same base, older than 2 s.
  const std::string old = files_.File("Vega_2_OLD.png");
  // Shares the prefix Vega_2 with the pictures of the export below. If the PDF took it in, the
  // image count further down would be nine lines and not eight.
  ASSERT_TRUE(QImage(40, 40, QImage::Format_RGB32).save(QString::fromStdString(old), "PNG"));
  // The file was created a moment ago, so its time has to be set back for it to count as old.
  std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));

  TDialogAnswers answers;
  const std::string chosen = files_.File("other.txt");
  // Answers are queued before the trigger that uses them. The text and the PDF take the chosen
  // name "other", while the pictures take the base name from the image, in the chosen folder.
  answers.AnswerFiles({QString::fromStdString(chosen)});
  f.MenuItem2->trigger();
  // The streamed part is evaluated only when the assertion fails, that is when there is a message,
  // so Messages[0] is not read from an empty list.
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
  EXPECT_EQ(f.StatusText().toStdString(), "Results are exported to: " + chosen + " + PDF");
  for (const std::string& suffix : files) EXPECT_TRUE(std::filesystem::exists(files_.File("Vega_2" + suffix))) << suffix;
  EXPECT_FALSE(std::filesystem::exists(files_.File("other_WAVEFRONT.png")));
  const std::string pdf = files_.File("other.pdf");
  ASSERT_TRUE(std::filesystem::exists(pdf));
  const TToolResult info = RunTool("pdfinfo " + ShellQuote(pdf));
  EXPECT_EQ(info.ExitCode, 0) << info.Output;
  const TToolResult images = RunTool("pdfimages -list " + ShellQuote(pdf));
  ASSERT_EQ(images.ExitCode, 0) << images.Output;
  EXPECT_EQ(Lines(images.Output).size(), 2u + 6u) << images.Output;  // two header lines, six pictures
  const std::vector<std::string> pages = PdfPageTexts(pdf);
  ASSERT_FALSE(pages.empty());
  EXPECT_THAT(pages[0], HasSubstr("ORVORODDIER - RESULT EXPORT"));
  EXPECT_THAT(pages[0], HasSubstr("Base name: Vega_2"));
  // Left for a person to look at.
  const std::string out = TestOutputDir().toStdString() + "/";
  // Overwriting is allowed because the output folder may still hold the copy of an earlier run.
  std::filesystem::copy_file(pdf, out + "MainExports_protocol.pdf", std::filesystem::copy_options::overwrite_existing);

  // The PDF fails (a folder in its place): the text and the pictures stay,
  // the box names the failure, the status is left alone.
  std::filesystem::create_directory(files_.File("blocked.pdf"));
  // A known text in place of the success message of the first export, so that an unchanged status
  // can be told from a newly written one.
  f.SetStatus(QStringLiteral("before"));
  answers.AnswerFiles({QString::fromStdString(files_.File("blocked.txt"))});
  f.MenuItem2->trigger();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Result export"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(answers.Messages[0].Text.isEmpty());
  EXPECT_EQ(f.StatusText(), QStringLiteral("before"));
  EXPECT_TRUE(std::filesystem::exists(files_.File("blocked.txt")));
  EXPECT_TRUE(std::filesystem::exists(files_.File("Vega_2_MTF.png")));

  // Cancel writes nothing.
  answers.CancelFileDialog();
  f.MenuItem2->trigger();
  // Still the one message from the blocked PDF: a cancelled dialog is not reported as an error.
  EXPECT_EQ(answers.Messages.size(), 1u);
}

// The pictures of an export have the sizes of their views on their pages as
// the window lays them out, also of pages never shown, and of pages not shown
// since the window changed its size.
TEST_F(Exports, PicturesHaveTheSizesOfTheirLaidOutViewsWhetherOrNotTheirPagesWereShown) {
  TMainForm& f = *form_;
  f.resize(kMainFormDesignWidth, kMainFormDesignHeight);
  // Shown before TakeResult, so that the fixture finds the window visible and does not visit the
  // result pages.
  f.show();
  Settle();
  TakeResult(FittedResult());
  ASSERT_EQ(f.PageControl1->currentWidget(), f.TabInstrument);  // pages 3 and 4 never shown
  // The position matters: indexes 2 and 5, the profile and the MTF, are given fixed sizes in the
  // check below.
  const std::pair<TImage*, std::string> views[] = {
      {f.ImageWavefront, "_WAVEFRONT.png"}, {f.ImageInterferogram, "_INTERFEROGRAM.png"},
      {f.ImageWavefrontProfile, "_PROFILE.png"}, {f.ImagePSF, "_PSF.png"},
      {f.ImageRonchigram, "_RONCHI.png"}, {f.ImageMTF, "_MTF.png"}};
  TDialogAnswers answers;
  // The first pass exports with result pages that were never shown. It visits them at its end, so
  // in the second pass they were laid out once, but for the old window size.
  for (const QSize size : {QSize(kMainFormDesignWidth, kMainFormDesignHeight), QSize(1400, 860)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    f.resize(size);
    Settle();
    answers.AnswerFiles({QString::fromStdString(files_.File("sized.txt"))});
    f.MenuItem2->trigger();
    ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
    EXPECT_EQ(f.PageControl1->currentWidget(), f.TabInstrument);  // the export shows no other page
    // Read from the files before the pages are visited, because the visit itself lays the views
    // out.
    QSize written[6];
    for (int i = 0; i < 6; ++i)
      written[i] = QImage(QString::fromStdString(files_.File("Vega_2" + views[i].second))).size();
    // The views as a visit of their pages lays them out.
    for (QWidget* page : {f.TabResults, f.TabResult2}) {
      f.PageControl1->setCurrentWidget(page);
      Settle();
    }
    for (int i = 0; i < 6; ++i) {
      // 100 x 30 is the size Qt gives a child widget before any layout; a picture of that size
      // would mean the page was not laid out for the export.
      EXPECT_NE(written[i], QSize(100, 30)) << views[i].second;
      // The profile and the MTF have an export size of their own, legible in the protocol PDF.
      const QSize expected = i == 2 ? QSize(800, 300) : i == 5 ? QSize(800, 500) : views[i].first->size();
      EXPECT_EQ(written[i], expected) << views[i].second;
    }
    // Back to the first page, so that the next pass again resizes the window while the result
    // pages are hidden.
    f.PageControl1->setCurrentWidget(f.TabInstrument);
    Settle();
  }
}

TEST_F(Exports, ReportPdfAndDftFringeFileOfTheDisplayedMap) {
  TakeResult(FittedResult());
  TMainForm& f = *form_;
  TDialogAnswers answers;
  const std::string report = files_.File("report.pdf");
  answers.AnswerFiles({QString::fromStdString(report)});
  f.actReport->trigger();
  ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
  EXPECT_EQ(f.StatusText().toStdString(), "PDF report saved: " + report);
  const TToolResult info = RunTool("pdfinfo " + ShellQuote(report));
  EXPECT_EQ(info.ExitCode, 0) << info.Output;
  const std::vector<std::string> reportPages = PdfPageTexts(report);
  ASSERT_FALSE(reportPages.empty());
  EXPECT_THAT(reportPages[0], HasSubstr("OrvoRoddier Report"));

  // The .wft holds the displayed map in waves, last row first; the chosen
  // name's extension is forced.
  for (int kind : {wmkModal, wmkResidual, wmkRaw}) {
    // The map kind constants serve directly as indexes of the combo box.
    f.cbMapKind->setCurrentIndex(kind);
    answers.AnswerFiles({QString::fromStdString(files_.File("wave.txt"))});
    f.actWavefrontExport->trigger();
    ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
    const std::string wft = files_.File("wave.wft");
    EXPECT_EQ(f.StatusText().toStdString(), "DFTFringe WFT file saved: " + wft);
    const std::vector<std::string> lines = Lines(ReadFile(wft));
    ASSERT_GE(lines.size(), 2u + kSize * kSize);
    EXPECT_EQ(lines[0], IntToStr(kSize));
    EXPECT_EQ(lines[1], IntToStr(kSize));
    // The map shown: this result's raw map is itself modal, so its residual
    // is not shown and the Zernike map stands in for it.
    bool useModal = false;
    // DisplayResult sets useModal through its argument, and the flag tells which of the two maps
    // is shown. The expected values are thus taken from the same choice as the display.
    const TWavefrontResult shown = f.DisplayResult(useModal);
    const TDoubleImage& map = useModal ? shown.ModalMap : shown.SORMap;
    if (kind == wmkResidual) {
      EXPECT_TRUE(map == f.StoredResult.ModalMap);
    }
    std::size_t i = 2;
    int mismatches = 0;
    // Rows run downwards to match the file. After the two size lines, pixel (x, y) is at index 2 +
    // (47 - y) * 48 + x; for (5, 40) that is 2 + 336 + 5 = 343.
    for (int y = kSize - 1; y >= 0; --y)
      for (int x = 0; x < kSize; ++x, ++i) {
        // The map is in nanometres and the file in waves of 555 nm, so 55.5 nm becomes 0.1. Pixels
        // outside the mask are written as zero whatever the map holds there.
        const double waves = f.StoredResult.Mask[y][x] ? map[y][x] / 555.0 : 0.0;
        // Compared as text, so the number format is checked along with the value. Counting gives
        // one failure per map and not up to 2304.
        if (lines[i] != WftNumber(waves)) ++mismatches;
      }
    EXPECT_EQ(mismatches, 0) << "kind " << kind;
    // After 48 * 48 samples i is 2306, the first line behind the data.
    EXPECT_THAT(lines[i], ::testing::StartsWith("outside ellipse "));
  }
  EXPECT_FALSE(std::filesystem::exists(files_.File("wave.txt")));

  // A failing write is shown in its box.
  std::filesystem::create_directory(files_.File("dir.wft"));
  answers.AnswerFiles({QString::fromStdString(files_.File("dir.wft"))});
  f.actWavefrontExport->trigger();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("DFTFringe export error"));
  std::filesystem::create_directory(files_.File("dir.pdf"));
  answers.AnswerFiles({QString::fromStdString(files_.File("dir.pdf"))});
  f.actReport->trigger();
  // The list is not cleared in between, so the report's message comes second, after that of the
  // .wft.
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, QStringLiteral("PDF report error"));
}

// The provenance gives the relaxation the solve used, and what the GPU
// context cache did, not only what it may do.
TEST_F(Exports, TheProvenanceSaysWhatTheSolveUsed) {
  TMainForm& f = *form_;
  TakeResult(FittedResult());
  // The expected texts follow from the fields of a row. Omega 0 means that no SOR solve took
  // place, and so does a multi-plane result with a "low-order multi-start", although its Omega is
  // 1.9; started from "SOR pair 1" it shows its 1.8. For a DM pair the backend text decides: a CPU
  // run, a GPU with "CUDA context reused", or a GPU with a new context.
  struct {
    const char* Source;
    const char* Backend;
    int Mode;
    TRoddierResultKind Kind;
    const char* Start;
    double Omega;
    const char* Relaxation;
    const char* Reuse;
  } const cases[] = {
      {"single pair, SOR (TIE)", "CPU lexicographic SOR", 0, rkPair, "", 1.95,
       "relaxation 1.9500 used, setting auto (optimal for the mask, max 1.95)", "not applied, no DM pair solve"},
      {"single pair, DM (diffraction model)", "CPU fallback: no device", 1, rkPair, "", 1.9, "relaxation 1.9000 used",
       "not applied, the DM solve ran on the CPU"},
      {"single pair, DM (diffraction model)", "Vulkan: lavapipe (2.0 GB) FP64, CUDA context reused", 1, rkPair, "",
       1.9, "relaxation 1.9000 used", "a cached GPU context was reused"},
      {"single pair, DM (diffraction model)", "Vulkan: lavapipe (2.0 GB) FP64", 1, rkPair, "", 1.9,
       "relaxation 1.9000 used", "a new GPU context was made"},
      {"Multi-plane diffraction (joint fit)", "CPU", 0, rkMultiPlane, "low-order multi-start", 1.9,
       "relaxation none (no SOR solve)", "not applied, no DM pair solve"},
      {"Multi-plane diffraction (joint fit)", "CPU", 0, rkMultiPlane, "SOR pair 1", 1.8, "relaxation 1.8000 used",
       "not applied, no DM pair solve"},
      {"single pair, SOR (TIE)", "CPU", 0, rkPair, "", 0.0, "relaxation none (no SOR solve)",
       "not applied, no DM pair solve"},
  };
  // Every row sets all six fields the text is derived from, so no row depends on the one before
  // it.
  for (const auto& c : cases) {
    f.ResultSource = QLatin1String(c.Source);
    f.ResultBackend = QLatin1String(c.Backend);
    f.ResultModeIndex = c.Mode;
    f.ResultKind = c.Kind;
    f.MultiPlaneDiagnostics.StartText = c.Start;
    f.ResultSOROmega = c.Omega;
    const std::string text = f.ProvenanceText().toStdString();
    EXPECT_THAT(text, HasSubstr(std::string("SOR iterations 2500, ") + c.Relaxation)) << c.Source << " " << c.Backend;
    EXPECT_THAT(text, HasSubstr(std::string("\nCUDA DM context reuse: ") + c.Reuse + " (setting enabled)\n"))
        << c.Source << " " << c.Backend;
    EXPECT_THAT(text, Not(HasSubstr("1.650")));
  }
}

// Every file dialog opens in the folder of the current images until the user
// chose another folder for that kind of file; new images from another folder
// bring the dialogs there again.
TEST_F(Exports, TheFileDialogsStartInTheImagesFolderOrWhereThatKindOfFileWentLast) {
  TMainForm& f = *form_;
  // The folders have to exist before the images and the report are written into them.
  for (const char* folder : {"night1", "reports", "night2"}) std::filesystem::create_directory(files_.File(folder));
  const QString night1 = QString::fromStdString(files_.File("night1")),
                reports = QString::fromStdString(files_.File("reports")),
                night2 = QString::fromStdString(files_.File("night2"));
  // TakeResult then points IntraFileName at /data/night, yet the dialogs are expected in night1.
  // The start folder is the one remembered from this load, not the one in the current name.
  f.LoadIntraFile(Fits("night1/intra.fits", Disc(100)));
  TakeResult(FittedResult());
  TDialogAnswers answers;
  // Reads the most recent request, so it has to be called after the trigger it is meant to check.
  auto startOfLast = [&] { return answers.FileDialogs.back().InitialDir; };

  answers.CancelFileDialog();
  f.actReport->trigger();
  EXPECT_EQ(startOfLast(), night1);
  // A completed save moves the start folder for reports; the cancelled dialog before it did not.
  answers.AnswerFiles({reports + QStringLiteral("/r.pdf")});
  f.actReport->trigger();
  ASSERT_TRUE(std::filesystem::exists(files_.File("reports/r.pdf")));
  answers.CancelFileDialog();
  f.actReport->trigger();
  EXPECT_EQ(startOfLast(), reports);  // where the last report went
  answers.CancelFileDialog();
  f.MenuItem2Click();
  EXPECT_EQ(answers.FileDialogs.back().Title, QStringLiteral("Export to TXT and PNG files"));
  EXPECT_EQ(startOfLast(), night1);  // no result files saved yet: the images' folder
  answers.CancelFileDialog();
  f.OpenSetClick();
  EXPECT_EQ(startOfLast(), night1);

  // Loading from a new folder also replaces the folder chosen for reports, which had been
  // remembered until now.
  f.LoadIntraFile(Fits("night2/intra.fits", Disc(100)));
  answers.CancelFileDialog();
  f.actReport->trigger();
  EXPECT_EQ(startOfLast(), night2);
  answers.CancelFileDialog();
  f.actLoadIntra->trigger();
  EXPECT_EQ(startOfLast(), night2);
}

TEST_F(Exports, WithoutAResultOrAValidInstrumentTheExportsOnlyAsk) {
  TMainForm& f = *form_;
  TDialogAnswers answers;
  f.MenuItem2->trigger();
  f.actReport->trigger();
  f.actWavefrontExport->trigger();
  // The messages stand in the order of the triggers, which the checks by index below rely on.
  ASSERT_EQ(answers.Messages.size(), 3u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Result export"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Wavefront not found. Solve wavefront first."));
  EXPECT_EQ(answers.Messages[1].Title, QStringLiteral("PDF report"));
  EXPECT_EQ(answers.Messages[1].Text, QStringLiteral("Calculate the wavefront first."));
  EXPECT_EQ(answers.Messages[2].Title, QStringLiteral("DFTFringe export"));
  for (const TMessageRequest& m : answers.Messages) EXPECT_EQ(m.Type, TMsgDlgType::mtInformation);

  TakeResult(FittedResult());
  // Set after a result is stored, so that the missing-result question no longer applies and the
  // instrument check alone stops the exports.
  f.edWavelengthNm->setText(QStringLiteral("-1"));
  answers.Messages.clear();
  f.MenuItem2->trigger();
  f.actReport->trigger();
  f.actWavefrontExport->trigger();
  ASSERT_EQ(answers.Messages.size(), 3u);
  for (const TMessageRequest& m : answers.Messages) {
    EXPECT_EQ(m.Title, QStringLiteral("Instrument parameters"));
    EXPECT_EQ(m.Type, TMsgDlgType::mtError);
    EXPECT_FALSE(m.Text.isEmpty());
  }
  // The recorded dialogs are not cleared between the two halves, so this covers both: no file name
  // is asked for before the checks have passed.
  EXPECT_TRUE(answers.FileDialogs.empty());
}

}  // namespace
