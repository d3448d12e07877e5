// The grid fills and the model choice of the multi-frame window until the
// frame list and analysis code replaces this file: each grid shows its
// header and one empty row, and a pick of the model changes nothing else.
#include <QPlainTextEdit>
#include <QStringList>
#include <QTableWidget>

#include "MultiFrameFormUnit.h"

namespace {

// The labels go to columns that already exist, so the column count has to be set beforehand.
// setRowCount(1) drops surplus rows. takeItem hands the ownership of an item to the caller, hence
// the delete, which does nothing for an empty cell.
void ShowHeaderAndEmptyRow(QTableWidget* grid, const QStringList& headers) {
  grid->setHorizontalHeaderLabels(headers);
  grid->setRowCount(1);
  for (int c = 0; c < grid->columnCount(); ++c) delete grid->takeItem(0, c);
}

}  // namespace

void TMultiFrameForm::RefreshGrid() {
  // The former value is kept and put back, so a caller that has already raised Updating still
  // finds it raised afterwards.
  const bool wasUpdating = Updating;
  Updating = true;
  ShowHeaderAndEmptyRow(StringGridFrames,
                        {QStringLiteral("Use"), QStringLiteral("Type"), QStringLiteral("File"),
                         QStringLiteral("Defocus [mm; +/- opt.; 0=instr.]"), QStringLiteral("Diameter [px; 0=auto]"),
                         QStringLiteral("Dimensions"), QStringLiteral("Status"), QStringLiteral("Pair #"),
                         QStringLiteral("Measured dia. [px]")});
  Updating = wasUpdating;
  GridsResize();
}

// Leaves Updating alone, unlike RefreshGrid: it fills just the pair grid.
void TMultiFrameForm::RefreshPairs() {
  ShowHeaderAndEmptyRow(GridPairs,
                        {QStringLiteral("Pair"), QStringLiteral("INTRA"), QStringLiteral("EXTRA"),
                         QStringLiteral("|defocus| [mm]"), QStringLiteral("INTRA dia."), QStringLiteral("EXTRA dia."),
                         QStringLiteral("Correlation"), QStringLiteral("RMS [nm]"), QStringLiteral("PV [nm]"),
                         QStringLiteral("Map dev. [nm]"), QStringLiteral("Quality control"), QStringLiteral("Asym. [%]"),
                         QStringLiteral("Scale I / E"), QStringLiteral("Model, registration, consistency")});
}

// Resets the summary and the protocol text together with the grid, so that the three agree that
// there is no result.
void TMultiFrameForm::RefreshStatistics() {
  ShowHeaderAndEmptyRow(GridStatistics,
                        {QStringLiteral("n"), QStringLiteral("m"), QStringLiteral("Aberration"),
                         QStringLiteral("Median [nm]"), QStringLiteral("Mean [nm]"), QStringLiteral("SD [nm]"),
                         QStringLiteral("SEM [nm]"), QStringLiteral("Min [nm]"), QStringLiteral("Max [nm]"),
                         QStringLiteral("Combined [nm]"), QStringLiteral("95% CI [nm]"),
                         QStringLiteral("Group spread [nm]")});
  SetResultSummary(QStringLiteral("No result yet."));
  MemoProtocol->clear();
}

// TestTimerTimer calls this after setting the index to DM; with the empty body the index stays
// there and no question is asked.
void TMultiFrameForm::rbModeClick() {}
