// The PC/SC transport against the virtual-folder transport: one APDU round
// trip (GET DATA of the key serial inside an open transaction) through
// pcscd + vpcd + ks-vicc and through the folder, and the time from a card
// arriving to the reader library's insertion callback. Starts its own pcscd
// as the tests do (run it while no PC/SC test runs).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>

#include "pcsc_test_support.h"

namespace {

using namespace kspcsc;
using Clock = std::chrono::steady_clock;

fs::path g_root;
fs::path g_image;
std::unique_ptr<Pcscd> g_daemon;
const uint8_t kGetKeySerial[] = {0x80, 0xCA, 0x00, 0x02, 0x00};

void RoundTrip(benchmark::State& state, const std::string& reader) {
  BXHANDLE h = nullptr;
  if (Api().BXConnectDev(reader.c_str(), &h) != VR_OK || Api().BXBeginTransaction(h) != VR_OK) {
    state.SkipWithError("cannot open the reader");
    return;
  }
  uint8_t response[256];
  for (auto _ : state) {
    uint32_t length = sizeof response;
    uint16_t sw = 0;
    if (Api().BXTransmit(h, kGetKeySerial, sizeof kGetKeySerial, response, &length, &sw) != VR_OK ||
        sw != 0x9000) {
      state.SkipWithError("command failed");
      break;
    }
  }
  Api().BXEndTransaction(h);
  Api().BXDisconnectDev(h);
}

void BM_RoundTripVirtual(benchmark::State& state) { RoundTrip(state, "Bench"); }
// One card for every run of this benchmark: a card pulled and put back
// between runs would race the next connection.
std::unique_ptr<Vicc> g_vicc;

void BM_RoundTripPcsc(benchmark::State& state) {
  if (!g_vicc) {
    g_vicc = std::make_unique<Vicc>((OutDir() / "ks-vicc").string(), g_image, g_daemon->port());
    g_vicc->Start();
  }
  if (!WaitFor([] { return Present(Pcscd::Reader()); })) {
    state.SkipWithError("no card");
    return;
  }
  RoundTrip(state, Pcscd::Reader());
}

// Time from the card's arrival to the callback, as the reader library's
// user sees it.
struct Arrival {
  std::mutex m;
  std::condition_variable cv;
  bool inserted = false;
  Clock::time_point at;
  static uint32_t OnInsert(void* self) {
    auto* a = static_cast<Arrival*>(self);
    {
      std::lock_guard<std::mutex> lock(a->m);
      a->inserted = true;
      a->at = Clock::now();
    }
    a->cv.notify_all();
    return 0;
  }
  static uint32_t OnRemove(void* self) {
    auto* a = static_cast<Arrival*>(self);
    std::lock_guard<std::mutex> lock(a->m);
    a->inserted = false;
    return 0;
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inserted; });
  }
};

void BM_InsertionToCallbackPcsc(benchmark::State& state) {
  g_vicc.reset();
  WaitFor([] { return !Present(Pcscd::Reader()); });
  Arrival a;
  Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), &Arrival::OnInsert, &Arrival::OnRemove, &a, 0);
  for (auto _ : state) {
    Vicc vicc((OutDir() / "ks-vicc").string(), g_image, g_daemon->port());
    const auto start = Clock::now();
    vicc.Start();
    if (!a.Wait()) {
      state.SkipWithError("no callback");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(a.at - start).count());
    vicc.Stop();
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(a.m);
      return !a.inserted;
    });
  }
  Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), nullptr, nullptr, nullptr, 0);
}

void BM_InsertionToCallbackVirtual(benchmark::State& state) {
  const fs::path folder = g_root / "readers" / "Arrivals";
  fs::create_directories(folder);
  Arrival a;
  Api().BXSetDevChgFunc("Arrivals", &Arrival::OnInsert, &Arrival::OnRemove, &a, 0);
  for (auto _ : state) {
    fs::copy_file(g_image, folder / ".incoming", fs::copy_options::overwrite_existing);
    const auto start = Clock::now();
    fs::rename(folder / ".incoming", folder / "token.img");  // as tokenctl insert does
    if (!a.Wait()) {
      state.SkipWithError("no callback");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(a.at - start).count());
    fs::remove(folder / "token.img");
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(a.m);
      return !a.inserted;
    });
  }
  Api().BXSetDevChgFunc("Arrivals", nullptr, nullptr, nullptr, 0);
}

BENCHMARK(BM_RoundTripVirtual);
BENCHMARK(BM_RoundTripPcsc);
BENCHMARK(BM_InsertionToCallbackVirtual)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertionToCallbackPcsc)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  SocketPath();
  if (!Available()) {
    std::fprintf(stderr, "pcscd or vpcd is not installed\n");
    return 1;
  }
  char pattern[] = "/tmp/pcsc-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_root = pattern;
  setenv("KS_ROOT", g_root.c_str(), 1);
  fs::create_directories(g_root / "readers" / "Bench");
  fs::create_directories(g_root / "card");
  g_image = g_root / "card" / "token.img";
  const softcard::TokenImage token = TestToken();
  if (!softcard::SaveImageFile(g_image, token) ||
      !softcard::SaveImageFile(g_root / "readers" / "Bench" / "token.img", token)) {
    return 1;
  }
  g_daemon = Pcscd::StartOnFreePorts();
  if (!g_daemon || !WaitFor([] { return Listed(Pcscd::Reader()); })) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_daemon.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
