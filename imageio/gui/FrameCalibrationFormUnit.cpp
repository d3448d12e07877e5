/*
 * Builds and runs the modal dialog that edits four lists of calibration frame files, and keeps the
 * calibration check boxes of the windows in step with its outcome. The list widgets hold the
 * working copy: ShowSettings fills them, the button handlers edit them, and CurrentSettings reads
 * them back for the frame check and for the caller. Settings in effect change only after OK with a
 * differing file list. A check box click passes through CalibrationCheckBoxClicked, which may run
 * the dialog and untick the box again; a file-wide flag tells such programmatic changes from the
 * user's clicks.
 */
#include "FrameCalibrationFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

#include "FitsSimple.h"
#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// One flag serves the boxes of all windows, which works because everything here runs on the GUI
// thread. It is true only while SetCalibrationCheckBox is inside setChecked.
bool UpdatingCalibrationCheckBox = false;

// The dynamic property in which the constructor stores a button's kind as an int and from which
// KindOf reads it back.
const char* const kTagProperty = "Tag";

// Indexed by TCalibrationFrameKind, so the order of the texts must follow the enum: dark, flat,
// flat dark, bias. A moved entry would appear on the wrong list.
const char* const CalibrationListHints[kCalibrationFrameKindCount] = {
    "Dark frames: the same exposure, gain and sensor temperature as the defocused star images, telescope covered. "
    "Subtracted from each image (hot pixels, amp glow, offset).",
    "Flat fields: evenly lit aperture (flat panel, sky), the same focus position, camera orientation and filter as "
    "the images. Removes vignetting and dust shadows that would otherwise look like intensity variations of the "
    "discs.",
    "Darks of the flats (the same exposure as the flats). Subtracted from each flat before it is normalised; when "
    "empty, the bias is used.",
    "Bias (offset) frames: the shortest exposure, telescope covered, the same gain and offset as the images. "
    "Optional; with a dark of known EXPTIME the thermal part (dark - bias) is scaled to the exposure of each image, "
    "so one dark serves images of other exposures. Without a dark the bias removes the offset.",
};

const char* const kIntroText =
    "Each image loaded in a window with \"Photometric calibration\" ticked becomes (image - dark) / normalised flat; "
    "each flat is reduced by the flat dark (or the bias) and normalised by its own median before the flats are "
    "combined. With a bias the thermal part of the dark (dark - bias) is scaled to the EXPTIME of the image when the "
    "exposures differ. Every part is optional: with a dark only, only the dark is subtracted. One file of a kind is "
    "used as its master directly; several files are combined by the per-pixel median (mean for two files). The "
    "frames must be FITS, PNG or TIFF of the same size, binning, region and orientation as the images (raw Bayer "
    "FITS: calibrated before debayering); the dark should have the exposure and temperature of the images, the flat "
    "dark (or bias) those of the flats.";

const char* const kCheckBoxHint =
    "Dark / flat calibration of the loaded images. Ticking opens the dialog of the calibration frames (dark, flat, "
    "flat dark, bias; several files of one kind are combined into a master frame by the median, one file is used "
    "directly). The images already loaded in this window are reloaded from their files and calibrated; unticking "
    "reloads them uncalibrated (never calibrated twice).";

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TFrameCalibrationForm::TFrameCalibrationForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("FrameCalibrationForm"));
  setWindowTitle(QStringLiteral("Calibration frames (dark / flat)"));

  lbIntro = new QLabel(this);
  lbIntro->setObjectName(QStringLiteral("lbIntro"));
  lbIntro->setWordWrap(true);
  lbIntro->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // Creation order is also Qt's default tab order, so the focus goes through list, Add, Remove and
  // Clear of one kind before the next kind.
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    const QString key = Q(CalibrationFrameKindKey(kind));
    auto* title = new QLabel(this);
    title->setObjectName(QStringLiteral("lbTitle") + key);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* list = new QListWidget(this);
    list->setObjectName(QStringLiteral("lst") + key);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* add = new QPushButton(QStringLiteral("Add..."), this);
    auto* remove = new QPushButton(QStringLiteral("Remove"), this);
    auto* clear = new QPushButton(QStringLiteral("Clear"), this);
    add->setObjectName(QStringLiteral("btAdd") + key);
    remove->setObjectName(QStringLiteral("btRemove") + key);
    clear->setObjectName(QStringLiteral("btClear") + key);
    for (QPushButton* b : {add, remove, clear}) {
      b->setProperty(kTagProperty, static_cast<int>(kind));
      // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would
      // then take the Enter key. Switched off here, Enter stays with OK.
      b->setAutoDefault(false);
    }
    // The clicked signal carries no sender, so each lambda captures its own button and passes it
    // on; the handler finds the list through the button's tag.
    connect(add, &QPushButton::clicked, this, [this, add] { AddClick(add); });
    connect(remove, &QPushButton::clicked, this, [this, remove] { RemoveClick(remove); });
    connect(clear, &QPushButton::clicked, this, [this, clear] { ClearClick(clear); });
    Titles[kind] = title;
    Lists[kind] = list;
    AddButtons[kind] = add;
    RemoveButtons[kind] = remove;
    ClearButtons[kind] = clear;
  }

  btCheck = new QPushButton(QStringLiteral("Check frames"), this);
  btCheck->setObjectName(QStringLiteral("btCheck"));
  btCheck->setAutoDefault(false);
  connect(btCheck, &QPushButton::clicked, this, [this] { CheckClick(btCheck); });
  mmSummary = new QPlainTextEdit(this);
  mmSummary->setObjectName(QStringLiteral("mmSummary"));
  mmSummary->setReadOnly(true);
  mmSummary->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mmSummary->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  btCancel->setAutoDefault(false);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);  // Escape does the same

  // Not a child widget like the controls: the unique_ptr owns it. One instance serves all four
  // kinds, so what is set on it for one Add click remains for the next.
  dlgOpen = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  dlgOpen->AllowMultiSelect = true;
  dlgOpen->FileMustExist = true;
  dlgOpen->ViewDetail = true;

  // Only the width gets a fixed minimum here. The minimum height depends on how many lines the
  // intro wraps to, so FormResize works it out.
  setMinimumWidth(ScalePx(560));
  resize(ScalePx(700), ScalePx(760));

  lbIntro->setText(QLatin1String(kIntroText));
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    Titles[kind]->setText(Q(CalibrationFrameKindName(kind)) + QStringLiteral(" files:"));
    SetControlHint(Lists[kind], QLatin1String(CalibrationListHints[kind]));
    SetControlHint(AddButtons[kind],
                   QStringLiteral("Adds one or more files (one file = the master frame, several files are combined "
                                  "by the median)."));
  }
  SetControlHint(btCheck, QStringLiteral("Reads and combines the selected files and shows the master frames (size, "
                                         "method, exposure, flat level) or the error."));
  dlgOpen->Filter = Q(CaseInsensitiveFilter(
      "Calibration frames|*.fit;*.fits;*.fts;*.png;*.tif;*.tiff|FITS|*.fit;*.fits;*.fts|PNG|*.png|TIFF|*.tif;*.tiff|"
      "All files|*.*"));

  // The OK button last: the layout waits for it.
  btOK = new QPushButton(QStringLiteral("OK"), this);
  btOK->setObjectName(QStringLiteral("btOK"));
  btOK->setDefault(true);
  connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
  // Calls before this point returned early because btOK was still null; this one does the first
  // real layout, with texts and buttons complete.
  FormResize(this);
}

// Defined here and not in the header, where TFileDialog is only declared: unique_ptr needs the
// complete type to delete it.
TFrameCalibrationForm::~TFrameCalibrationForm() = default;

void TFrameCalibrationForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FormResize(this);
}

void TFrameCalibrationForm::FormResize(QObject*) {
  // A resize event can arrive while the constructor is still running. As btOK is created last, a
  // non-null btOK means that every control used below exists.
  if (!btOK) return;
  const int M = ScalePx(12), G = ScalePx(6), BW = ScalePx(100), BH = ScalePx(26);
  const int cw = width(), ch = height();

  // The intro wraps to the current width, so a narrower window makes it taller and moves
  // everything below it down.
  const int y0 = FitWrappedLabel(lbIntro, M, M, cw - 2 * M, 0, 0) + G;

  const int yb = ch - M - BH;
  btOK->setGeometry(cw - M - 2 * BW - G, yb, BW, BH);
  btCancel->setGeometry(cw - M - BW, yb, BW, BH);

  // Unscaled example: with cw = 700, LW = 700 - 24 - 100 - 6 = 570 and xb = 588, so the side
  // buttons end at 688, one margin from the edge and in line with Cancel.
  const int LW = cw - 2 * M - BW - G;
  const int xb = M + LW + G;
  // Shares the height left after the intro, a summary of at least 60 and the bottom buttons among
  // the four lists, then takes off each title row and gap. Unscaled, with ch = 760 and y0 = 150:
  // yb = 722, (722 - 6 - 150 - 60 - 6) / 4 = 125, and LH = 125 - 26 = 99.
  int LH = (yb - G - y0 - ScalePx(60) - G) / 4 - ScalePx(20) - G;
  // A list is at least as tall as the three buttons stacked beside it, 3 * 26 + 2 * 4 = 86
  // unscaled; otherwise Clear would run into the next kind.
  LH = std::max(LH, 3 * BH + 2 * ScalePx(4));
  // Beyond this cap, extra window height goes to the summary box.
  LH = std::min(LH, ScalePx(120));

  int y = y0;
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    Titles[kind]->setGeometry(M, y, LW, ScalePx(18));
    y += ScalePx(20);
    Lists[kind]->setGeometry(M, y, LW, LH);
    AddButtons[kind]->setGeometry(xb, y, BW, BH);
    RemoveButtons[kind]->setGeometry(xb, y + BH + ScalePx(4), BW, BH);
    ClearButtons[kind]->setGeometry(xb, y + 2 * (BH + ScalePx(4)), BW, BH);
    y += LH + G;
  }
  // The summary takes what remains above the bottom buttons.
  mmSummary->setGeometry(M, y, LW, std::max(ScalePx(60), yb - G - y));
  btCheck->setGeometry(xb, y, BW, BH);

  // Qt's sizes exclude the window frame, so the frame adds nothing here.
  const int minHeight = std::max(
      ScalePx(400), y0 + 4 * (ScalePx(20) + 3 * BH + 2 * ScalePx(4) + G) + BH + M + G + ScalePx(60));
  // The minimum repeats the layout above with the lists at their lower bound: unscaled y0 + 4 *
  // 112 + 104, which leaves exactly 60 for the summary. Setting it can cause another resize and so
  // re-enter this method; the comparison ends that once the value is stable.
  if (minimumHeight() != minHeight) setMinimumHeight(minHeight);
}

// Replaces the lists instead of adding to them, and drops a summary that described the earlier
// ones. Enabled has no control in the dialog, so it is only carried along for CurrentSettings.
void TFrameCalibrationForm::ShowSettings(const TFrameCalibrationSettings& settings) {
  KeptEnabled = settings.Enabled;
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    Lists[kind]->clear();
    for (const std::string& path : settings.Files[kind]) Lists[kind]->addItem(Q(path));
  }
  mmSummary->clear();
}

TFrameCalibrationSettings TFrameCalibrationForm::CurrentSettings() const {
  TFrameCalibrationSettings s;
  s.Enabled = KeptEnabled;
  // The item texts are the only store of the paths, so they must stay complete file paths, in list
  // order.
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds)
    for (int i = 0; i < Lists[kind]->count(); ++i) s.Files[kind].push_back(Lists[kind]->item(i)->text().toStdString());
  return s;
}

TCalibrationFrameKind TFrameCalibrationForm::KindOf(const QObject* sender) const {
  const QVariant tag = sender ? sender->property(kTagProperty) : QVariant();
  bool ok = false;
  const int value = tag.toInt(&ok);
  // The value becomes an array index in the handlers, so a null sender, a missing or non-numeric
  // tag and a number outside the enum all end here.
  if (!ok || value < 0 || value >= kCalibrationFrameKindCount) throw EOrvoError("Invalid class typecast");
  return static_cast<TCalibrationFrameKind>(value);
}

void TFrameCalibrationForm::AddClick(QObject* sender) {
  const TCalibrationFrameKind kind = KindOf(sender);
  QListWidget* list = Lists[kind];
  dlgOpen->Title = QStringLiteral("Add ") + Q(LowerCase(CalibrationFrameKindName(kind))) + QStringLiteral(" files");
  // Starts in the folder of the last listed file. With an empty list InitialDir is left as it was,
  // possibly from another kind.
  if (list->count() > 0) dlgOpen->InitialDir = Q(ExtractFilePath(list->item(list->count() - 1)->text().toStdString()));
  if (!dlgOpen->Execute(this)) return;
  for (const QString& path : dlgOpen->Files) {
    // Skips a path already listed, also one added earlier in this loop. The match is
    // case-sensitive on the text, so two spellings of one file count as two.
    if (list->findItems(path, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) list->addItem(path);
  }
  mmSummary->clear();
}

void TFrameCalibrationForm::RemoveClick(QObject* sender) {
  QListWidget* list = Lists[KindOf(sender)];
  // Runs from the end because takeItem moves the later rows up; going forward would skip the row
  // after each removed one. takeItem also hands the item over to the caller, hence the delete.
  for (int i = list->count() - 1; i >= 0; --i)
    if (list->item(i)->isSelected()) delete list->takeItem(i);
  mmSummary->clear();
}

void TFrameCalibrationForm::ClearClick(QObject* sender) {
  Lists[KindOf(sender)]->clear();
  mmSummary->clear();
}

void TFrameCalibrationForm::CheckClick(QObject*) {
  TScopedWaitCursor busy;
  // Checks the lists as they stand in the dialog, before OK has put them into effect.
  mmSummary->setPlainText(Q(DescribeCalibrationFrames(CurrentSettings())));
}

bool ShowFrameCalibrationDialog(bool& changed, QWidget* owner) {
  changed = false;
  const TFrameCalibrationSettings old = GetFrameCalibration();
  TFrameCalibrationForm form(owner ? owner : QApplication::activeWindow());
  form.ShowSettings(old);
  if (form.exec() != QDialog::Accepted) return false;
  const TFrameCalibrationSettings now = form.CurrentSettings();
  changed = !SameFrameCalibrationFiles(now, old);
  if (changed) {
    // Put into effect before saving, so a failed save costs only the stored copy: the session
    // still uses the new lists, and the function returns true with changed set.
    SetFrameCalibration(now);
    try {
      SaveFrameCalibrationSettings();
    } catch (const std::exception& e) {
      OrvoMessageDlg(QStringLiteral("Frame calibration"),
                     QStringLiteral("The settings could not be saved: ") + QString::fromUtf8(e.what()),
                     TMsgDlgType::mtWarning, mbOK, &form);
    }
  }
  return true;
}

void InitCalibrationCheckBox(QCheckBox* box) {
  box->setText(QStringLiteral("Photometric calibration"));
  SetControlHint(box, QLatin1String(kCheckBoxHint));
  // Goes through SetCalibrationCheckBox so that a handler already connected does not open the
  // dialog while a window is being set up.
  SetCalibrationCheckBox(box, GetFrameCalibration().Enabled && FrameCalibrationAvailable());
}

void SetCalibrationCheckBox(QCheckBox* box, bool value) {
  if (!box || box->isChecked() == value) return;
  UpdatingCalibrationCheckBox = true;
  // setChecked emits toggled before it returns, so the flag must cover the whole call. The
  // destructor resets it even when a handler throws; left set, it would make later user clicks be
  // ignored.
  struct TClear {
    ~TClear() { UpdatingCalibrationCheckBox = false; }
  } clear;
  box->setChecked(value);
}

bool CalibrationCheckBoxClicked(QCheckBox* box) {
  if (UpdatingCalibrationCheckBox || !box) return false;
  // Unticking needs no dialog: the window just reloads its images uncalibrated.
  if (!box->isChecked()) return true;
  bool changed = false;
  const bool confirmed = ShowFrameCalibrationDialog(changed, box->window());
  // OK with unchanged lists counts too, because ticking the box itself asks for the reload;
  // changed is not looked at.
  if (confirmed && FrameCalibrationAvailable()) return true;
  // Reached after Cancel, or after OK without usable files. The box's handler runs again for this
  // change and gets false. Only the second case is explained to the user, since Cancel was their
  // own choice.
  SetCalibrationCheckBox(box, false);
  if (confirmed)
    OrvoMessageDlg(QStringLiteral("Photometric calibration"),
                   QStringLiteral("No dark, flat or bias file is selected - the images stay uncalibrated."),
                   TMsgDlgType::mtInformation, mbOK, box->window());
  return false;
}
