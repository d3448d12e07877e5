/*
 * Keeps a row of radio buttons and one item index in step. Button ids in the group equal item
 * positions, so a toggle signal carries the new index straight to Toggled, which stores it and
 * runs OnClick. SetItemIndex changes the same buttons under the updating_ flag, which makes
 * Toggled return early.
 */
#include "OrvoRadioGroup.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QGridLayout>

#include <algorithm>

#include "GuiLayout.h"

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(ScalePx(8), ScalePx(4), ScalePx(8), ScalePx(4));
  grid_->setVerticalSpacing(ScalePx(2));
  grid_->setHorizontalSpacing(ScalePx(12));
  group_->setExclusive(true);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    group_->addButton(button, i);
    buttons_.push_back(button);
  }
  SetColumns(1);
  connect(group_, &QButtonGroup::idToggled, this, &TRadioGroup::Toggled);
}

void TRadioGroup::SetItemIndex(int index) {
  updating_ = true;
  if (index >= 0 && index < Count()) {
    buttons_[static_cast<size_t>(index)]->setChecked(true);
    index_ = index;
  } else {
    // An exclusive group keeps one button checked: lift that for the moment.
    group_->setExclusive(false);
    for (QRadioButton* b : buttons_) b->setChecked(false);
    group_->setExclusive(true);
    index_ = -1;
  }
  updating_ = false;
}

void TRadioGroup::SetColumns(int columns) {
  columns_ = std::max(1, columns);
  for (QRadioButton* b : buttons_) grid_->removeWidget(b);
  // Row stretches outlast the removed buttons, so the old spare row is cleared first.
  for (int r = 0; r < grid_->rowCount(); ++r) grid_->setRowStretch(r, 0);
  // With 5 items in 2 columns, item 3 lands in row 1, column 1, and the stretch goes to row 3.
  for (int i = 0; i < Count(); ++i) grid_->addWidget(buttons_[static_cast<size_t>(i)], i / columns_, i % columns_);
  // Spare height goes below the buttons.
  grid_->setRowStretch((Count() + columns_ - 1) / columns_, 1);
}

QString TRadioGroup::Item(int index) const {
  return index >= 0 && index < Count() ? buttons_[static_cast<size_t>(index)]->text() : QString();
}

QRadioButton* TRadioGroup::Button(int index) const {
  return index >= 0 && index < Count() ? buttons_[static_cast<size_t>(index)] : nullptr;
}

void TRadioGroup::Toggled(int id, bool checked) {
  // A new choice sends two signals, one for the button going off and one for the button going on;
  // only the second counts.
  if (!checked || updating_) return;
  if (id == index_) return;
  index_ = id;
  if (OnClick) OnClick();
}
