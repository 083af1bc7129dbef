// Counts the running processes of one executable that this user may open for
// reading their memory. A full /proc walk costs microseconds per process, so
// the counter walks /proc only after a process has been created (the kernel's
// last-created PID moved), at most once per scan interval, and in between
// only asks the kernel whether the processes it counted have ended (one poll
// on their pidfds). On a machine that creates processes all the time the
// walks are spaced further, so that they take at most `walkShare` of the
// time (a walk of 1000 processes costs milliseconds).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class IProcessCounter {
 public:
  virtual ~IProcessCounter() = default;
  virtual int Count() = 0;
  // How long (ms) from now Count() cannot change, so its ticks may be
  // skipped; 0 when it may change at the next tick.
  virtual int64_t QuietMs() const { return 0; }
};

class BrowserProcessCounter : public IProcessCounter {
 public:
  // `executable`: a path or a name; processes whose executable's file name,
  // lower-cased, equals its lower-cased file name are counted.
  explicit BrowserProcessCounter(const std::string& executable, std::string procRoot = "/proc",
                                 int64_t scanIntervalMs = 200, double walkShare = 0.003);
  ~BrowserProcessCounter() override;
  BrowserProcessCounter(const BrowserProcessCounter&) = delete;
  BrowserProcessCounter& operator=(const BrowserProcessCounter&) = delete;

  int Count() override;
  // With nothing counted only a walk can change the count, and none may
  // happen before the walk spacing has passed since the last one; new
  // processes are looked for once per scan interval.
  int64_t QuietMs() const override;
  // Walks /proc now and counts afresh.
  int FullScan();
  // Asks for a walk at the next opportunity (after starting the browser).
  void RequestScan() { pending_ = true; }

  const std::string& Name() const { return name_; }
  uint64_t Scans() const { return scans_; }
  // The spacing of walks now: the interval, or more after costly walks.
  int64_t WalkSpacingMs() const;

 private:
  struct Tracked {
    pid_t pid;
    int pidfd;  // -1 where pidfds are unavailable
  };
  bool processesCreated();
  void dropEnded();
  void clear();

  std::string name_;
  std::string proc_;
  int64_t interval_;
  double walkShare_;
  int64_t walkCostUs_ = 0;  // CPU time of the last walk
  int loadavg_ = -1;
  std::string lastPid_;
  bool pending_ = true;
  int64_t lastScanMs_ = 0;
  bool scanned_ = false;
  uint64_t scans_ = 0;
  std::vector<Tracked> tracked_;
};

// The lower-cased file name of a path.
std::string LowerFileName(const std::string& path);
