/*
 * Sends a command to the token and, while the token reports a button-wait status, resends it every
 * poll interval under a press-button dialog. The loop ends when the status changes, the user
 * dismisses the dialog, a transmit fails or the time-out passes. The dialog comes from an
 * installed PressButtonUi first, then the window system's, else none, in which case the wait runs
 * without a window. ScriptedPressButtonUi and its ScriptedPrompt count opened and closed dialogs
 * and dismiss after a queued number of polls; the device overloads take the transmit entry point,
 * time-out, title and picture path from the loaded package.
 */
#include "press_button.h"

#include <atomic>
#include <fstream>

#include "binding.h"
#include "platform/clock.h"
#include "window_dialogs.h"

namespace opalgate {
namespace {

class NoPressButtonUi final : public PressButtonUi {
 public:
  std::unique_ptr<PressButtonPrompt> Open(const PressButtonDialogInfo&) override { return nullptr; }
};

std::atomic<PressButtonUi*> installed{nullptr};

// Either waiting status keeps the loop going; only the first one sets the press flag.
bool isWaiting(uint16_t sw) { return sw == kSwButtonWaitFirst || sw == kSwButtonWaitAgain; }

}  // namespace

// A dialog of the scripted UI.
class ScriptedPrompt final : public PressButtonPrompt {
 public:
  // A negative dismissAfter means the prompt is never dismissed. The prompt keeps a reference to
  // its UI to count closes, so the UI must outlive its prompts.
  ScriptedPrompt(ScriptedPressButtonUi& ui, int dismissAfter)
      : ui_(ui), dismissAfter_(dismissAfter) {}
  bool Dismissed() override {
    ++polls_;
    // Example: dismissAfter 3 reports dismissed on the third poll, 0 already on the first.
    return dismissAfter_ >= 0 && polls_ >= dismissAfter_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(ui_.mutex_);
    ++ui_.closed_;
  }

 private:
  ScriptedPressButtonUi& ui_;
  const int dismissAfter_;
  int polls_ = 0;
};

// An installed UI takes precedence over the window system's; with neither, NoPressButtonUi opens
// no prompt.
PressButtonUi& PressButtonDialogs() {
  if (PressButtonUi* ui = installed.load()) return *ui;
  if (PressButtonUi* window = WindowPressButtonUi()) return *window;
  static NoPressButtonUi none;
  return none;
}

void SetPressButtonUi(PressButtonUi* ui) { installed.store(ui); }

void ScriptedPressButtonUi::DismissAfterPolls(int polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  dismissAfter_.push_back(polls);
}

std::unique_ptr<PressButtonPrompt> ScriptedPressButtonUi::Open(const PressButtonDialogInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++opened_;
  lastDialogInfo_ = info;
  // Dialogs opened after the queue runs out are never dismissed, so the wait lasts until the token
  // answers or the time-out ends.
  int dismissAfter = -1;
  if (!dismissAfter_.empty()) {
    dismissAfter = dismissAfter_.front();
    dismissAfter_.pop_front();
  }
  return std::make_unique<ScriptedPrompt>(*this, dismissAfter);
}

int ScriptedPressButtonUi::Opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

int ScriptedPressButtonUi::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

PressButtonDialogInfo ScriptedPressButtonUi::LastDialogInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDialogInfo_;
}

uint32_t TransmitWithButtonWait(const TransmitFn& transmit, uint32_t timeoutSeconds,
                                const PressButtonDialogInfo& info, const uint8_t* command,
                                uint32_t commandLength, uint8_t* response, uint32_t* responseLength,
                                uint32_t* statusWord, uint32_t* pressFlag) {
  uint32_t result = 0;
  uint16_t sw = 0;
  uint32_t pressed = 0;
  std::unique_ptr<PressButtonPrompt> prompt;
  try {
    // The caller's buffer size is kept so each resend below offers the full buffer again, since
    // transmit overwrites *responseLength with the length received.
    const uint32_t capacity = responseLength ? *responseLength : 0;
    result = transmit(command, commandLength, response, responseLength, &sw);
    // Taken from the first answer only: 1 when the token first asked for the button.
    pressed = sw == kSwButtonWaitFirst ? 1 : 0;
    if (result == 0 && isWaiting(sw)) {
      plat::Clock& clock = plat::CurrentClock();
      // Ticks as a 32-bit counter: the unsigned difference survives a wrap.
      const uint32_t start = static_cast<uint32_t>(clock.NowMs());
      // Widened to 64 bits so a large timeoutSeconds times 1000 cannot overflow.
      const uint64_t limitMs = static_cast<uint64_t>(timeoutSeconds) * 1000u;
      // The dialog exists once Open returns, so closing it below always
      // reaches it; it never outlives the wait.
      prompt = PressButtonDialogs().Open(info);
      while (isWaiting(sw)) {
        // The sleep comes before each resend, so attempts are at least kButtonPollMs apart.
        clock.SleepMs(kButtonPollMs);
        // Without a prompt, nothing can dismiss the wait; only the token's status, an error or the
        // time-out ends it.
        if (prompt) {
          prompt->Pump();
          if (prompt->Dismissed()) break;  // Esc: the caller reads the waiting status
        }
        if (responseLength) *responseLength = capacity;
        result = transmit(command, commandLength, response, responseLength, &sw);
        if (result != 0) break;
        if (isWaiting(sw)) {
          // Example: start 0xFFFFFF00 and a current count of 0x00000100 give an elapsed 0x200, 512
          // ms, despite the wrap.
          const uint32_t elapsed = static_cast<uint32_t>(clock.NowMs()) - start;
          if (elapsed > limitMs) {
            result = kButtonWaitTimedOut;
            break;
          }
        }
      }
    }
  } catch (...) {
    // Nothing leaves the wait but its result.
  }
  // Closed outside the try, so the dialog is closed on every path, including after an exception;
  // an exception from Close is swallowed too.
  if (prompt) {
    try {
      prompt->Close();
    } catch (...) {
    }
  }
  // Status and flag are reported on every exit, holding the last values seen, including after
  // dismissal, time-out or an exception.
  if (statusWord) *statusWord = sw;
  if (pressFlag) *pressFlag = pressed;
  return result;
}

// Looks for the picture in the library's folder first. Otherwise it returns a path under a folder
// named after the library path minus its extension, without checking that it exists. Example:
// "/opt/x/csp.so" tries "/opt/x/MVPressButtonKey.gif", else gives
// "/opt/x/csp/MVPressButtonKey.gif".
std::string PressButtonPicturePath(const std::string& bankCspPath) {
  const size_t slash = bankCspPath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : bankCspPath.substr(0, slash);
  const std::string beside = folder + "/MVPressButtonKey.gif";
  if (std::ifstream(beside, std::ios::binary).good()) return beside;
  // A dot before the last slash belongs to a folder name, not an extension, so the whole path is
  // kept as the stem.
  const size_t dot = bankCspPath.rfind('.');
  const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                               ? bankCspPath
                               : bankCspPath.substr(0, dot);
  return stem + "/MVPressButtonKey.gif";
}

// Title and picture each keep their defaults when the string lookup or the library search finds
// nothing.
PressButtonDialogInfo PressButtonDialogForPackage(const EntryPoints& api) {
  PressButtonDialogInfo info;
  if (api.LngLoadString) {
    if (const char* title = api.LngLoadString("PRESS_BUTTON_GIF_DLG", "IDSTR_TITLE"))
      info.title = title;
  }
  std::string csp;
  if (FindBankCspLibrary(MiddlewareBinding::Instance().Names(), &csp) == kCspFound)
    info.picturePath = PressButtonPicturePath(csp);
  return info;
}

uint32_t TransmitWithButtonWait(BXHANDLE device, const uint8_t* command, uint32_t commandLength,
                                uint8_t* response, uint32_t* responseLength, uint32_t* statusWord,
                                uint32_t* pressFlag) {
  return TransmitWithButtonWait(Api(), device, command, commandLength, response, responseLength,
                                statusWord, pressFlag);
}

uint32_t TransmitWithButtonWait(const EntryPoints& api, BXHANDLE device, const uint8_t* command,
                                uint32_t commandLength, uint8_t* response, uint32_t* responseLength,
                                uint32_t* statusWord, uint32_t* pressFlag) {
  // Without a transmit entry point nothing is sent, and both outputs are zeroed.
  if (!api.BXTransmit) {
    if (statusWord) *statusWord = 0;
    if (pressFlag) *pressFlag = 0;
    return VR_NOT_SUPPORTED;
  }
  // The lambda captures api and device by reference and is used only within this call.
  TransmitFn transmit = [&](const uint8_t* c, uint32_t n, uint8_t* r, uint32_t* rn, uint16_t* sw) {
    return static_cast<uint32_t>(api.BXTransmit(device, c, n, r, rn, sw));
  };
  const uint32_t timeout = ReadPressButtonTimeout(MiddlewareBinding::Instance().Names());
  return TransmitWithButtonWait(transmit, timeout, PressButtonDialogForPackage(api), command,
                                commandLength, response, responseLength, statusWord, pressFlag);
}

}  // namespace opalgate
