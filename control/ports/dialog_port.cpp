/*
 * Picks the dialogs in use and provides a scripted port for tests. An installed port is taken
 * first, then the window system's, then a fallback that cancels every selection and shows nothing.
 * The scripted port answers token choices from a queue and records rows, messages and calls under
 * one mutex.
 */
#include "dialog_port.h"

#include <atomic>

#include "window_dialogs.h"

namespace opalgate {
namespace {

// Without a window system nothing can be asked: selections are cancelled.
class NoDialogs final : public DialogPort {
 public:
  std::optional<std::string> ChooseToken(const std::vector<TokenChoiceRow>&) override {
    return std::nullopt;
  }
  void MessageBox(const std::string&, const std::string&) override {}
};

std::atomic<DialogPort*> installed{nullptr};

}  // namespace

DialogPort& Dialogs() {
  // The atomic pointer lets a port set on one thread be seen on others; the port is not owned, so
  // it must outlive its use.
  if (DialogPort* port = installed.load()) return *port;
  if (DialogPort* window = WindowDialogPort()) return *window;
  static NoDialogs none;
  return none;
}

void SetDialogPort(DialogPort* port) { installed.store(port); }

void ScriptedDialogPort::AnswerChooseToken(std::optional<std::string> readerName) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(readerName));
}

std::optional<std::string> ScriptedDialogPort::ChooseToken(
    const std::vector<TokenChoiceRow>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++chooseCalls_;
  // The rows are kept even when the answer is Cancel, so tests can check what was offered.
  lastRows_ = rows;
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void ScriptedDialogPort::MessageBox(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back({text, caption});
}

int ScriptedDialogPort::ChooseTokenCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chooseCalls_;
}

std::vector<TokenChoiceRow> ScriptedDialogPort::LastRows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRows_;
}

std::vector<ShownMessage> ScriptedDialogPort::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Only the token-choice and message state is reset; the PIN and certificate scripts and their
// counters are left untouched.
void ScriptedDialogPort::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.clear();
  lastRows_.clear();
  messages_.clear();
  chooseCalls_ = 0;
}

}  // namespace opalgate
