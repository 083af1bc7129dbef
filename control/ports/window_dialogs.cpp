#include "window_dialogs.h"

#include <atomic>

namespace opalgate {
namespace {

// Set once at start but read from any thread a page's call runs on.
std::atomic<DialogPort* (*)()> dialogSource{nullptr};
std::atomic<ConfirmPort* (*)()> confirmSource{nullptr};
std::atomic<PressButtonUi* (*)()> pressButtonSource{nullptr};

}  // namespace

void SetWindowDialogs(const WindowDialogs& sources) {
  dialogSource.store(sources.dialogs);
  confirmSource.store(sources.confirmations);
  pressButtonSource.store(sources.pressButton);
}

DialogPort* WindowDialogPort() {
  auto source = dialogSource.load();
  return source ? source() : nullptr;
}

ConfirmPort* WindowConfirmPort() {
  auto source = confirmSource.load();
  return source ? source() : nullptr;
}

PressButtonUi* WindowPressButtonUi() {
  auto source = pressButtonSource.load();
  return source ? source() : nullptr;
}

}  // namespace opalgate
