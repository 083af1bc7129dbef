/*
 * Clamps the pacing settings to their floors, decides whether a page may spend one of a token's
 * remaining PIN attempts, and keeps per-origin records of wrong answers with a deadline before the
 * next PIN-bearing call. Answered records what a call reported and WaitLeft reads the resulting
 * deadline before the next call. Both read time through now(), which uses the injected clock when
 * one is given and the steady clock otherwise. All state lives in one map keyed by origin, held by
 * each PinGuard object.
 */
#include "pin_guard.h"

#include <algorithm>
#include <chrono>

namespace opalgate::bridge {

// Order matters: delayMaxMs is raised to the already floored delayMs, so delayMs 50 with
// delayMaxMs 20 becomes 100 and 100.
PinGuardSettings PinGuardSettings::Sane() const {
  PinGuardSettings s = *this;
  s.delayMs = std::max(s.delayMs, kMinDelayMs);
  s.delayMaxMs = std::max(s.delayMaxMs, s.delayMs);
  s.keepAttempts = std::max(s.keepAttempts, kMinKeepAttempts);
  return s;
}

// With keepAttempts 1: retriesLeft 3 gives true, 1 gives false, and 0 or a negative count gives
// true because nothing would be spent.
bool PagesMaySpend(int retriesLeft, int keepAttempts) {
  return retriesLeft <= 0 || retriesLeft > keepAttempts;
}

PinGuard::PinGuard(PinGuardSettings settings, Clock clock)
    : settings_(settings.Sane()), clock_(std::move(clock)) {}

int64_t PinGuard::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An origin with no record waits 0, and a deadline already passed gives 0 rather than a negative
// wait.
int64_t PinGuard::WaitLeft(const std::string& origin) const {
  const auto it = origins_.find(origin);
  if (it == origins_.end()) return 0;
  return std::max<int64_t>(0, it->second.notBefore - now());
}

bool PinGuard::MaySpend(int retriesLeft) const {
  return PagesMaySpend(retriesLeft, settings_.keepAttempts);
}

// The origin is paced when the control reported a refused PIN, or when the call failed and nothing
// was reported. The record is erased only on a reported right PIN or an unreported success, so a
// report carrying only keptWith leaves it as it was. The delay doubles per earlier wrong answer
// and the loop stops once it reaches the cap, which also keeps large counts from overflowing. With
// 1000 and 60000, the eighth wrong answer reaches 64000 and is cut to 60000.
void PinGuard::Answered(const std::string& origin, const PinReport& report, bool succeeded) {
  const bool told = report.right || report.wrong || report.keptWith;
  const bool wrong = report.wrong || (!told && !succeeded);
  if (!wrong) {
    if (report.right || (!told && succeeded)) origins_.erase(origin);
    return;
  }
  OriginState& s = origins_[origin];
  ++s.wrong;
  int64_t delay = settings_.delayMs;
  for (int i = 1; i < s.wrong && delay < settings_.delayMaxMs; ++i) delay *= 2;
  s.notBefore = now() + std::min(delay, settings_.delayMaxMs);
}

}  // namespace opalgate::bridge
