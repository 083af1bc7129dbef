// Puts the answers file named by KS_OPALGATE_ANSWERS in place of the
// dialogs: token selection, PIN, certificate picker, OK/Cancel questions and
// the press-button dialog.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "confirm_port.h"
#include "dialog_port.h"
#include "press_button.h"
#include "scripted_answers.h"

namespace opalgate {
namespace {

// The press-button dialog answered from a queue: "esc" dismisses it at the
// first look, "wait" leaves it until the token answers or the time-out ends.
// A queue run out means Esc, as for every other dialog.
class QueuedPressButtonUi final : public PressButtonUi {
 public:
  void Answer(bool esc) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(esc);
  }
  std::unique_ptr<PressButtonPrompt> Open(const PressButtonDialogInfo&) override {
    bool esc = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!answers_.empty()) {
        esc = answers_.front();
        answers_.pop_front();
      }
    }
    return std::make_unique<Prompt>(esc);
  }

 private:
  class Prompt final : public PressButtonPrompt {
   public:
    explicit Prompt(bool esc) : esc_(esc) {}
    bool Dismissed() override { return esc_; }
    void Close() override {}

   private:
    const bool esc_;
  };

  std::mutex mutex_;
  std::deque<bool> answers_;
};

}  // namespace

void InstallScriptedAnswersFromEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv(kAnswersEnvironmentVariable);
    if (!path || !*path) return;
    static ScriptedDialogPort dialogs;
    static ScriptedConfirmPort confirmations;
    static QueuedPressButtonUi pressButton;
    ScriptedAnswers answers;
    std::string error;
    if (LoadScriptedAnswers(path, &answers, &error)) {
      for (auto& reader : answers.tokens) dialogs.AnswerChooseToken(std::move(reader));
      for (size_t i = 0; i < answers.pins.size(); ++i) {
        auto& pin = answers.pins[i];
        if (std::find(answers.windowPins.begin(), answers.windowPins.end(), i) !=
            answers.windowPins.end()) {
          dialogs.AnswerPinWithWindow();
        } else if (pin) {
          // AnswerPin wipes its parameter once it holds the PIN securely;
          // what a move leaves behind in `copy` is wiped here.
          std::optional<std::string> copy(std::in_place, pin->data(), pin->size());
          dialogs.AnswerPin(std::move(copy));
          plat::SecureZero(copy->data(), copy->capacity());
          pin->Wipe();
        } else {
          dialogs.AnswerPin(std::nullopt);
        }
      }
      for (auto& name : answers.certificates) dialogs.AnswerCertificate(std::move(name));
      for (bool ok : answers.confirmations) confirmations.Answer(ok);
      for (bool esc : answers.pressButtonEsc) pressButton.Answer(esc);
    } else {
      std::fprintf(stderr, "Opalgate: dialog answers not used, every dialog is cancelled: %s\n",
                   error.c_str());
    }
    SetDialogPort(&dialogs);
    SetConfirmPort(&confirmations);
    SetPressButtonUi(&pressButton);
  });
}

}  // namespace opalgate
