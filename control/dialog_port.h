// The dialogs the control shows, behind a small interface so the services
// can be used and tested without a window system. The Qt implementation
// lives in dialogs/; hosts and tests may plug in their own.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace opalgate {

// One row of the token selection dialog.
struct TokenChoiceRow {
  std::string label;
  std::string readerName;
  std::string keySerial;
};

// What the user saw in a message box.
struct ShownMessage {
  std::string text;
  std::string caption;
};

class DialogPort {
 public:
  virtual ~DialogPort() = default;
  // The token selection dialog (CShowkeyDlg): the reader name of the chosen
  // row, or nullopt when the user cancelled.
  virtual std::optional<std::string> ChooseToken(const std::vector<TokenChoiceRow>& rows) = 0;
  // A message box with an OK button only and no owner window.
  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
};

// The dialogs in use: the one set with SetDialogPort, else the Qt dialogs
// when the control runs inside a Qt application on its GUI thread, else
// none (a selection is cancelled, a message box is not shown).
DialogPort& Dialogs();
// Replaces the dialogs (null: back to the default). Not owned.
void SetDialogPort(DialogPort* port);

// Answers from a script: each ChooseToken takes the next answer (a reader
// name, or nullopt for Cancel; Cancel when the script has run out), and each
// message box is recorded.
class ScriptedDialogPort final : public DialogPort {
 public:
  void AnswerChooseToken(std::optional<std::string> readerName);
  std::optional<std::string> ChooseToken(const std::vector<TokenChoiceRow>& rows) override;
  void MessageBox(const std::string& text, const std::string& caption) override;

  int ChooseTokenCalls() const;
  std::vector<TokenChoiceRow> LastRows() const;
  std::vector<ShownMessage> Messages() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<TokenChoiceRow> lastRows_;
  std::vector<ShownMessage> messages_;
  int chooseCalls_ = 0;
};

// The Qt dialogs, or null when the control was built without them or no Qt
// application runs on this thread.
DialogPort* QtDialogPortIfAvailable();

}  // namespace opalgate
