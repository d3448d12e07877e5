// The main window's controls with their design captions, texts and bounds:
// what the form resource holds. FormCreate (MainUnit.cpp) runs after this.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "GuiLayout.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"

namespace {

// Design bounds of the pages as the window has them at its design size; the
// panel shares are taken from them before the window is first shown.
constexpr int kPageClientWidth = 1192;
// Together with kPageClientWidth this gives 1192 x 604, the size each splitter page is resized to
// by hand, because no layout has run before the window is shown.
constexpr int kPageClientHeight = 604;
// Width asked for on the splitter handles. The share calculations read SplitterWidth() from the
// splitter itself; this constant enters the arithmetic just for the Ronchigram header on page 4.
constexpr int kSplitterWidth = 5;
// Leaves the intra-focal panel 1192 - 5 - 594 = 593 design pixels, so the two pictures start out
// practically equal in width.
constexpr int kExtraPanelWidth = 594;
// Leaves the coefficient table 1192 - 5 - 710 = 477 design pixels.
constexpr int kWavefrontPanelWidth = 710;
// Used twice on page 3: as the fixed height of the info panel and as the part taken off the page
// for the splitter, 604 - 104 = 500.
constexpr int kResultsInfoHeight = 104;
// Fixed height of the upper half of page 4; the MTF panel gets the rest, 604 - 322 = 282 at design
// size.
constexpr int kResult2TopHeight = 322;
constexpr int kPSFPanelWidth = 420;
constexpr int kProfileHeight = 170;

// Design coordinates pass through here exactly once. Sizes that Qt works out from the font, such
// as sizeHint() or a label's width after adjustSize(), are real pixels already and must not be
// scaled again.
int S(int n) { return ScalePx(n); }

// An auto-sized label at design position (x, y).
QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  // The parent owns the widget, here and in the other helpers, so the pointers kept in the form's
  // members are not to be deleted.
  auto* label = Named(new QLabel(text, parent), name);
  // No layout manages these labels, so the size has to be set here. Callers read width() and
  // height() to align the label afterwards, and a longer text set later needs another adjustSize()
  // or it is cut off.
  label->adjustSize();
  label->move(S(x), S(y));
  return label;
}

// A word-wrapped label of fixed design bounds.
QLabel* NewWrappedLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
  auto* label = Named(new QLabel(text, parent), name);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The bounds stay as given whatever the text: it wraps at the width, and lines beyond the height
  // are clipped.
  label->setGeometry(S(x), S(y), S(w), S(h));
  return label;
}

// Creates an edit whose x, y and width are design values while its height comes from the font and
// style. A row's real height is therefore known only after this call, which is why EditRow centres
// its label afterwards.
QLineEdit* NewEdit(QWidget* parent, const char* name, const QString& text, int x, int y, int w) {
  auto* edit = Named(new QLineEdit(text, parent), name);
  edit->setGeometry(S(x), S(y), S(w), edit->sizeHint().height());
  return edit;
}

// Adds the items before asking for the size hint. Filling an empty box also selects its first
// item; with an empty list the current index stays -1.
QComboBox* NewCombo(QWidget* parent, const char* name, const QStringList& items, int x, int y, int w) {
  auto* combo = Named(new QComboBox(parent), name);
  combo->addItems(items);
  combo->setGeometry(S(x), S(y), S(w), combo->sizeHint().height());
  return combo;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const QString& text, int x, int y, bool checked) {
  auto* box = Named(new QCheckBox(text, parent), name);
  // The state is set before the box is returned, so a caller that connects toggled afterwards gets
  // no call for the starting value.
  box->setChecked(checked);
  box->adjustSize();
  box->move(S(x), S(y));
  return box;
}

// A caption label and its edit on one row; the label is centred on the edit.
QLineEdit* EditRow(QWidget* parent, QLabel*& label, const char* labelName, const QString& caption, const char* editName,
                   const QString& text, int x, int editX, int y, int editWidth) {
  // The edit comes first because the label's vertical position depends on the edit's real height.
  QLineEdit* edit = NewEdit(parent, editName, text, editX, y, editWidth);
  // The label goes out through the reference parameter, so the form's member is set here while the
  // edit is the return value.
  label = NewLabel(parent, labelName, caption, x, y);
  // Keeps x and replaces y. With the edit at y = 16 and 24 high and a label 16 high, the label
  // moves to 16 + (24 - 16) / 2 = 20. Both operands are real pixels, so there is no S() here.
  label->move(label->x(), edit->y() + (edit->height() - label->height()) / 2);
  return edit;
}

// Makes a picture control that keeps the aspect ratio and centres the picture. BuildResultPage4
// changes the fitting again for its three images.
TImage* NewImage(QWidget* parent, const char* name) {
  auto* image = Named(new TImage(parent), name);
  image->SetProportional(true);
  image->SetCenter(true);
  // Lets splitters and layouts shrink the picture almost to nothing instead of holding the window
  // open for it.
  image->setMinimumSize(1, 1);
  return image;
}

// Installs a vertical layout on the parent with no margins or gaps, so panels touch the page's
// edges and one another. A widget can have just one layout, so call this once per widget.
QVBoxLayout* Column(QWidget* parent) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// Makes a horizontal splitter whose panels follow the handle while it is dragged. The panels
// themselves are added by the caller, since stretch factors and sizes go by their index.
QSplitter* NewSplitter(QWidget* parent, const char* name) {
  auto* splitter = Named(new QSplitter(Qt::Horizontal, parent), name);
  splitter->setHandleWidth(S(kSplitterWidth));
  // A panel can be dragged down to its minimum width but not folded away. The panels set that
  // minimum to 1, so they can still become very narrow.
  splitter->setChildrenCollapsible(false);
  splitter->setOpaqueResize(true);
  return splitter;
}

// A panel's image header: a bold title and a text beside it.
QWidget* ImagePanel(QWidget* parent, const char* name, QLabel*& title, const char* titleName, const QString& caption,
                    QLabel*& file, const char* fileName, TImage*& image, const char* imageName) {
  auto* panel = Named(new QWidget(parent), name);
  // An explicit minimum takes the place of the one the header's texts would ask for, so the
  // splitter handle can move freely past them.
  panel->setMinimumWidth(1);
  QVBoxLayout* column = Column(panel);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(S(8), S(4), S(8), S(4));
  header->setSpacing(S(12));
  // The title, file and image parameters are references to the form's members; this function fills
  // all three and returns the panel.
  title = Named(new QLabel(caption, panel), titleName);
  // The label hands out its font as read-only, so a copy is changed and set back. That keeps the
  // family and size and adds just the weight.
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  file = Named(new QLabel(QStringLiteral("not loaded"), panel), fileName);
  // Without this a long text would claim its full width as the label's minimum. The stretch of 1
  // below gives the label the room left beside the title, and what doesn't fit is cut off.
  file->setMinimumWidth(1);
  header->addWidget(title);
  header->addWidget(file, 1);
  column->addLayout(header);
  image = NewImage(panel, imageName);
  // The stretch of 1 gives the picture all the height left under the header row.
  column->addWidget(image, 1);
  return panel;
}

}  // namespace

// Builds the window from the outside in. Actions come first because the menus and the tool bar
// take their pointers; PageControl1 must exist before the page builders add tabs to it; the
// timers, dialogs and popup menu depend on none of the pages.
void TMainForm::BuildForm() {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("OrvoRoddier"));
  BuildActions();
  BuildMenus();
  BuildToolBar();

  // The status bar lives in a panel inside the central widget, below the pages, rather than in the
  // main window's own slot. Calling the window's statusBar() would therefore create a second,
  // empty one.
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("MainClient"));
  QVBoxLayout* column = Column(central);
  PageControl1 = Named(new QTabWidget(central), "PageControl1");
  column->addWidget(PageControl1, 1);
  PanelBottom = Named(new QWidget(central), "PanelBottom");
  QVBoxLayout* bottom = Column(PanelBottom);
  StatusBar1 = Named(new QStatusBar(PanelBottom), "StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  StatusLabel = Named(new QLabel(StatusBar1), "StatusLabel");
  // A long message is cut off instead of raising the minimum width of the window.
  StatusLabel->setMinimumWidth(1);
  StatusBar1->addWidget(StatusLabel, 1);
  bottom->addWidget(StatusBar1);
  column->addWidget(PanelBottom);
  setCentralWidget(central);

  // The order of these calls is the order of the tabs: instrument 0, images 1, wavefront results
  // 2, PSF and MTF results 3. Code that addresses a page by index depends on it.
  BuildInstrumentPage();
  BuildImagesPage();
  BuildResultsPage();
  BuildResultPage4();
  PageControl1->setCurrentIndex(0);

  // All off at start; each handler stops its own timer.
  auto timer = [this](const char* name, int interval, void (TMainForm::*handler)()) {
    auto* t = Named(new QTimer(this), name);
    // The interval is also the delay between start() and the first call, for example 75 ms for
    // tmResize and 2 s for tmContract. The timers aren't single-shot, so they go on firing until
    // stopped.
    t->setInterval(interval);
    // The lambda carries the member-function pointer, so one helper serves handlers with the plain
    // signature void(). Having the form as context ends the connection with the form.
    connect(t, &QTimer::timeout, this, [this, handler] { (this->*handler)(); });
    return t;
  };
  tmResize = timer("tmResize", 75, &TMainForm::ResizeTimerTimer);
  tmContract = timer("tmContract", 2000, &TMainForm::ContractTimerTimer);
  tmTestQuit = timer("tmTestQuit", 1000, &TMainForm::TestQuitTimerTimer);
  tmTestMultiFrame = timer("tmTestMultiFrame", 1000, &TMainForm::TestMultiFrameTimerTimer);
  tmTestGui = timer("tmTestGui", 1500, &TMainForm::TestGuiTimerTimer);
  tmTestMultiPlane = timer("tmTestMultiPlane", 1000, &TMainForm::TestMultiPlaneTimerTimer);

  // The dialogs are created once and kept in unique_ptr members without a Qt parent, so their
  // lifetime is that of the form, and properties set here stay until something changes them.
  OpenDialog1 = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  SaveDialog1 = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveDialog1->DefaultExt = QStringLiteral(".pdf");
  // The filter is a flat list of caption and mask pairs separated by bars, two pairs here. A
  // caption added without its mask would shift the pairs after it.
  SaveDialog1->Filter = QStringLiteral("PDF files (*.pdf)|*.pdf|All files (*.*)|*.*");
  SaveImageDialog = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveImageDialog->Title = QStringLiteral("Save picture");
  SaveImageDialog->DefaultExt = QStringLiteral(".png");
  // The first of the three pairs, PNG, agrees with the default extension above; keep them in step
  // if the order changes.
  SaveImageDialog->Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");

  PopupResultsImages = Named(new TPopupMenu(this), "PopupResultsImages");
  miImageFit = Named(PopupResultsImages->addAction(QStringLiteral("Whole picture")), "miImageFit");
  MenuSaveResultImage =
      Named(PopupResultsImages->addAction(QStringLiteral("Save picture as shown...")), "MenuSaveResultImage");
  miImageSaveFull = Named(PopupResultsImages->addAction(QStringLiteral("Save the whole picture...")), "miImageSaveFull");

  // The client area at design size, also the smallest the window may get.
  setMinimumSize(S(kMainFormDesignWidth), S(kMainFormDesignHeight));
  resize(S(kMainFormDesignWidth), S(kMainFormDesignHeight));
}

// Creates the commands that menus and tool bar share, so that one caption, one enabled state and
// one handler serve each place a command appears. It must run before BuildMenus and BuildToolBar,
// which would otherwise add null pointers.
void TMainForm::BuildActions() {
  auto make = [this](const char* name, const QString& caption, void (TMainForm::*handler)()) {
    auto* action = Named(new QAction(caption, this), name);
    // The triggered signal passes a checked flag that the handlers don't take; the lambda drops
    // it.
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    // Attaching the action to the window lets a shortcut given to it work while the window is
    // active, even for actions such as actInterferogram and actShowProfile that these menus and
    // the tool bar leave out.
    addAction(action);
    return action;
  };
  // The ampersand marks the letter used with Alt in a menu, here "i" for intra and "e" for extra
  // on the next one. Letters should differ within one menu.
  actLoadIntra = make("actLoadIntra", QStringLiteral("Load &intra-focal image..."), &TMainForm::actLoadIntraExecute);
  actLoadExtra = make("actLoadExtra", QStringLiteral("Load &extra-focal image..."), &TMainForm::actLoadExtraExecute);
  actRegister = make("actRegister", QStringLiteral("&Register and crop"), &TMainForm::actRegisterExecute);
  actCalculateWavefront =
      make("actCalculateWavefront", QStringLiteral("&Calculate wavefront"), &TMainForm::actCalculateWavefrontExecute);
  actSolveResult = make("actSolveResult", QStringLiteral("&Evaluate"), &TMainForm::actSolveResultExecute);
  actClear = make("actClear", QStringLiteral("&New calculation"), &TMainForm::actClearExecute);
  actExit = make("actExit", QStringLiteral("E&xit"), &TMainForm::actExitExecute);
  actReport = make("actReport", QStringLiteral("Report &PDF"), &TMainForm::actReportExecute);
  actWavefrontExport =
      make("actWavefrontExport", QStringLiteral("Wavefront DFTFringe"), &TMainForm::actWavefrontExportExecute);
  actInterferogram = make("actInterferogram", QStringLiteral("Interferogram"), &TMainForm::actInterferogramExecute);
  actShowProfile = make("actShowProfile", QStringLiteral("Wavefront profile"), &TMainForm::actShowProfileExecute);
  actMeasureDisk =
      make("actMeasureDisk", QStringLiteral("&Measure intra-disc diameter"), &TMainForm::actMeasureDiskExecute);
}

// Fills the menus with three kinds of entry: shared actions, items with a handler of their own,
// and proxies that show another caption for a shared action. Disabling a shared action greys it in
// each menu and tool button that shows it.
void TMainForm::BuildMenus() {
  // For commands found in the menu alone. The menu owns the new action, and its caption and
  // enabled state are independent of the shared ones.
  auto item = [this](QMenu* menu, const char* name, const QString& caption, void (TMainForm::*handler)()) {
    QAction* action = Named(menu->addAction(caption), name);
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
  };
  // A menu item with a caption of its own that runs an action and follows
  // its enabled state.
  auto proxy = [](QMenu* menu, const char* name, const QString& caption, QAction* target) {
    QAction* action = Named(menu->addAction(caption), name);
    // The signal connected below reports changes only, so the state at this moment has to be
    // copied by hand; a target already disabled would otherwise show as an enabled item.
    action->setEnabled(target->isEnabled());
    // The click goes to the target's trigger(), not to the handler, so the target's own connection
    // does the work and a disabled target does nothing.
    connect(action, &QAction::triggered, target, &QAction::trigger);
    // The state flows one way, from target to proxy. To disable the command, disable the target:
    // doing it on the proxy leaves the target usable elsewhere.
    connect(target, &QAction::enabledChanged, action, &QAction::setEnabled);
    return action;
  };
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu1"));
  QMenu* file = Named(bar->addMenu(QStringLiteral("&File")), "mnFile");
  // The same command as "Clear task" in the Processing menu, which reaches actClear through a
  // proxy because it needs another caption.
  file->addAction(actClear);
  mnOpenSet = item(file, "mnOpenSet", QStringLiteral("Open set (.roddierset)..."), &TMainForm::OpenSetClick);
  mnSaveSet = item(file, "mnSaveSet", QStringLiteral("Save set (.roddierset)..."), &TMainForm::SaveSetClick);
  file->addSeparator();
  file->addAction(actLoadIntra);
  file->addAction(actLoadExtra);
  mnFrameCalibration = item(file, "mnFrameCalibration", QStringLiteral("Calibration frames (dark / flat)..."),
                            &TMainForm::FrameCalibrationClick);
  file->addSeparator();
  file->addAction(actReport);
  QMenu* exportMenu = Named(file->addMenu(QStringLiteral("Export")), "mnExport");
  // The very action shown in the File menu above, so both entries change together.
  exportMenu->addAction(actReport);
  MenuItem2 = item(exportMenu, "MenuItem2", QStringLiteral("Result as files"), &TMainForm::MenuItem2Click);
  exportMenu->addAction(actWavefrontExport);
  file->addSeparator();
  file->addAction(actExit);

  QMenu* processing = Named(bar->addMenu(QStringLiteral("&Processing")), "mnProcessing");
  // A proxy, because the shared action reads "Register and crop" while this entry has a shorter
  // caption.
  mnRegisterImages = proxy(processing, "mnRegisterImages", QStringLiteral("&Register images"), actRegister);
  processing->addAction(actCalculateWavefront);
  MenuItem9 = proxy(processing, "MenuItem9", QStringLiteral("&Clear task"), actClear);
  processing->addSeparator();
  mnMultiFrame =
      item(processing, "mnMultiFrame", QStringLiteral("Multiple INTRA/EXTRA images..."), &TMainForm::MultiFrameClick);
  mnFullFrame =
      item(processing, "mnFullFrame", QStringLiteral("Full-frame field analysis..."), &TMainForm::FullFrameClick);
  mmChromatic = item(processing, "mmChromatic", QStringLiteral("Chromatic aberration..."), &TMainForm::mmChromaticClick);
  mnMultiPlane = item(processing, "mnMultiPlane", QStringLiteral("Multi-plane diffraction (any planes incl. focus)..."),
                      &TMainForm::mnMultiPlaneClick);

  QMenu* tools = Named(bar->addMenu(QStringLiteral("&Tools")), "mnTools");
  mnCalcDefocus = item(tools, "mnCalcDefocus", QStringLiteral("Optimal defocus"), &TMainForm::mnCalcDefocusClick);
  tools->addAction(actMeasureDisk);

  // The menu's object name has the suffix "Menu" because its first item already uses "mnHelp"; a
  // lookup by object name needs the two to differ.
  QMenu* help = Named(bar->addMenu(QStringLiteral("&Help")), "mnHelpMenu");
  mnHelp = item(help, "mnHelp", QStringLiteral("&User guide"), &TMainForm::mnHelpClick);
  mnAbout = item(help, "mnAbout", QStringLiteral("&About"), &TMainForm::mnAboutClick);
}

// Builds the fixed tool bar from the actions made earlier. Most buttons mirror an action; two are
// made without one, and set their caption and click here.
void TMainForm::BuildToolBar() {
  ToolBar1 = Named(new QToolBar(QStringLiteral("ToolBar1"), this), "ToolBar1");
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  ToolBar1->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The main window's context menu offers this action to show or hide the bar. Disabled, it can't
  // be used to hide the bar by accident.
  ToolBar1->toggleViewAction()->setEnabled(false);
  addToolBar(Qt::TopToolBarArea, ToolBar1);
  auto button = [this](const char* name, QAction* action) {
    auto* b = Named(new QToolButton(ToolBar1), name);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The default action supplies caption, enabled state and click in one step. Calls that pass
    // nullptr must set a text and connect clicked themselves, or the button stays blank and does
    // nothing.
    if (action) b->setDefaultAction(action);
    ToolBar1->addWidget(b);
    return b;
  };
  ToolButtonClear = button("ToolButtonClear", actClear);
  ToolBar1->addSeparator();
  ToolButtonSettings = button("ToolButtonSettings", nullptr);
  ToolButtonSettings->setText(QStringLiteral("&Set parameters"));
  connect(ToolButtonSettings, &QToolButton::clicked, this, [this] { ToolButtonSettingsClick(); });
  ToolBar1->addSeparator();
  ToolButtonLoadIntra = button("ToolButtonLoadIntra", actLoadIntra);
  ToolButtonLoadExtra = button("ToolButtonLoadExtra", actLoadExtra);
  ToolBar1->addSeparator();
  // Its own caption and enabled state; a click runs the action.
  ToolButtonRegister = button("ToolButtonRegister", nullptr);
  ToolButtonRegister->setText(QStringLiteral("&Register "));
  // The button starts disabled whatever state actRegister is in, and nothing here links the two.
  // Code that enables the action has to enable this button as well.
  ToolButtonRegister->setEnabled(false);
  // While actRegister is disabled its trigger() has no effect, so an enabled button alone isn't
  // enough to start the command.
  connect(ToolButtonRegister, &QToolButton::clicked, actRegister, &QAction::trigger);
  // Runs actSolveResult and shows its caption, "Evaluate". The action actCalculateWavefront is
  // reached through the Processing menu instead.
  ToolButtonCalculateWavefront = button("ToolButtonCalculateWavefront", actSolveResult);
  ToolBar1->addSeparator();
  ToolButtonReport = button("ToolButtonReport", actReport);
}

// Lays out the first page by hand in three columns starting at 16, 376 and 728 design pixels,
// inside a scroll area. No layout moves these controls, so a wider caption or a new row means
// checking the neighbours' numbers.
void TMainForm::BuildInstrumentPage() {
  TabInstrument = Named(new QWidget, "TabInstrument");
  PageControl1->addTab(TabInstrument, QStringLiteral("1. Instrument and calibration"));
  QVBoxLayout* column = Column(TabInstrument);
  ScrollInstrument = Named(new QScrollArea(TabInstrument), "ScrollInstrument");
  ScrollInstrument->setFrameShape(QFrame::NoFrame);
  // The panel keeps the size it is given instead of following the viewport, and scroll bars appear
  // when the window shows less than that.
  ScrollInstrument->setWidgetResizable(false);
  column->addWidget(ScrollInstrument);
  // Created without a parent and filled first; setWidget() at the end of this method hands it to
  // the scroll area, which then owns it.
  PanelInstrument = Named(new QWidget, "PanelInstrument");
  QWidget* p = PanelInstrument;

  // Left column: the instrument.
  constexpr int kLeft = 16, kEditX = 266, kEditW = 80;
  // Rows follow every 30 pixels, 16, 46, 76 and so on. A caption has 250 design pixels, from 16 to
  // 266, before it runs into the edit, and the edits end at 346, before the middle column at 376.
  edApertureMm = EditRow(p, LabelApertureMm, "LabelApertureMm", QStringLiteral("Aperture [mm]"), "edApertureMm",
                         QStringLiteral("200"), kLeft, kEditX, 16, kEditW);
  edFocalLengthMm = EditRow(p, LabelFocalLengthMm, "LabelFocalLengthMm", QStringLiteral("Focal length [mm]"),
                            "edFocalLengthMm", QStringLiteral("1000"), kLeft, kEditX, 46, kEditW);
  edPixelSizeUm = EditRow(p, LabelPixelSizeUm, "LabelPixelSizeUm", QStringLiteral("Pixel size [µm]"), "edPixelSizeUm",
                          QStringLiteral("2.9"), kLeft, kEditX, 76, kEditW);
  edBinning = EditRow(p, LabelBinning, "LabelBinning", QStringLiteral("Binning"), "edBinning", QStringLiteral("1"),
                      kLeft, kEditX, 106, kEditW);
  edWavelengthNm = EditRow(p, LabelWavelengthNm, "LabelWavelengthNm", QStringLiteral("Test wavelength [nm]"),
                           "edWavelengthNm", QStringLiteral("555"), kLeft, kEditX, 136, kEditW);
  edDiskDiameterPx =
      EditRow(p, LabelDiskDiameterPx, "LabelDiskDiameterPx", QStringLiteral("Outer defocused-disc diameter [px]"),
              "edDiskDiameterPx", QStringLiteral("120"), kLeft, kEditX, 166, kEditW);
  // A hint takes 24 pixels more than a plain row: the edit is at 166, the hint at 192 and the next
  // row at 216. The defocus row below is spaced in a similar way.
  LabelDiskDiameterPx2 =
      NewLabel(p, "LabelDiskDiameterPx2", QStringLiteral("If the diameter is unknown, enter 0."), kLeft + 8, 192);
  edCentralObstructionPct = EditRow(p, LabelCentralObstructionPct, "LabelCentralObstructionPct",
                                    QStringLiteral("Central obstruction [% of diameter]"), "edCentralObstructionPct",
                                    QStringLiteral("30"), kLeft, kEditX, 216, kEditW);
  edDefocusMm =
      EditRow(p, LabelDefocusMm, "LabelDefocusMm", QStringLiteral("Defocus of one image from focus [mm]"),
              "edDefocusMm", QStringLiteral("0.0"), kLeft, kEditX, 246, kEditW);
  LabelDefocusMm2 =
      NewLabel(p, "LabelDefocusMm2", QStringLiteral("If defocus is unknown, leave the value at 0"), kLeft + 8, 272);
  // The box is 40 wider than the edits and starts 40 further left, at 226, so its right edge is
  // 226 + 120 = 346, in line with theirs. Index 0 stands for +1 and index 1 for -1, so the item
  // order matters.
  cbDefocusSign = NewCombo(p, "cbDefocusSign", {QStringLiteral("+1 (default)"), QStringLiteral("-1 (invert OPD)")},
                           kEditX - 40, 296, kEditW + 40);
  cbDefocusSign->setCurrentIndex(0);
  LabelDefocusSign = NewLabel(p, "LabelDefocusSign", QStringLiteral("Defocus sign"), kLeft, 296);
  // Does for a combo box what EditRow does for an edit: the label's x stays, and y is centred on
  // the box's real height.
  LabelDefocusSign->move(LabelDefocusSign->x(),
                         cbDefocusSign->y() + (cbDefocusSign->height() - LabelDefocusSign->height()) / 2);
  cbRotateExtra180 = NewCheck(p, "cbRotateExtra180",
                              QStringLiteral("Rotate the extra image by 180 degrees for pupil mapping"), kLeft, 334, true);
  cbAutocolimation = NewCheck(p, "cbAutocolimation", QStringLiteral("Autocollimation (double-pass test)"), kLeft, 360,
                              false);
  cbZarovnat = NewCheck(p, "cbZarovnat", QStringLiteral("Register INTRA and EXTRA images before calculation"), kLeft,
                        386, true);
  cbTimingLog =
      NewCheck(p, "cbTimingLog", QStringLiteral("Write timing log (RoddierTiming.log)"), kLeft, 412, false);
  // Connected after the starting state was set, so cbTimingLogChange runs for later changes and
  // not during the build.
  connect(cbTimingLog, &QCheckBox::toggled, this, [this] { cbTimingLogChange(); });
  // The two information texts span 16 to 716, just short of the right column at 728, and run from
  // 448 to 488 and from 494 to 534, so each has 40 pixels for its wrapped lines.
  LabelInstrumentInfo =
      NewWrappedLabel(p, "LabelInstrumentInfo", QStringLiteral("Derived values: -"), kLeft, 448, 700, 40);
  LabelCalibrationInfo = NewWrappedLabel(p, "LabelCalibrationInfo", QStringLiteral("Last calibration: not performed yet."),
                                         kLeft, 494, 700, 40);

  // Middle column: mode, Zernike order and the artificial star.
  constexpr int kMid = 376;
  rbMode = Named(new TRadioGroup(QStringLiteral("Mode"),
                                 {QStringLiteral("SOR Neumann (fast)"), QStringLiteral("DM (Diffraction Model)")}, p),
                 "rbMode");
  rbMode->setGeometry(S(kMid), S(10), S(250), S(74));
  // The starting choice is made before OnClick is assigned. In the other order a selection could
  // call rbModeClick while pgSettings, built further down, doesn't exist yet. Index 0 is SOR
  // Neumann and index 1 is DM.
  rbMode->SetItemIndex(0);
  rbMode->OnClick = [this] { rbModeClick(); };
  edZernikeOrder1 = EditRow(p, LabelZernikeOrder1, "LabelZernikeOrder1", QStringLiteral("Max. Zernike order"),
                            "edZernikeOrder1", QStringLiteral("8"), kMid, kMid + 150, 96, 50);
  cbCompensateStar = NewCheck(p, "cbCompensateStar",
                              QStringLiteral("Compensate for an artificial star at a finite distance"), kMid, 136, false);
  // Indented by 20 below the check box it belongs to, so label and edit start at 396 and 566.
  edArtificialStarDistanceM =
      EditRow(p, LabelArtificialStarDistanceM, "LabelArtificialStarDistanceM",
              QStringLiteral("Artificial-star distance [m]"), "edArtificialStarDistanceM", QStringLiteral("0"), kMid + 20,
              kMid + 190, 164, kEditW);
  // Edit and label start disabled to match cbCompensateStar, which starts unticked. The two states
  // aren't linked here, so code that switches the option must set both controls.
  edArtificialStarDistanceM->setEnabled(false);
  LabelArtificialStarDistanceM->setEnabled(false);
  // 330 wide from 376, it ends at 706 and stays clear of the settings column at 728.
  LabelFiniteDistanceInfo = NewWrappedLabel(p, "LabelFiniteDistanceInfo",
                                            QStringLiteral("Artificial-star correction: disabled."), kMid, 198, 330, 60);

  // Right column: the solver settings behind ">".
  constexpr int kRight = 728;
  btSettings = Named(new QPushButton(QStringLiteral(">"), p), "btSettings");
  btSettings->setGeometry(S(kRight), S(14), S(32), S(26));
  connect(btSettings, &QPushButton::clicked, this, [this] { btSettingsClick(); });
  lbSettings = NewLabel(p, "lbSettings", QStringLiteral("Model settings:"), kRight + 42, 19);
  // Starts hidden like pgSettings, the tab control it is the heading for; the two are meant to be
  // shown and hidden together.
  lbSettings->setVisible(false);
  // Needs PanelInstrument, the parent of pgSettings, so it can't be called before that panel is
  // created.
  BuildSettingsPages();
  ScrollInstrument->setWidget(PanelInstrument);
}

// Builds the tab control with the solver settings: one page for each model and one for what they
// share. Positions inside it are relative to the tab page, not to the instrument panel.
void TMainForm::BuildSettingsPages() {
  // The same value as in BuildInstrumentPage, but a separate constant; change both or the tabs no
  // longer line up with their button.
  constexpr int kRight = 728;
  pgSettings = Named(new QTabWidget(PanelInstrument), "pgSettings");
  // Ends at 728 + 448 = 1176, which leaves 16 of the 1192 design pixels free on the right. Its
  // controls have to fit into 448 minus the tab frame.
  pgSettings->setGeometry(S(kRight), S(48), S(448), S(300));

  TabSheet1 = Named(new QWidget, "TabSheet1");
  pgSettings->addTab(TabSheet1, QStringLiteral("SOR model"));
  edIterations = EditRow(TabSheet1, LabelIterations, "LabelIterations", QStringLiteral("SOR iterations"), "edIterations",
                         QStringLiteral("2500"), 12, 150, 12, 80);
  // The starting value 0 means a fixed number of iterations, as the starred note below tells the
  // user; the iteration count above then decides the length of the run.
  edSORTolerance = EditRow(TabSheet1, LabelSORTolerance, "LabelSORTolerance", QStringLiteral("Stop tolerance*"),
                           "edSORTolerance", QStringLiteral("0"), 12, 150, 44, 80);
  LabelSORTolerance2 =
      NewLabel(TabSheet1, "LabelSORTolerance2", QStringLiteral("*0 = fixed iterations (default)"), 12, 82);
  LabelSORTolerance3 =
      NewLabel(TabSheet1, "LabelSORTolerance3", QStringLiteral("1E-6 = suggested value"), 12, 102);

  TabSheet2 = Named(new QWidget, "TabSheet2");
  pgSettings->addTab(TabSheet2, QStringLiteral("DM model"));
  // This page has two columns. Edits on the left end at 116 + 70 = 186, labels on the right start
  // at 212, and the boxes there end at 300 + 130 = 430.
  edIterations_Adv = EditRow(TabSheet2, LabelIterations_Adv, "LabelIterations_Adv", QStringLiteral("DM iterations"),
                             "edIterations_Adv", QStringLiteral("3"), 12, 116, 12, 70);
  edIniStep = EditRow(TabSheet2, LabelIniStep, "LabelIniStep", QStringLiteral("Initial step"), "edIniStep",
                      QStringLiteral("1.0"), 12, 116, 42, 70);
  edMinStep = EditRow(TabSheet2, LabelMinStep, "LabelMinStep", QStringLiteral("Minimal step"), "edMinStep",
                      QStringLiteral("0.5"), 12, 116, 72, 70);
  // The starting value 0 asks for an automatic grid, and the "Auto grid" box on the right offers
  // Precise or Fast for that case.
  edGridSize = EditRow(TabSheet2, LabelGridSize, "LabelGridSize", QStringLiteral("Grid size"), "edGridSize",
                       QStringLiteral("0"), 12, 116, 102, 70);
  LabelGridSize2 = NewLabel(TabSheet2, "LabelGridSize2", QStringLiteral("*Grid size: 0   for auto"), 12, 134);
  cbGridProfile =
      NewCombo(TabSheet2, "cbGridProfile", {QStringLiteral("Precise"), QStringLiteral("Fast")}, 300, 12, 130);
  cbGridProfile->setCurrentIndex(0);
  LabelGridProfile = NewLabel(TabSheet2, "LabelGridProfile", QStringLiteral("Auto grid"), 212, 12);
  cbOptimizer = NewCombo(TabSheet2, "cbOptimizer", {QStringLiteral("Fixed"), QStringLiteral("Adaptive")}, 300, 42, 130);
  cbOptimizer->setCurrentIndex(0);
  LabelOptimizer = NewLabel(TabSheet2, "LabelOptimizer", QStringLiteral("Search"), 212, 42);
  edFFTThreads = EditRow(TabSheet2, LabelFFTThreads, "LabelFFTThreads", QStringLiteral("FFT threads"), "edFFTThreads",
                         QStringLiteral("1"), 212, 300, 72, 70);
  cbDMKernel =
      NewCombo(TabSheet2, "cbDMKernel", {QStringLiteral("DM pair"), QStringLiteral("Multi-plane fit")}, 300, 102, 130);
  cbDMKernel->setCurrentIndex(0);
  LabelDMKernel = NewLabel(TabSheet2, "LabelDMKernel", QStringLiteral("Kernel"), 212, 102);
  // The three labels were placed at the top of their rows; this centres them on the boxes' real
  // heights. The list's element type is deduced, so the pairs must have the same pointer types.
  // They hold pointers, so copying them still moves the real labels.
  for (auto [label, combo] : {std::pair{LabelGridProfile, cbGridProfile}, std::pair{LabelOptimizer, cbOptimizer},
                              std::pair{LabelDMKernel, cbDMKernel}})
    label->move(label->x(), combo->y() + (combo->height() - label->height()) / 2);

  tsCommon = Named(new QWidget, "tsCommon");
  pgSettings->addTab(tsCommon, QStringLiteral("Common"));
  rgGpuPrecision = Named(new TRadioGroup(QStringLiteral("GPU precision"),
                                         {QStringLiteral("FP32 (fast, default)"), QStringLiteral("FP64")}, tsCommon),
                         "rgGpuPrecision");
  rgGpuPrecision->setGeometry(S(12), S(8), S(200), S(74));
  // FP32 is index 0. As with rbMode, the choice precedes OnClick, so the build itself doesn't run
  // the handler.
  rgGpuPrecision->SetItemIndex(0);
  // Unlike the other two groups, this handler takes the sender as an argument, so the group passes
  // itself.
  rgGpuPrecision->OnClick = [this] { rgGpuPrecisionClick(rgGpuPrecision); };
  rgSorEdge = Named(new TRadioGroup(QStringLiteral("SOR disc edge"),
                                    {QStringLiteral("Legacy"), QStringLiteral("Advanced"),
                                     QStringLiteral("Robust (default)")},
                                    tsCommon),
                    "rgSorEdge");
  // 96 high for three choices where the two-choice groups have 74. It spans 224 to 424, to the
  // right of the precision group, which ends at 212.
  rgSorEdge->setGeometry(S(224), S(8), S(200), S(96));
  // Index 2 is "Robust (default)". Inserting a choice before it would change the default as well
  // as the meaning of the indexes.
  rgSorEdge->SetItemIndex(2);
  rgSorEdge->OnClick = [this] { rgSorEdgeClick(); };
  lbGpuUsedTitle = NewLabel(tsCommon, "lbGpuUsedTitle", QStringLiteral("Used:"), 12, 120);
  // Starts at 60, behind its title, and ends at 424 with the group above. Its 36 pixels of height
  // end at 156, before the warning at 162.
  lbGpuUsed = NewWrappedLabel(tsCommon, "lbGpuUsed", QStringLiteral("-"), 60, 120, 364, 36);
  lbGpuWarning = NewLabel(tsCommon, "lbGpuWarning", QStringLiteral("No FP64 on GPU: CPU used (slow)."), 12, 162);
  lbGpuWarning->setStyleSheet(QStringLiteral("color: #b00000;"));
  lbGpuWarning->setVisible(false);

  pgSettings->setCurrentWidget(TabSheet2);
  // Hidden while it is built, which is why the handler below also tests for visibility.
  pgSettings->setVisible(false);
  // Calls tsCommonShow when the user turns to the Common page. Showing the whole tab control with
  // that page already in front doesn't change the index, so that case doesn't pass through here.
  // With no page selected, widget(-1) is null and matches nothing.
  connect(pgSettings, &QTabWidget::currentChanged, this, [this](int index) {
    if (pgSettings->widget(index) == tsCommon && ControlVisible(pgSettings)) tsCommonShow();
  });
}

// Builds the page as a fixed strip of registration settings above a splitter with the two
// pictures. The page and splitter get their design size by hand so that the panel shares can be
// set before the first layout.
void TMainForm::BuildImagesPage() {
  TabImages = Named(new QWidget, "TabImages");
  PageControl1->addTab(TabImages, QStringLiteral("2. Images and registration"));
  TabImages->resize(S(kPageClientWidth), S(kPageClientHeight));
  QVBoxLayout* column = Column(TabImages);
  PanelRegistration = Named(new QWidget(TabImages), "PanelRegistration");
  QWidget* p = PanelRegistration;
  // The labels in this strip sit 4 pixels below their edits by fixed numbers, y = 14 against 10,
  // instead of being centred as EditRow does.
  LabelMaxShift = NewLabel(p, "LabelMaxShift", QStringLiteral("Maximum search shift [px]"), 16, 14);
  edMaxShift = NewEdit(p, "edMaxShift", QStringLiteral("10"), 190, 10, 60);
  LabelSubpixel = NewLabel(p, "LabelSubpixel", QStringLiteral("Subpixel step [px]"), 290, 14);
  edSubPixel = NewEdit(p, "edSubPixel", QStringLiteral("0.1"), 410, 10, 60);
  LabelRegMethod = NewLabel(p, "LabelRegMethod", QStringLiteral("Method:"), 510, 14);
  // Created without items, so its current index is -1 until it is filled; code that reads the
  // index must allow for that.
  ComboRegMethod = NewCombo(p, "ComboRegMethod", {}, 570, 10, 220);
  ComboRegMethod->setEditable(false);
  cbPhotometricCalibration =
      NewCheck(p, "cbPhotometricCalibration", QStringLiteral("Photometric calibration"), 830, 12, false);
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });
  lblShift = NewLabel(p, "lblShift", QStringLiteral("Extra-image shift: "), 16, 48);
  lblCorrelation = NewLabel(p, "lblCorrelation", QStringLiteral("Correlation: "), 410, 48);
  // The number 76 appears again in the splitter's height below, 604 - 76 = 528. Change both
  // together.
  p->setFixedHeight(S(76));
  column->addWidget(p);

  Splitter1 = NewSplitter(TabImages, "Splitter1");
  // Fills LabelIntraTitle, lblIntraFile and ImageIntra through reference parameters; the next call
  // does the same for the extra-focal side.
  PanelIntra = ImagePanel(Splitter1, "PanelIntra", LabelIntraTitle, "LabelIntraTitle", QStringLiteral("Intra-focal image"),
                          lblIntraFile, "lblIntraFile", ImageIntra, "ImageIntra");
  PanelExtra = ImagePanel(Splitter1, "PanelExtra", LabelExtraTitle, "LabelExtraTitle", QStringLiteral("Extra-focal image"),
                          lblExtraFile, "lblExtraFile", ImageExtra, "ImageExtra");
  // The panels already have the splitter as parent; adding them explicitly fixes their order,
  // intra at index 0 and extra at index 1, on which the stretch factors and sizes below rely.
  Splitter1->addWidget(PanelIntra);
  Splitter1->addWidget(PanelExtra);
  // When the window grows, the intra panel takes the added width and the extra panel keeps its
  // own.
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  column->addWidget(Splitter1, 1);
  // Must come before setSizes, which shares out the width the splitter has at that moment. At its
  // default width the design values would be squeezed in proportion.
  Splitter1->resize(S(kPageClientWidth), S(kPageClientHeight - 76));
  // The handle's width comes off first, because setSizes counts just the panels. At scale 1 with a
  // handle of 5 this is 1187, split into 593 and 594.
  const int avail = S(kPageClientWidth) - SplitterWidth(Splitter1);
  Splitter1->setSizes({avail - S(kExtraPanelWidth), S(kExtraPanelWidth)});
}

// Builds the page with a fixed strip of figures and options above a splitter that holds the maps
// on the left and the coefficient table on the right.
void TMainForm::BuildResultsPage() {
  TabResults = Named(new QWidget, "TabResults");
  PageControl1->addTab(TabResults, QStringLiteral("3. Results: wavefront and Zernike"));
  TabResults->resize(S(kPageClientWidth), S(kPageClientHeight));
  QVBoxLayout* column = Column(TabResults);
  PanelResultsInfo = Named(new QWidget(TabResults), "PanelResultsInfo");
  QWidget* p = PanelResultsInfo;
  p->resize(S(kPageClientWidth), S(kResultsInfoHeight));
  p->setFixedHeight(S(kResultsInfoHeight));
  LabelResultRMS = NewLabel(p, "LabelResultRMS", QStringLiteral("RMS of selected modes: -"), 8, 6);
  LabelResultPV = NewLabel(p, "LabelResultPV", QStringLiteral("PV of selected modes: -"), 8, 26);
  LabelStrehl = NewLabel(p, "LabelStrehl", QStringLiteral("Strehl ratio (SR): -"), 8, 46);
  LabelResultScale = NewLabel(p, "LabelResultScale",
                              QStringLiteral("Black: outside mask; blue: negative OPD; red: positive OPD"), 8, 66);
  // The right-hand block, 420 design pixels wide at the panel's right edge.
  const int rx = kPageClientWidth - 428;
  // The item order gives the indexes their meaning: raw 0, raw minus removed modes 1, Zernike 2,
  // residual 3. The page starts on 2.
  cbMapKind = NewCombo(p, "cbMapKind",
                       {QStringLiteral("Raw map (incl. tilt/defocus)"), QStringLiteral("Raw minus removed modes"),
                        QStringLiteral("Zernike (modal) map"), QStringLiteral("Residual (raw - Zernike)")},
                       rx, 6, 230);
  cbMapKind->setCurrentIndex(2);
  // With rx = 1192 - 428 = 764 the edit spans 1144 to 1184 and leaves a margin of 8. It is a
  // different control from edZernikeOrder1 on the first page, though both start at 8.
  edZernikeOrder = NewEdit(p, "edZernikeOrder", QStringLiteral("8"), rx + 380, 6, 40);
  LabelZernikeOrder = NewLabel(p, "LabelZernikeOrder", QStringLiteral("Maximum Zernike order"), rx + 242, 6);
  // Sets the label's right edge 8 design pixels before the edit, so its x follows from the text's
  // real width: at scale 1 a width of 130 gives 1144 - 8 - 130 = 1006. The resize of cbMapKind
  // reads this x, so the move must come first. That box may then be 1006 - 10 - 764 = 232 wide and
  // keeps its 230.
  LabelZernikeOrder->move(edZernikeOrder->x() - S(8) - LabelZernikeOrder->width(),
                          edZernikeOrder->y() + (edZernikeOrder->height() - LabelZernikeOrder->height()) / 2);
  // The map-kind box ends before the order's label; a font wider than the
  // design's takes the room from the box, down to what its items need.
  cbMapKind->resize(std::max(std::min(cbMapKind->width(), LabelZernikeOrder->x() - S(10) - cbMapKind->x()),
                             cbMapKind->minimumSizeHint().width()),
                    cbMapKind->height());
  LabelQualityModes = NewLabel(p, "LabelQualityModes", QStringLiteral("Modes included in RMS, PV and SR:"), rx, 38);
  // By the heading above these boxes, a tick tells the user that the mode is included in the
  // figures, in spite of "Remove" in the member names. Tilt and defocus start unticked, the other
  // three ticked.
  cbRemoveTilt = NewCheck(p, "cbRemoveTilt", QStringLiteral("Tilt X/Y"), rx, 58, false);
  cbRemoveDefocus = NewCheck(p, "cbRemoveDefocus", QStringLiteral("Defocus"), rx + 110, 58, false);
  cbRemoveComa = NewCheck(p, "cbRemoveComa", QStringLiteral("Coma X/Y"), rx + 220, 58, true);
  cbRemoveAstigmatism = NewCheck(p, "cbRemoveAstigmatism", QStringLiteral("Astigmatism"), rx, 80, true);
  cbRemoveSpherical = NewCheck(p, "cbRemoveSpherical", QStringLiteral("Spherical"), rx + 110, 80, true);
  LabelMultiStatistics = Named(new QLabel(p), "LabelMultiStatistics");
  LabelMultiStatistics->setWordWrap(true);
  LabelMultiStatistics->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Starts hidden and without text; its space in the strip is used only when there is something to
  // show.
  LabelMultiStatistics->setVisible(false);
  column->addWidget(p);

  SplitterResults = NewSplitter(TabResults, "SplitterResults");
  PanelWavefront = Named(new QWidget(SplitterResults), "PanelWavefront");
  PanelWavefront->setMinimumWidth(1);
  QVBoxLayout* wave = Column(PanelWavefront);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  ImageWavefront = NewImage(PanelWavefront, "ImageWavefront");
  ImageInterferogram = NewImage(PanelWavefront, "ImageInterferogram");
  // The interferogram keeps its width and the wavefront map takes the rest: 710 - 305 = 405 at
  // design size.
  ImageInterferogram->setFixedWidth(S(305));
  top->addWidget(ImageWavefront, 1);
  top->addWidget(ImageInterferogram);
  wave->addLayout(top, 1);
  ImageWavefrontProfile = NewImage(PanelWavefront, "ImageWavefrontProfile");
  // The profile keeps its height of 170 below the two maps, which share the remaining 500 - 170 =
  // 330. The stretch of 1 on their row gives them any added height.
  ImageWavefrontProfile->setFixedHeight(S(kProfileHeight));
  wave->addWidget(ImageWavefrontProfile);
  GridCoefficients = Named(new QTableWidget(SplitterResults), "GridCoefficients");
  GridCoefficients->setMinimumWidth(1);
  GridCoefficients->verticalHeader()->setVisible(false);
  // The table is for display: cells can't be edited and a click selects the whole row.
  GridCoefficients->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridCoefficients->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridCoefficients->horizontalHeader()->setStretchLastSection(false);
  SplitterResults->addWidget(PanelWavefront);
  SplitterResults->addWidget(GridCoefficients);
  // The reverse of the images page: the maps on the left keep their width, and the table takes
  // what the window gains.
  SplitterResults->setStretchFactor(0, 0);
  SplitterResults->setStretchFactor(1, 1);
  column->addWidget(SplitterResults, 1);
  SplitterResults->resize(S(kPageClientWidth), S(kPageClientHeight - kResultsInfoHeight));
  const int avail = S(kPageClientWidth) - SplitterWidth(SplitterResults);
  // At scale 1 with a handle of 5 the shares are 710 and 1187 - 710 = 477.
  SplitterResults->setSizes({S(kWavefrontPanelWidth), avail - S(kWavefrontPanelWidth)});
}

// Builds the page with a fixed upper part, PSF and Ronchigram side by side, and the MTF below.
// Inside the two upper panels the controls have plain bounds and no layout, so the values here are
// starting positions that don't follow the splitter by themselves.
void TMainForm::BuildResultPage4() {
  TabResult2 = Named(new QWidget, "TabResult2");
  PageControl1->addTab(TabResult2, QStringLiteral("4. Results: PSF, Ronchigram and MTF"));
  TabResult2->resize(S(kPageClientWidth), S(kPageClientHeight));
  QVBoxLayout* column = Column(TabResult2);
  PanelResult2Top = Named(new QWidget(TabResult2), "PanelResult2Top");
  PanelResult2Top->resize(S(kPageClientWidth), S(kResult2TopHeight));
  PanelResult2Top->setFixedHeight(S(kResult2TopHeight));
  QVBoxLayout* topColumn = Column(PanelResult2Top);
  SplitterResult2 = NewSplitter(PanelResult2Top, "SplitterResult2");
  topColumn->addWidget(SplitterResult2);
  column->addWidget(PanelResult2Top);

  PanelPSF = Named(new QWidget(SplitterResult2), "PanelPSF");
  PanelPSF->setMinimumWidth(1);
  PanelPSFHeader = Named(new QWidget(PanelPSF), "PanelPSFHeader");
  // As wide as the panel's starting share, 420. No layout ties it to the panel, so it has to be
  // resized separately when the splitter moves.
  PanelPSFHeader->setGeometry(0, 0, S(kPSFPanelWidth), S(26));
  LabelPSF = NewLabel(PanelPSFHeader, "LabelPSF", QStringLiteral("PSF - point spread function"), 8, 5);
  ImagePSF = NewImage(PanelPSF, "ImagePSF");
  // Starts at 28, 2 pixels below the header's 26.
  ImagePSF->setGeometry(S(8), S(28), S(200), S(200));

  PanelRonchi = Named(new QWidget(SplitterResult2), "PanelRonchi");
  PanelRonchi->setMinimumWidth(1);
  PanelRonchiHeader = Named(new QWidget(PanelRonchi), "PanelRonchiHeader");
  // The panel's starting share, 1192 - 420 - 5 = 767, worked out from constants because the
  // splitter hasn't been given its size yet.
  PanelRonchiHeader->setGeometry(0, 0, S(kPageClientWidth - kPSFPanelWidth - kSplitterWidth), S(46));
  LabelRonchi = NewLabel(PanelRonchiHeader, "LabelRonchi", QStringLiteral("Ronchigram for the specified defocus"), 8, 5);
  LabelRonchiDensity = NewLabel(PanelRonchiHeader, "LabelRonchiDensity", QStringLiteral("Grid: 10 lines/mm"), 8, 25);
  LabelRonchiDefocus = NewLabel(PanelRonchiHeader, "LabelRonchiDefocus", QStringLiteral("Defocus: +1.000 mm"), 300, 25);
  tbRonchiDensity = Named(new QSlider(Qt::Vertical, PanelRonchi), "tbRonchiDensity");
  // The range comes before the value because a slider clamps the value to the range it has at that
  // moment. The same order is needed below, where the range goes below zero.
  tbRonchiDensity->setRange(1, 30);
  tbRonchiDensity->setValue(10);
  tbRonchiDensity->setTickPosition(QSlider::TicksRight);
  tbRonchiDensity->setGeometry(S(8), S(48), S(30), S(200));
  tbRonchiDefocus = Named(new QSlider(Qt::Vertical, PanelRonchi), "tbRonchiDefocus");
  tbRonchiDefocus->setRange(-1000, 1000);
  tbRonchiDefocus->setValue(0);
  tbRonchiDefocus->setTickPosition(QSlider::TicksLeft);
  // One mark per 250 steps divides the 2000 steps into eight parts, with a mark at the middle
  // position 0.
  tbRonchiDefocus->setTickInterval(250);
  // Ends at 700 + 30 = 730, inside the panel's 767, with the picture between the two sliders.
  tbRonchiDefocus->setGeometry(S(700), S(48), S(30), S(200));
  ImageRonchigram = NewImage(PanelRonchi, "ImageRonchigram");
  ImageRonchigram->setGeometry(S(60), S(48), S(200), S(200));
  SplitterResult2->addWidget(PanelPSF);
  SplitterResult2->addWidget(PanelRonchi);
  // The PSF panel keeps its 420 when the window widens; the Ronchigram panel takes the gain.
  SplitterResult2->setStretchFactor(0, 0);
  SplitterResult2->setStretchFactor(1, 1);
  // As on the other pages, the splitter needs its design width before setSizes can apply the
  // shares 420 and 767.
  SplitterResult2->resize(S(kPageClientWidth), S(kResult2TopHeight));
  const int avail = S(kPageClientWidth) - SplitterWidth(SplitterResult2);
  SplitterResult2->setSizes({S(kPSFPanelWidth), avail - S(kPSFPanelWidth)});

  PanelMTF = Named(new QWidget(TabResult2), "PanelMTF");
  QVBoxLayout* mtf = Column(PanelMTF);
  LabelMTF = Named(new QLabel(QStringLiteral("MTF - theoretical (blue) and measured (red)"), PanelMTF), "LabelMTF");
  LabelMTF->setContentsMargins(S(8), S(5), S(8), S(3));
  mtf->addWidget(LabelMTF);
  ImageMTF = NewImage(PanelMTF, "ImageMTF");
  mtf->addWidget(ImageMTF, 1);
  // The upper part has a fixed height, so this panel takes all the height the window gains.
  column->addWidget(PanelMTF, 1);
  // The controller of this page draws to the controls' sizes.
  for (TImage* image : {ImagePSF, ImageRonchigram, ImageMTF}) {
    // NewImage has turned proportional fitting on, so this has to come after the three images are
    // created; with stretch on instead, the drawing fills the control.
    image->SetProportional(false);
    image->SetStretch(true);
  }
}
