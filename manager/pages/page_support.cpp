/*
 * Implements the helpers the pages share. SecretText copies a secret into a byte buffer that ends
 * in one zero; moves leave the source as an empty string, and Wipe zeroes the buffer on
 * destruction and before a move assignment. Box sends every message through the installed
 * message-box port with the application title, and InstallKeyboardServices hands the on-screen
 * keyboard its mode query and text lookup.
 */
#include "page_support.h"

#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QLineEdit>
#include <QWidget>
#include <cstring>

#include "middleware_table.h"
#include "platform/secure.h"
#include "soft_keyboard.h"
#include "startup_values.h"

namespace pages {

QString Text(const char* section, const char* key) {
  return QString::fromUtf8(LngText(section, key).c_str());
}

MbAnswer Box(const std::string& text, MbIcon icon, MbButtons buttons) {
  MessageBoxRequest r;
  r.text = text;
  r.caption = AppTitle();
  r.icon = icon;
  r.buttons = buttons;
  return MessageBoxes().Show(r);
}

QFont DialogFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPointSize(9);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

// The override cursor is a stack, so nested WaitCursors each restore only their own entry.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

void HideMainWindow(QWidget* from) {
  // The pages sit in the view's sheet inside the main frame, so their window
  // is the frame.
  if (from) from->window()->hide();
}

SecretText::SecretText(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  bytes_.assign(utf8.constData(), utf8.constData() + utf8.size());
  // The extra zero makes c_str() a terminated string and makes size() report only the secret's
  // bytes.
  bytes_.push_back('\0');
  // The temporary copy goes as well.
  std::memset(utf8.data(), 0, static_cast<size_t>(utf8.size()));
}

SecretText::SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // The source is left holding just a terminator, so its c_str() and size() (0) stay valid after
  // the move.
  other.bytes_.assign(1, '\0');
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old secret is zeroed before its buffer is replaced.
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.assign(1, '\0');
  }
  return *this;
}

bool SecretText::operator==(const SecretText& o) const {
  // Sizes are checked first, so memcmp never reads past the shorter buffer; the terminator is not
  // compared.
  return size() == o.size() && std::memcmp(c_str(), o.c_str(), size()) == 0;
}

void SecretText::Wipe() { plat::SecureZero(bytes_.data(), bytes_.size()); }

void InstallKeyboardServices() {
  kestrand::KeyboardServices services;
  services.softKeyboardMode = []() -> uint32_t {
    uint32_t mode = 0;
    // Mode 0 stands for both a missing entry point and a failed call.
    if (!Mw().HRGetSoftKeyBoardMode || Mw().HRGetSoftKeyBoardMode(&mode) != VR_OK) return 0;
    return mode;
  };
  services.text = [](const char* section, const char* key) { return LngText(section, key); };
  kestrand::SetKeyboardServices(std::move(services));
}

// A null edit gives an empty secret.
SecretText ReadSecret(const QLineEdit* edit) { return SecretText(edit ? edit->text() : QString()); }

}  // namespace pages
