#pragma once
// The radio group of the windows: a titled box with one radio button per
// item, read and set by item index (-1: none chosen), in one column or in
// several (filled row by row). OnClick runs when the
// user picks another item (mouse or keyboard); setting the index from code
// does not run it. GUI thread only.
#include <QGroupBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QButtonGroup;
class QGridLayout;
class QRadioButton;

class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

  int ItemIndex() const { return index_; }
  // An index outside the items unchecks every button.
  void SetItemIndex(int index);
  int Count() const { return static_cast<int>(buttons_.size()); }
  QString Item(int index) const;
  QRadioButton* Button(int index) const;
  int Columns() const { return columns_; }
  // At least 1.
  void SetColumns(int columns);

  std::function<void()> OnClick;

 private:
  void Toggled(int id, bool checked);

  QButtonGroup* group_ = nullptr;
  QGridLayout* grid_ = nullptr;
  int columns_ = 1;
  std::vector<QRadioButton*> buttons_;
  int index_ = -1;
  bool updating_ = false;
};
