// Small helpers the pages and the view share: localised texts, message boxes
// with the application title, the wait cursor, the dialog font, hiding the
// main window, and a PIN buffer that is wiped when it goes.
#pragma once

#include <QFont>
#include <QString>
#include <string>
#include <vector>

#include "ports.h"

class QLineEdit;
class QWidget;

namespace pages {

// LngLoadString(section, key), copied at once.
QString Text(const char* section, const char* key);

// A message box with the application title as caption.
MbAnswer Box(const std::string& text, MbIcon icon, MbButtons buttons = MbButtons::Ok);

// "Arial", 9 points: the font of the view and page templates.
QFont DialogFont();

// Sets the wait cursor for its lifetime.
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Hides Kestrand's main window: the window that holds the page `from`.
void HideMainWindow(QWidget* from);

// A secret typed by the holder: zero-terminated bytes wiped when freed.
class SecretText {
 public:
  SecretText() : bytes_(1, '\0') {}
  explicit SecretText(const QString& text);
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;

  const char* c_str() const { return bytes_.data(); }
  size_t size() const { return bytes_.size() - 1; }
  bool operator==(const SecretText& o) const;
  void Wipe();

 private:
  std::vector<char> bytes_;
};

// Fills the on-screen keyboard's services from the middleware table (once,
// when the view is created).
void InstallKeyboardServices();

// The text of an edit in the system code page (UTF-8).
SecretText ReadSecret(const QLineEdit* edit);

}  // namespace pages
