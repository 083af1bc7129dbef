// The OK/Cancel question the control asks before it erases a token, behind a
// small interface so the flows run and are tested without a window system.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dialog_port.h"

class QMessageBox;

namespace opalgate {

class ConfirmPort {
 public:
  virtual ~ConfirmPort() = default;
  // A message box with OK and Cancel and no owner window: true for OK.
  virtual bool Confirm(const std::string& text, const std::string& caption) = 0;
};

// The port in use: the one set with SetConfirmPort, else the Qt message box
// when a Qt application runs, else none (every question is declined, so
// nothing is erased unasked).
ConfirmPort& Confirmations();
void SetConfirmPort(ConfirmPort* port);  // null: back to the default; not owned
ConfirmPort* QtConfirmPortIfAvailable();
// Makes a message box wide enough to show its whole caption (Qt dialogs).
void WidenForTitle(QMessageBox& box);

// Answers from a script (Cancel once it has run out); every question is recorded.
class ScriptedConfirmPort final : public ConfirmPort {
 public:
  void Answer(bool ok);
  bool Confirm(const std::string& text, const std::string& caption) override;
  std::vector<ShownMessage> Asked() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::vector<ShownMessage> asked_;
};

}  // namespace opalgate
