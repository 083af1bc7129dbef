/*
 * Supplies the clock the program reads. It is a real monotonic and wall clock unless a test
 * installs an override through the atomic pointer that CurrentClock reads. ManualClock's time
 * moves only through Advance, or through SleepMs in Immediate mode. In the other mode a sleeper
 * registers an absolute deadline and blocks on the condition variable until Advance moves time to
 * or past it. WaitForSleepers lets a test wait until enough sleepers are parked before it
 * advances.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>

namespace plat {

namespace {

int64_t readClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class RealClock final : public Clock {
 public:
  int64_t NowMs() override { return readClockMs(CLOCK_MONOTONIC); }
  int64_t NowUnix() override { return readClockMs(CLOCK_REALTIME) / 1000; }
  void SleepMs(int64_t ms) override {
    if (ms <= 0) return;
    // Splits ms into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}; after a signal
    // interrupts it, the sleep resumes with the remaining time.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
};

std::atomic<Clock*> g_override{nullptr};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = g_override.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClockForTesting(Clock* clock) { g_override.store(clock, std::memory_order_release); }

ManualClock::ManualClock(SleepMode mode, int64_t startMs, int64_t startUnix)
    : mode_(mode), nowMs_(startMs), unixMs_(startUnix * 1000) {}

int64_t ManualClock::NowMs() {
  std::lock_guard lock(mutex_);
  return nowMs_;
}

int64_t ManualClock::NowUnix() {
  std::lock_guard lock(mutex_);
  // Floor division, so times before 1970 still count down correctly.
  return unixMs_ >= 0 ? unixMs_ / 1000 : -((-unixMs_ + 999) / 1000);
}

void ManualClock::SleepMs(int64_t ms) {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(ms);
  // Zero and negative sleeps are still recorded in Sleeps but never block or move time.
  if (ms <= 0) return;
  if (mode_ == SleepMode::Immediate) {
    nowMs_ += ms;
    unixMs_ += ms;
    changed_.notify_all();
    return;
  }
  // The deadline is absolute in manual time, so each of several sleepers wakes once Advance
  // reaches its own deadline.
  const int64_t deadline = nowMs_ + ms;
  auto it = deadlines_.insert(deadline);
  changed_.notify_all();
  // The wait releases mutex_, which lets Advance and WaitForSleepers run while this thread sleeps.
  changed_.wait(lock, [&] { return nowMs_ >= deadline; });
  deadlines_.erase(it);
}

void ManualClock::Advance(int64_t ms) {
  std::lock_guard lock(mutex_);
  if (ms > 0) {
    nowMs_ += ms;
    unixMs_ += ms;
  }
  changed_.notify_all();
}

void ManualClock::SetUnix(int64_t unixSeconds) {
  std::lock_guard lock(mutex_);
  unixMs_ = unixSeconds * 1000;
}

std::vector<int64_t> ManualClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ManualClock::WaitForSleepers(int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    // Counts only deadlines still in the future; sleepers already due are about to wake and do not
    // count.
    auto due = deadlines_.upper_bound(nowMs_);
    return std::distance(due, deadlines_.end()) >= count;
  });
}

}  // namespace plat
