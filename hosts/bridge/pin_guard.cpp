#include "pin_guard.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace opalgate::bridge {

PinGuardSettings PinGuardSettings::Sane() const {
  PinGuardSettings s = *this;
  s.delayMs = std::max(s.delayMs, kMinDelayMs);
  s.delayMaxMs = std::max(s.delayMaxMs, s.delayMs);
  s.keepAttempts = std::max(s.keepAttempts, kMinKeepAttempts);
  return s;
}

std::optional<RetryQuery> PinBearing(const MethodInfo& method,
                                     const std::vector<client::Arg>& args) {
  // The method's own description in the list says whether the token may
  // compare a PIN during it.
  if (!method.ComparesPin()) return std::nullopt;
  const auto first = [&] { return args.empty() ? client::Arg::Missing() : args.front(); };
  const std::string_view name = method.name;
  // The token whose count tells: by certificate name, by key serial, or the
  // selected (or only) token.
  if (name == "VerifyPin")
    return RetryQuery{FindMethod(std::string_view("getPinInfoByCN")), {first()}, false};
  if (name == "changePassword")
    return RetryQuery{FindMethod(std::string_view("getPinInfoBySN")), {first()}, false};
  return RetryQuery{FindMethod(std::string_view("getPinInfo")), {}, true};
}

PinGuard::PinGuard(PinGuardSettings settings, Clock clock)
    : settings_(settings.Sane()), clock_(std::move(clock)) {}

int64_t PinGuard::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t PinGuard::WaitLeft(const std::string& origin) const {
  const auto it = origins_.find(origin);
  if (it == origins_.end()) return 0;
  return std::max<int64_t>(0, it->second.notBefore - now());
}

bool PinGuard::MaySpend(std::optional<int> retriesLeft) const {
  // None left: the token refuses without counting, so nothing is spent.
  return !retriesLeft || *retriesLeft <= 0 || *retriesLeft > settings_.keepAttempts;
}

void PinGuard::Answered(const std::string& origin, std::optional<int> before,
                        std::optional<int> after, bool succeeded) {
  const bool wrong = before && after ? *after < *before : !succeeded;
  if (!wrong) {
    if (succeeded) origins_.erase(origin);
    return;
  }
  OriginState& s = origins_[origin];
  ++s.wrong;
  int64_t delay = settings_.delayMs;
  for (int i = 1; i < s.wrong && delay < settings_.delayMaxMs; ++i) delay *= 2;
  s.notBefore = now() + std::min(delay, settings_.delayMaxMs);
}

}  // namespace opalgate::bridge
