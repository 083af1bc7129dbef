// The software token's own costs: a PIN check (a salted PBKDF2, slow on
// purpose) and loading an image, parsed or known already.
//
//   card_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "softcard/token_image.h"

namespace {

namespace fs = std::filesystem;

// A PIN as the chip stores it now (scrypt at the default cost), and as
// images made before kept it (PBKDF2, 10,000 rounds): one VERIFY each, and
// the cost of each guess against a copied image.
void BM_PinVerify(benchmark::State& state) {
  softcard::Credential pin;
  const std::string secret = "12345678";
  pin.Set(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), 10,
          static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pin.Matches(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  }
  state.SetLabel(state.range(0) ? "PBKDF2" : "scrypt");
}
BENCHMARK(BM_PinVerify)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// An image of three 1 KB certificates, as in the token table benchmark.
softcard::TokenImage sampleImage() {
  softcard::TokenImage im = softcard::TokenImage::Fresh();
  im.keySerial = "KSB0001";
  for (unsigned slot = 0; slot < 3; ++slot) {
    im.dfs[softcard::kFidContainerDF].efs[softcard::CertificateFid(slot, 1)].data.assign(1024,
                                                                                         0x5A);
    std::string name = "c";
    name += std::to_string(slot);  // in two steps: gcc 12 warns of an overlap in "c" + s
    im.containers[slot] = {true, 1, name};
  }
  return im;
}

void BM_ParseImage(benchmark::State& state) {
  const std::string text = softcard::SerializeImage(sampleImage());
  for (auto _ : state) benchmark::DoNotOptimize(softcard::ParseImage(text));
}
BENCHMARK(BM_ParseImage)->Unit(benchmark::kMicrosecond);

// A load of an image unchanged on disk since it was last read or written.
void BM_LoadUnchangedImage(benchmark::State& state) {
  char pattern[] = "/tmp/ks-card-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("no folder");
    return;
  }
  const fs::path path = fs::path(pattern) / "token.img";
  softcard::SaveImageFile(path, sampleImage());
  softcard::TokenImage im;
  for (auto _ : state) benchmark::DoNotOptimize(softcard::LoadImageFile(path, im));
  std::error_code ec;
  fs::remove_all(pattern, ec);
}
BENCHMARK(BM_LoadUnchangedImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
