// The wait for the token's button: a sensitive command is re-sent every 5 ms
// while the token answers 6954/6955, with the press-button dialog on screen,
// until the status changes, the transport fails, the time-out of
// RUControl.ini passes or the user dismisses the dialog with Esc.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vendor/reader.h"

namespace opalgate {

struct EntryPoints;

inline constexpr uint16_t kSwButtonWaitFirst = 0x6954;
inline constexpr uint16_t kSwButtonWaitAgain = 0x6955;
inline constexpr uint32_t kButtonWaitTimedOut = 0xE0020013;
inline constexpr int64_t kButtonPollMs = 5;

// What the dialog shows: its title and the animation file.
struct PressButtonDialogInfo {
  std::string title;        // "PRESS_BUTTON_GIF_DLG" / "IDSTR_TITLE"
  std::string picturePath;  // MVPressButtonKey.gif of the bank package; may not exist
};

// One press-button dialog on screen, for one wait.
class PressButtonPrompt {
 public:
  virtual ~PressButtonPrompt() = default;
  // True once the user has dismissed the dialog (Esc).
  virtual bool Dismissed() = 0;
  // Lets a dialog that lives on the waiting thread handle its events.
  virtual void Pump() {}
  // Closes this very dialog and returns when it is gone.
  virtual void Close() = 0;
};

class PressButtonUi {
 public:
  virtual ~PressButtonUi() = default;
  // Puts the dialog on screen and returns it; null when nothing can be shown
  // (the wait then goes on without a dialog).
  virtual std::unique_ptr<PressButtonPrompt> Open(const PressButtonDialogInfo& info) = 0;
};

// The dialogs in use: the one set with SetPressButtonUi, else the window
// system's dialog (window_dialogs.h) when it can be shown, else none.
PressButtonUi& PressButtonDialogs();
void SetPressButtonUi(PressButtonUi* ui);  // null: back to the default; not owned

// A scripted dialog: records what was opened and closed; the user dismisses
// it after a given number of polls when told to.
class ScriptedPressButtonUi final : public PressButtonUi {
 public:
  // Queues the answer of the next dialog not yet answered: dismissed at its
  // `polls`-th poll (1 = the first), or never for a negative value. Dialogs
  // beyond the queue are never dismissed (the wait runs its course).
  void DismissAfterPolls(int polls);
  std::unique_ptr<PressButtonPrompt> Open(const PressButtonDialogInfo& info) override;

  int Opened() const;
  int Closed() const;
  PressButtonDialogInfo LastDialogInfo() const;

 private:
  friend class ScriptedPrompt;
  mutable std::mutex mutex_;
  std::deque<int> dismissAfter_;
  int opened_ = 0;
  int closed_ = 0;
  PressButtonDialogInfo lastDialogInfo_;
};

// BXTransmit as the wait calls it.
using TransmitFn =
    std::function<uint32_t(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                           uint32_t* responseLength, uint16_t* sw)>;

// The wait itself. `statusWord` and `pressFlag` (1 when the first answer was
// 6954) are always written. The result is the transport's, or
// kButtonWaitTimedOut. Time comes from plat::CurrentClock().
uint32_t TransmitWithButtonWait(const TransmitFn& transmit, uint32_t timeoutSeconds,
                                const PressButtonDialogInfo& info, const uint8_t* command,
                                uint32_t commandLength, uint8_t* response, uint32_t* responseLength,
                                uint32_t* statusWord, uint32_t* pressFlag);

// Through `api`'s BXTransmit, with the time-out, title and picture of this
// module's bank package.
uint32_t TransmitWithButtonWait(const EntryPoints& api, BXHANDLE device, const uint8_t* command,
                                uint32_t commandLength, uint8_t* response, uint32_t* responseLength,
                                uint32_t* statusWord, uint32_t* pressFlag);
// The same through the bound reader module.
uint32_t TransmitWithButtonWait(BXHANDLE device, const uint8_t* command, uint32_t commandLength,
                                uint8_t* response, uint32_t* responseLength, uint32_t* statusWord,
                                uint32_t* pressFlag);

// The dialog's title and picture for this module's bank package.
PressButtonDialogInfo PressButtonDialogForPackage(const EntryPoints& api);
// MVPressButtonKey.gif beside the bank CSP module, else in the folder named
// after the module without its extension (the first one that can be read).
std::string PressButtonPicturePath(const std::string& bankCspPath);

}  // namespace opalgate
