// Opalgate's token and certificate services: a cached query through
// IDispatch::Invoke and a full rebuild of the token table, with 8 software
// tokens of 3 certificates each on a fake machine root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bank_package.h"
#include "binding.h"
#include "certificates.h"
#include "class_factory.h"
#include "description.h"
#include "opalgate_ids.h"
#include "platform/com/com.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "token_table.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path root;

// Makes a temporary machine root, points KS_ROOT at it and installs the bank package from the
// running executable's folder; then it builds 8 token images, each with 3 freshly generated
// 1024-bit certificates, and saves each into reader "Reader t". It stops at the first failure and
// returns false, leaving the folder behind.
bool makeMachine() {
  char pattern[] = "/tmp/opalgate-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  root = pattern;
  setenv("KS_ROOT", root.c_str(), 1);
  opalgate::package::PackageOptions options;
  std::error_code ec;
  // On error ec is set and the path comes back empty, so the package is installed from an empty
  // path.
  options.from = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::string error;
  if (!opalgate::package::InstallBankPackage(options, &error)) {
    std::fprintf(stderr, "bank package: %s\n", error.c_str());
    return false;
  }
  for (int t = 0; t < 8; ++t) {
    json containers = json::array();
    for (int c = 0; c < 3; ++c) {
      char subject[64];
      // For example t=2, c=1 gives "CN=Holder 2-1,O=Bench Bank,C=CN".
      std::snprintf(subject, sizeof subject, "CN=Holder %d-%d,O=Bench Bank,C=CN", t, c);
      json request{{"subject", subject},
                   {"notBefore", "2020-01-01T00:00:00Z"},
                   {"notAfter", "2035-01-01T00:00:00Z"},
                   {"keyBits", 1024u}};
      auto der = tokenctl::GenerateCertificate(request, 1, error);
      if (!der) return false;
      char name[8];
      std::snprintf(name, sizeof name, "c%d", c);
      containers.push_back({{"name", name}, {"exchange", {{"derHex", softcard::ToHex(*der)}}}});
    }
    // hw needs 17 bytes for 16 digits plus the terminator; t=7 gives serial "KSB0007" and hw
    // "0000000000000007".
    char serial[16], hw[17];
    std::snprintf(serial, sizeof serial, "KSB%04d", t);
    std::snprintf(hw, sizeof hw, "00000000000000%02d", t);
    json d{{"keySerial", serial},
           {"hwSerial", hw},
           {"label", "Bench"},
           {"userPin", {{"value", "12345678"}}},
           {"soPin", {{"value", "88888888"}}},
           {"factorySeed", ""},
           {"containers", containers}};
    tokenctl::BuildOptions build;
    build.iterations = 1000;
    auto image = tokenctl::BuildImage(d, build, error);
    if (!image) return false;
    char reader[16];
    std::snprintf(reader, sizeof reader, "Reader %d", t);
    // The reader's folder is created before the image is saved into it.
    fs::create_directories(softcard::ReaderFolder(reader));
    if (!softcard::SaveImageFile(softcard::ReaderImagePath(reader), *image, &error)) return false;
  }
  return true;
}

// Gets the class factory and asks it for IDispatch, then drops the factory. The result of
// CreateInstance is not checked, so d stays null if it fails. The caller owns the returned
// reference and must Release it.
IDispatch* createControl() {
  IClassFactory* factory = nullptr;
  if (opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)) != S_OK)
    return nullptr;
  IDispatch* d = nullptr;
  factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
  factory->Release();
  return d;
}

// Resolves the DISPID once and makes one untimed call, so first-call work stays out of the loop;
// that call failing skips the benchmark.
void cachedInvoke(benchmark::State& state, const char* method, bool withArgument) {
  IDispatch* control = createControl();
  if (!control) {
    state.SkipWithError("no control");
    return;
  }
  // Widens byte by byte, which holds only for ASCII method names.
  std::u16string name(method, method + std::char_traits<char>::length(method));
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  control->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = com::BstrFromUtf8("x");
  // GetCertDN gets the one BSTR argument "x"; the other methods get none.
  DISPPARAMS params{withArgument ? &arg : nullptr, nullptr, withArgument ? 1u : 0u, 0};
  VARIANT result;
  VariantInit(&result);
  if (control->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr) != S_OK)
    state.SkipWithError("the query failed");
  VariantClear(&result);
  for (auto _ : state) {
    HRESULT hr =
        control->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(hr);
    // Each call's result is cleared so a returned BSTR does not pile up across iterations.
    VariantClear(&result);
  }
  // The argument is shared by every call, so it is freed only after the loop.
  VariantClear(&arg);
  control->Release();
}

void BM_CachedGetDeviceCount(benchmark::State& state) {
  cachedInvoke(state, "GetDeviceCount", false);
}
void BM_CachedGetAllCertCn(benchmark::State& state) { cachedInvoke(state, "getAllCertCn", false); }
void BM_CachedGetCertDN(benchmark::State& state) { cachedInvoke(state, "GetCertDN", true); }

void BM_RebuildEightTokens(benchmark::State& state) {
  auto& table = opalgate::TokenTable::Instance();
  IDispatch* control = createControl();
  if (!control || !opalgate::EnsureMiddleware()) {
    state.SkipWithError("no control");
    return;
  }
  for (auto _ : state) {
    // Marking the table stale first makes every timed call a full rebuild.
    table.MarkTableStale();
    const bool ok = table.RebuildTokenTable();
    benchmark::DoNotOptimize(ok);
  }
  {
    // The records lock is held for the Count check and dropped at the end of the block, before the
    // control is released.
    auto records = table.LockRecords();
    if (table.Count() != 8) state.SkipWithError("the table does not list 8 tokens");
  }
  control->Release();
}

// Five repetitions each, with only the aggregates reported.
BENCHMARK(BM_CachedGetDeviceCount)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CachedGetAllCertCn)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CachedGetCertDN)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RebuildEightTokens)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The POSIX zone "CST-8" is UTC+8; it is set before the machine is built so local times do not
  // depend on the host.
  setenv("TZ", "CST-8", 1);
  // The machine is built once, before any benchmark runs; on failure root is not removed.
  if (!makeMachine()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
