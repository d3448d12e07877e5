// The main window's own layout handlers: the panel shares the splitters set,
// the Zernike grid's columns, the instrument page's scroll extent, the
// registration panel's rows, page 4, the anchored result controls, the
// layout of the pages not shown, and the hints of the input edits.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSlider>
#include <QSplitter>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>

#include "GuiLayout.h"
#include "MainUnit.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoRound.h"

namespace {

int S(int n) { return ScalePx(n); }

// The share is taken of the width left after the splitter handle: 400 px of a 1006 px page with a
// 6 px handle is 400 / 1000 = 0.4. A page no wider than its handle divides by 1 instead of by zero
// or a negative number. The resize handlers multiply by the same remaining width, so an unchanged
// page gets the same pane width back.
double Share(int panelWidth, int clientWidth, int splitterWidth) {
  const int divisor = clientWidth <= splitterWidth ? 1 : clientWidth - splitterWidth;
  return static_cast<double>(panelWidth) / divisor;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

void TMainForm::SetControlWidth(QWidget* control, int width) {
  // The equal minimum and maximum stop a layout from changing the width. The resize makes width()
  // report the new value at once, which callers that place other controls right afterwards depend
  // on. Both steps are skipped when nothing changes, so a resize handler calling this does not set
  // off needless layout rounds.
  if (control->minimumWidth() != width || control->maximumWidth() != width) control->setFixedWidth(width);
  if (control->width() != width) control->resize(width, control->height());
}

// The counterpart for heights, with the same two steps and the same checks against needless
// changes.
void TMainForm::SetControlHeight(QWidget* control, int height) {
  if (control->minimumHeight() != height || control->maximumHeight() != height) control->setFixedHeight(height);
  if (control->height() != height) control->resize(control->width(), height);
}

int TMainForm::SplitterWidth(const QSplitter* splitter) { return splitter->handleWidth(); }

void TMainForm::SetPaneWidth(QSplitter* splitter, QWidget* pane, int width) {
  const int index = splitter->indexOf(pane);
  // The pane must be a direct member of a splitter with exactly two panes, because the other one
  // is addressed as 1 - index below.
  if (index < 0 || splitter->count() != 2) return;
  QList<int> sizes = splitter->sizes();
  // The handle takes no part in the pane sizes. In a 1006 px splitter with a 6 px handle, a
  // request for 400 leaves 600 for the other pane, and a request for 1200 gives 1000 and 0.
  const int total = std::max(0, splitter->width() - SplitterWidth(splitter));
  // A pane wider than the splitter is cut to it; the other pane gets the rest.
  sizes[index] = std::min(width, total);
  sizes[1 - index] = std::max(0, total - width);
  splitter->setSizes(sizes);
  // A splitter that is not visible may not have moved its panes yet, so the pane is resized
  // directly; handlers that read its width next then see the new value.
  if (pane->width() != width && !splitter->isVisible()) pane->resize(width, pane->height());
}

// ---------------------------------------------------------------------------
// Shares of the three splitters

void TMainForm::SplitterSharesMoved(QObject* sender) {
  // Only the share of the splitter that moved is updated. The resize handlers of the pages read
  // these shares later, so a proportion the user has dragged survives a change of the window size.
  if (sender == Splitter1)
    ExtraPanelShare = Share(PanelExtra->width(), TabImages->width(), SplitterWidth(Splitter1));
  else if (sender == SplitterResults)
    WavefrontPanelShare = Share(PanelWavefront->width(), TabResults->width(), SplitterWidth(SplitterResults));
  else if (sender == SplitterResult2)
    PSFPanelShare = Share(PanelPSF->width(), PanelResult2Top->width(), SplitterWidth(SplitterResult2));
}

void TMainForm::TabImagesResize() {
  const int avail = TabImages->width() - SplitterWidth(Splitter1);
  // A page without room yet is left alone; the share is not touched, so the next proper resize
  // still applies it.
  if (avail <= 0) return;
  int w = RoundHalfEvenInt(avail * ExtraPanelShare);
  // Both images keep at least 150 scaled pixels where possible. At scale 1 and 1000 px available
  // the limits are 150 and 850. With 200 px available both limits become 100, so the halves are
  // equal and the lower limit cannot exceed the upper.
  const int lo = std::min(avail / 2, S(150));
  const int hi = std::max(avail - S(150), avail / 2);
  w = std::min(std::max(w, lo), hi);
  if (PanelExtra->width() != w) SetPaneWidth(Splitter1, PanelExtra, w);
}

void TMainForm::TabResultsResize() {
  const int avail = TabResults->width() - SplitterWidth(SplitterResults);
  if (avail <= 0) return;
  // The grid's need, measured by FitCoefficientColumnsOnce, limits the map first. At scale 1 with
  // 1000 px available, a share of 0.7 and a grid minimum of 400, the map gets 600 instead of 700.
  // With only 500 px the limit would be 100, and the next line lifts the map to 300.
  int w = std::min(RoundHalfEvenInt(avail * WavefrontPanelShare), avail - std::max(MinGridWidth, S(280)));
  w = std::max(w, S(300));  // the map keeps its room; the grid is squeezed
  if (PanelWavefront->width() != w) SetPaneWidth(SplitterResults, PanelWavefront, w);
}

void TMainForm::PanelWavefrontResize() {
  // The interferogram takes a fixed proportion of the wavefront panel: 305 px at a panel width of
  // 710, and 610 at 1420.
  const int w = RoundHalfEvenInt(PanelWavefront->width() * 305.0 / 710.0);
  if (ImageInterferogram->width() != w) SetControlWidth(ImageInterferogram, w);
}

// ---------------------------------------------------------------------------
// Zernike grid

void TMainForm::GridCoefficientsResize() { FitCoefficientColumns(); }

void TMainForm::FitCoefficientColumns() {
  // A resize that the fitting causes (a scroll bar coming or going) fits the
  // columns once more afterwards instead of being lost.
  if (FitColumnsBusy) {
    FitColumnsAgain = true;
    return;
  }
  // Three passes at most, so that a scroll bar which appears at one width and vanishes at the next
  // cannot keep the fitting going for ever.
  for (int pass = 0; pass < 3; ++pass) {
    FitColumnsAgain = false;
    {
      // The inner block ends before FitColumnsAgain is tested, so the flag is held only during the
      // fitting itself. A nested call in that time merely sets FitColumnsAgain and returns.
      TBusyFlag busy(FitColumnsBusy);
      FitCoefficientColumnsOnce();
    }
    if (!FitColumnsAgain) break;
  }
}

void TMainForm::FitCoefficientColumnsOnce() {
  QTableWidget* grid = GridCoefficients;
  // The measuring below is written for five columns and a grid whose native window exists.
  // Otherwise only column 3 is fitted, with a stock width, and MinGridWidth keeps its last value.
  if (grid->columnCount() != 5 || !grid->testAttribute(Qt::WA_WState_Created)) {
    FitGridColumn(grid, 3, S(210));
    return;
  }
  const QFontMetrics cellFont(grid->font());
  const QFontMetrics headerFont(grid->horizontalHeader()->font());
  int widths[5];
  for (int c = 0; c < 5; ++c) {
    // Each column is as wide as its widest text plus 12 scaled pixels, header included, and never
    // below 24. Header and cells are measured in their own fonts. Missing header or cell items are
    // skipped, so an empty grid still gets usable widths.
    int w = S(24);
    if (const QTableWidgetItem* header = grid->horizontalHeaderItem(c))
      w = std::max(w, headerFont.horizontalAdvance(header->text()) + S(12));
    for (int r = 0; r < grid->rowCount(); ++r)
      if (const QTableWidgetItem* item = grid->item(r, c))
        w = std::max(w, cellFont.horizontalAdvance(item->text()) + S(12));
    widths[c] = w;
  }
  // Column 3 is left out here because FitGridColumn handles it at the end. Widths that already
  // match are not set again, which avoids further resize events.
  for (int c : {0, 1, 2, 4})
    if (grid->columnWidth(c) != widths[c]) grid->setColumnWidth(c, widths[c]);
  // The sum of all five widths plus 24 scaled pixels of spare room. TabResultsResize reads it to
  // decide how much of the page the map must leave to the grid.
  MinGridWidth = S(24);
  for (int w : widths) MinGridWidth += w;
  FitGridColumn(grid, 3, widths[3]);
}

// ---------------------------------------------------------------------------
// Instrument page and registration panel

void TMainForm::InstrumentScrollResize() {
  // Resizing the panel can show or hide a scroll bar and so resize the viewport, which would lead
  // straight back here; the flag cuts that loop.
  if (InstrumentLayoutBusy) return;
  TBusyFlag busy(InstrumentLayoutBusy);
  const QWidget* client = ScrollInstrument->viewport();
  // Must run before the sizes are calculated, because it sets InstrumentMinWidth and
  // InstrumentMinHeight. The panel then fills the viewport but never gets smaller than its
  // controls need, and the scroll area scrolls the rest.
  PlaceSettingsColumn();
  const int w = std::max(client->width(), InstrumentMinWidth);
  const int h = std::max(client->height(), InstrumentMinHeight);
  if (PanelInstrument->width() != w || PanelInstrument->height() != h) PanelInstrument->resize(w, h);
}

// The solver settings stand right of the instrument when the page is wide
// enough for them; a narrower page puts them below everything else, so that
// the page scrolls down only and never cuts a text at its side.
void TMainForm::PlaceSettingsColumn() {
  const QWidget* const column[] = {btSettings, lbSettings, pgSettings};
  auto inColumn = [&](const QWidget* w) { return std::find(std::begin(column), std::end(column), w) != std::end(column); };
  // The extent of all direct child widgets except the three settings controls. Those are left out
  // because their present place, from the last arrangement, would otherwise influence the choice
  // of the new one.
  int right = 0, bottom = 0;
  for (QObject* child : PanelInstrument->children())
    if (auto* control = qobject_cast<QWidget*>(child); control && !inColumn(control)) {
      right = std::max(right, control->x() + control->width());
      bottom = std::max(bottom, control->y() + control->height());
    }
  const int margin = FormDesignPx(this, 8);
  const int wideX = FormDesignPx(this, 728);
  // The page's room without scroll bars; the wide arrangement needs a
  // vertical one only when the page is lower than its controls (the narrow
  // arrangement is taller and brings one, which must not keep it narrow).
  const QWidget* client = ScrollInstrument->viewport();
  const QScrollBar* bar = ScrollInstrument->verticalScrollBar();
  // A visible vertical bar has already been taken off the viewport, so its width is added back.
  // The decision then does not depend on which arrangement is showing now.
  const int barWidth = bar && bar->isVisible() ? bar->width() : 0;
  const int barExtent = ScrollInstrument->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ScrollInstrument);
  const int fullWidth = client->width() + barWidth;
  int wideBottom = bottom;
  // In the wide arrangement the page is as low as the lower of the two columns, with the settings
  // group counted from a design offset of 48.
  wideBottom = std::max(wideBottom, FormDesignPx(this, 48) + pgSettings->height());
  const int wideNeed = std::max(right, wideX + pgSettings->width()) + margin;
  // Wide needs room for both columns, and also for a vertical bar if the page would be too low.
  // With a need of 1136, a bar of 17 and a full width of 1140, the wide arrangement is chosen only
  // when everything fits in height, since 1140 - 17 = 1123 is too little.
  const bool wide =
      fullWidth >= wideNeed && (wideBottom + margin <= client->height() || fullWidth - barExtent >= wideNeed);
  // The narrow arrangement lines up with the aperture label and starts 12 design pixels below the
  // lowest other control.
  const int x = wide ? wideX : LabelApertureMm->x();
  const int top = wide ? FormDesignPx(this, 14) : bottom + FormDesignPx(this, 12);
  btSettings->move(x, top);
  // The label is centred vertically on the button: a button 30 high and a label 16 high put the
  // label 7 px lower than the button's top.
  lbSettings->move(x + btSettings->width() + FormDesignPx(this, 10),
                   top + (btSettings->height() - lbSettings->height()) / 2);
  pgSettings->move(x, top + btSettings->height() + FormDesignPx(this, 8));
  // Measured again now that the settings controls have moved, this time with them included, so the
  // minimum size covers the arrangement just chosen.
  for (QObject* child : PanelInstrument->children())
    if (auto* control = qobject_cast<QWidget*>(child)) {
      right = std::max(right, control->x() + control->width());
      bottom = std::max(bottom, control->y() + control->height());
    }
  InstrumentMinWidth = right + margin;
  InstrumentMinHeight = bottom + margin;
}

void TMainForm::PanelRegistrationResize() {
  // Label widths follow their current texts, and the placing below reads those widths, so the
  // labels are sized first.
  for (QWidget* control : std::initializer_list<QWidget*>{LabelMaxShift, LabelSubpixel, LabelRegMethod,
                                                           cbPhotometricCalibration, lblShift, lblCorrelation})
    control->adjustSize();
  const int left = LabelMaxShift->x();
  // The right limit mirrors the left margin of the first label. The returned value is taken as the
  // lower edge of the rows, and the shift and correlation labels go under it, so they move down
  // when the controls need more rows.
  const int bottom = FlowControls({LabelMaxShift, edMaxShift, nullptr, LabelSubpixel, edSubPixel, nullptr,
                                   LabelRegMethod, ComboRegMethod, nullptr, cbPhotometricCalibration},
                                  left, S(10), PanelRegistration->width() - left, S(32), S(8), S(10));
  lblShift->move(lblShift->x(), bottom + S(14));
  // The correlation label lines up with the sub-pixel edit, whose position FlowControls has just
  // set, unless a long shift text reaches further; then it starts 24 scaled pixels after that
  // text.
  lblCorrelation->move(std::max(edSubPixel->x(), lblShift->x() + lblShift->width() + S(24)), lblShift->y());
  // The panel's height follows its contents. It is set only when different, because the change
  // resizes the panel and may call this handler again.
  const int height = lblShift->y() + lblShift->height() + S(14);
  if (PanelRegistration->height() != height) SetControlHeight(PanelRegistration, height);
}

// ---------------------------------------------------------------------------
// Page 4

void TMainForm::LayoutResultsPage4() {
  // The changes below resize panels and splitter panes whose handlers may lead back here; a nested
  // call is dropped, as the outer one finishes the whole page.
  if (Page4LayoutBusy) return;
  TBusyFlag busy(Page4LayoutBusy);

  const int clientHeight = TabResult2->height();
  // The upper panel takes 322 of 604 parts of the page, leaves 200 scaled pixels below it and is
  // at least 180 high. At scale 1 a page of 350 gives 187, cut to 150, then raised to 180: the
  // minimum wins because it is applied last.
  int h = RoundHalfEvenInt(clientHeight * 322.0 / 604.0);
  h = std::min(h, clientHeight - S(200));
  h = std::max(h, S(180));
  if (PanelResult2Top->height() != h) SetControlHeight(PanelResult2Top, h);

  const int avail = PanelResult2Top->width() - SplitterWidth(SplitterResult2);
  if (avail > 0) {
    int w = RoundHalfEvenInt(avail * PSFPanelShare);
    // The limits are uneven: the PSF pane may shrink to 150 scaled pixels, while the Ronchi pane
    // keeps 300. When the room is too small for that, the half of it serves as the limit, so the
    // lower bound never passes the upper.
    const int lo = std::min(avail / 2, S(150));
    const int hi = std::max(avail - S(300), avail / 2);
    w = std::min(std::max(w, lo), hi);
    if (PanelPSF->width() != w) SetPaneWidth(SplitterResult2, PanelPSF, w);
  }

  // The headers span their panels.
  PanelPSFHeader->setGeometry(PanelPSFHeader->x(), PanelPSFHeader->y(), PanelPSF->width(), PanelPSFHeader->height());
  PanelRonchiHeader->setGeometry(PanelRonchiHeader->x(), PanelRonchiHeader->y(), PanelRonchi->width(),
                                 PanelRonchiHeader->height());

  {
    const int m = S(8);
    // The pane widths must be settled by now, as everything from here on is placed from the
    // panels' present sizes.
    const int inner = PanelPSF->width() - m - S(8);
    const int headerBottom = PanelPSFHeader->y() + PanelPSFHeader->height();
    const int room = PanelPSF->height() - headerBottom - 6;
    // The largest square that fits below the header, but at least 32 px, centred across the panel.
    // At scale 1, a panel 400 wide and 300 high with the header ending at 24 gives inner 384, room
    // 270 and side 270, placed at x = 57 + 8 = 65.
    const int side = std::max(std::min(inner, room), 32);
    ImagePSF->setGeometry(std::max(0, (inner - side) / 2) + m, headerBottom + 2, side, side);
  }

  const int headerBottom = PanelRonchiHeader->y() + PanelRonchiHeader->height();
  const int room = PanelRonchi->height() - headerBottom - 6;
  {
    // The defocus slider keeps the same distance from the right edge as the density slider has
    // from the left: in a 500 px panel, with a slider width of 30 and a margin of 10, it stands at
    // 460. In a narrow panel it stops 40 scaled pixels after the density slider, so the two do not
    // overlap.
    const int left = std::max(PanelRonchi->width() - tbRonchiDefocus->width() - tbRonchiDensity->x(),
                              tbRonchiDensity->x() + tbRonchiDensity->width() + S(40));
    const int height = std::max(room - 4, S(60));
    tbRonchiDefocus->setGeometry(left, tbRonchiDefocus->y(), tbRonchiDefocus->width(), height);
    tbRonchiDensity->setGeometry(tbRonchiDensity->x(), tbRonchiDensity->y(), tbRonchiDensity->width(), height);
  }
  {
    // The Ronchigram is fitted between the two sliders with 8 px on each side, so it has to be
    // placed after the defocus slider has moved.
    const int x0 = tbRonchiDensity->x() + tbRonchiDensity->width() + 8;
    const int inner = tbRonchiDefocus->x() - x0 - 8;
    const int side = std::max(std::min(inner, room), 32);
    ImageRonchigram->setGeometry(std::max(0, (inner - side) / 2) + x0, headerBottom + 2, side, side);
  }
  LabelRonchiDensity->adjustSize();
  LabelRonchiDefocus->adjustSize();
  // The label is aligned to the right end of the header. If the header is too narrow, it starts 16
  // scaled pixels after the density label instead, so the texts do not cover each other.
  LabelRonchiDefocus->move(std::max(PanelRonchiHeader->width() - LabelRonchiDefocus->width() - S(16),
                                    LabelRonchiDensity->x() + LabelRonchiDensity->width() + S(16)),
                           LabelRonchiDefocus->y());
}

// ---------------------------------------------------------------------------
// All pages

// The page control lays out only its current page: the others keep the sizes
// their controls were made with until they are shown (a hidden widget gets no
// layout and no resize events). For a moment every page is shown at the size
// of the current one, which runs the layouts and the resize handlers as a
// visit would; nothing is painted meanwhile, and the current page stays the
// one shown. A window never shown has no layout to follow.
void TMainForm::LayoutAllPages() {
  QWidget* current = PageControl1->currentWidget();
  // Also covers a page control without pages, where there is no current widget.
  if (!isVisible() || !current || !current->parentWidget()) return;
  auto* stack = qobject_cast<QStackedLayout*>(current->parentWidget()->layout());
  // The stack is found through the layout of the page's parent; if that is of another kind, the
  // pages simply keep their sizes.
  if (!stack) return;
  // Layouts settle through posted requests, each handler's changes asking for
  // the next round.
  auto settle = [] {
    // Only layout requests are delivered, so no user input or timers run in the middle of this.
    // The fixed number of rounds ends it even if handlers keep asking for more.
    for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  };
  // The current page settles first, because its size is the one the other pages are given.
  settle();
  stack->setStackingMode(QStackedLayout::StackAll);
  settle();
  // Must follow the StackAll step on every path, or all pages would stay visible on top of each
  // other; there is no return in between.
  stack->setStackingMode(QStackedLayout::StackOne);
}

// ---------------------------------------------------------------------------
// Results panel

void TMainForm::AnchorResultControls() {
  // Stores how far each control's right edge is from the panel's right edge. Call it while the
  // controls stand where they belong for the panel's present width; anchors taken earlier are
  // replaced.
  rightAnchors_.clear();
  const int width = PanelResultsInfo->width();
  for (QWidget* control : std::initializer_list<QWidget*>{cbMapKind, LabelQualityModes, cbRemoveTilt, cbRemoveDefocus,
                                                          cbRemoveComa, cbRemoveSpherical, cbRemoveAstigmatism,
                                                          LabelZernikeOrder, edZernikeOrder})
    rightAnchors_.push_back({control, width - control->x() - control->width()});
}

void TMainForm::PanelResultsInfoResize() {
  const int width = PanelResultsInfo->width();
  // A control 150 wide at x = 700 in a 900 px panel has a gap of 50; when the panel grows to 1000
  // it moves to 1000 - 50 - 150 = 800. The position comes from the stored gap and not from the
  // last move, so repeated resizes add up no error.
  for (const TRightAnchor& anchor : rightAnchors_)
    if (anchor.Control) anchor.Control->move(width - anchor.RightGap - anchor.Control->width(), anchor.Control->y());
  // The note is laid out after the anchored controls have reached their new places.
  LayoutResultsNote();
}

// ---------------------------------------------------------------------------
// Hints

void TMainForm::ApplyHints() {
  // The ranges and defaults in these texts are written by hand and are not linked to the code that
  // reads the entries. A change to a limit or default, such as the 100 to 30000 iterations in
  // LaunchOptions, has to be repeated here.
  const std::pair<QWidget*, const char*> hints[] = {
      {edApertureMm, "Clear aperture of the telescope [mm] (diameter of the entrance pupil)."},
      {edFocalLengthMm, "Effective focal length [mm] at the camera, including a Barlow lens, reducer or corrector."},
      {edCentralObstructionPct,
       "Diameter of the central obstruction (secondary mirror and its holder) in % of the aperture diameter; 0 for a "
       "refractor."},
      {edPixelSizeUm, "Physical pixel size of the camera sensor [um] (without binning)."},
      {edBinning, "Binning used for the images (1 = none, 2 = 2x2, ...); the effective pixel is pixel size x binning."},
      {edWavelengthNm,
       "Wavelength of the test light [nm]: centre of the filter used (e.g. 550 green); for white light an effective "
       "value of about 555 nm. The results in nm and the Strehl ratio depend on it."},
      {edDiskDiameterPx,
       "Outer diameter of the defocused disc [px] in the images.\n0 = measured automatically during registration "
       "(both discs); Tools -> Measure intra-disc diameter measures it by hand. Together with the defocus it sets the "
       "scale of the reconstruction."},
      {edDefocusMm,
       "Distance of each image from the focus [mm] (one side; INTRA and EXTRA at the same distance).\n0 = unknown: "
       "derived from the disc diameter, aperture and focal length.\nTools -> Optimal defocus calculates a suitable "
       "value."},
      {cbDefocusSign,
       "Sign of the reconstructed optical path difference. +1 for the usual set-up; -1 inverts the map (e.g. when the "
       "INTRA and EXTRA images were swapped)."},
      {edArtificialStarDistanceM,
       "Distance of the artificial star from the telescope [m]. The spherical aberration caused by the finite "
       "distance is subtracted (not in autocollimation)."},
      {edZernikeOrder1,
       "Highest radial order of the fitted Zernike polynomials (2 to 20, default 8); the same value as Maximum "
       "Zernike order on page 3."},
      {edZernikeOrder,
       "Highest radial order of the fitted Zernike polynomials (2 to 20, default 8). Higher orders show zones and the "
       "turned edge but are more sensitive to noise."},
      {edIterations,
       "Number of SOR iterations of the TIE solution (100 to 30000, default 2500; enough also for discs of 400 px). "
       "With a stop tolerance it is the maximum."},
      {edSORTolerance,
       "Stop the SOR early when the relative RMS change of one sweep falls below this value (checked every 25 "
       "iterations).\n0 = fixed number of iterations (default); suggested 1E-6."},
      {edIterations_Adv, "Number of passes of the DM coefficient search (default 3, at most 10)."},
      {edIniStep, "Initial step of the Zernike coefficients in the DM search [nm] (default 1.0)."},
      {edMinStep, "Smallest step of the DM search [nm]: the search stops when the step falls below it (default 0.5)."},
      {edGridSize,
       "FFT grid of the diffraction model [px]: 0 = automatic (see Auto grid, typically 2048); a power of 2 up to "
       "4096. Larger = more precise, slower."},
      {edMaxShift, "Largest shift between the INTRA and EXTRA disc searched by the registration [px] (0 to 250)."},
      {edSubPixel, "Step of the sub-pixel refinement of the registration [px] (0.02 to 1; smaller = finer, slower)."},
      {ComboRegMethod,
       "How the EXTRA image is placed on the INTRA image: disc centroid = both discs centred on their light "
       "(default); disc edge fit = centred on the circle fitted to each outer edge (better for a vignetted or "
       "unevenly lit disc); gradient correlation (legacy) = the shift at which the edges of both images match best."},
      {cbMapKind,
       "Which map is shown and measured (RMS, PV, Strehl ratio, profile, interferogram, PSF/MTF, report and "
       "exports).\nRaw map: the reconstructed wavefront with tilt and defocus.\nRaw minus removed modes: the raw map "
       "less the modes not ticked below.\nZernike (modal) map: the sum of the fitted modes ticked below (default).\n"
       "Residual: the raw map less the Zernike map, what the fitted modes do not describe."},
      {cbGridProfile,
       "FFT grid of the diffraction model when Grid size is 0: Precise = 4 grid samples per map pixel (default); "
       "Fast = 2 (a grid half as large each way, faster). A precise grid above 2048 falls back to the fast one."},
      {cbOptimizer,
       "Search of the DM coefficients: Fixed = one step for all modes, halved down to the minimal step (default); "
       "Adaptive = a step per mode with a parabolic step, modes that stop improving are frozen (fewer trials)."},
      {edFFTThreads,
       "Threads of the FFT library for the diffraction model and the PSF (1 to 64, default 1); the number in effect "
       "is written back here when a calculation starts."},
      {cbDMKernel,
       "What the DM road fits: DM pair = the diffraction model of the pair, started from the SOR map (default); "
       "Multi-plane fit = both images fitted jointly by the multi-plane solver (slower; suited to a small defocus, "
       "where the other roads attenuate the aberrations)."},
  };
  for (const auto& [control, text] : hints) SetControlHint(control, QString::fromUtf8(text));
}
