// Counts the running processes of one executable that this user may open for
// reading their memory. Judging a process costs a few system calls, so a
// /proc walk judges only process ids it has not seen before (an id that comes
// back for another process is told apart by its start time) and otherwise
// reads nothing but the /proc directory itself. Walks follow what can change
// the count: the number of processes moved, or the last-created id is a
// process rather than a thread; at most once per scan interval, and in
// between the counter only asks the kernel whether the processes it counted
// have ended (one poll on their pidfds). On a machine that creates processes
// all the time the walks are spaced further, so that they take at most
// `walkShare` of the time.
//
// Listing all of /proc costs the kernel about a microsecond a process, which
// is most of a walk. On a real /proc a walk therefore lists only the ids
// created since the last one: the kernel hands out ids upwards from the
// last-created id of /proc/loadavg, and /proc can be read from any id on.
// A full listing still comes after the id counter wrapped and now and then,
// to forget the ids of processes that ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class IProcessCounter {
 public:
  virtual ~IProcessCounter() = default;
  virtual int Count() = 0;
  // How long (ms) from now its ticks may be skipped: Count() cannot change
  // in that time, or a change seen that much later makes no difference to
  // anyone; 0 when the next tick must count.
  virtual int64_t QuietMs() const { return 0; }
};

class BrowserProcessCounter : public IProcessCounter {
 public:
  // `executable`: a path or a name; processes whose executable's file name,
  // lower-cased, equals its lower-cased file name are counted.
  explicit BrowserProcessCounter(const std::string& executable, std::string procRoot = "/proc",
                                 int64_t scanIntervalMs = 200, double walkShare = 0.0005);
  ~BrowserProcessCounter() override;
  BrowserProcessCounter(const BrowserProcessCounter&) = delete;
  BrowserProcessCounter& operator=(const BrowserProcessCounter&) = delete;

  int Count() override;
  // With nothing counted only a walk can change the count, and none may
  // happen before the walk spacing has passed since the last one; new
  // processes are then looked for once every kIdleLookMs. With processes
  // counted, their ends are looked for every kCountedLookMs.
  int64_t QuietMs() const override;
  // A browser is seen within a second of its start, soon enough for a
  // notice that follows its end; each look more often is a wake-up, which
  // costs an idle machine more than the look itself.
  static constexpr int64_t kIdleLookMs = 1000;
  // A browser's end is seen within a tenth of a second: a notice that comes
  // that late still comes as the window closes.
  static constexpr int64_t kCountedLookMs = 100;
  // Walks /proc now and counts afresh.
  int FullScan();
  // Asks for a walk at the next opportunity (after starting the browser).
  void RequestScan() { pending_ = true; }

  const std::string& Name() const { return name_; }
  uint64_t Scans() const { return scans_; }
  // Process ids the last walk listed.
  size_t LastWalkListed() const { return listed_; }
  // Walks list only the ids created since the last walk.
  bool ListsOnlyNewIds() const { return seekable_; }
  // The spacing of walks now: the interval, or more after costly walks.
  int64_t WalkSpacingMs() const;

 private:
  struct Tracked {
    pid_t pid;
    int pidfd;  // -1 where pidfds are unavailable
  };
  // What a walk knows of a process id it has seen.
  struct Seen {
    ino_t ino = 0;       // of /proc/PID: a new one means a new look
    uint64_t start = 0;  // start time (clock ticks after boot)
    bool browser = false;
    bool settled = false;  // judged old enough that it will not exec anew
    uint64_t walk = 0;     // the last walk that listed it
  };
  bool countMayHaveChanged();
  // The last-created id of /proc/loadavg, or -1.
  long lastCreatedId() const;
  // Lists /proc from `fromId` on (0: all of it), up to `toId` when it is not
  // -1, calling `visit` with each process id and its /proc inode; false when
  // the listing did not start where asked.
  template <typename Visit>
  bool list(long fromId, long toId, Visit&& visit);
  // Looks at one listed id; true when it is counted.
  bool visit(long pid, ino_t ino);
  // Reads what is not known of a listed process (its start time when
  // `fresh`); false when it is gone, which only a fresh look can tell.
  bool judge(long pid, Seen& seen, bool known, bool fresh);
  void dropEnded();
  void clear();

  std::string name_;
  std::string proc_;
  int64_t interval_;
  double walkShare_;
  int64_t walkCostNs_ = 0;  // CPU time of the last walk
  int loadavg_ = -1;
  int procDir_ = -1;
  long lastId_ = -1;  // the last-created id the last look saw
  nlink_t processLinks_ = 0;
  bool pending_ = true;
  int64_t lastScanMs_ = 0;
  bool scanned_ = false;
  uint64_t scans_ = 0;
  std::vector<Tracked> tracked_;
  std::unordered_map<pid_t, Seen> seen_;
  uint64_t walks_ = 0;
  size_t unsettled_ = 0;
  size_t listed_ = 0;
  // A real /proc of our own id space: a listing may start at an id.
  bool procfs_ = false;
  // The listing positions were found to be the id plus `idOffset_`.
  bool seekable_ = false;
  long idOffset_ = 0;
  long lastWalkId_ = -1;  // the last-created id when the last walk began
  int64_t lastFullWalkMs_ = 0;
};

// The lower-cased file name of a path.
std::string LowerFileName(const std::string& path);
