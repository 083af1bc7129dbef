// The OK/Cancel question the control asks before it erases a token, behind a
// small interface so the flows run and are tested without a window system.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dialog_port.h"

namespace opalgate {

class ConfirmPort {
 public:
  virtual ~ConfirmPort() = default;
  // A message box with OK and Cancel and no owner window: true for OK.
  virtual bool Confirm(const std::string& text, const std::string& caption) = 0;
};

// The port in use: the one set with SetConfirmPort, else the window system's
// message box (window_dialogs.h) when it can be shown, else none (every
// question is declined, so nothing is erased unasked).
ConfirmPort& Confirmations();
void SetConfirmPort(ConfirmPort* port);  // null: back to the default; not owned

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
