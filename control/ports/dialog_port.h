// The dialogs the control shows, behind a small interface so the services
// can be used and tested without a window system. The Qt implementation
// lives in dialogs/ and is plugged in where the module starts
// (window_dialogs.h); hosts and tests may plug in their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/secure.h"

namespace plat::cert {
class Certificate;
}

namespace opalgate {

class SecurePinBlock;  // secure_pin.h

// Whether the certificate picker offers a certificate of the user's store.
using CertificateFilter = std::function<bool(const plat::cert::Certificate&)>;

// One row of the token selection dialog.
struct TokenChoiceRow {
  std::string label;
  std::string readerName;
  std::string keySerial;
};

// What the PIN dialog of a page's sign-in or signature shows.
struct WebPinRequest {
  uint32_t minLength = 0;
  uint32_t maxLength = 0;
  bool sign = false;     // false: the page asks the holder to log in
  std::string origin;    // the page asking
  std::string hashName;  // sign: "SHA-256"...
  std::string hashHex;   // sign: the hash to be signed
  std::string subject;   // the certificate's simple display name
  int retriesLeft = -1;  // -1: unknown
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

  // The PIN dialog (CVerifyPinDlg) with the PIN length range: true when the
  // user confirmed with OK, `block` then holding the PIN in its masked form.
  // The default cancels.
  virtual bool EnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block);
  // The certificate picker over the user's store: the index in `store` of
  // the chosen certificate, or nullopt when the user cancelled. Only the
  // certificates `filter` accepts are offered. The default cancels.
  virtual std::optional<size_t> SelectCertificate(
      const std::vector<const plat::cert::Certificate*>& store, const CertificateFilter& filter);
  // The PIN dialog of a page's sign-in or signature, naming the origin and,
  // for a signature, showing the hash. The default is the PIN dialog above.
  virtual bool EnterWebPin(const WebPinRequest& request, SecurePinBlock& block);
  // Closes the dialogs this port shows now as cancelled; callable from any
  // thread. The default has nothing to close.
  virtual void CloseDialogs() {}
};

// The dialogs in use: the one set with SetDialogPort, else the window
// system's dialogs (window_dialogs.h) when they can be shown on this thread,
// else none (a selection is cancelled, a message box is not shown).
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

  // Each EnterPin types the next answer into the PIN field, one character
  // after the other, and presses OK when the dialog's rule allows it; nullopt
  // (or a script run out, or an OK that stays disabled) is Cancel.
  void AnswerPin(std::optional<std::string> pin);
  // The next PIN dialog is the window system's own, left open until the user
  // or the host closes it (a host's time-out, tested without a person).
  void AnswerPinWithWindow();
  bool EnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block) override;
  bool EnterWebPin(const WebPinRequest& request, SecurePinBlock& block) override;
  void CloseDialogs() override;
  // Each SelectCertificate picks the first offered certificate whose simple
  // display name is the answer; nullopt (or no such row, or a script run
  // out) is Cancel. The names offered are recorded.
  void AnswerCertificate(std::optional<std::string> displayName);
  std::optional<size_t> SelectCertificate(const std::vector<const plat::cert::Certificate*>& store,
                                          const CertificateFilter& filter) override;
  int EnterPinCalls() const;
  int SelectCertificateCalls() const;
  // Simple display names of the certificates the last picker offered.
  std::vector<std::string> OfferedCertificates() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<TokenChoiceRow> lastRows_;
  std::vector<ShownMessage> messages_;
  int chooseCalls_ = 0;
  struct PinAnswer {
    std::optional<plat::SecureString> pin;  // wiped when used
    bool window = false;
  };
  // The next answer, and whether the window system's dialog gives it.
  std::optional<PinAnswer> nextPin();
  bool typePin(std::optional<PinAnswer> answer, uint32_t minLength, uint32_t maxLength,
               SecurePinBlock& block);
  std::deque<PinAnswer> pinAnswers_;
  std::deque<std::optional<std::string>> certificateAnswers_;
  std::vector<std::string> offeredCertificates_;
  int pinCalls_ = 0;
  int certificateCalls_ = 0;
};

}  // namespace opalgate
