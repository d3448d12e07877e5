/*
 * Reorders sibling widgets so that splitters lie behind the others, and minimises windows that
 * have a native handle.
 */
#include "OrvoCocoaFix.h"

#include <QSplitter>
#include <QWidget>
#include <QWindow>

#include <vector>

void OrvoSplittersToBack(QWidget* parent) {
  if (!parent) return;
  std::vector<QWidget*> children, splitters;
  // Copied first, because lower() changes the parent's child list.
  for (QObject* child : parent->children())
    if (child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow()) children.push_back(static_cast<QWidget*>(child));
  for (QWidget* child : children) OrvoSplittersToBack(child);
  for (QWidget* child : children)
    if (qobject_cast<QSplitter*>(child)) splitters.push_back(child);
  // Each lower() goes beneath all siblings, so working from last to first keeps S1 before S2.
  for (auto it = splitters.rbegin(); it != splitters.rend(); ++it) (*it)->lower();
}

void OrvoMinimizeForm(QWidget* form) {
  if (form && form->windowHandle()) form->showMinimized();
}
