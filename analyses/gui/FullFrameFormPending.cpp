// The MTF profile, the star detail and the CSV export of the grids of the
// full-frame window until their code replaces this file: nothing is drawn,
// right clicks in the grids do nothing and the star detail shows its empty
// captions.
#include <QLabel>

#include "FullFrameFormUnit.h"
#include "OrvoImage.h"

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


void TFullFrameForm::StarGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::ResultsGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TFullFrameForm::StarResultsGridMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
