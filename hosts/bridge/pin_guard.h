// Keeps pages from guessing PINs through the bridge: after each wrong answer
// an origin waits longer before its next PIN-bearing call, and no page may
// spend the token's last attempts (the holder is told instead). Other hosts
// of the control are not affected: this lives in the bridge only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dispatch_client.h"
#include "method_table.h"

namespace opalgate::bridge {

struct PinGuardSettings {
  // Wait after the first wrong answer, doubled for each further one.
  int64_t delayMs = 1000;
  int64_t delayMaxMs = 60000;
  // With this many attempts left or fewer (and more than none), a page's
  // PIN-bearing calls are refused.
  int keepAttempts = 1;

  // The floors: pacing and the last attempt cannot be switched off.
  static constexpr int64_t kMinDelayMs = 100;
  static constexpr int kMinKeepAttempts = 1;
  PinGuardSettings Sane() const;
};

// How the bridge learns the retries left on the token a PIN-bearing call
// will use, through the same control object.
struct RetryQuery {
  const MethodInfo* method = nullptr;
  std::vector<client::Arg> args;
  // Ask only when exactly one token is inserted (the query would otherwise
  // show the token chooser).
  bool singleTokenOnly = false;
};

// Whether the token may compare a PIN during `method` (spending an attempt
// when it is wrong), as the method's description says, and how to ask for
// the retries of its token.
std::optional<RetryQuery> PinBearing(const MethodInfo& method,
                                     const std::vector<client::Arg>& args);

class PinGuard {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  explicit PinGuard(PinGuardSettings settings = {}, Clock clock = {});

  // Milliseconds `origin` still has to wait before its next PIN-bearing call; 0: it may go.
  int64_t WaitLeft(const std::string& origin) const;
  // Whether a page may spend an attempt with `retriesLeft` (unknown: yes,
  // and the answer decides).
  bool MaySpend(std::optional<int> retriesLeft) const;
  // After the call: the retries before and after (when known) and whether
  // the call succeeded. A drop in the count, or a failure when the count is
  // unknown, is a wrong answer; a success clears the origin's record.
  void Answered(const std::string& origin, std::optional<int> before, std::optional<int> after,
                bool succeeded);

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
