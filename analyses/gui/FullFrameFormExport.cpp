// The full-frame window's CSV export of its grids, its detection settings
// in a set file and the unattended batch run.
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <string>

#include "FullFrameFormUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"

namespace {

// Grid contents leave as semicolon-separated text, and detection settings travel both ways as
// "Key=value" lines. The order of these keys is shared: the first four match the edit fields in
// SetDetectionSettings and all six match the values in GetDetectionSettings, so a change here must
// be made there too. A batch run stores its inputs and starts a timer, whose handler applies the
// settings, loads, detects, analyses and then closes the window with the outcome. BatchError keeps
// the first problem noted during that run.
const char* const kSettingKeys[] = {"ThresholdSigma", "MaxStars", "MatchTolerancePx", "Separation", "Preselect",
                                    "Model"};

// Index of the first line "Key=..." (key without regard to case), -1 when none.
int FindKey(const QStringList& lines, const QString& key) {
  for (int i = 0; i < lines.size(); ++i) {
    // The first '=' ends the key, so a value may contain more of them. Keys are compared
    // untrimmed: a blank before '=' makes the key a different one.
    const int eq = lines[i].indexOf(QLatin1Char('='));
    if (eq >= 0 && lines[i].left(eq).compare(key, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

// A table cell that was never filled has no item; it becomes an empty field, so the columns stay
// aligned.
QString CellText(const QTableWidgetItem* item) { return item ? item->text() : QString(); }

}  // namespace

QString TFullFrameForm::CsvEscape(const QString& text) {
  QString s = text;
  // Inner quotes are doubled before the outer pair is added, or the outer pair would be doubled
  // too. The text a;"b" becomes "a;""b""".
  s.replace(QLatin1Char('"'), QLatin1String("\"\""));
  if (s.contains(QLatin1Char(';')) || s.contains(QLatin1Char('"')) || s.contains(QLatin1Char('\n')) ||
      s.contains(QLatin1Char('\r')))
    s = QLatin1Char('"') + s + QLatin1Char('"');
  return s;
}

// Writes the header row and then every data row, as UTF-8. A failure to write or to put the file
// in place is thrown as EOrvoError.
void TFullFrameForm::WriteGridCsv(const QTableWidget* grid, const QString& fileName) {
  QString text;
  const int columns = grid->columnCount();
  // Takes a function from column to text, so that header and data rows share the same separators
  // and quoting.
  auto line = [&](auto cell) {
    for (int c = 0; c < columns; ++c) {
      if (c > 0) text += QLatin1Char(';');
      text += CsvEscape(cell(c));
    }
    text += QLatin1Char('\n');
  };
  line([&](int c) { return CellText(grid->horizontalHeaderItem(c)); });
  for (int r = 0; r < grid->rowCount(); ++r) line([&](int c) { return CellText(grid->item(r, c)); });
  // Through a temporary file so that a failed save leaves an older file whole.
  const std::string target = fileName.toStdString(), temp = target + ".tmp";
  std::string error;
  // Nothing touches the target before the commit below; a half-written temporary file is removed
  // before the error is thrown.
  if (!OrvoWriteWholeFile(temp, text.toStdString())) {
    std::remove(temp.c_str());
    throw EOrvoError("cannot write " + temp);
  }
  if (!OrvoCommitFile(temp, target, error)) throw EOrvoError(error);
}

// Cancelling the dialog ends without a message. A write error passes on to the caller, so the
// status line reports success only when the file is in place.
void TFullFrameForm::SaveGridToCsv(QTableWidget* grid, const QString& defaultName) {
  if (!grid || !SaveDialogExport) return;
  TFileDialog& dialog = *SaveDialogExport;
  dialog.Filter = QStringLiteral("CSV files|*.csv");
  dialog.FilterIndex = 1;
  dialog.DefaultExt = QStringLiteral("csv");
  dialog.Title = QStringLiteral("Save table to CSV");
  dialog.FileName = defaultName;
  if (!dialog.Execute(this)) return;
  WriteGridCsv(grid, dialog.FileName);
  SetStatus(QStringLiteral("CSV saved: ") + QString::fromStdString(ExtractFileName(dialog.FileName.toStdString())));
}

void TFullFrameForm::StarGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int, int) {
  if (button == Qt::RightButton) SaveGridToCsv(StarGrid, QStringLiteral("fullframe_selection.csv"));
}

void TFullFrameForm::ResultsGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int, int) {
  if (button == Qt::RightButton) SaveGridToCsv(ResultsGrid, QStringLiteral("fullframe_field_results.csv"));
}

void TFullFrameForm::StarResultsGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int, int) {
  if (button == Qt::RightButton) SaveGridToCsv(StarResultsGrid, QStringLiteral("fullframe_star_results.csv"));
}

// A key that is absent leaves its control unchanged, and of duplicate keys the first counts. The
// four texts are taken over unchecked; btnDetectClick checks them before a run.
void TFullFrameForm::SetDetectionSettings(const QStringList& lines) {
  QLineEdit* edits[] = {edThreshold, edMaxStars, edMatchTolerance, edSeparation};
  for (int k = 0; k < 4; ++k) {
    const int i = FindKey(lines, QLatin1String(kSettingKeys[k]));
    if (i >= 0) edits[k]->setText(lines[i].mid(lines[i].indexOf(QLatin1Char('=')) + 1));
  }
  // An absent key and a value that is not a number both give -1, which the range tests below turn
  // into no change. "Preselect=2" selects the third entry.
  auto index = [&](const char* key) {
    const int i = FindKey(lines, QLatin1String(key));
    if (i < 0) return -1;
    int value = -1;
    if (!TryStrToInt(lines[i].mid(lines[i].indexOf(QLatin1Char('=')) + 1).toStdString(), value)) return -1;
    return value;
  };
  const int direction = index("Preselect");
  if (direction >= 0 && direction < cbPreselectDirection->count()) cbPreselectDirection->setCurrentIndex(direction);
  const int model = index("Model");
  if (model >= 0 && model < rbModel->Count()) rbModel->SetItemIndex(model);
}

// Replaces a line in place where its key exists and appends it otherwise, so foreign lines of the
// set keep their content and order.
void TFullFrameForm::GetDetectionSettings(QStringList& lines) const {
  const QString values[] = {edThreshold->text().trimmed(),      edMaxStars->text().trimmed(),
                            edMatchTolerance->text().trimmed(), edSeparation->text().trimmed(),
                            QString::number(cbPreselectDirection->currentIndex()),
                            QString::number(rbModel->ItemIndex())};
  for (int k = 0; k < 6; ++k) {
    const QString key = QLatin1String(kSettingKeys[k]);
    const QString line = key + QLatin1Char('=') + values[k];
    const int i = FindKey(lines, key);
    if (i >= 0) lines[i] = line;
    else lines << line;
  }
}

void TFullFrameForm::StartBatch(const QString& intraPath, const QString& extraPath, const QStringList* settings) {
  BatchMode = true;
  BatchError.clear();
  BatchIntraFileName = intraPath;
  BatchExtraFileName = extraPath;
  // The list is copied because the run starts later, when the caller's list may be gone; a null
  // pointer becomes an empty list.
  BatchSettings = std::make_unique<QStringList>(settings ? *settings : QStringList());
  if (!BatchTimer) BatchTimer = new QTimer(this);
  BatchTimer->setInterval(300);
  // Without the unique connection, a second StartBatch on the same timer would run the handler
  // twice per timeout.
  connect(BatchTimer, &QTimer::timeout, this, &TFullFrameForm::BatchTimerTimer, Qt::UniqueConnection);
  BatchTimer->start();
}

void TFullFrameForm::BatchTimerTimer() {
  // Has to come first: detection and analysis let the event loop run, and a timer still ticking
  // could start the batch again inside itself.
  if (BatchTimer) BatchTimer->stop();
  try {
    SetDetectionSettings(BatchSettings ? *BatchSettings : QStringList());
    LoadFiles(BatchIntraFileName, BatchExtraFileName);
    btnDetectClick();
    int selected = 0;
    for (const TFullFrameStar& star : Stars)
      if (star.Selected) ++selected;
    // Without a selected star the analysis would only show a message, so the batch records the
    // reason itself and skips the analysis.
    if (selected == 0 && BatchError.isEmpty())
      BatchError = QString::fromStdString(
          Format("FullFrame: no star selected for the analysis (%d candidates)", static_cast<int>(Stars.size())));
    if (BatchError.isEmpty()) btnAnalyzeClick();
  } catch (const std::exception& e) {
    if (BatchError.isEmpty()) BatchError = QStringLiteral("FullFrame: ") + QString::fromUtf8(e.what());
  } catch (...) {
    if (BatchError.isEmpty()) BatchError = QStringLiteral("FullFrame: unknown exception");
  }
  if (!HasResult && BatchError.isEmpty()) BatchError = QStringLiteral("FullFrame: no result");
  // The dialog result follows HasResult, which btnAnalyzeClick sets on success and takes back when
  // the analysis throws.
  done(HasResult ? QDialog::Accepted : QDialog::Rejected);
}
