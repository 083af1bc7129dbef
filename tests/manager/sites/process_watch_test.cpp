// The browser process count: processes of the watched executable, found by a
// /proc walk after processes were created and dropped as soon as they end.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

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

// Listing all of /proc is most of a walk's cost: after the first, a walk
// lists only the ids created since the one before.
TEST_F(ProcessWatch, WalksListOnlyIdsCreatedSinceTheLast) {
  // Enough processes that a full listing is plainly told from a partial one.
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleepPath, seconds, nullptr};
  for (int i = 0; i < 40; ++i) {
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  BrowserProcessCounter counter(name, "/proc", 200, 0);
  EXPECT_EQ(counter.FullScan(), 0);
  const size_t all = counter.LastWalkListed();
  EXPECT_GE(all, 40u);
  ASSERT_TRUE(counter.ListsOnlyNewIds());
  // Other tests may create processes meanwhile, but not half the machine's.
  EXPECT_EQ(counter.FullScan(), 0);
  EXPECT_LT(counter.LastWalkListed(), all / 2);

  const pid_t a = Start();
  EXPECT_EQ(counter.FullScan(), 1);
  EXPECT_GE(counter.LastWalkListed(), 1u);
  EXPECT_LT(counter.LastWalkListed(), all / 2);
  // Listed no more, it is still counted, and its end still shows.
  EXPECT_EQ(counter.FullScan(), 1);
  Stop(a);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.FullScan(), 0);
}

// A launcher that execs the browser keeps its id: a walk that no longer
// lists the id must still look at it again while it is young.
TEST_F(ProcessWatch, ALauncherThatExecsTheBrowserLaterIsCounted) {
  BrowserProcessCounter counter(name, "/proc", 200, 0);
  EXPECT_EQ(counter.FullScan(), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], 0);
  posix_spawn_file_actions_addclose(&actions, go[1]);
  const std::string script = "read line; exec '" + exe.string() + "' 60";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  children.push_back(pid);
  close(go[0]);
  const auto exeOf = [pid] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  };
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (int i = 0; i < 2000 && exeOf() == self; ++i) usleep(1000);

  EXPECT_EQ(counter.FullScan(), 0);  // the shell, waiting
  ASSERT_EQ(write(go[1], "\n", 1), 1);
  close(go[1]);
  for (int i = 0; i < 2000 && exeOf() != exe; ++i) usleep(1000);
  ASSERT_EQ(exeOf(), exe);
  EXPECT_EQ(counter.FullScan(), 1);
}

TEST_F(ProcessWatch, CostlyWalksAreSpacedOut) {
  // A tiny share of time for walks: one walk of this machine's /proc already
  // pushes the next far beyond the interval. The first walk, which judges
  // every process, does not count: the walks after it cost far less.
  BrowserProcessCounter counter(name, "/proc", 200, 1e-9);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.WalkSpacingMs(), 200);
  EXPECT_EQ(counter.FullScan(), 0);
  EXPECT_GT(counter.WalkSpacingMs(), 200);
  Start();
  clock.Advance(200);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.Scans(), 2u);
  clock.Advance(counter.WalkSpacingMs());
  EXPECT_EQ(counter.Count(), 1);
}

// With nothing counted only a walk can change the count, so the ticks until
// the next look for new processes can be skipped; with something counted its
// ends are looked for every tenth of a second.
TEST_F(ProcessWatch, TicksSkippedLongWhileNothingIsCountedAndBrieflyWhileSomethingIs) {
  BrowserProcessCounter counter(name, "/proc", 200, 0);
  EXPECT_EQ(counter.QuietMs(), 0);  // never walked yet
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.QuietMs(), BrowserProcessCounter::kIdleLookMs);
  // With nothing counted, new processes are looked for once a second.
  clock.Advance(150);
  EXPECT_EQ(counter.QuietMs(), BrowserProcessCounter::kIdleLookMs);
  clock.Advance(BrowserProcessCounter::kIdleLookMs);

  const pid_t a = Start();
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_EQ(counter.QuietMs(), BrowserProcessCounter::kCountedLookMs);
  clock.Advance(500);
  EXPECT_EQ(counter.QuietMs(), BrowserProcessCounter::kCountedLookMs);
  // The tick after the end sees it; from then on nothing is counted.
  Stop(a);
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(counter.QuietMs(), BrowserProcessCounter::kIdleLookMs);
}

TEST_F(ProcessWatch, OtherProgramsDoNotCount) {
  BrowserProcessCounter counter("no-such-browser-here");
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(LowerFileName("/usr/lib/Chromium/CHROMIUM"), "chromium");
}

// A /proc of our own making: what the walks read of each process, and the
// signs that make a walk worth it.
class FakeProc : public ::testing::Test {
 public:                               // the cases below change it through a reference
  static constexpr uint64_t kOld = 1;  // started a tick after boot
  static uint64_t Young() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  }
  void SetUp() override {
    plat::SetClockForTesting(&clock);
    proc = root.path() / "proc";
    std::filesystem::create_directories(proc);
    LastId(1);
  }
  void TearDown() override { plat::SetClockForTesting(nullptr); }
  void LastId(int id) { std::ofstream(proc / "loadavg") << "0.00 0.01 0.05 1/120 " << id << "\n"; }
  // A process (or, with `tgid` another id, a thread) running `exe`; an empty
  // `exe` is a kernel thread.
  void Add(int id, uint64_t start, const std::string& exe, int tgid = 0) {
    const std::filesystem::path d = proc / std::to_string(id);
    std::filesystem::create_directories(d);
    std::ofstream(d / "stat") << id << " (a) b) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                              << start << " 1000 100\n";
    std::ofstream(d / "status") << "Name:\ta\nUmask:\t0022\nState:\tS\nTgid:\t"
                                << (tgid ? tgid : id) << "\nPid:\t" << id << "\n";
    std::ofstream(d / "mem");
    SetExe(id, exe);
  }
  void SetExe(int id, const std::string& exe) {
    const std::filesystem::path link = proc / std::to_string(id) / "exe";
    std::error_code ec;
    std::filesystem::remove(link, ec);
    if (!exe.empty()) std::filesystem::create_symlink(exe, link);
  }
  // Kept aside rather than deleted: a file system may hand a deleted
  // folder's inode number to the next one made, and the real /proc gives a
  // new process a new number.
  void Remove(int id) {
    const std::filesystem::path ended = root.path() / "ended" / std::to_string(++removed_);
    std::filesystem::create_directories(ended.parent_path());
    std::filesystem::rename(proc / std::to_string(id), ended);
  }
  int removed_ = 0;

  FakeRoot root;
  plat::ManualClock clock;
  std::filesystem::path proc;
};

TEST_F(FakeProc, WalksJudgeOnlyIdsNotSeenBefore) {
  Add(2, kOld, "");
  Add(100, kOld, "/usr/lib/chromium/chromium");
  Add(101, kOld, "/usr/bin/bash");
  Add(102, kOld, "/usr/lib/chromium/chromium (deleted)");
  BrowserProcessCounter counter("chromium", proc.string(), 200, 0);
  EXPECT_EQ(counter.FullScan(), 2);
  // A folder's listing positions are no process ids: every walk lists it all.
  EXPECT_FALSE(counter.ListsOnlyNewIds());

  // Known processes are not read again: what their files say now is not looked at.
  SetExe(101, "/usr/lib/chromium/chromium");
  std::filesystem::remove(proc / "100" / "stat");
  std::filesystem::remove(proc / "100" / "exe");
  EXPECT_EQ(counter.FullScan(), 2);

  // An id that came back for another process is told apart by its start time ...
  Remove(101);
  Add(101, kOld + 5, "/usr/lib/chromium/chromium");
  EXPECT_EQ(counter.FullScan(), 3);
  // ... and one listed anew with the start time it had is the same process.
  Remove(102);
  Add(102, kOld, "/usr/bin/bash");
  EXPECT_EQ(counter.FullScan(), 3);

  // Ended processes leave the count; their ids are forgotten.
  Remove(100);
  Remove(102);
  EXPECT_EQ(counter.FullScan(), 1);
  Add(102, kOld, "/usr/bin/bash");
  EXPECT_EQ(counter.FullScan(), 1);
}

TEST_F(FakeProc, AYoungProcessIsJudgedAgainUntilItIsOld) {
  // A launcher script that execs the browser keeps its id and start time.
  Add(300, Young(), "/usr/bin/dash");
  BrowserProcessCounter counter("chromium", proc.string(), 200, 0);
  EXPECT_EQ(counter.FullScan(), 0);
  SetExe(300, "/usr/lib/chromium/chromium");
  EXPECT_EQ(counter.FullScan(), 1);
}

TEST_F(FakeProc, WalksFollowWhatCanChangeTheCount) {
  Add(2, kOld, "");
  Add(50, kOld, "/usr/bin/bash");
  Add(51, kOld, "/usr/bin/bash");
  LastId(51);
  BrowserProcessCounter counter("chromium", proc.string(), 200, 0);
  EXPECT_EQ(counter.Count(), 0);
  const struct {
    const char* what;
    std::function<void(FakeProc&)> change;
    bool walks;
  } cases[] = {
      {"nothing created", [](FakeProc&) {}, false},
      {"a thread created while a process ended",
       [](FakeProc& f) {
         f.Remove(51);
         f.Add(61, kOld, "", 50);
         f.LastId(61);
       },
       false},
      {"a process created while another ended",
       [](FakeProc& f) {
         f.Remove(61);
         f.Add(62, kOld, "/usr/bin/bash");
         f.LastId(62);
       },
       true},
      {"a process created",
       [](FakeProc& f) {
         f.Add(63, kOld, "/usr/bin/bash");
         f.LastId(63);
       },
       true},
      {"a short-lived process came and went", [](FakeProc& f) { f.LastId(64); }, false},
      {"a process ended, nothing created", [](FakeProc& f) { f.Remove(63); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*this);
    clock.Advance(200);
    const uint64_t before = counter.Scans();
    EXPECT_EQ(counter.Count(), 0);
    EXPECT_EQ(counter.Scans() - before, c.walks ? 1u : 0u);
  }
  // Now and then a walk comes whatever the signs say.
  clock.Advance(5000);
  const uint64_t before = counter.Scans();
  counter.Count();
  EXPECT_EQ(counter.Scans(), before + 1);
}

}  // namespace
