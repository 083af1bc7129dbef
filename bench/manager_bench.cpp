// Kestrand's idle cost: the browser watch runs every 10 ms for as long as the
// manager runs.
//
//   manager_bench [--benchmark_filter=...]
//   KS_BENCH_IDLE_SECONDS=60 manager_bench --benchmark_filter=Idle
//
// Each benchmark tops the machine up to N processes with sleeping children
// (at most N, all ended afterwards).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "process_population.h"
#include "process_watch.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The reference: a plain snapshot that opens and reads every process's name
// on each tick.
int plainSnapshot(const std::string& name) {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  char path[300];
  char comm[64];
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    if (std::fgets(comm, sizeof comm, f)) {
      comm[std::strcspn(comm, "\n")] = '\0';
      count += name == comm;
    }
    std::fclose(f);
  }
  closedir(d);
  return count;
}

// Processes younger than a couple of seconds are judged again on every walk
// (they may still exec the browser); the watch below runs on a settled machine.
void settle() { usleep(2500 * 1000); }

// A tick when nothing was created since the last one: the usual tick.
void BM_WatchTickQuiet(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  settle();
  BrowserProcessCounter counter("/usr/bin/chromium");
  counter.FullScan();
  for (auto _ : state) benchmark::DoNotOptimize(counter.Count());
  state.counters["processes"] = ksbench::ProcessCount();
  state.counters["walks"] = static_cast<double>(counter.Scans());
}
BENCHMARK(BM_WatchTickQuiet)
    ->Arg(300)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// A walk on a machine where nothing is new since the last one: what every
// walk costs on an unchanged machine.
void BM_WatchWalkNothingNew(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  settle();
  BrowserProcessCounter counter("/usr/bin/chromium");
  counter.FullScan();
  for (auto _ : state) benchmark::DoNotOptimize(counter.FullScan());
  state.counters["processes"] = ksbench::ProcessCount();
}
BENCHMARK(BM_WatchWalkNothingNew)
    ->Arg(300)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// A first walk, every process new to it: what each walk cost when every
// process was read on every walk.
void BM_WatchWalkAllNew(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  settle();
  for (auto _ : state) {
    BrowserProcessCounter counter("/usr/bin/chromium");
    benchmark::DoNotOptimize(counter.FullScan());
  }
  state.counters["processes"] = ksbench::ProcessCount();
}
BENCHMARK(BM_WatchWalkAllNew)
    ->Arg(300)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PlainSnapshotReference(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plainSnapshot("chromium"));
  state.counters["processes"] = ksbench::ProcessCount();
}
BENCHMARK(BM_PlainSnapshotReference)
    ->Arg(300)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// Runs an otherwise idle event loop with a 10 ms timer calling `tick` for
// KS_BENCH_IDLE_SECONDS (default 10) and answers the share of one core used.
template <typename Tick>
double idleShareOfCore(benchmark::State& state, Tick tick) {
  const char* env = std::getenv("KS_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 10;
  int argc = 1;
  char name[] = "manager_bench";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  double share = 0;
  for (auto _ : state) {
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, tick);
    watch.start(10);
    const double before = cpuSeconds();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    share = (cpuSeconds() - before) / seconds * 100.0;
  }
  return share;
}

// The watch as the manager runs it: a tick every 10 ms.
void BM_IdleWatchCpu(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  settle();
  BrowserProcessCounter counter("/usr/bin/chromium");
  state.counters["cpu_percent_of_core"] = idleShareOfCore(state, [&] { counter.Count(); });
  state.counters["walks"] = static_cast<double>(counter.Scans());
  state.counters["processes"] = ksbench::ProcessCount();
}
BENCHMARK(BM_IdleWatchCpu)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same on a busy machine: a process or a thread created every 100 ms.
void BM_IdleWatchCpuBusyMachine(benchmark::State& state) {
  ksbench::Population population(static_cast<int>(state.range(0)));
  settle();
  ksbench::Churn churn(100);
  BrowserProcessCounter counter("/usr/bin/chromium");
  state.counters["cpu_percent_of_core"] = idleShareOfCore(state, [&] { counter.Count(); });
  state.counters["walks"] = static_cast<double>(counter.Scans());
  state.counters["processes"] = ksbench::ProcessCount();
}
BENCHMARK(BM_IdleWatchCpuBusyMachine)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same loop and timer without the watch: what the 10 ms wake-ups alone cost.
void BM_IdleTimerOnlyCpu(benchmark::State& state) {
  state.counters["cpu_percent_of_core"] = idleShareOfCore(state, [] {});
}
BENCHMARK(BM_IdleTimerOnlyCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
