#pragma once
// Two window-system workarounds the windows call after creation. Both are
// harmless where the window system does not need them.
class QWidget;

// Moves every splitter of the tree to the back of its parent's child order,
// keeping the splitters' relative order (children first). Null: nothing.
void OrvoSplittersToBack(QWidget* parent);

// Minimises the window once it has a native window. Null: nothing.
void OrvoMinimizeForm(QWidget* form);
