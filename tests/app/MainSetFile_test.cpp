/*
 * Tests how the main form opens and saves set files, the INI texts that hold its controls, image
 * paths and method. A test writes synthetic FITS discs and often a set text into a temporary
 * folder, then calls OpenSetFile or SaveSetFile or triggers the menu command. It compares the
 * form's controls, status text and error with what is expected, and reads saved files back through
 * TOrvoIniFile, apart from the form. The fixture builds a new form for each test on freshly
 * initialised calibration and settings, which are shared by the process. Where a step shows a
 * dialog, a TDialogAnswers object has to be alive beforehand to answer and record it.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MainSetFile : public ::testing::Test {
 protected:
  // Qt widgets can be built only once an application object exists, and SetUp builds a form for
  // each test, so this runs once ahead of them all.
  static void SetUpTestSuite() { TestApplication(); }
  // The order matters: the configuration folder is set first, so that the two init calls and the
  // form's constructor run with the temporary folder in place. The last argument of setenv is 1,
  // so the folder left in the environment by the previous test is overwritten.
  void SetUp() override {
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    FrameCalibrationInit();
    RoddierSettingsInit();
    form_ = std::make_unique<TMainForm>();
  }
  // The form is destroyed before the shared calibration and settings are initialised again, so no
  // living form sees them change, and values left by this test do not reach the next one.
  void TearDown() override {
    form_.reset();
    FrameCalibrationInit();
    RoddierSettingsInit();
  }

  // A FITS disc image in the test folder.
  std::string Disc(const std::string& name) {
    const std::string path = dir_.File(name);
    // The name may hold a folder, as in "img/intra.fits", which has to exist before the image is
    // written; a folder that is already there is no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    TSyntheticDisc disc;
    disc.Width = disc.Height = 96;
    // The middle of 96 pixels counted from 0 is (0 + 95) / 2 = 47.5. With a radius of 30 the disc
    // spans 17.5 to 77.5 and stays clear of the borders.
    disc.CenterX = disc.CenterY = 47.5;
    disc.Radius = 30;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // write the path is still returned and the test goes on.
    EXPECT_TRUE(WriteFitsImage(path, MakeSyntheticDisc(disc)));
    return path;
  }

  // Every control a set holds, by name, as text.
  std::map<std::string, QString> Controls(const TMainForm& form) const {
    // Keyed by object name, so a test can correct or erase single controls before comparing two
    // whole maps. Line edits give their raw text, check boxes "1" or "0", combo boxes and radio
    // groups their index. A control absent from these lists is not compared.
    std::map<std::string, QString> c;
    for (QLineEdit* e : {form.edApertureMm, form.edFocalLengthMm, form.edPixelSizeUm, form.edWavelengthNm,
                         form.edCentralObstructionPct, form.edBinning, form.edDefocusMm, form.edDiskDiameterPx,
                         form.edArtificialStarDistanceM, form.edMaxShift, form.edSubPixel, form.edIterations,
                         form.edZernikeOrder, form.edZernikeOrder1, form.edIterations_Adv, form.edIniStep,
                         form.edMinStep, form.edGridSize})
      c[e->objectName().toStdString()] = e->text();
    for (QCheckBox* b : {form.cbAutocolimation, form.cbCompensateStar, form.cbZarovnat, form.cbRotateExtra180,
                         form.cbRemoveTilt, form.cbRemoveDefocus, form.cbRemoveComa, form.cbRemoveAstigmatism,
                         form.cbRemoveSpherical})
      c[b->objectName().toStdString()] = b->isChecked() ? "1" : "0";
    for (QComboBox* x :
         {form.cbDefocusSign, form.ComboRegMethod, form.cbGridProfile, form.cbOptimizer, form.cbDMKernel, form.cbMapKind})
      c[x->objectName().toStdString()] = QString::number(x->currentIndex());
    for (TRadioGroup* g : {form.rbMode, form.rgSorEdge, form.rgGpuPrecision})
      c[g->objectName().toStdString()] = QString::number(g->ItemIndex());
    return c;
  }

  // Controls away from their defaults, typed the way a user might.
  void TypeEntries() {
    TDialogAnswers answers;  // the warning of the unticked rotation
    // Blanks and a decimal comma are there on purpose: a save is expected to write 254.5. The
    // sub-pixel step "0,05" and the shift " 12 " test the same clean-up.
    form_->edApertureMm->setText(" 254,5 ");
    form_->edFocalLengthMm->setText("1200");
    form_->edPixelSizeUm->setText("3.76");
    form_->edWavelengthNm->setText("632.8");
    form_->edCentralObstructionPct->setText("25");
    form_->cbAutocolimation->setChecked(true);
    form_->edBinning->setText("2");
    form_->edDefocusMm->setText("1.25");
    form_->cbDefocusSign->setCurrentIndex(1);
    form_->cbCompensateStar->setChecked(true);
    // Text that is no number; unlike the numeric entries it has to reach the file and come back
    // unchanged.
    form_->edArtificialStarDistanceM->setText("not set");
    form_->cbZarovnat->setChecked(false);
    form_->ComboRegMethod->setCurrentIndex(2);
    form_->edMaxShift->setText(" 12 ");
    form_->edSubPixel->setText("0,05");
    form_->cbRotateExtra180->setChecked(false);
    form_->rbMode->SetItemIndex(1);
    form_->rgSorEdge->SetItemIndex(0);
    form_->rgGpuPrecision->SetItemIndex(1);
    form_->edIterations->setText("3000");
    // edZernikeOrder1 is deliberately not typed: both edits are filled from one key when the set
    // is opened again.
    form_->edZernikeOrder->setText("10");
    form_->edIterations_Adv->setText("4");
    form_->edIniStep->setText("2");
    form_->edMinStep->setText("0.25");
    form_->edGridSize->setText("256");
    form_->cbGridProfile->setCurrentIndex(1);
    form_->cbOptimizer->setCurrentIndex(1);
    form_->cbDMKernel->setCurrentIndex(1);
    form_->cbRemoveTilt->setChecked(true);
    form_->cbRemoveComa->setChecked(false);
    form_->cbMapKind->setCurrentIndex(3);
  }

  TTempDir config_, dir_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(MainSetFile, APairSetSavedAndReopenedGivesTheSameControls) {
  // One image lies in a subfolder and one beside the set, so both forms of relative path are
  // stored.
  const std::string intra = Disc("img/intra.fits"), extra = Disc("extra.fits");
  QString error;
  form_->LoadIntraFile(QString::fromStdString(intra));
  form_->LoadExtraFile(QString::fromStdString(extra));
  TypeEntries();
  // A diameter the program measured itself is stored as "0".
  form_->edDiskDiameterPx->setText("118.5");
  // The same text in the edit and here marks the diameter as measured rather than typed, so the
  // save writes "0" and not 118.5.
  form_->AutoDiscDiameterText = QStringLiteral("118.5");

  const std::string set = dir_.File("night.roddierset");
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_EQ(form_->CurrentSetFile.toStdString(), set);
  const TOrvoIniFile ini(set);
  // The vector comparison also fixes the order of the sections, and an extra or missing one fails.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Set", "Instrument", "Registration", "Calibration", "Solver",
                                                           "Display", "Images", "Image1", "Image2"}));
  EXPECT_EQ(ini.ReadString("Set", "Format", ""), "OrvoRoddierSet");
  EXPECT_EQ(ini.ReadString("Set", "Version", ""), "1");
  EXPECT_EQ(ini.ReadString("Set", "Program", ""), "OrvoRoddier " + form_->ProgramVersion.toStdString());
  EXPECT_EQ(ini.ReadString("Set", "Method", ""), "pair");
  EXPECT_EQ(ini.ReadString("Instrument", "ApertureMm", ""), "254.5");
  EXPECT_EQ(ini.ReadString("Instrument", "DiscDiameterPx", ""), "0");
  EXPECT_EQ(ini.ReadString("Instrument", "DefocusMm", ""), "1.25");
  // The sign is stored, not the combo index: index 1 becomes -1. Other combos, such as the
  // registration method below, store the index itself.
  EXPECT_EQ(ini.ReadString("Instrument", "DefocusSign", ""), "-1");
  EXPECT_EQ(ini.ReadString("Instrument", "ArtificialStarDistanceM", ""), "not set");
  EXPECT_EQ(ini.ReadString("Registration", "MaxShiftPx", ""), "12");
  EXPECT_EQ(ini.ReadString("Registration", "SubPixelStep", ""), "0.05");
  EXPECT_EQ(ini.ReadString("Registration", "Method", ""), "2");
  EXPECT_EQ(ini.ReadString("Solver", "GridSize", ""), "256");
  // The key follows the tick as it stands: cbRemoveTilt ticked gives KeepTilt=1, and in
  // ValuesReadAsTheFileHoldsThem KeepComa=0 leaves cbRemoveComa unticked.
  EXPECT_EQ(ini.ReadString("Display", "KeepTilt", ""), "1");
  // Paths are stored relative to the set's folder, so images and set can be moved together.
  EXPECT_EQ(ini.ReadString("Image1", "File", ""), "img/intra.fits");
  EXPECT_EQ(ini.ReadString("Image1", "Side", ""), "intra");
  EXPECT_EQ(ini.ReadString("Image2", "File", ""), "extra.fits");

  // Taken from the first form, which still shows the text as typed, " 254,5 " for instance; the
  // entries that the file holds in cleaned form are therefore replaced below.
  std::map<std::string, QString> expected = Controls(*form_);
  expected["edApertureMm"] = "254.5";  // numbers come back as they were stored
  expected["edSubPixel"] = "0.05";
  expected["edMaxShift"] = "12";
  expected["edZernikeOrder1"] = "10";

  // A second form starts from its defaults, so matching values must have come through the file and
  // not from what was typed into form_.
  TMainForm reopened;
  ASSERT_TRUE(reopened.OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  std::map<std::string, QString> got = Controls(reopened);
  // The automatic diameter is measured again from the images (or stays 0).
  EXPECT_NE(got["edDiskDiameterPx"], "118.5");
  got.erase("edDiskDiameterPx");
  expected.erase("edDiskDiameterPx");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reopened.IntraFileName.toStdString(), intra);
  EXPECT_EQ(reopened.ExtraFileName.toStdString(), extra);
  EXPECT_EQ(reopened.CurrentSetFile.toStdString(), set);
  EXPECT_EQ(reopened.SetMethod, smPair);
  EXPECT_THAT(reopened.StatusText().toStdString(), StartsWith("Set opened: " + set + ". "));
  EXPECT_EQ(reopened.PageControl1->currentWidget(), reopened.TabImages);
  EXPECT_FALSE(SOREdgeFold.load());  // the edge treatment was applied at once
}

// Separates what a save over an existing set keeps from what it rewrites. The unknown section
// [Analyser] and unknown keys inside [Image1] and [Image2] stay, while [Instrument] is written
// anew, so AnalyserNote disappears.
TEST_F(MainSetFile, ForeignSectionsAndImageKeysSurviveASave) {
  Disc("a.fits");
  Disc("b.fits");
  const std::string set = dir_.File("shared.roddierset");
  WriteWholeFile(set,
                 "[Set]\nMethod=pair\nFormat=OrvoRoddierSet\n[Analyser]\nJob=17\nOperator=K. M.\n"
                 "[Instrument]\nApertureMm=150\nAnalyserNote=lost\n[Images]\nCount=2\n"
                 "[Image1]\nFile=a.fits\nSide=intra\nSeeing=2.1\n[Image2]\nFile=b.fits\nSide=extra\nExposure=0.5\n");
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_EQ(form_->edApertureMm->text(), "150");
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(set), error)) << error.toStdString();
  const TOrvoIniFile saved(set);
  EXPECT_EQ(saved.ReadString("Analyser", "Job", ""), "17");
  EXPECT_EQ(saved.ReadString("Analyser", "Operator", ""), "K. M.");
  EXPECT_EQ(saved.ReadString("Image1", "Seeing", ""), "2.1");
  EXPECT_EQ(saved.ReadString("Image2", "Exposure", ""), "0.5");
  EXPECT_FALSE(saved.ValueExists("Instrument", "AnalyserNote"));
  EXPECT_EQ(saved.ReadString("Instrument", "ApertureMm", ""), "150");
  // No temporary file of this name may be left beside the set after a successful save.
  EXPECT_FALSE(OrvoFileExists(set + ".tmp"));
}

// Count is the largest signed 32-bit number while two image sections exist. Work that grew with
// Count would run past the 5000 ms allowed for opening and saving together, and the save has to
// write the real count, 2. The text also has no [Set] section and no Side keys, yet opens as a
// pair.
TEST_F(MainSetFile, AHugeImageCountOpensAtOnce) {
  Disc("a.fits");
  Disc("b.fits");
  const std::string set = dir_.File("huge.roddierset");
  WriteWholeFile(set, "[Images]\nCount=2147483647\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n");
  QString error;
  const double start = OrvoTimeMs();
  ASSERT_TRUE(form_->OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_LT(OrvoTimeMs() - start, 5000.0);
  EXPECT_EQ(TOrvoIniFile(set).ReadString("Images", "Count", ""), "2");
}

// Feeds odd values to each kind of control: words for check boxes, numbers outside the items, an
// empty value and missing keys.
TEST_F(MainSetFile, ValuesReadAsTheFileHoldsThem) {
  Disc("a.fits");
  Disc("b.fits");
  const std::string set = dir_.File("odd.roddierset");
  WriteWholeFile(set,
                 "[Instrument]\nAutocollimation=true\nCompensateStar=yes\nDefocusSign=-3\n"
                 "[Registration]\nEnabled=1abc\nMethod=7\nRotateExtra180=\n"
                 "[Solver]\nMode=5\nSorEdge=7\nGpuPrecision=-3\nGridProfile=-1\nKernel=1\nZernikeOrder=12\n"
                 "[Display]\nKeepComa=0\nMapKind=9\n"
                 "[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n");
  // These five controls start away from the expected result, or from a value that must survive, so
  // that a key which was ignored can be told from one that was applied.
  form_->cbAutocolimation->setChecked(true);
  form_->cbZarovnat->setChecked(false);
  form_->rgGpuPrecision->SetItemIndex(1);
  form_->cbMapKind->setCurrentIndex(1);
  form_->edPixelSizeUm->setText("4.5");
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_FALSE(form_->cbAutocolimation->isChecked());  // only a value beginning with "1" is true
  EXPECT_FALSE(form_->cbCompensateStar->isChecked());
  // Any size of negative number means the minus entry here: -3 selects index 1, the same as the -1
  // a save writes.
  EXPECT_EQ(form_->cbDefocusSign->currentIndex(), 1);
  EXPECT_TRUE(form_->cbZarovnat->isChecked());
  EXPECT_EQ(form_->ComboRegMethod->currentIndex(), 0);  // outside the items: unchanged
  EXPECT_TRUE(form_->cbRotateExtra180->isChecked());    // empty: the default stays
  // Radio groups do not ignore a number outside their items as the combo boxes do: Mode=5 gives 1,
  // SorEdge=7 gives 2, and GpuPrecision=-3 moves the index from the 1 set above to 0.
  EXPECT_EQ(form_->rbMode->ItemIndex(), 1);
  EXPECT_EQ(form_->rgSorEdge->ItemIndex(), 2);
  EXPECT_EQ(form_->rgGpuPrecision->ItemIndex(), 0);
  EXPECT_EQ(form_->cbGridProfile->currentIndex(), 0);
  EXPECT_EQ(form_->cbDMKernel->currentIndex(), 1);
  EXPECT_EQ(form_->edZernikeOrder->text(), "12");
  // The single ZernikeOrder key fills both order edits.
  EXPECT_EQ(form_->edZernikeOrder1->text(), "12");
  EXPECT_FALSE(form_->cbRemoveComa->isChecked());
  // MapKind=9 is outside the items. Starting from 1 shows that the index is left alone and not
  // reset to 0.
  EXPECT_EQ(form_->cbMapKind->currentIndex(), 1);
  EXPECT_EQ(form_->edPixelSizeUm->text(), "4.5");  // a missing key leaves the control
}

// A set has to be checked as a whole before the window is touched: each text below carries a
// fault, and where it also holds ApertureMm=99 that value must not replace 321.
TEST_F(MainSetFile, AFailedOpenChangesNothingOfTheWindow) {
  Disc("a.fits");
  form_->LoadIntraFile(QString::fromStdString(dir_.File("a.fits")));
  form_->edApertureMm->setText("321");
  struct TCase {
    std::string Text;
    std::string Error;
  };
  // The blanks around "triple" are trimmed in the message. In the second text the lone image has
  // no Side and counts as INTRA, so EXTRA is the one reported. In the third, Side is checked
  // although Count is 1.
  const TCase cases[] = {
      {"[Set]\nMethod= triple \n[Instrument]\nApertureMm=99\n", "unknown method of the set: triple"},
      {"[Instrument]\nApertureMm=99\n[Images]\nCount=1\n[Image1]\nFile=a.fits\n", "the set has no EXTRA image"},
      {"[Set]\nMethod=multiframe\n[Images]\nCount=1\n[Image1]\nFile=a.fits\nSide=up\n",
       "Image1: Side must be intra or extra"},
  };
  QString error;
  // The same form goes through all cases, so a change made by one failed open would also show in
  // the next.
  for (const TCase& c : cases) {
    WriteWholeFile(dir_.File("bad.roddierset"), c.Text);
    EXPECT_FALSE(form_->OpenSetFile(QString::fromStdString(dir_.File("bad.roddierset")), error));
    EXPECT_EQ(error.toStdString(), c.Error);
    EXPECT_EQ(form_->edApertureMm->text(), "321");
    EXPECT_TRUE(form_->HasIntra());
    EXPECT_TRUE(form_->CurrentSetFile.isEmpty());
  }
  EXPECT_FALSE(form_->OpenSetFile(QStringLiteral("/no/such.roddierset"), error));
  EXPECT_EQ(error, "set not found: /no/such.roddierset");
}

// The counterpart of the test above: this text is well formed, so its controls are applied and the
// aperture becomes 99. The failure comes later, from the second image, and the first one, which is
// a valid disc, must not stay loaded alone.
TEST_F(MainSetFile, AnImageThatDoesNotLoadClearsTheWindowButKeepsTheControls) {
  Disc("a.fits");
  WriteWholeFile(dir_.File("broken.fits"), "this is no image");
  const std::string set = dir_.File("broken.roddierset");
  WriteWholeFile(set, "[Instrument]\nApertureMm=99\n[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=broken.fits\n");
  QString error;
  EXPECT_FALSE(form_->OpenSetFile(QString::fromStdString(set), error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(form_->HasIntra());
  EXPECT_EQ(form_->edApertureMm->text(), "99");
}

// The form keeps a MultiFrame set as text lines until its window is opened, and a save in that
// state has to rebuild the sections from those lines. The method name is accepted with blanks and
// capitals and written back as "multiframe".
TEST_F(MainSetFile, AMultiFrameSetOpensWithoutItsWindowAndSavesBackWhole) {
  Disc("i1.fits");
  Disc("e1.fits");
  const std::string set = dir_.File("mf.roddierset");
  WriteWholeFile(set,
                 "[Set]\nMethod= MultiFrame \n[MultiFrame]\nModel=SOR\nUseMedian=1\n"
                 "[Images]\nCount=2\n[Image1]\nFile=i1.fits\nSide=intra\nDefocusMm=-1.5\nPairId=1\n"
                 "[Image2]\nFile=e1.fits\nSide=extra\nEnabled=0\nExposure=2\n");
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_EQ(form_->SetMethod, smMultiFrame);
  // Each image section turns into a line with its side and full path, followed by lines for its
  // further keys: DefocusMm=-1.5 becomes "DEFOCUS -1.5", PairId=1 becomes "PAIR 1" and Enabled=0
  // becomes "DISABLED". Exposure gets no line.
  EXPECT_THAT(form_->SetFrameLines->toVector(),
              ElementsAre(QString::fromStdString("INTRA " + dir_.File("i1.fits")), "DEFOCUS -1.5", "PAIR 1",
                          QString::fromStdString("EXTRA " + dir_.File("e1.fits")), "DISABLED"));
  EXPECT_THAT(form_->SetMultiFrameOptions->toVector(), ElementsAre("Model=SOR", "UseMedian=1"));
  EXPECT_EQ(form_->StatusText().toStdString(),
            "MultiFrame set opened: " + set + ". Processing -> MultiFrame shows its images.");
  EXPECT_EQ(form_->SaveSetMethod(), smMultiFrame);

  const std::string copy = dir_.File("mf-copy.roddierset");
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(copy), error)) << error.toStdString();
  const TOrvoIniFile saved(copy);
  EXPECT_EQ(saved.ReadString("Set", "Method", ""), "multiframe");
  // Whole sections are compared, so an added, missing or reordered key fails. The full paths of
  // the frame lines have become relative to the set again.
  EXPECT_EQ(saved.ReadSectionLines("Image1"),
            (std::vector<std::string>{"File=i1.fits", "Side=intra", "DefocusMm=-1.5", "PairId=1"}));
  EXPECT_EQ(saved.ReadSectionLines("Image2"), (std::vector<std::string>{"File=e1.fits", "Side=extra", "Enabled=0"}));
  EXPECT_EQ(saved.ReadSectionLines("MultiFrame"), (std::vector<std::string>{"Model=SOR", "UseMedian=1"}));
}

TEST_F(MainSetFile, AMultiPlaneSetOpensWithoutItsWindowAndLosesNothingWhenSaved) {
  Disc("p1.fits");
  Disc("p2.fits");
  const std::string set = dir_.File("mp.roddierset");
  WriteWholeFile(set,
                 "[Set]\nMethod=multiplane\n[MultiPlaneOptions]\nOrder=12\n[MultiPlaneMeasurement]\nSeeing=1.5\n"
                 "[Images]\nCount=2\n[Image1]\nFile=p1.fits\nPositionMm=-2\n[Image2]\nFile=p2.fits\nPositionMm=2\n");
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QString::fromStdString(set), error)) << error.toStdString();
  EXPECT_EQ(form_->SetMethod, smMultiPlane);
  // The task file's name does not depend on the set's: mp.roddierset also ends up as
  // OrvoRoddier_set.mpd in the program's temporary folder.
  EXPECT_EQ(form_->SetTaskFile.toStdString(), OrvoTempDir() + "OrvoRoddier_set.mpd");
  EXPECT_EQ(form_->StatusText().toStdString(), "Multi-plane set opened: " + set +
                                                  ". Processing -> Multi-plane diffraction shows its task.");

  // Saving to a folder that does not contain the images makes the stored path absolute, as the
  // check of Image1 shows; in the pair test the same key was relative.
  TTempDir elsewhere;
  const std::string copy = elsewhere.File("mp.roddierset");
  ASSERT_TRUE(form_->SaveSetFile(QString::fromStdString(copy), error)) << error.toStdString();
  const TOrvoIniFile saved(copy);
  EXPECT_EQ(saved.ReadString("Set", "Method", ""), "multiplane");
  EXPECT_EQ(saved.ReadString("MultiPlaneOptions", "Order", ""), "12");
  EXPECT_EQ(saved.ReadString("MultiPlaneMeasurement", "Seeing", ""), "1.5");
  EXPECT_EQ(saved.ReadString("Image1", "File", ""), dir_.File("p1.fits"));
  EXPECT_EQ(saved.ReadString("Image2", "PositionMm", ""), "2");
}

// Covers the refusal at both levels: SaveSetFile itself returns an error and creates no file, and
// the menu command shows its own, longer message.
TEST_F(MainSetFile, SavingNeedsBothImagesOfAPair) {
  QString error;
  EXPECT_FALSE(form_->SaveSetFile(QString::fromStdString(dir_.File("x.roddierset")), error));
  EXPECT_EQ(error, "load the INTRA and EXTRA images first");
  EXPECT_FALSE(OrvoFileExists(dir_.File("x.roddierset")));

  TDialogAnswers answers;
  form_->mnSaveSet->trigger();
  // ASSERT stops the test here when the list is empty; the lines below index element 0 and would
  // read past its end.
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Save set");
  EXPECT_EQ(answers.Messages[0].Text,
            "Load the INTRA and EXTRA images first (or calculate a MultiFrame, FullFrame or multi-plane result).");
  // The images are checked before a file name is asked for, so no dialog may have appeared.
  EXPECT_TRUE(answers.FileDialogs.empty());
}

// The proposed name comes from the image names without their side: INTRA_Vega and EXTRA_Vega give
// "Vega".
TEST_F(MainSetFile, WithoutASetTheSaveProposesTheExportBaseName) {
  form_->LoadIntraFile(QString::fromStdString(Disc("INTRA_Vega.fits")));
  form_->LoadExtraFile(QString::fromStdString(Disc("EXTRA_Vega.fits")));
  TDialogAnswers answers;
  // No file answer was queued, so the dialog's proposal is recorded, but nothing is saved and no
  // set becomes current.
  form_->mnSaveSet->trigger();  // cancelled
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].FileName, "Vega.roddierset");
  EXPECT_TRUE(form_->CurrentSetFile.isEmpty());
}

// The set commands borrow OpenDialog1 and SaveDialog1, which also serve other commands, so their
// filter and extension have to be restored afterwards. The three blocks build on each other: the
// set opened in the first is the name proposed in the second.
TEST_F(MainSetFile, MenuCommandsUseTheirDialogsAndPutThemBack) {
  Disc("a.fits");
  Disc("b.fits");
  const std::string set = dir_.File("menu.roddierset");
  WriteWholeFile(set, "[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n");
  // Remembered before the first command, so the check does not depend on the wording of the
  // filter.
  const QString imageFilter = form_->OpenDialog1->Filter;
  {
    // Each block has its own recorder, so its dialogs and messages are counted from zero.
    TDialogAnswers answers;
    answers.AnswerFiles({QString::fromStdString(set)});
    form_->mnOpenSet->trigger();
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_EQ(answers.FileDialogs[0].Title, "Open set");
    EXPECT_EQ(answers.FileDialogs[0].Filter,
              "OrvoRoddier set|*.roddierset;*.RODDIERSET|All files|*.*");
    EXPECT_TRUE(answers.Messages.empty());
    EXPECT_EQ(form_->OpenDialog1->Filter, imageFilter);
    EXPECT_EQ(form_->CurrentSetFile.toStdString(), set);
  }
  {
    TDialogAnswers answers;
    const std::string copy = dir_.File("menu-copy.roddierset");
    answers.AnswerFiles({QString::fromStdString(copy)});
    form_->mnSaveSet->trigger();
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_EQ(answers.FileDialogs[0].Title, "Save set");
    EXPECT_EQ(answers.FileDialogs[0].Filter, "OrvoRoddier set (*.roddierset)|*.roddierset");
    EXPECT_EQ(answers.FileDialogs[0].DefaultExt, ".roddierset");
    // The proposal is the full path of the current set, where the test without a set got a name
    // built from the images.
    EXPECT_EQ(answers.FileDialogs[0].FileName.toStdString(), set);
    EXPECT_EQ(form_->StatusText().toStdString(), "Set saved: " + copy);
    // The set's extension must not stick to the shared dialog, or a later save of another kind
    // would propose it.
    EXPECT_EQ(form_->SaveDialog1->DefaultExt, ".pdf");
  }
  {
    // The dialog returns a file that does not exist, so the error text of OpenSetFile has to reach
    // the user in an error message titled like the command.
    TDialogAnswers answers;
    answers.AnswerFiles({QString::fromStdString(dir_.File("gone.roddierset"))});
    form_->mnOpenSet->trigger();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Title, "Open set");
    EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(answers.Messages[0].Text.toStdString(), "set not found: " + dir_.File("gone.roddierset"));
  }
}

}  // namespace
