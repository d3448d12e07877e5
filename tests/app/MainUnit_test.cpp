/*
 * Builds the real main window and checks its start state, the rules that enable its commands, the
 * reset paths, the solver settings with the GPU status, and the page layout at several sizes. The
 * tests write the form's fields directly, without loading image files, and then call the update
 * method or send the click under test. Solver settings and the GPU backend are shared by the whole
 * process, so SetUp puts them back before it makes a window. The layout tests call Settle before
 * they compare, because Qt lays pages out through posted events, and a page must have been current
 * for its sizes to count.
 */
#include "MainUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "AdvancedResultsUnit.h"
#include "FakeLibraries.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoRound.h"
#include "OrvoZoom.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;

// Turns a design length into scaled pixels. The expected geometry below is written with it, so the
// tests also hold on a screen with another scale.
int S(int n) { return ScalePx(n); }

// Lets the layouts and posted resizes settle.
void Settle() {
  // One round is not enough: a resize handler can post further layout requests and resizes, which
  // the next round delivers. The fixed number of rounds also ends when a window keeps posting
  // events.
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

class MainForm : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made, so this runs ahead of the
  // fixture's windows.
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    // These may be set in the shell or left by an earlier test. They choose the backend and its
    // precision or arm the quit timer, so they must be gone before the window is created.
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION", "RODDIER_TEST_AUTOQUIT"})
      unsetenv(v);
    // A library loaded by an earlier test stays loaded in the process; without this the checks
    // that nothing has been loaded yet would depend on the test order.
    RoddierCudaUnload();
    // Puts process-wide solver settings such as SOREdgeFold back to their defaults. The window
    // reads them when it is created, so this has to come first.
    RoddierSettingsInit();
    // A folder of its own: the wisdom and settings files of the windows of
    // tests running at the same time stay apart.
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  void TearDown() override {
    // The window goes before the backend is unloaded and before config_ is destroyed, because its
    // destructor still writes the wisdom file.
    form_.reset();
    RoddierCudaUnload();
    unsetenv("RODDIER_CUDA_LIBRARY");
  }

  // Finds a control by its object name. A missing one fails the test but returns null instead of
  // stopping, so callers test the pointer and go on with the rest of their table.
  template <class T>
  T* Child(const char* name) const {
    T* control = form_->findChild<T*>(QLatin1String(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // Shows the window at the given client size (the design size is also its
  // minimum: a smaller size lifts the minimum first).
  void ShowAt(int width, int height) {
    if (width < form_->minimumWidth() || height < form_->minimumHeight()) form_->setMinimumSize(0, 0);
    form_->resize(width, height);
    form_->show();
    Settle();
  }
  // Visits each page so that its resize handlers have run at this size.
  void VisitPages() {
    // The last page stays current afterwards; a test that needs another page has to select it
    // again.
    for (int i = 0; i < form_->PageControl1->count(); ++i) {
      form_->PageControl1->setCurrentIndex(i);
      Settle();
    }
  }

  TTempDir config_;
  std::unique_ptr<TMainForm> form_;
};

// The pixels are all 1.0, as the tests that use these images depend on their sizes and on whether
// they are there, not on the content.
TDoubleImage Image(int width, int height) { return CreateImage(width, height, 1.0); }

// ---------------------------------------------------------------------------

TEST_F(MainForm, ControlsCarryTheirCaptionsAndTexts) {
  // Names are object names, looked up through Child, so renaming a control in the window breaks
  // its row here even if its text is unchanged.
  struct TText {
    const char* Name;
    const char* Text;
  };
  const TText edits[] = {{"edApertureMm", "200"},    {"edFocalLengthMm", "1000"},
                         {"edPixelSizeUm", "2.9"},   {"edBinning", "1"},
                         {"edWavelengthNm", "555"},  {"edDiskDiameterPx", "120"},
                         {"edCentralObstructionPct", "30"}, {"edDefocusMm", "0.0"},
                         {"edArtificialStarDistanceM", "0"}, {"edZernikeOrder1", "8"},
                         {"edIterations", "2500"},   {"edSORTolerance", "0"},
                         {"edIterations_Adv", "3"},  {"edIniStep", "1.0"},
                         {"edMinStep", "0.5"},       {"edGridSize", "0"},
                         {"edFFTThreads", "1"},      {"edMaxShift", "10"},
                         {"edSubPixel", "0.1"},      {"edZernikeOrder", "8"}};
  for (const TText& e : edits) {
    if (auto* edit = Child<QLineEdit>(e.Name)) {
      EXPECT_EQ(edit->text(), QString::fromUtf8(e.Text)) << e.Name;
    }
  }
  EXPECT_FALSE(form_->edArtificialStarDistanceM->isEnabled());

  struct TCheck {
    const char* Name;
    const char* Caption;
    bool Checked;
  };
  const TCheck checks[] = {
      {"cbRotateExtra180", "Rotate the extra image by 180 degrees for pupil mapping", true},
      {"cbAutocolimation", "Autocollimation (double-pass test)", false},
      {"cbTimingLog", "Write timing log (RoddierTiming.log)", false},
      {"cbCompensateStar", "Compensate for an artificial star at a finite distance", false},
      {"cbZarovnat", "Register INTRA and EXTRA images before calculation", true},
      {"cbPhotometricCalibration", "Photometric calibration", false},
      {"cbRemoveTilt", "Tilt X/Y", false},
      {"cbRemoveDefocus", "Defocus", false},
      {"cbRemoveComa", "Coma X/Y", true},
      {"cbRemoveSpherical", "Spherical", true},
      {"cbRemoveAstigmatism", "Astigmatism", true},
  };
  for (const TCheck& c : checks)
    if (auto* box = Child<QCheckBox>(c.Name)) {
      EXPECT_EQ(box->text(), QString::fromUtf8(c.Caption)) << c.Name;
      EXPECT_EQ(box->isChecked(), c.Checked) << c.Name;
    }

  // The first text follows from the edits above: 1000 mm / 200 mm gives f/5.000, and 2.9 um with
  // binning 1 stays 2.900. The bytes C2 B5 are the micro sign in UTF-8, which is why the texts are
  // converted with fromUtf8.
  const TText labels[] = {
      // Written at creation from the instrument's design texts.
      {"LabelInstrumentInfo", "Derived values: f/5.000, effective pixel 2.900 \xC2\xB5m, wavelength 555.0 nm."},
      {"LabelCalibrationInfo", "Last calibration: not performed yet."},
      {"LabelFiniteDistanceInfo", "Artificial-star correction: disabled."},
      {"LabelPixelSizeUm", "Pixel size [µm]"},
      {"LabelDiskDiameterPx", "Outer defocused-disc diameter [px]"},
      {"LabelDiskDiameterPx2", "If the diameter is unknown, enter 0."},
      {"LabelDefocusMm2", "If defocus is unknown, leave the value at 0"},
      {"LabelSORTolerance", "Stop tolerance*"},
      {"LabelSORTolerance2", "*0 = fixed iterations (default)"},
      {"LabelSORTolerance3", "1E-6 = suggested value"},
      {"LabelGridSize2", "*Grid size: 0   for auto"},
      {"lbSettings", "Model settings:"},
      {"lbGpuUsedTitle", "Used:"},
      {"lbGpuUsed", "-"},
      {"lbGpuWarning", "No FP64 on GPU: CPU used (slow)."},
      {"lblIntraFile", "not loaded"},
      {"lblExtraFile", "not loaded"},
      {"lblShift", "Extra-image shift: -"},
      {"lblCorrelation", "Correlation: -"},
      {"LabelRegMethod", "Method:"},
      {"LabelResultRMS", "RMS of selected modes: -"},
      {"LabelResultPV", "PV of selected modes: -"},
      {"LabelStrehl", "Strehl ratio (SR): -"},
      {"LabelResultScale", "Black: outside mask; blue: negative OPD; red: positive OPD"},
      {"LabelQualityModes", "Modes included in RMS, PV and SR:"},
      {"LabelPSF", "PSF - point spread function"},
      {"LabelRonchi", "Ronchigram for the specified defocus"},
      {"LabelRonchiDensity", "Grid: 10 lines/mm"},
      {"LabelRonchiDefocus", "Defocus: 0.000 mm"},  // the controller's, without a result
      {"LabelMTF", "MTF - theoretical (blue) and measured (red)"},
  };
  for (const TText& l : labels) {
    if (auto* label = Child<QLabel>(l.Name)) {
      EXPECT_EQ(label->text(), QString::fromUtf8(l.Text)) << l.Name;
    }
  }
  // The window has not been shown, so isVisible would be false for all its controls. isVisibleTo
  // asks whether the control would appear if the window did, and so detects that it is hidden
  // itself.
  EXPECT_FALSE(form_->lbGpuWarning->isVisibleTo(form_.get()));
  EXPECT_FALSE(form_->pgSettings->isVisibleTo(form_.get()));
  EXPECT_FALSE(form_->LabelMultiStatistics->isVisibleTo(form_.get()));

  auto items = [](QComboBox* combo) {
    QStringList list;
    for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
    return list;
  };
  // The expected captions come from the core's own function, so a new wording needs no change
  // here. What is fixed is the order of the methods in the list, with the disc centroid first.
  EXPECT_EQ(items(form_->ComboRegMethod),
            QStringList({QString::fromStdString(RegistrationMethodText(rmDiscCentroid)),
                         QString::fromStdString(RegistrationMethodText(rmDiscEdge)),
                         QString::fromStdString(RegistrationMethodText(rmGradientCorrelation))}));
  EXPECT_EQ(form_->ComboRegMethod->currentIndex(), 0);
  EXPECT_EQ(items(form_->cbDefocusSign), QStringList({"+1 (default)", "-1 (invert OPD)"}));
  EXPECT_EQ(form_->cbDefocusSign->currentIndex(), 0);
  EXPECT_EQ(items(form_->cbGridProfile), QStringList({"Precise", "Fast"}));
  EXPECT_EQ(items(form_->cbOptimizer), QStringList({"Fixed", "Adaptive"}));
  EXPECT_EQ(items(form_->cbDMKernel), QStringList({"DM pair", "Multi-plane fit"}));
  EXPECT_EQ(items(form_->cbMapKind), QStringList({"Raw map (incl. tilt/defocus)", "Raw minus removed modes",
                                                 "Zernike (modal) map", "Residual (raw - Zernike)"}));
  EXPECT_EQ(form_->cbMapKind->currentIndex(), 2);

  EXPECT_EQ(form_->rbMode->title(), "Mode");
  EXPECT_EQ(form_->rbMode->Item(0), "SOR Neumann (fast)");
  EXPECT_EQ(form_->rbMode->Item(1), "DM (Diffraction Model)");
  EXPECT_EQ(form_->rbMode->ItemIndex(), 0);
  EXPECT_EQ(form_->rgGpuPrecision->title(), "GPU precision");
  EXPECT_EQ(form_->rgGpuPrecision->Item(0), "FP32 (fast, default)");
  EXPECT_EQ(form_->rgGpuPrecision->Item(1), "FP64");
  EXPECT_EQ(form_->rgSorEdge->Item(2), "Robust (default)");
  EXPECT_EQ(form_->btSettings->text(), ">");

  QStringList pages;
  for (int i = 0; i < form_->PageControl1->count(); ++i) pages << form_->PageControl1->tabText(i);
  EXPECT_EQ(pages, QStringList({"1. Instrument and calibration", "2. Images and registration",
                                "3. Results: wavefront and Zernike", "4. Results: PSF, Ronchigram and MTF"}));
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabInstrument);
  QStringList settingsPages;
  for (int i = 0; i < form_->pgSettings->count(); ++i) settingsPages << form_->pgSettings->tabText(i);
  EXPECT_EQ(settingsPages, QStringList({"SOR model", "DM model", "Common"}));
  // The settings start on the DM page although the mode starts at item 0, SOR. The page follows
  // the mode once a mode button is clicked, as ModeChoiceShowsItsSettingsPage shows.
  EXPECT_EQ(form_->pgSettings->currentWidget(), form_->TabSheet2);

  EXPECT_EQ(form_->tbRonchiDensity->minimum(), 1);
  EXPECT_EQ(form_->tbRonchiDensity->maximum(), 30);
  EXPECT_EQ(form_->tbRonchiDensity->value(), 10);
  EXPECT_EQ(form_->tbRonchiDefocus->minimum(), -1000);
  EXPECT_EQ(form_->tbRonchiDefocus->maximum(), 1000);
  EXPECT_EQ(form_->tbRonchiDefocus->value(), 333);  // the controller's start position

  QStringList header;
  for (int c = 0; c < form_->GridCoefficients->columnCount(); ++c)
    header << form_->GridCoefficients->horizontalHeaderItem(c)->text();
  EXPECT_EQ(header, QStringList({"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"}));
  // The titles live in the table's own header, so this single row is a body row, present even
  // without a result.
  EXPECT_EQ(form_->GridCoefficients->rowCount(), 1);

  EXPECT_EQ(form_->StatusText(), "Load the intra-focal image first, then load the extra-focal image.");
  EXPECT_THAT(form_->windowTitle().toStdString(), ::testing::StartsWith("OrvoRoddier     v "));
  EXPECT_EQ(form_->width(), kMainFormDesignWidth);
  EXPECT_EQ(form_->height(), kMainFormDesignHeight);
  EXPECT_EQ(form_->minimumWidth(), kMainFormDesignWidth);
  EXPECT_EQ(form_->minimumHeight(), kMainFormDesignHeight);
}

TEST_F(MainForm, ActionsMenusToolButtonsTimersAndDialogs) {
  struct TAction {
    QAction* Action;
    const char* Caption;
  };
  const TAction actions[] = {
      {form_->actLoadIntra, "Load &intra-focal image..."},
      {form_->actLoadExtra, "Load &extra-focal image..."},
      {form_->actRegister, "&Register and crop"},
      {form_->actCalculateWavefront, "&Calculate wavefront"},
      {form_->actSolveResult, "&Evaluate"},
      {form_->actClear, "&New calculation"},
      {form_->actExit, "E&xit"},
      {form_->actReport, "Report &PDF"},
      {form_->actWavefrontExport, "Wavefront DFTFringe"},
      {form_->actInterferogram, "Interferogram"},
      {form_->actShowProfile, "Wavefront profile"},
      {form_->actMeasureDisk, "&Measure intra-disc diameter"},
  };
  // The ampersands mark the keyboard shortcuts and are part of the text Qt returns, so they have
  // to be compared too.
  for (const TAction& a : actions) EXPECT_EQ(a.Action->text(), QString::fromUtf8(a.Caption));

  QStringList menus;
  for (QAction* a : form_->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, QStringList({"&File", "&Processing", "&Tools", "&Help"}));
  // Separators have no caption of their own and are skipped, so the lists hold commands and
  // submenus; "Export" is the entry that opens mnExport.
  auto captions = [](QMenu* menu) {
    QStringList list;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) list << a->text();
    return list;
  };
  QMenu* file = form_->menuBar()->actions()[0]->menu();
  EXPECT_EQ(captions(file), QStringList({"&New calculation", "Open set (.roddierset)...", "Save set (.roddierset)...",
                                         "Load &intra-focal image...", "Load &extra-focal image...",
                                         "Calibration frames (dark / flat)...", "Report &PDF", "Export", "E&xit"}));
  EXPECT_EQ(captions(form_->findChild<QMenu*>("mnExport")),
            QStringList({"Report &PDF", "Result as files", "Wavefront DFTFringe"}));
  EXPECT_EQ(captions(form_->menuBar()->actions()[1]->menu()),
            QStringList({"&Register images", "&Calculate wavefront", "&Clear task", "Multiple INTRA/EXTRA images...",
                         "Full-frame field analysis...", "Chromatic aberration...",
                         "Multi-plane diffraction (any planes incl. focus)..."}));
  EXPECT_EQ(captions(form_->menuBar()->actions()[2]->menu()),
            QStringList({"Optimal defocus", "&Measure intra-disc diameter"}));
  EXPECT_EQ(captions(form_->menuBar()->actions()[3]->menu()), QStringList({"&User guide", "&About"}));
  // "Register images" follows its action.
  EXPECT_FALSE(form_->mnRegisterImages->isEnabled());
  form_->actRegister->setEnabled(true);
  EXPECT_TRUE(form_->mnRegisterImages->isEnabled());

  EXPECT_EQ(form_->ToolButtonSettings->text(), "&Set parameters");
  EXPECT_EQ(form_->ToolButtonRegister->text(), "&Register ");
  EXPECT_FALSE(form_->ToolButtonRegister->isEnabled());
  // Despite the button's name its action is actSolveResult, not actCalculateWavefront. The two are
  // enabled together, as CalculateIsEnabledForAUsablePair checks.
  EXPECT_EQ(form_->ToolButtonCalculateWavefront->defaultAction(), form_->actSolveResult);
  EXPECT_EQ(form_->ToolButtonClear->defaultAction(), form_->actClear);
  EXPECT_EQ(form_->ToolButtonReport->defaultAction(), form_->actReport);
  EXPECT_FALSE(form_->ToolButtonReport->isEnabled());  // ClearAll

  struct TTimerCase {
    QTimer* Timer;
    int Interval;
  };
  // These are the intervals of a window made without test variables. RODDIER_TEST_AUTOQUIT would
  // replace that of tmTestQuit, for instance 2 gives 2000 ms, which is one reason why SetUp
  // removes it.
  for (const TTimerCase& t : {TTimerCase{form_->tmResize, 75}, TTimerCase{form_->tmContract, 2000},
                              TTimerCase{form_->tmTestQuit, 1000}, TTimerCase{form_->tmTestMultiFrame, 1000},
                              TTimerCase{form_->tmTestGui, 1500}, TTimerCase{form_->tmTestMultiPlane, 1000}}) {
    EXPECT_EQ(t.Timer->interval(), t.Interval) << t.Timer->objectName().toStdString();
    EXPECT_FALSE(t.Timer->isActive()) << t.Timer->objectName().toStdString();
  }
  // Both names stand for the same timer object, so stopping or starting one of them acts on the
  // other.
  EXPECT_EQ(form_->RedrawTimer, form_->tmResize);
  EXPECT_EQ(form_->QuitTestTimer, nullptr);

  EXPECT_EQ(form_->SaveDialog1->DefaultExt, ".pdf");
  EXPECT_EQ(form_->SaveDialog1->Filter, "PDF files (*.pdf)|*.pdf|All files (*.*)|*.*");
  EXPECT_EQ(form_->SaveImageDialog->Title, "Save picture");
  EXPECT_EQ(form_->SaveImageDialog->DefaultExt, ".png");
  EXPECT_EQ(form_->SaveImageDialog->Filter, "PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");
  EXPECT_TRUE(form_->OpenDialog1->FileMustExist);
  EXPECT_TRUE(form_->OpenDialog1->ViewDetail);
  EXPECT_THAT(form_->OpenDialog1->Filter.toStdString(),
              ::testing::StartsWith("Supported files|*.fit;*.FIT;*.fits;*.FITS;"));
  EXPECT_EQ(captions(form_->PopupResultsImages),
            QStringList({"Whole picture", "Save picture as shown...", "Save the whole picture..."}));
  ASSERT_NE(form_->ZoomSet, nullptr);
  // The entries are addressed by position, so the order in which the pictures join the set
  // matters: 0 is the INTRA picture and 5 the PSF. The largest zoom is set per picture, 16 for
  // these two but 8 for entry 2.
  EXPECT_EQ(form_->ZoomSet->GetCount(), 8);
  EXPECT_EQ(form_->ZoomSet->GetItem(0)->Image(), form_->ImageIntra);
  EXPECT_EQ(form_->ZoomSet->GetItem(0)->MaxZoom, 16);
  EXPECT_EQ(form_->ZoomSet->GetItem(2)->MaxZoom, 8);
  EXPECT_EQ(form_->ZoomSet->GetItem(5)->Image(), form_->ImagePSF);
  EXPECT_EQ(form_->ZoomSet->GetItem(5)->MaxZoom, 16);
  EXPECT_EQ(form_->ImageMTF->PopupMenu(), form_->PopupResultsImages);

  // The lists must exist from the start, empty or not, because they are used through their
  // pointers without a null check, as ClearAllResetsTheResultButKeepsTheEntries does with
  // ResultFrameLines.
  for (auto* list : {form_->SetFrameLines.get(), form_->SetFullFrameSettings.get(), form_->SetMultiFrameOptions.get(),
                     form_->ResultFrameLines.get(), form_->ResultFullFrameSettings.get(),
                     form_->ResultMultiFrameOptions.get()})
    EXPECT_NE(list, nullptr);
}

TEST_F(MainForm, InputEditsCarryTheirHints) {
  struct THint {
    const char* Name;
    const char* Start;
  };
  // The start of each hint is compared, so the explanations after it may be reworded. The start
  // must still name the quantity and, where it is given here, the unit or the range.
  const THint hints[] = {
      {"edApertureMm", "Clear aperture of the telescope [mm]"},
      {"edFocalLengthMm", "Effective focal length [mm] at the camera"},
      {"edCentralObstructionPct", "Diameter of the central obstruction"},
      {"edPixelSizeUm", "Physical pixel size of the camera sensor [um] (without binning)."},
      {"edBinning", "Binning used for the images (1 = none, 2 = 2x2, ...)"},
      {"edWavelengthNm", "Wavelength of the test light [nm]"},
      {"edDiskDiameterPx", "Outer diameter of the defocused disc [px] in the images.\n0 = measured automatically"},
      {"edDefocusMm", "Distance of each image from the focus [mm]"},
      {"cbDefocusSign", "Sign of the reconstructed optical path difference."},
      {"edArtificialStarDistanceM", "Distance of the artificial star from the telescope [m]."},
      {"edZernikeOrder1", "Highest radial order of the fitted Zernike polynomials (2 to 20, default 8); the same"},
      {"edZernikeOrder", "Highest radial order of the fitted Zernike polynomials (2 to 20, default 8). Higher"},
      {"edIterations", "Number of SOR iterations of the TIE solution"},
      {"edSORTolerance", "Stop the SOR early"},
      {"edIterations_Adv", "Number of passes of the DM coefficient search (default 3, at most 10)."},
      {"edIniStep", "Initial step of the Zernike coefficients in the DM search [nm] (default 1.0)."},
      {"edMinStep", "Smallest step of the DM search [nm]"},
      {"edGridSize", "FFT grid of the diffraction model [px]"},
      {"edMaxShift", "Largest shift between the INTRA and EXTRA disc searched by the registration [px] (0 to 250)."},
      {"edSubPixel", "Step of the sub-pixel refinement of the registration [px] (0.02 to 1; smaller = finer, slower)."},
  };
  for (const THint& h : hints) {
    auto* control = Child<QWidget>(h.Name);
    if (!control) continue;
    EXPECT_THAT(control->toolTip().toStdString(), ::testing::StartsWith(h.Start)) << h.Name;
    // A tool tip that is set is not enough: the control must also be reported as showing it, which
    // is asked separately.
    EXPECT_TRUE(ControlShowsHint(control)) << h.Name;
  }
  EXPECT_EQ(form_->edDefocusMm->toolTip(),
            "Distance of each image from the focus [mm] (one side; INTRA and EXTRA at the same distance).\n0 = "
            "unknown: derived from the disc diameter, aperture and focal length.\nTools -> Optimal defocus calculates "
            "a suitable value.");
  // The hint report of the window lists the edits with their hints.
  QStringList report;
  ListInputHints(form_.get(), report);
  ASSERT_FALSE(report.isEmpty());
  EXPECT_THAT(report.join('\n').toStdString(), HasSubstr("edApertureMm"));
}

// ---------------------------------------------------------------------------

TEST_F(MainForm, AnalysisPairProblemNamesWhatIsMissing) {
  // The states below build on one another and follow the order of the checks: no images, one image
  // missing, no registration, crops of different sizes, bad correlation. Changing one step changes
  // the start of the next.
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "No INTRA/EXTRA image pair is loaded. Load the intra-focal image first, then the extra-focal image.");
  // Set directly, since the interface does not allow this state: loading EXTRA stays disabled
  // until an INTRA image is there.
  form_->ExtraImage = Image(64, 64);
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "The INTRA (intra-focal) image is missing. Load it first, then load the EXTRA image again.");
  form_->ExtraImage = TDoubleImage();
  form_->IntraImage = Image(64, 64);
  EXPECT_EQ(form_->AnalysisPairProblem(), "The EXTRA (extra-focal) image is missing. Load the extra-focal image.");
  form_->ExtraImage = Image(64, 64);

  // Registration enabled.
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "Registration is enabled, but the current INTRA/EXTRA pair has not been registered (the registration is "
            "discarded whenever an image is loaded or the 180 deg EXTRA rotation is changed).\nRun Registration, or "
            "disable registration to analyse the original images directly.");
  // One crop alone still counts as not registered, so the message is the same as with none.
  form_->RegisteredIntra = Image(41, 41);
  EXPECT_THAT(form_->AnalysisPairProblem().toStdString(), ::testing::StartsWith("Registration is enabled, but"));
  form_->RegisteredExtra = Image(41, 43);
  // Both crops exist here but differ in height, 41 against 43, and that is already enough for the
  // pair not to count as registered.
  EXPECT_FALSE(form_->HasRegisteredPair());
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "The registered crops have incompatible dimensions: INTRA 41 x 41 px, EXTRA 41 x 43 px. Repeat the "
            "registration.");
  form_->RegisteredExtra = Image(41, 41);
  EXPECT_TRUE(form_->HasRegisteredPair());
  EXPECT_EQ(form_->AnalysisPairProblem(), "");
  EXPECT_TRUE(form_->HasUsableAnalysisPair());
  // A correlation not above 0 counts only for the correlation method; NaN passes.
  struct TCorrelation {
    TRegistrationMethod Method;
    double Score;
    bool Usable;
  };
  // Any comparison with NaN is false. Turning a check of the form Score <= 0 into !(Score > 0)
  // would therefore reverse the last case, while the five others would come out the same.
  for (const TCorrelation& c : {TCorrelation{rmDiscCentroid, 0, true}, TCorrelation{rmDiscEdge, -0.5, true},
                                TCorrelation{rmGradientCorrelation, 0, false},
                                TCorrelation{rmGradientCorrelation, -0.25, false},
                                TCorrelation{rmGradientCorrelation, 0.001, true},
                                TCorrelation{rmGradientCorrelation, std::nan(""), true}}) {
    form_->PupilMapping.Method = c.Method;
    form_->PairRegistration.Score = c.Score;
    EXPECT_EQ(form_->HasUsableAnalysisPair(), c.Usable) << c.Method << " " << c.Score;
  }
  EXPECT_EQ(form_->AnalysisPairProblem(), "");
  // The loop ended with the gradient correlation as the method, so this negative score is judged
  // and refused. With either of the disc methods the text would stay empty.
  form_->PairRegistration.Score = -0.25;
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "The registration did not produce a valid correlation (-0.250). Check the images and repeat the "
            "registration.");
  form_->PairRegistration.Score = 0;

  // Registration disabled: the original images must match.
  form_->cbZarovnat->setChecked(false);
  // A score of 0 would still be refused while registration is enabled, so the empty text shows
  // that the correlation is no longer asked for; the two 64 x 64 originals are enough.
  EXPECT_EQ(form_->AnalysisPairProblem(), "");
  form_->IntraImage = Image(640, 480);
  // The widths agree and the heights differ by 2 pixels; a difference in one dimension must be
  // enough to refuse the pair.
  form_->ExtraImage = Image(640, 482);
  EXPECT_EQ(form_->AnalysisPairProblem(),
            "Registration is disabled, therefore the original INTRA and EXTRA images are analysed directly and must "
            "have identical dimensions.\nINTRA: 640 x 480 px, EXTRA: 640 x 482 px.\nEnable registration (it crops "
            "both images to a common size) or use images of equal size.");
}

TEST_F(MainForm, CalculateIsEnabledForAUsablePair) {
  struct TCase {
    bool Register;
    int IntraW, IntraH, ExtraW, ExtraH;
    int RegW, RegH;  // registered crops (0: none)
    bool Calculate, RegisterAction, RegisterButton;
  };
  // The register action needs both images; the tool button also needs the registration box ticked.
  // Calculation accepts originals of 64 and 80 pixels with registration on, because cropping gives
  // them a common size, but refuses them with it off.
  const TCase cases[] = {
      {true, 0, 0, 0, 0, 0, 0, false, false, false},
      {true, 64, 64, 0, 0, 0, 0, false, false, false},
      {true, 64, 64, 80, 80, 0, 0, true, true, true},      // not registered yet: registered first
      {true, 64, 64, 80, 80, 41, 41, true, true, true},    // registered
      {false, 64, 64, 80, 80, 0, 0, false, true, false},   // sizes differ
      {false, 640, 480, 640, 482, 0, 0, false, true, false},
      {false, 64, 64, 64, 64, 0, 0, true, true, false},
  };
  for (const TCase& c : cases) {
    form_->cbZarovnat->setChecked(c.Register);
    // A width of 0 in the table stands for no image; the default-constructed image is what the
    // form holds before a file is loaded.
    form_->IntraImage = c.IntraW ? Image(c.IntraW, c.IntraH) : TDoubleImage();
    form_->ExtraImage = c.ExtraW ? Image(c.ExtraW, c.ExtraH) : TDoubleImage();
    form_->RegisteredIntra = c.RegW ? Image(c.RegW, c.RegH) : TDoubleImage();
    form_->RegisteredExtra = form_->RegisteredIntra;
    // Both names are set even where the table has no image, so "not loaded" below shows that the
    // label goes by the image and not by the name. The blank in the folder checks that just the
    // last part of the path is shown.
    form_->IntraFileName = "/data/night one/intra.fits";
    form_->ExtraFileName = "/data/extra.png";
    // Writing the fields sends no signal, so the enabled states and the file labels have to be
    // brought up to date by this call.
    form_->UpdateInterface();
    SCOPED_TRACE(testing::Message() << c.Register << " " << c.IntraW << "x" << c.IntraH << " " << c.ExtraW << "x"
                                    << c.ExtraH << " reg " << c.RegW);
    EXPECT_EQ(form_->actCalculateWavefront->isEnabled(), c.Calculate);
    EXPECT_EQ(form_->actRegister->isEnabled(), c.RegisterAction);
    EXPECT_EQ(form_->ToolButtonRegister->isEnabled(), c.RegisterButton);
    EXPECT_EQ(form_->actLoadExtra->isEnabled(), c.IntraW > 0);
    EXPECT_EQ(form_->lblIntraFile->text(), c.IntraW ? "intra.fits" : "not loaded");
    EXPECT_EQ(form_->lblExtraFile->text(), c.ExtraW ? "extra.png" : "not loaded");
    // The menu's command and the tool bar's go together.
    EXPECT_EQ(form_->actSolveResult->isEnabled(), c.Calculate);
  }
}

TEST_F(MainForm, NumberEntriesAreReadLeniently) {
  struct TCase {
    const char* Text;
    double Value;
  };
  // A comma is read as the decimal point and outer blanks are dropped. "1,234.5" then has two
  // points and is no number, so the given default of -1 comes back, as it does for an empty text,
  // a trailing unit and "nan".
  const TCase floats[] = {{"2,5", 2.5},   {"2.5", 2.5},  {"  2.5 ", 2.5}, {"-0,75", -0.75}, {"1e-6", 1e-6},
                          {"10", 10},     {"abc", -1},   {"", -1},        {"  ", -1},       {"1,234.5", -1},
                          {"2.5mm", -1},  {"nan", -1},   {"+3", 3}};
  for (const TCase& c : floats) EXPECT_EQ(TMainForm::TryReadFloat(QString::fromUtf8(c.Text), -1), c.Value) << c.Text;
  // A comma locale changes how the C library reads numbers. The entries must give the same values
  // under it, and the classic locale is put back so that later tests do not inherit this one.
  UseCommaLocale();
  EXPECT_EQ(TMainForm::TryReadFloat("2.5", -1), 2.5);
  EXPECT_EQ(TMainForm::TryReadFloat("2,5", -1), 2.5);
  UseClassicLocale();
  struct TIntCase {
    const char* Text;
    int Value;
  };
  // A decimal text is not an integer, even "4.0". 99999999999 does not fit into a 32-bit int and
  // gives the default instead of a wrapped value.
  const TIntCase ints[] = {{"42", 42}, {" 42 ", 42}, {"-7", -7}, {"4.0", 9}, {"", 9}, {"x", 9}, {"99999999999", 9}};
  for (const TIntCase& c : ints) EXPECT_EQ(TMainForm::TryReadInteger(QString::fromUtf8(c.Text), 9), c.Value) << c.Text;
}

TEST_F(MainForm, ClearAllResetsTheResultButKeepsTheEntries) {
  form_->edApertureMm->setText("254");
  form_->ShowStarMeans = true;
  form_->StarMeanRmsNm = 30;
  form_->StarMeanPvNm = 120;
  form_->StarMeanStrehl = 0.9;
  form_->StarSolvedCount = 7;
  // The flag, the kind and the stored numbers get values unlike their start values, so that a
  // field ClearAll forgets shows up in its own check below.
  form_->HasResult = true;
  form_->ResultKind = rkFullFrame;
  form_->StoredResult.RMS = 12;
  form_->ResultCalibration.FRatio = 5;
  form_->IntraImage = Image(32, 32);
  form_->IntraFileName = "intra.fits";
  form_->AutoDiscDiameterText = "121.5";
  form_->ResultFrameLines->append("frame");
  form_->ImageWavefront->SetPicture(QImage(8, 8, QImage::Format_RGB32));
  // Each kind of redraw has its own bit in PendingRedraws. The mask and the timer must be cleared
  // together: a timer left running would go off for a result that no longer exists.
  form_->PendingRedraws = 1u << prProfile;
  form_->tmResize->start();
  form_->ToolButtonReport->setEnabled(true);
  form_->ClearAll();
  EXPECT_FALSE(form_->ShowStarMeans);
  EXPECT_EQ(form_->StarMeanRmsNm, 0);
  EXPECT_EQ(form_->StarMeanPvNm, 0);
  EXPECT_EQ(form_->StarMeanStrehl, 0);
  EXPECT_EQ(form_->StarSolvedCount, 0);
  EXPECT_FALSE(form_->HasResult);
  EXPECT_EQ(form_->ResultKind, rkNone);
  EXPECT_EQ(form_->StoredResult.RMS, 0);
  EXPECT_EQ(form_->ResultCalibration.FRatio, 0);
  EXPECT_FALSE(form_->HasIntra());
  EXPECT_EQ(form_->IntraFileName, "");
  EXPECT_FALSE(form_->ImageWavefront->HasPicture());
  EXPECT_FALSE(form_->ResultsController->OpticalValid);
  EXPECT_EQ(form_->tbRonchiDefocus->value(), 333);
  EXPECT_EQ(form_->PendingRedraws, 0u);
  EXPECT_FALSE(form_->tmResize->isActive());
  EXPECT_FALSE(form_->ToolButtonReport->isEnabled());
  EXPECT_EQ(form_->StatusText(), "Load the intra-focal image first, then load the extra-focal image.");
  // Kept.
  EXPECT_EQ(form_->edApertureMm->text(), "254");
  EXPECT_EQ(form_->AutoDiscDiameterText, "121.5");
  EXPECT_EQ(form_->ResultFrameLines->size(), 1);
}

TEST_F(MainForm, InvalidateRegistrationDropsTheCropsAndKeepsTheResult) {
  form_->RegisteredIntra = Image(41, 41);
  form_->RegisteredExtra = Image(41, 41);
  form_->PairRegistration.Score = 0.9;
  // The correlation method is not the start value, so finding the centroid afterwards shows that
  // the mapping was really reset.
  form_->PupilMapping.Method = rmGradientCorrelation;
  form_->HasResult = true;
  form_->InvalidateRegistration(QString());
  EXPECT_EQ(form_->PairRegistration.Score, 0);
  EXPECT_EQ(form_->PupilMapping.Method, rmDiscCentroid);
  EXPECT_FALSE(form_->HasRegisteredPair());
  // The text has two blanks before the dash where the text at creation has one. It therefore shows
  // that the label was rewritten and not just left as it was.
  EXPECT_EQ(form_->lblShift->text(), "Extra-image shift:  -");
  EXPECT_EQ(form_->lblCorrelation->text(), "Correlation:  -");
  // An empty message leaves the status line as it is; the second call below shows that any other
  // text replaces it.
  EXPECT_EQ(form_->StatusText(), "Load the intra-focal image first, then load the extra-focal image.");
  EXPECT_TRUE(form_->HasResult);
  form_->InvalidateRegistration("The registration was discarded.");
  EXPECT_EQ(form_->StatusText(), "The registration was discarded.");
}

TEST_F(MainForm, AdvancedResultsCheckTheEntriesInOrder) {
  // Without a result nothing happens, whatever the entries.
  form_->edWavelengthNm->setText("0");
  // The wavelength of 0 would raise an error if it were checked, so this shows that the check for
  // a result comes before the entries are looked at.
  EXPECT_NO_THROW(form_->UpdateAdvancedResults());
  // A flat 32 x 32 result for the PSF, Ronchigram and MTF.
  form_->StoredResult.ModalMap = CreateImage(32, 32, 0.0);
  form_->StoredResult.SORMap = CreateImage(32, 32, 0.0);
  // The centre 15.5 is the middle of the pixels 0 to 31, and the radius of 15 with no inner hole
  // keeps the disc inside the picture.
  form_->StoredResult.Mask = MakeAnnularMask(32, 32, 15.5, 15.5, 15, 0);
  form_->HasResult = true;
  struct TCase {
    const char* Wavelength;
    const char* Aperture;
    const char* Focal;
    const char* Defocus;
    double CalibrationDefocus;
    const char* Message;  // empty: passes
  };
  // The early rows break several entries at once, which fixes the order of the checks. In the
  // first all four are 0 and the wavelength is named; in the second it falls back to a valid
  // value, so the aperture is next.
  const TCase cases[] = {
      {"0", "0", "0", "0", 0, "Test wavelength must be greater than zero."},
      {"x", "0", "0", "0", 0, "Aperture must be greater than zero."},  // unreadable: 555
      {"555", "200", "-1", "0", 0, "Focal length must be greater than zero."},
      {"555", "200", "1000", "0", 0,
       "One-sided defocus must be greater than zero before calculating the Ronchigram."},
      {"555", "200", "1000", "0", -0.8, ""},  // the calibration's defocus, unsigned
      {"555", "200", "1000", "1,5", 0, ""},
  };
  for (const TCase& c : cases) {
    form_->edWavelengthNm->setText(c.Wavelength);
    form_->edApertureMm->setText(c.Aperture);
    form_->edFocalLengthMm->setText(c.Focal);
    form_->edDefocusMm->setText(c.Defocus);
    form_->ResultCalibration.DefocusMm = c.CalibrationDefocus;
    // Removes the success of an earlier case; otherwise OpticalValid could still be true when the
    // next one fails.
    form_->ResultsController->Clear();
    if (*c.Message) {
      // Written out instead of using EXPECT_THROW because the text of the error is compared too.
      // An exception of another type is not caught here and fails the test.
      try {
        form_->UpdateAdvancedResults();
        ADD_FAILURE() << "no exception for " << c.Message;
      } catch (const EOrvoError& e) {
        EXPECT_STREQ(e.what(), c.Message);
      }
      EXPECT_FALSE(form_->ResultsController->OpticalValid);
    } else {
      EXPECT_NO_THROW(form_->UpdateAdvancedResults());
      EXPECT_TRUE(form_->ResultsController->OpticalValid);
      EXPECT_TRUE(form_->ImagePSF->HasPicture());
      // The slider's range is three times the one-sided defocus: the calibration's -0.8 mm counts
      // as 0.8 and gives 2.4 mm, and the entry "1,5" with no calibration gives 4.5 mm.
      EXPECT_NEAR(form_->ResultsController->MaxDefocusMm, 3 * (c.CalibrationDefocus ? 0.8 : 1.5), 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------
// Solver settings and the GPU status

TEST_F(MainForm, CreatingTheWindowAndAHiddenPrecisionClickLoadNoBackend) {
  // The library is named before the window is made again, so loading it would succeed. The
  // unloaded state below then means that nobody asked for it, not that it could not be found.
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_OK, 1);
  form_ = std::make_unique<TMainForm>();
  EXPECT_FALSE(RoddierCudaLoaded());
  EXPECT_EQ(RoddierGpuRequestedPrecision(), rgpFP32);
  // Settings hidden: the precision changes, the library stays unloaded.
  form_->rgGpuPrecision->Button(1)->click();
  EXPECT_EQ(form_->rgGpuPrecision->ItemIndex(), 1);
  EXPECT_EQ(RoddierGpuRequestedPrecision(), rgpFP64);
  EXPECT_FALSE(RoddierCudaLoaded());
  EXPECT_EQ(form_->lbGpuUsed->text(), "-");
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  form_->rgGpuPrecision->Button(0)->click();
  EXPECT_FALSE(RoddierCudaLoaded());  // the settings are still hidden
  EXPECT_EQ(RoddierGpuRequestedPrecision(), rgpFP32);

  // Showing the settings on the DM page does not show the status either.
  form_->btSettings->click();
  EXPECT_TRUE(form_->pgSettings->isVisible());
  EXPECT_TRUE(form_->lbSettings->isVisible());
  EXPECT_EQ(form_->btSettings->text(), "<");
  EXPECT_FALSE(RoddierCudaLoaded());
  // The "Common" page shows it.
  form_->pgSettings->setCurrentWidget(form_->tsCommon);
  // Working out the status text is what loads the library. That is why the status waits until its
  // page can be seen: a user who does not open it does not pay for the loading.
  EXPECT_TRUE(RoddierCudaLoaded());
  EXPECT_EQ(form_->lbGpuUsed->text(), "GPU (Vulkan), FP32");
  EXPECT_FALSE(form_->lbGpuWarning->isVisibleTo(form_.get()));
  // With the status page visible a click refreshes it.
  form_->rgGpuPrecision->Button(1)->click();
  EXPECT_EQ(form_->lbGpuUsed->text(), "GPU (Vulkan), FP64");
  setenv("RODDIER_GPU_PRECISION", "fp32", 1);
  // Called by hand, since a changed environment variable sends no signal. The button still says
  // FP64, but the variable takes precedence, and the status names it so that the difference is
  // explained.
  form_->UpdateGpuStatus();
  EXPECT_EQ(form_->lbGpuUsed->text(), "GPU (Vulkan), FP32 (RODDIER_GPU_PRECISION)");
  unsetenv("RODDIER_GPU_PRECISION");

  form_->btSettings->click();
  EXPECT_FALSE(form_->pgSettings->isVisible());
  EXPECT_FALSE(form_->lbSettings->isVisible());
  EXPECT_EQ(form_->btSettings->text(), ">");
  // Hidden again with "Common" current: showing the pages shows the status.
  RoddierCudaUnload();
  // Set after the window was made: the choice is read again once the backend has been unloaded.
  // The status then has to change through the click on btSettings alone, as the page is already
  // current.
  setenv("RODDIER_FORCE_CPU", "1", 1);
  form_->btSettings->click();
  EXPECT_EQ(form_->lbGpuUsed->text(), "CPU (libfftw3), FP64 (RODDIER_FORCE_CPU)");
}

TEST_F(MainForm, FP64MissingOnTheGpuShowsTheWarning) {
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_NO_FP64, 1);
  form_ = std::make_unique<TMainForm>();
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  // Precision and page are chosen while the settings are still hidden, so the warning has to come
  // from showing them. The window itself must be on screen, because isVisible is false for
  // controls of a hidden window.
  form_->rgGpuPrecision->Button(1)->click();
  form_->pgSettings->setCurrentWidget(form_->tsCommon);
  form_->btSettings->click();
  EXPECT_TRUE(RoddierGpuFP64Missing());
  EXPECT_TRUE(form_->lbGpuWarning->isVisible());
  // The missing FP64 matters while FP64 is asked for; going back to FP32 must take the warning
  // away at once.
  form_->rgGpuPrecision->Button(0)->click();
  EXPECT_FALSE(form_->lbGpuWarning->isVisible());
}

TEST_F(MainForm, SorEdgeChoiceFollowsAndSetsTheCore) {
  struct TCase {
    bool Fold, Robust;
    int Index;
  };
  // The robust flag counts when folding is on. Without folding both of its values give index 0;
  // with folding, false gives 1 and true gives 2.
  for (const TCase& c : {TCase{false, false, 0}, TCase{false, true, 0}, TCase{true, false, 1}, TCase{true, true, 2}}) {
    SOREdgeFold = c.Fold;
    SOREdgeRobust = c.Robust;
    // The flags are read when a window is created, so each case needs a window of its own; form_
    // was made before them and keeps its choice.
    TMainForm form;
    EXPECT_EQ(form.rgSorEdge->ItemIndex(), c.Index) << c.Fold << c.Robust;
  }
  // Brings the process-wide flags back in line with form_, so that the clicks below start from the
  // state its buttons show.
  RoddierSettingsInit();
  form_->rgSorEdge->Button(0)->click();
  EXPECT_FALSE(SOREdgeFold.load());
  EXPECT_FALSE(SOREdgeRobust.load());
  form_->rgSorEdge->Button(1)->click();
  EXPECT_TRUE(SOREdgeFold.load());
  EXPECT_FALSE(SOREdgeRobust.load());
  form_->rgSorEdge->Button(2)->click();
  EXPECT_TRUE(SOREdgeFold.load());
  EXPECT_TRUE(SOREdgeRobust.load());
}

TEST_F(MainForm, ModeChoiceShowsItsSettingsPage) {
  // Mode 0 is chosen from the start, so a click on it would change nothing. Going to mode 1 first
  // makes the next click a real change.
  form_->rbMode->Button(1)->click();
  form_->rbMode->Button(0)->click();
  EXPECT_EQ(form_->pgSettings->currentWidget(), form_->TabSheet1);
  form_->rbMode->Button(1)->click();
  EXPECT_EQ(form_->pgSettings->currentWidget(), form_->TabSheet2);
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  // The settings button and the clear command both lead back to the first page, so the results
  // page is made current before each of them.
  form_->ToolButtonSettings->click();
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabInstrument);
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  form_->actClear->trigger();
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabInstrument);
}

// ---------------------------------------------------------------------------
// Layout

// What the handlers must have made of the pages at the current size.
void ExpectLayoutRules(TMainForm& f) {
  // The blocks below repeat the arithmetic of the resize handlers from the sizes found in the
  // window, so a rule changed there must be changed here too. They apply at whatever size the
  // window has at the moment.
  const int s150 = S(150), s300 = S(300);
  {
    // The splitter's handle takes part of the page, so the panels share what is left of the width
    // after it.
    const int avail = f.TabImages->width() - TMainForm::SplitterWidth(f.Splitter1);
    int w = RoundHalfEvenInt(avail * f.ExtraPanelShare);
    // The panel gets at least 150 scaled pixels and leaves 150 to its neighbour. Below 300 both
    // limits meet at half: for 200 available the lower one is min(100, 150) = 100 and the upper
    // one max(50, 100) = 100.
    w = std::min(std::max(w, std::min(avail / 2, s150)), std::max(avail - s150, avail / 2));
    EXPECT_EQ(f.PanelExtra->width(), w) << "EXTRA panel";
  }
  {
    const int avail = f.TabResults->width() - TMainForm::SplitterWidth(f.SplitterResults);
    // The map gives way to the grid, which keeps its measured minimum or at least 280 scaled
    // pixels. MinGridWidth is 0 until the columns have been measured, hence the second limit.
    int w = std::min(RoundHalfEvenInt(avail * f.WavefrontPanelShare), avail - std::max(f.MinGridWidth, S(280)));
    // Applied last, so this limit wins over the grid's. With 500 available, no scaling and a grid
    // minimum of 280, the line above gives at most 220, which is raised to 300 and leaves the grid
    // 200.
    w = std::max(w, s300);
    EXPECT_EQ(f.PanelWavefront->width(), w) << "wavefront panel";
    // The interferogram keeps its part of the panel: 305 of 710 pixels at the design size, and as
    // much in proportion at any other width.
    EXPECT_EQ(f.ImageInterferogram->width(), RoundHalfEvenInt(f.PanelWavefront->width() * 305.0 / 710.0));
  }
  {
    const int ch = f.TabResult2->height();
    // The band takes 322 of 604 parts of the height, leaves at least 200 scaled pixels below it
    // and is itself at least 180. At a height of 604 without scaling this is 322, well inside both
    // limits.
    int h = std::max(std::min(RoundHalfEvenInt(ch * 322.0 / 604.0), ch - S(200)), S(180));
    EXPECT_EQ(f.PanelResult2Top->height(), h) << "page 4 top band";
    const int avail = f.PanelResult2Top->width() - TMainForm::SplitterWidth(f.SplitterResult2);
    int w = RoundHalfEvenInt(avail * f.PSFPanelShare);
    // The neighbour with the Ronchigram is given 300 rather than 150 scaled pixels, as its two
    // sliders need room beside the picture. On a narrow page half the width is the upper limit
    // instead.
    w = std::min(std::max(w, std::min(avail / 2, s150)), std::max(avail - s300, avail / 2));
    EXPECT_EQ(f.PanelPSF->width(), w) << "PSF panel";
    const int inner = f.PanelPSF->width() - 2 * S(8);
    const int top = f.PanelPSFHeader->y() + f.PanelPSFHeader->height();
    // The picture is square, so the smaller of the free width and height decides. It does not go
    // below 32 pixels, even where the panel has less room.
    const int side = std::max(std::min(inner, f.PanelPSF->height() - top - 6), 32);
    // Centred across the panel: a free width of 404 and a side of 300 leave 104, so the picture
    // starts 52 pixels after the scaled margin of 8. When the side is larger than the width, the
    // offset is held at 0.
    EXPECT_EQ(f.ImagePSF->geometry(), QRect(std::max(0, (inner - side) / 2) + S(8), top + 2, side, side));
    const int rtop = f.PanelRonchiHeader->y() + f.PanelRonchiHeader->height();
    const int room = f.PanelRonchi->height() - rtop - 6;
    // Both sliders fill the height under the header and are equally long. Their lower limit keeps
    // them usable when the band is at its smallest.
    EXPECT_EQ(f.tbRonchiDefocus->height(), std::max(room - 4, S(60)));
    EXPECT_EQ(f.tbRonchiDensity->height(), std::max(room - 4, S(60)));
    // The right slider keeps the same distance from the right edge as the left one from the left
    // edge. When the panel gets too narrow, it stays 40 scaled pixels clear of the left slider
    // instead of running into it.
    EXPECT_EQ(f.tbRonchiDefocus->x(),
              std::max(f.PanelRonchi->width() - f.tbRonchiDefocus->width() - f.tbRonchiDensity->x(),
                       f.tbRonchiDensity->x() + f.tbRonchiDensity->width() + S(40)));
    const int x0 = f.tbRonchiDensity->x() + f.tbRonchiDensity->width() + 8;
    // What is left between the two sliders with 8 pixels free on either side; the square
    // Ronchigram is then fitted and centred in it by the PSF's rule.
    const int rinner = f.tbRonchiDefocus->x() - x0 - 8;
    const int rside = std::max(std::min(rinner, room), 32);
    EXPECT_EQ(f.ImageRonchigram->geometry(), QRect(std::max(0, (rinner - rside) / 2) + x0, rtop + 2, rside, rside));
    EXPECT_GE(f.LabelRonchiDefocus->x(), f.LabelRonchiDensity->x() + f.LabelRonchiDensity->width() + S(16));
  }
  {
    const QWidget* client = f.ScrollInstrument->viewport();
    // The panel fills the visible area but does not shrink below its minimum. Once the area is
    // smaller than that, the difference is what the page scrolls over.
    EXPECT_EQ(f.PanelInstrument->width(), std::max(client->width(), f.InstrumentMinWidth));
    EXPECT_EQ(f.PanelInstrument->height(), std::max(client->height(), f.InstrumentMinHeight));
  }
  {
    EXPECT_EQ(f.lblShift->y(), f.PanelRegistration->height() - S(14) - f.lblShift->height());
    EXPECT_EQ(f.lblCorrelation->y(), f.lblShift->y());
    // The correlation text normally starts below the sub-pixel entry. A long shift text pushes it
    // further to the right, so the two labels do not overlap.
    EXPECT_EQ(f.lblCorrelation->x(), std::max(f.edSubPixel->x(), f.lblShift->x() + f.lblShift->width() + S(24)));
  }
}

TEST_F(MainForm, PanelSharesAndPicturesFollowTheRulesAtTwoWindowSizes) {
  // The shares come from the design bounds.
  EXPECT_NEAR(form_->ExtraPanelShare, 594.0 / (1192 - 5), 1e-12);
  // The design page is 1192 wide and its splitter 5, so the panels share 1187 and the map's 710 is
  // about 0.598 of it. The shares are kept unrounded, hence the narrow tolerance.
  EXPECT_NEAR(form_->WavefrontPanelShare, 710.0 / (1192 - 5), 1e-12);
  EXPECT_NEAR(form_->PSFPanelShare, 420.0 / (1192 - 5), 1e-12);
  EXPECT_GT(form_->InstrumentMinWidth, 0);

  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  VisitPages();
  {
    SCOPED_TRACE("design size");
    ExpectLayoutRules(*form_);
  }
  // The small size of the GUI tour: max(0.72 W, S(800)) x max(0.8 H, S(560)).
  const int smallW = std::max(RoundHalfEvenInt(kMainFormDesignWidth * 0.72), S(800));
  const int smallH = std::max(RoundHalfEvenInt(kMainFormDesignHeight * 0.8), S(560));
  ShowAt(smallW, smallH);
  // Confirms that the size was really reached; a minimum size still in force would leave the
  // window larger, and the rules would be checked at the wrong size.
  EXPECT_EQ(form_->width(), smallW);
  EXPECT_EQ(form_->height(), smallH);
  VisitPages();
  {
    SCOPED_TRACE("small size");
    ExpectLayoutRules(*form_);
  }
  // The instrument page scrolls at the small size.
  EXPECT_GT(form_->PanelInstrument->height(), form_->ScrollInstrument->viewport()->height());

  // A dragged splitter sets the share that the next resize keeps.
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  Settle();
  const int avail = form_->TabResults->width() - TMainForm::SplitterWidth(form_->SplitterResults);
  form_->SplitterResults->setSizes({S(420), avail - S(420)});
  // Setting sizes from code does not make Qt send splitterMoved, which comes from dragging the
  // handle. The handler is therefore called as the drag would do it.
  form_->SplitterSharesMoved(form_->SplitterResults);
  EXPECT_NEAR(form_->WavefrontPanelShare, double(S(420)) / avail, 1e-12);
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  VisitPages();
  ExpectLayoutRules(*form_);
  const int bigAvail = form_->TabResults->width() - TMainForm::SplitterWidth(form_->SplitterResults);
  // The share is kept, not the width in pixels: the panel grows with the window by the factor
  // bigAvail / avail, starting from the 420 scaled pixels set above.
  EXPECT_EQ(form_->PanelWavefront->width(), RoundHalfEvenInt(bigAvail * double(S(420)) / avail));
  // Another sender changes no share.
  const double shares[] = {form_->ExtraPanelShare, form_->WavefrontPanelShare, form_->PSFPanelShare};
  // The panel is not one of the three splitters. The handler picks the share by its sender, so a
  // stranger must leave all of them alone.
  form_->SplitterSharesMoved(form_->PanelExtra);
  EXPECT_EQ(form_->ExtraPanelShare, shares[0]);
  EXPECT_EQ(form_->WavefrontPanelShare, shares[1]);
  EXPECT_EQ(form_->PSFPanelShare, shares[2]);
}

TEST_F(MainForm, PanelLimitsHoldAtTheirEdges) {
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  VisitPages();
  // An images page whose available width is 200 gives the EXTRA panel 100,
  // whatever its share (with S(n) = n).
  if (S(150) == 150) {
    for (double share : {0.05, 0.5, 0.95}) {
      // Without the limits these shares would give 10, 100 and 190 of the 200 pixels, so the first
      // and last cases test the lower and the upper limit.
      form_->ExtraPanelShare = share;
      const int full = form_->TabImages->width();
      form_->TabImages->setFixedWidth(200 + TMainForm::SplitterWidth(form_->Splitter1));
      form_->PageControl1->setCurrentWidget(form_->TabImages);
      Settle();
      EXPECT_EQ(form_->PanelExtra->width(), 100) << share;
      // A fixed width sets both the minimum and the maximum. Both must be lifted again, or the
      // page could not follow the tab widget in the next round and in the checks below.
      form_->TabImages->setMinimumWidth(0);
      form_->TabImages->setMaximumWidth(QWIDGETSIZE_MAX);
      form_->TabImages->resize(full, form_->TabImages->height());
      Settle();
    }
  }
  // On a results page narrower than S(300) plus the splitter the map takes
  // all the room (a splitter cannot hold a pane wider than itself).
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  // The rule asks for at least S(300) here, more than the page has, so what counts is how the
  // splitter deals with a size it cannot give.
  form_->TabResults->setFixedWidth(S(250));
  Settle();
  const int avail = S(250) - TMainForm::SplitterWidth(form_->SplitterResults);
  // One pixel is allowed either way, for the map here and for the grid below, since the splitter
  // divides the space itself.
  EXPECT_GE(form_->PanelWavefront->width(), avail - 1);
  EXPECT_LE(form_->GridCoefficients->width(), 1);
  // A page 4 too narrow for the PSF still gives a 32 x 32 picture.
  form_->PageControl1->setCurrentWidget(form_->TabResult2);
  form_->TabResult2->setFixedSize(S(80), S(400));
  Settle();
  EXPECT_EQ(form_->ImagePSF->width(), 32);
  EXPECT_EQ(form_->ImagePSF->height(), 32);
  form_->TabResult2->setFixedSize(S(600), S(250));
  Settle();
  // At 250 pixels, unscaled, 250 * 322 / 604 is about 133. Leaving 200 below cuts it to 50, and
  // the lower limit then raises it to 180, so that limit wins.
  EXPECT_EQ(form_->PanelResult2Top->height(), S(180));
}

TEST_F(MainForm, ZernikeGridColumnsFitTheirTexts) {
  // Before the window exists on screen, the name column only gets its minimum.
  form_->FitCoefficientColumns();
  EXPECT_GE(form_->GridCoefficients->columnWidth(3), S(210));
  // Still 0, which means not measured. The map's rule then uses its own S(280) for the grid until
  // the window has been shown and the columns have been fitted.
  EXPECT_EQ(form_->MinGridWidth, 0);
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  Settle();
  QTableWidget* grid = form_->GridCoefficients;
  // The texts go into the second row and the first stays as it is, so the fitting has to look
  // beyond row 0 to find the widest text.
  grid->setRowCount(2);
  const char* row[] = {"x", "12", "-10", "Secondary spherical aberration", "-1234.567"};
  for (int c = 0; c < 5; ++c) grid->setItem(1, c, new QTableWidgetItem(QString::fromUtf8(row[c])));
  form_->FitCoefficientColumns();
  const QFontMetrics cells(grid->font()), header(grid->horizontalHeader()->font());
  int sum = 0;
  for (int c = 0; c < 5; ++c) {
    // A column is as wide as its widest content, the title or a cell, plus 12 scaled pixels, and
    // at least 24. Title and cells are measured with their own fonts, which may differ.
    const int want = std::max({S(24), header.horizontalAdvance(grid->horizontalHeaderItem(c)->text()) + S(12),
                               cells.horizontalAdvance(QString::fromUtf8(row[c])) + S(12)});
    sum += want;
    if (c != 3) {
      EXPECT_EQ(grid->columnWidth(c), want) << c;
    } else {
      EXPECT_GE(grid->columnWidth(c), want);
    }
  }
  // The sum uses the width the name column needs, not the stretched one it has. Otherwise the
  // grid's minimum would grow with the grid, and the map panel could not get its share back.
  EXPECT_EQ(form_->MinGridWidth, S(24) + sum);
  // The name column fills the rest of the grid.
  int others = 0;
  for (int c : {0, 1, 2, 4}) others += grid->columnWidth(c);
  // The other four columns and 2 pixels are taken off the visible width. If the rest is too narrow
  // for the name, the name's own need wins and the grid scrolls sideways.
  EXPECT_EQ(grid->columnWidth(3), std::max(grid->viewport()->width() - others - 2,
                                           cells.horizontalAdvance(QString::fromUtf8(row[3])) + S(12)));
  // A grid of another column count falls back to the minimum name column.
  grid->setColumnCount(4);
  form_->FitCoefficientColumns();
  EXPECT_GE(grid->columnWidth(3), S(210));
}

TEST_F(MainForm, RegistrationPanelFlowsItsGroupsIntoRows) {
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  form_->PageControl1->setCurrentWidget(form_->TabImages);
  Settle();
  // Wide: one row of four groups.
  EXPECT_EQ(form_->LabelMaxShift->y() + form_->LabelMaxShift->height() / 2,
            form_->cbPhotometricCalibration->y() + form_->cbPhotometricCalibration->height() / 2);
  // Kept as the measure for the narrow case, where more rows must make the panel higher than this.
  const int oneRow = form_->PanelRegistration->height();
  // Narrow: the groups wrap, each label staying with its edit.
  form_->setMinimumSize(0, 0);
  // Too narrow for the four groups side by side. The page is narrowed directly, so the window's
  // own width does not matter here.
  form_->TabImages->setFixedWidth(S(330));
  Settle();
  EXPECT_GT(form_->PanelRegistration->height(), oneRow);
  EXPECT_GT(form_->cbPhotometricCalibration->y(), form_->LabelMaxShift->y());
  // Label and edit have different heights, so their middles are compared rather than their upper
  // edges. Equal middles show that the pair ended up in the same row.
  EXPECT_EQ(form_->edSubPixel->y() + form_->edSubPixel->height() / 2,
            form_->LabelSubpixel->y() + form_->LabelSubpixel->height() / 2);
  EXPECT_EQ(form_->lblShift->y(), form_->PanelRegistration->height() - S(14) - form_->lblShift->height());
}

TEST_F(MainForm, ResultControlsStayAtTheRightEdge) {
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  Settle();
  // The distance from the panel's right edge to the combo's left edge. If it stays the same in a
  // narrower window, the block has moved with the edge and has not been squeezed.
  const int gap = form_->PanelResultsInfo->width() - form_->cbMapKind->x();
  const int smallW = std::max(RoundHalfEvenInt(kMainFormDesignWidth * 0.72), S(800));
  ShowAt(smallW, kMainFormDesignHeight);
  form_->PageControl1->setCurrentWidget(form_->TabResults);
  Settle();
  EXPECT_EQ(form_->PanelResultsInfo->width() - form_->cbMapKind->x(), gap);
  // Nothing of the right-hand block overlaps the labels on the left.
  const int leftEdge = std::min({form_->cbMapKind->x(), form_->LabelQualityModes->x(), form_->cbRemoveTilt->x(),
                                 form_->cbRemoveAstigmatism->x(), form_->LabelZernikeOrder->x()});
  // The labels must end before the leftmost control of the block. This is tested at the narrow
  // size, where the two sides come closest.
  for (QLabel* label : {form_->LabelResultRMS, form_->LabelResultPV, form_->LabelStrehl, form_->LabelResultScale})
    EXPECT_LT(label->x() + label->width(), leftEdge) << label->objectName().toStdString();
}

// Every picture control shows a framed grey picture of its own size, so the
// screenshots show where the pictures lie.
void FillPictures(TMainForm& f) {
  for (TImage* image : f.findChildren<TImage*>()) {
    // A width or height of 0 would give a null image that cannot be filled or drawn on, so a
    // picture control not yet laid out gets at least one pixel.
    QImage picture(std::max(1, image->width()), std::max(1, image->height()), QImage::Format_RGB32);
    picture.fill(QColor(200, 205, 215));
    for (int x = 0; x < picture.width(); ++x) {
      picture.setPixel(x, 0, 0x404040);
      picture.setPixel(x, picture.height() - 1, 0x404040);
    }
    for (int y = 0; y < picture.height(); ++y) {
      picture.setPixel(0, y, 0x404040);
      picture.setPixel(picture.width() - 1, y, 0x404040);
    }
    image->SetPicture(picture);
  }
}

TEST_F(MainForm, ScreenshotsAtTheDesignAndTheSmallSize) {
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  // Opened once before the loop; the pages stay open for all the pictures, as a second click would
  // close them again.
  form_->btSettings->click();  // show the solver settings too
  const char* names[] = {"instrument", "images", "results", "result2"};
  for (int i = 0; i < 4; ++i) {
    form_->PageControl1->setCurrentIndex(i);
    Settle();
    // Has to come after Settle: the pictures are made in the size the controls have now, and one
    // made earlier would have the size of another layout.
    FillPictures(*form_);
    EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MainForm_design_%1").arg(names[i])).isEmpty());
  }
  // The loop showed the settings on their start page, the DM model. This extra picture shows the
  // SOR page as well.
  form_->pgSettings->setCurrentWidget(form_->TabSheet1);
  form_->PageControl1->setCurrentIndex(0);
  Settle();
  SaveScreenshot(form_.get(), QStringLiteral("MainForm_design_instrument_sor"));
  // The design size is the window's minimum: the small shot lifts it.
  const int smallW = std::max(RoundHalfEvenInt(kMainFormDesignWidth * 0.72), S(800));
  const int smallH = std::max(RoundHalfEvenInt(kMainFormDesignHeight * 0.8), S(560));
  // The solver settings are still open here, so the small pictures also show how they fit into the
  // least room.
  ShowAt(smallW, smallH);
  for (int i = 0; i < 4; ++i) {
    form_->PageControl1->setCurrentIndex(i);
    Settle();
    FillPictures(*form_);
    EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MainForm_small_%1").arg(names[i])).isEmpty());
  }
}

}  // namespace

namespace {

TEST_F(MainForm, WisdomIsTakenOverAndImportedAtCreationAndExportedAtDestruction) {
  // The window writes its wisdom file when it is destroyed. It has to be gone before the paths are
  // prepared, or it could write into the middle of the test.
  form_.reset();
  TTempDir base;
  setenv("XDG_CONFIG_HOME", base.Path().c_str(), 1);
  const std::string target = TMainForm::WisdomFileName(true);
  // A file already at the target could hide whether the older one was taken over, so the test
  // starts without it. Nothing happens if there is none.
  std::remove(target.c_str());
  const std::string older = OrvoAppConfigDir() + "RoddierFFTW.wisdom";
  std::filesystem::create_directories(OrvoAppConfigDir());
  WriteWholeFile(older, "(fftw-3.3 fftw_wisdom)\n");
  form_ = std::make_unique<TMainForm>();
  // The text is unchanged, so the older file was copied as it stands when the window was created,
  // before FFTW wrote anything of its own.
  EXPECT_EQ(ReadWholeFile(target), "(fftw-3.3 fftw_wisdom)\n");
  // Removed once more, so that the file found after the reset can only have been written by the
  // window's destructor.
  std::remove(target.c_str());
  form_.reset();
  EXPECT_TRUE(std::filesystem::exists(target));  // FFTW's own text
  EXPECT_THAT(ReadWholeFile(target), HasSubstr("fftw"));
  // form_ is empty by now and stays so; TearDown's own reset then does nothing, and no window is
  // left that would need this folder.
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(MainForm, TestVariablesArmTheirTimers) {
  struct TCase {
    const char* Variable;
    const char* Value;
    const char* Timer;
    int Interval;  // 0: stays off
  };
  // The quit variable is a number of seconds, so "2" gives 2000 ms, while "0" and unreadable text
  // leave its timer off. The other three hold a path or a task, whose mere presence arms their
  // timers at the preset interval.
  const TCase cases[] = {
      {"RODDIER_TEST_AUTOQUIT", "2", "tmTestQuit", 2000},   {"RODDIER_TEST_AUTOQUIT", "abc", "tmTestQuit", 0},
      {"RODDIER_TEST_AUTOQUIT", "0", "tmTestQuit", 0},      {"RODDIER_TEST_MULTIFRAME", "x", "tmTestMultiFrame", 1000},
      {"DOVUVIR_EROV_IDA", "/tmp/x", "tmTestGui", 1500},    {"RODDIER_TEST_MULTIPLANE", "t", "tmTestMultiPlane", 1000},
  };
  for (const TCase& c : cases) {
    setenv(c.Variable, c.Value, 1);
    TMainForm form;
    // The variable is read while the window is being made, so it can go at once. Removing it here
    // keeps it from arming the next case's window too, even if a check below ends the test early.
    unsetenv(c.Variable);
    auto* timer = form.findChild<QTimer*>(QLatin1String(c.Timer));
    ASSERT_NE(timer, nullptr);
    // The timers are started but cannot go off, because no event loop runs before the window is
    // destroyed at the end of the round.
    EXPECT_EQ(timer->isActive(), c.Interval > 0) << c.Variable << "=" << c.Value;
    if (c.Interval > 0) {
      EXPECT_EQ(timer->interval(), c.Interval) << c.Variable;
    }
  }
}

}  // namespace
