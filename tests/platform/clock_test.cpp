/*
 * Tests a settable test clock and the process-wide clock hook. The manual clock either returns
 * from each sleep at once, adding the slept time to its virtual milliseconds, or parks the
 * sleeping thread until another thread advances the time far enough. Every sleep request is
 * recorded in order. The global current clock can be swapped for a test clock and goes back to the
 * system clock when given null.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using plat::ManualClock;

TEST(ManualClockTest, ImmediateSleepAdvancesVirtualTime) {
  // Starts at 1000 ms and Unix second 1700000000: the 200 ms sleep gives 1200, and the 1800 ms
  // advance reaches 3000, which moves the wall time by 2 whole seconds.
  ManualClock clock(ManualClock::SleepMode::Immediate, 1000, 1700000000);
  clock.SleepMs(200);
  // Zero and negative sleeps leave the time at 1200 but still appear in Sleeps().
  clock.SleepMs(0);
  clock.SleepMs(-5);
  EXPECT_EQ(clock.NowMs(), 1200);
  clock.Advance(1800);
  EXPECT_EQ(clock.NowMs(), 3000);
  EXPECT_EQ(clock.NowUnix(), 1700000002) << "wall time moves with it";
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{200, 0, -5}));
  // SetUnix changes only the wall time, so the millisecond counter stays at 3000.
  clock.SetUnix(86400);
  EXPECT_EQ(clock.NowUnix(), 86400);
  EXPECT_EQ(clock.NowMs(), 3000);
}

TEST(ManualClockTest, BlockingSleepWaitsForAdvance) {
  ManualClock clock(ManualClock::SleepMode::Blocking);
  std::atomic<bool> woke{false};
  std::thread worker([&] {
    clock.SleepMs(200);
    woke = true;
    clock.SleepMs(10);
  });
  // Waits until the worker is parked in SleepMs, so no Advance can happen before the sleep begins.
  clock.WaitForSleepers(1);
  clock.Advance(199);
  clock.WaitForSleepers(1);  // still parked on the first sleep
  EXPECT_FALSE(woke);
  // This last millisecond brings the total to 200 and ends the first sleep.
  clock.Advance(1);
  clock.WaitForSleepers(1);  // parked on the second sleep, so the first ended
  EXPECT_TRUE(woke);
  clock.Advance(10);
  worker.join();
  EXPECT_EQ(clock.NowMs(), 210);
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{200, 10}));
}

TEST(ClockTest, CurrentClockCanBeReplaced) {
  ManualClock manual;
  plat::SetClockForTesting(&manual);
  EXPECT_EQ(&plat::CurrentClock(), &manual);
  plat::CurrentClock().SleepMs(5000);  // returns at once
  EXPECT_EQ(manual.NowMs(), 5000);
  plat::SetClockForTesting(nullptr);
  EXPECT_EQ(&plat::CurrentClock(), &plat::SystemClock());
}

TEST(ClockTest, SystemClockTellsRealTime) {
  auto& clock = plat::SystemClock();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(clock.NowUnix() - now), 2);
  const int64_t a = clock.NowMs();
  EXPECT_GE(clock.NowMs(), a);
}

}  // namespace
