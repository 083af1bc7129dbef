/*
 * Picks the confirmation port in use and provides a scripted one for tests. An installed port is
 * taken first, then the window system's, then a fallback that declines every question. The
 * scripted port queues answers and records each question under its mutex.
 */
#include "confirm_port.h"

#include <atomic>

#include "window_dialogs.h"

namespace opalgate {
namespace {

class NoConfirmations final : public ConfirmPort {
 public:
  bool Confirm(const std::string&, const std::string&) override { return false; }
};

std::atomic<ConfirmPort*> installed{nullptr};

}  // namespace

ConfirmPort& Confirmations() {
  if (ConfirmPort* port = installed.load()) return *port;
  if (ConfirmPort* window = WindowConfirmPort()) return *window;
  static NoConfirmations none;
  return none;
}

void SetConfirmPort(ConfirmPort* port) { installed.store(port); }

void ScriptedConfirmPort::Answer(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(ok);
}

bool ScriptedConfirmPort::Confirm(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> lock(mutex_);
  asked_.push_back({text, caption});
  // Once the script has run out, the answer is Cancel, but the question is still recorded.
  if (answers_.empty()) return false;
  const bool ok = answers_.front();
  answers_.pop_front();
  return ok;
}

std::vector<ShownMessage> ScriptedConfirmPort::Asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

void ScriptedConfirmPort::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.clear();
  asked_.clear();
}

}  // namespace opalgate
