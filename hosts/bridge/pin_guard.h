// Keeps pages from guessing PINs through the bridge: after each wrong answer
// an origin waits longer before its next call that can make the token compare
// a PIN (the method list says which), and no page may spend a token's last
// attempts (the holder is told instead). The control asks the bridge before
// each comparison, holding that token's PIN lock, so the rule holds per token
// and across bridge processes. Other hosts of the control are not affected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace opalgate::bridge {

struct PinGuardSettings {
  // Wait after the first wrong answer, doubled for each further one.
  int64_t delayMs = 1000;
  int64_t delayMaxMs = 60000;
  // With this many attempts left or fewer (and more than none), the control
  // makes a token compare no PIN for a page.
  int keepAttempts = 1;

  // The floors: pacing and the last attempt cannot be switched off.
  static constexpr int64_t kMinDelayMs = 100;
  static constexpr int kMinKeepAttempts = 1;
  PinGuardSettings Sane() const;
};

// Whether a page may spend one of a token's `retriesLeft` PIN attempts when
// `keepAttempts` of them are the holder's. None left: the token refuses
// without counting, so nothing is spent.
bool PagesMaySpend(int retriesLeft, int keepAttempts);

// What the control reported of the PIN comparisons during one call.
struct PinReport {
  bool right = false;  // the token accepted a PIN
  bool wrong = false;  // ... refused one
  std::optional<int>
      keptWith;  // a comparison was not made: this many attempts were left, all the holder's
};

class PinGuard {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  explicit PinGuard(PinGuardSettings settings = {}, Clock clock = {});

  // Milliseconds `origin` still has to wait before its next PIN-bearing call; 0: it may go.
  int64_t WaitLeft(const std::string& origin) const;
  // Whether a page may spend one of `retriesLeft` attempts.
  bool MaySpend(int retriesLeft) const;
  // After a call that can make the token compare a PIN, with what the
  // control reported: a wrong PIN makes the origin wait (so does a failure
  // the control reported nothing about); a right one clears its record.
  void Answered(const std::string& origin, const PinReport& report, bool succeeded);

  const PinGuardSettings& Settings() const { return settings_; }

 private:
  struct OriginState {
    int wrong = 0;
    int64_t notBefore = 0;
  };
  int64_t now() const;

  PinGuardSettings settings_;
  Clock clock_;
  std::map<std::string, OriginState> origins_;
};

}  // namespace opalgate::bridge
