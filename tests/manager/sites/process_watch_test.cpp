// The browser process count: processes of the watched executable, found by a
// /proc walk after processes were created and dropped as soon as they end.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fake_root.h"
#include "platform/clock.h"
#include "process_watch.h"

extern char** environ;

namespace {

class ProcessWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetClockForTesting(&clock);
    // A program of our own name, so no other process on the machine counts,
    // not even one started by a test of this file running in parallel.
    name = "kswatchedbrowser" + std::to_string(getpid());
    exe = root.path() / ("KsWatchedBrowser" + std::to_string(getpid()));
    std::filesystem::copy_file("/bin/sleep", exe);
  }
  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    plat::SetClockForTesting(nullptr);
  }
  pid_t Start() {
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
    // Until the exec is done the child still runs the test program.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) break;
      usleep(1000);
    }
    return pid;
  }
  void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    // Counted as ended already while a zombie; reaping is the parent's affair.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }

  FakeRoot root;
  plat::ManualClock clock;
  std::string name;
  std::filesystem::path exe;
  std::vector<pid_t> children;
};

TEST_F(ProcessWatch, CountsStartsAfterTheIntervalAndEndsAtOnce) {
  const pid_t a = Start();
  // No walk budget: the spacing stays the interval whatever a walk costs here.
  BrowserProcessCounter counter("/opt/elsewhere/" + name, "/proc", 200, 0);
  EXPECT_EQ(counter.Name(), name);
  EXPECT_EQ(counter.Count(), 1);
  const uint64_t scans = counter.Scans();

  // Nothing created: the next ticks do not walk /proc. (Other processes of
  // the machine may be created meanwhile; the interval still holds.)
  EXPECT_EQ(counter.Count(), 1);
  Start();
  // Within the interval the new process is not seen yet ...
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_EQ(counter.Scans(), scans);
  // ... and after it, it is.
  clock.Advance(200);
  EXPECT_EQ(counter.Count(), 2);
  EXPECT_EQ(counter.Scans(), scans + 1);

  // An end shows on the very next tick, without a walk.
  Stop(a);
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_EQ(counter.Scans(), scans + 1);
  EXPECT_EQ(counter.FullScan(), 1);
}

TEST_F(ProcessWatch, CostlyWalksAreSpacedOut) {
  // A tiny share of time for walks: one walk of this machine's /proc already
  // pushes the next far beyond the interval.
  BrowserProcessCounter counter(name, "/proc", 200, 1e-9);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_GT(counter.WalkSpacingMs(), 200);
  Start();
  clock.Advance(200);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.Scans(), 1u);
  clock.Advance(counter.WalkSpacingMs());
  EXPECT_EQ(counter.Count(), 1);
}

// With nothing counted only a walk can change the count, so the ticks until
// the next walk may happen can be skipped; with something counted every tick
// must look for ends.
TEST_F(ProcessWatch, QuietOnlyWhileNothingIsCountedAndNoWalkCanHappen) {
  BrowserProcessCounter counter(name, "/proc", 200, 0);
  EXPECT_EQ(counter.QuietMs(), 0);  // never walked yet
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.QuietMs(), 200);
  // With nothing counted, new processes are looked for once per scan interval.
  clock.Advance(150);
  EXPECT_EQ(counter.QuietMs(), 200);
  clock.Advance(100);

  const pid_t a = Start();
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_EQ(counter.QuietMs(), 0);
  clock.Advance(500);
  EXPECT_EQ(counter.QuietMs(), 0);
  // The tick after the end sees it; from then on nothing is counted.
  Stop(a);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.QuietMs(), 200);
}

TEST_F(ProcessWatch, OtherProgramsDoNotCount) {
  BrowserProcessCounter counter("no-such-browser-here");
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(LowerFileName("/usr/lib/Chromium/CHROMIUM"), "chromium");
}

}  // namespace
