#include "secure_edit.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// One byte per character of the window text; a character the PIN cannot
// hold becomes 0, which the field refuses.
plat::SecureString windowBytes(const QString& text) {
  plat::SecureString bytes;
  bytes.reserve(static_cast<size_t>(text.size()));
  for (QChar c : text) {
    const char16_t u = c.unicode();
    bytes.push_back(u >= 0x20 && u <= 0x7E ? static_cast<char>(u) : '\0');
  }
  return bytes;
}

// A key that types a character (WM_CHAR): printable text, not an editing key.
bool typesCharacter(const QKeyEvent* event) {
  const QString text = event->text();
  if (text.isEmpty()) return false;
  const char16_t u = text.at(0).unicode();
  return u >= 0x20 && u != 0x7F;
}

}  // namespace

CSecureEditEx::CSecureEditEx(size_t maxLength, QWidget* parent)
    : QLineEdit(parent), pin_(std::make_unique<opalgate::SecurePinText>(maxLength)) {
  setObjectName(QStringLiteral("IDC_EDIT_PIN"));  // control 209
  setMaxLength(static_cast<int>(opalgate::SecurePinText::kCapacity));
  setContextMenuPolicy(Qt::NoContextMenu);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                      Qt::ImhNoAutoUppercase);
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) { onTextEdited(text); });
}

CSecureEditEx::~CSecureEditEx() = default;

void CSecureEditEx::onTextEdited(const QString& text) {
  plat::SecureString bytes = windowBytes(text);
  opalgate::SecurePinText::Display shown;
  if (pin_->TextUpdated(bytes, static_cast<size_t>(cursorPosition()), &shown)) {
    // Setting the text also drops the line edit's undo history, which held
    // the typed characters.
    setText(QString(static_cast<qsizetype>(shown.length), QLatin1Char('*')));
    setCursorPosition(static_cast<int>(shown.caret));
  }
  notifyChanged();
}

void CSecureEditEx::notifyChanged() {
  if (changed_) changed_();
}

void CSecureEditEx::collapseSelection() {
  if (hasSelectedText()) setCursorPosition(selectionStart());
}

void CSecureEditEx::keyPressEvent(QKeyEvent* event) {
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  if (shift && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
    pin_->Clear();
    setText(QString());
    setCursorPosition(0);
    notifyChanged();
  }
  // The length cap: characters beyond the longest PIN are dropped; editing
  // keys (backspace, delete, arrows) still work.
  if (typesCharacter(event) && !pin_->AcceptsCharacter(event->text().at(0).unicode())) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
  collapseSelection();
}

void CSecureEditEx::keyReleaseEvent(QKeyEvent* event) {
  QLineEdit::keyReleaseEvent(event);
  collapseSelection();
}

void CSecureEditEx::inputMethodEvent(QInputMethodEvent* event) {
  QLineEdit::inputMethodEvent(event);
  collapseSelection();
}

void CSecureEditEx::mouseMoveEvent(QMouseEvent* event) {
  QLineEdit::mouseMoveEvent(event);
  collapseSelection();
}

void CSecureEditEx::mouseReleaseEvent(QMouseEvent* event) {
  QLineEdit::mouseReleaseEvent(event);
  collapseSelection();
}

void CSecureEditEx::mouseDoubleClickEvent(QMouseEvent* event) {
  QLineEdit::mouseDoubleClickEvent(event);
  collapseSelection();
}
