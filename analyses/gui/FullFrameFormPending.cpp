// The runs, drawings, tables and star detail of the full-frame window until
// their code replaces this file: the tables show their headers and one empty
// row, nothing is drawn, the buttons and clicks do nothing, and the star
// detail shows its empty captions.
#include <QHeaderView>
#include <QLabel>
#include <QStringList>
#include <QTableWidget>

#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "OrvoImage.h"

namespace {

void ShowEmptyGrid(QTableWidget* grid, int columns, const QStringList& headers) {
  grid->setColumnCount(columns);
  grid->setRowCount(1);
  QStringList labels = headers;
  while (labels.size() < columns) labels << QString();
  grid->setHorizontalHeaderLabels(labels);
  for (int c = 0; c < columns; ++c) delete grid->takeItem(0, c);
  WidenGridColumnsToText(grid, 0);
}

}  // namespace

void TFullFrameForm::RefreshGrid() {
  ShowEmptyGrid(StarGrid, 12,
                {QStringLiteral("Use"), QStringLiteral("#"), QStringLiteral("X"), QStringLiteral("Y"),
                 QStringLiteral("Field X"), QStringLiteral("Field r"), QStringLiteral("RMS nm"),
                 QStringLiteral("PV nm"), QStringLiteral("SR"), QStringLiteral("MTF10"), QStringLiteral("MTF20"),
                 QStringLiteral("MTF40 / status")});
  ShowEmptyGrid(ResultsGrid, 12, {});
  ShowEmptyGrid(StarResultsGrid, 10, {});
  ResultsGridResize();
}

void TFullFrameForm::DrawField() {}
void TFullFrameForm::DrawStarMap() {}
void TFullFrameForm::DrawProfile() {}

void TFullFrameForm::ShowStarDetail(int) { ClearStarDetail(); }

void TFullFrameForm::ClearStarDetail() {
  CurrentStar = -1;
  ImageStarWavefront->ClearPicture();
  ImageStarInterferogram->ClearPicture();
  LabelStarTitle->setText(QStringLiteral("Selected field star: none"));
  LabelStarRMS->setText(QStringLiteral("RMS of displayed modes:"));
  LabelStarPV->setText(QStringLiteral("PV of displayed modes:"));
  LabelStarStrehl->setText(QStringLiteral("Strehl ratio (SR):"));
  LabelStarField->setText(QStringLiteral("Field position:"));
  LabelStarMTF->setText(QStringLiteral("MTF:"));
  LayoutStarStats();
}

void TFullFrameForm::btnDetectClick() {}
void TFullFrameForm::btnAnalyzeClick() {}
void TFullFrameForm::cbPreselectDirectionChange() {}

void TFullFrameForm::ImageFieldMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::StarGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::ResultsGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::StarResultsGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::StarGridDblClick() {}
bool TFullFrameForm::StarGridKeyDown(int) { return false; }
void TFullFrameForm::StarGridSelectCell(int, int) {}
void TFullFrameForm::ResultsGridSelectCell(int, int) {}
void TFullFrameForm::StarResultsGridSelectCell(int, int) {}
