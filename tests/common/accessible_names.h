// What a screen reader would call each input and button of a window.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <string>
#include <vector>

namespace kstest {

// The inputs and buttons under `root` that the holder can reach (not hidden)
// but that a screen reader would name with nothing; each as its class and
// object name.
inline std::vector<std::string> UnnamedControls(QWidget* root) {
  std::vector<std::string> unnamed;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractItemView*>(w) ||
                         qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w);
    if (!control || w->isHidden() || !w->isVisibleTo(root)) continue;
    // A list's header is read through its section titles.
    if (qobject_cast<QHeaderView*>(w)) continue;
    // A combo box's own line edit is named by the box.
    if (qobject_cast<QComboBox*>(w->parentWidget())) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
      unnamed.push_back(std::string(w->metaObject()->className()) + " " +
                        w->objectName().toStdString());
  }
  return unnamed;
}

}  // namespace kstest
