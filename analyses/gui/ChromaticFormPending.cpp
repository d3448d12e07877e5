// The Results page of the chromatic window until the results view and its
// text report replace this file: clearing only forgets the stored result,
// showing only brings up the page with Save enabled, and Save writes
// nothing. The grid, the summary lines and the memo stay empty.
#include <QPushButton>
#include <QTabWidget>

#include "ChromaticFormUnit.h"

void TChromaticForm::InitializeGrid() {}

void TChromaticForm::GridChannelsResize() {}

void TChromaticForm::ClearResult() {
  Result = TChromaticResult{};
  if (btSave) btSave->setEnabled(false);
}

void TChromaticForm::ShowResults() {
  PageControl->setCurrentWidget(TabResults);
  btSave->setEnabled(true);
  GridChannelsResize();
}

void TChromaticForm::btSaveClick() {}
