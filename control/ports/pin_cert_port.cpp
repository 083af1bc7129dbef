// The PIN dialog and the certificate picker behind the dialog interface: the
// defaults every port inherits, and the scripted answers of tests and hosts.
#include <utility>

#include "dialog_port.h"
#include "platform/cert.h"
#include "secure_pin.h"
#include "window_dialogs.h"

namespace opalgate {

// A port that cannot ask for a PIN or a certificate answers Cancel.
bool DialogPort::EnterPin(uint32_t, uint32_t, SecurePinBlock&) { return false; }

// The default web-PIN path keeps only the request's length limits and goes through EnterPin, so a
// port that overrides only EnterPin also answers web PIN requests.
bool DialogPort::EnterWebPin(const WebPinRequest& request, SecurePinBlock& block) {
  return EnterPin(request.minLength, request.maxLength, block);
}

// The default picker selects nothing: nullopt is the Cancel answer, while a value would be an
// index into the store vector passed in.
std::optional<size_t> DialogPort::SelectCertificate(
    const std::vector<const plat::cert::Certificate*>&, const CertificateFilter&) {
  return std::nullopt;
}

// Each call queues one answer for the next PIN request, in order. A PIN is copied into a secure
// string, then the caller's string is zeroed in place so its plain text does not stay in the
// moved-in parameter. nullopt queues a Cancel.
void ScriptedDialogPort::AnswerPin(std::optional<std::string> pin) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pin) {
    pinAnswers_.push_back({plat::SecureString(std::string_view(*pin)), false});
    plat::SecureZero(pin->data(), pin->size());
  } else {
    pinAnswers_.push_back({std::nullopt, false});
  }
}

// Queues an entry that passes that one request to the window system's dialog instead of typing a
// scripted PIN.
void ScriptedDialogPort::AnswerPinWithWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  pinAnswers_.push_back({std::nullopt, true});
}

// Every request is counted, answered or not, so EnterPinCalls includes those that find the queue
// empty. An empty queue yields nullopt, which typePin treats as Cancel.
std::optional<ScriptedDialogPort::PinAnswer> ScriptedDialogPort::nextPin() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pinCalls_;
  if (pinAnswers_.empty()) return std::nullopt;
  std::optional<PinAnswer> answer(std::move(pinAnswers_.front()));
  pinAnswers_.pop_front();
  return answer;
}

// A window entry when WindowDialogPort returns null answers Cancel; it does not fall back to the
// next queued answer.
bool ScriptedDialogPort::EnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block) {
  std::optional<PinAnswer> answer = nextPin();
  if (answer && answer->window) {
    DialogPort* window = WindowDialogPort();
    return window && window->EnterPin(minLength, maxLength, block);
  }
  return typePin(std::move(answer), minLength, maxLength, block);
}

bool ScriptedDialogPort::EnterWebPin(const WebPinRequest& request, SecurePinBlock& block) {
  std::optional<PinAnswer> answer = nextPin();
  if (answer && answer->window) {
    DialogPort* window = WindowDialogPort();
    return window && window->EnterWebPin(request, block);
  }
  return typePin(std::move(answer), request.minLength, request.maxLength, block);
}

// Scripted answers show nothing, so only the window system's dialogs can be open to close.
void ScriptedDialogPort::CloseDialogs() {
  if (DialogPort* window = WindowDialogPort()) window->CloseDialogs();
}

bool ScriptedDialogPort::typePin(std::optional<PinAnswer> scripted, uint32_t minLength,
                                 uint32_t maxLength, SecurePinBlock& block) {
  // Both an empty queue and a queued Cancel arrive here without a PIN and return false, leaving
  // block untouched.
  if (!scripted || !scripted->pin) return false;
  plat::SecureString& answer = *scripted->pin;
  // Typed key by key into the same field model the dialog uses: the length
  // cap applies, and the window only ever shows stars.
  SecurePinText field(maxLength);
  plat::SecureString window;
  // Each character is fed as the dialog would see it: the accepted text so far as stars plus the
  // new key. For example, after two accepted keys the window text is "**" followed by the third
  // character. Characters the field rejects, including those past maxLength, are skipped.
  for (char c : answer) {
    if (!field.AcceptsCharacter(static_cast<uint8_t>(c))) continue;
    window.assign(field.Count(), '*');
    window.push_back(c);
    SecurePinText::Display shown;
    field.TextUpdated(window, window.size(), &shown);
  }
  // Wiped before the OK check, so a rejected PIN leaves no plain copy either.
  answer.Wipe();
  // The dialog's OK rule.
  const bool okEnabled =
      field.Changed() && field.Count() >= minLength && field.Count() <= maxLength;
  // With minLength 4, a scripted "12" gives Count 2, OK stays disabled and the request is
  // cancelled rather than sent short.
  if (!okEnabled) return false;
  field.BuildBlock(block);
  return true;
}

void ScriptedDialogPort::AnswerCertificate(std::optional<std::string> displayName) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificateAnswers_.push_back(std::move(displayName));
}

// The offered rows are built before locking, so the filter and display-name calls run outside the
// mutex. Null store entries and those the filter rejects are never offered.
std::optional<size_t> ScriptedDialogPort::SelectCertificate(
    const std::vector<const plat::cert::Certificate*>& store, const CertificateFilter& filter) {
  std::vector<std::pair<size_t, std::string>> offered;
  for (size_t i = 0; i < store.size(); ++i)
    if (store[i] && (!filter || filter(*store[i])))
      offered.emplace_back(i, plat::cert::SimpleDisplayName(*store[i]));
  std::lock_guard<std::mutex> lock(mutex_);
  ++certificateCalls_;
  // Holds only the latest call's names, replaced even when no answer is queued.
  offeredCertificates_.clear();
  for (const auto& row : offered) offeredCertificates_.push_back(row.second);
  if (certificateAnswers_.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(certificateAnswers_.front());
  certificateAnswers_.pop_front();
  if (!answer) return std::nullopt;
  // The first offered certificate whose simple display name equals the answer wins, so among
  // duplicate names the lowest store index is returned. A name not offered cancels. The index is
  // into store, not into the offered list.
  for (const auto& row : offered)
    if (row.second == *answer) return row.first;
  return std::nullopt;
}

int ScriptedDialogPort::EnterPinCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pinCalls_;
}

int ScriptedDialogPort::SelectCertificateCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certificateCalls_;
}

std::vector<std::string> ScriptedDialogPort::OfferedCertificates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offeredCertificates_;
}

}  // namespace opalgate
