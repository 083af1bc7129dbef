// Time as the programs see it. Every fixed wait of the design (200 ms after a
// device change, the 10 ms browser-watch tick, the 5 s popup) goes through
// CurrentClock(), so a test swaps in a ManualClock and never really waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace plat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds from an arbitrary origin; for intervals only.
  virtual int64_t NowMs() = 0;
  // Waits `ms` milliseconds (nothing when ms <= 0).
  virtual void SleepMs(int64_t ms) = 0;
  // Wall-clock seconds since 1970-01-01 UTC; input to local-time conversions.
  virtual int64_t NowUnix() = 0;
};

// The real clock (CLOCK_MONOTONIC, CLOCK_REALTIME, nanosleep).
Clock& SystemClock();

// The clock the code under test uses: SystemClock() unless a test set another.
Clock& CurrentClock();
// Installs `clock` process-wide (nullptr restores the system clock). The caller
// keeps ownership and must keep it alive until it is replaced.
void SetClockForTesting(Clock* clock);

// A clock that moves only when told. All members are thread-safe.
//
// Sleep modes:
//  - Immediate (default): SleepMs advances virtual time by `ms` and returns at
//    once, so single-threaded code runs through its waits instantly.
//  - Blocking: SleepMs returns only when another thread has advanced virtual
//    time to the sleeper's deadline, so a test steps a worker thread through
//    its waits. WaitForSleepers lets the test know the worker is parked.
class ManualClock : public Clock {
 public:
  enum class SleepMode { Immediate, Blocking };

  explicit ManualClock(SleepMode mode = SleepMode::Immediate, int64_t startMs = 0,
                       int64_t startUnix = 1700000000);

  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;
  int64_t NowUnix() override;

  // Moves monotonic and wall time forward by `ms` and wakes due sleepers.
  void Advance(int64_t ms);
  // Sets the wall clock (seconds) without touching monotonic time.
  void SetUnix(int64_t unixSeconds);

  // Every SleepMs duration requested so far, in call order.
  std::vector<int64_t> Sleeps() const;
  // Blocks until at least `count` threads are inside a blocking SleepMs and
  // not yet due (so a sleeper that was just released does not count).
  void WaitForSleepers(int count);

 private:
  const SleepMode mode_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int64_t nowMs_;
  int64_t unixMs_;
  std::multiset<int64_t> deadlines_;  // of blocked sleepers
  std::vector<int64_t> sleeps_;
};

}  // namespace plat
