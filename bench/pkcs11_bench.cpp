// The PKCS#11 module on the software token: RSA-2048 signatures per second
// through the module (C_SignInit + C_Sign, SHA256-RSA-PKCS) against the same
// signature made by OpenSSL in this process, and the time from a token
// arriving in a reader (tokenctl insert: one rename) to C_WaitForSlotEvent.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Temporary folder holding the token description, the token image and the reader folder that the
// insertion benchmark renames in; it is exported as KS_ROOT before tokenctl is spawned and the
// module is loaded.
fs::path root;
// Once set, all three benchmarks share this function list, and it is also the guard that makes
// setUp run only once.
CK_FUNCTION_LIST_PTR p11 = nullptr;
CK_SESSION_HANDLE session = 0;
CK_OBJECT_HANDLE key = 0;

// Runs args[0] with the process environment, waits for it, and returns its exit code, or -1 when
// the spawn fails or the child does not exit normally.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  // posix_spawn does not search PATH, so KS_TOKENCTL must be a full path.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool setUp() {
  if (p11) return true;
  char pattern[] = "/tmp/pkcs11-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  root = pattern;
  setenv("KS_ROOT", root.c_str(), 1);
  std::ofstream(root / "t.json")
      << R"({"userPin": {"value": "135790"}, "soPin": {"value": "12345678"},
    "containers": [{"name": "c", "exchange": {"subject": "CN=Bench", "keyBits": 2048}}]})";
  // The image must exist before it can be inserted, and the reader must be added before the insert
  // names it.
  if (run({KS_TOKENCTL, "create", (root / "t.json").string(), "--out",
           (root / "t.img").string()}) != 0 ||
      run({KS_TOKENCTL, "add-reader", "R0"}) != 0 ||
      run({KS_TOKENCTL, "insert", (root / "t.img").string(), "--reader", "R0"}) != 0) {
    return false;
  }
  void* lib = dlopen(KS_PKCS11_MODULE, RTLD_NOW);
  auto get =
      lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
  if (!get || get(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) return false;
  // The PIN is the userPin written into t.json, and 6 is its length in bytes.
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
      p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "135790", 6) != CKR_OK) {
    return false;
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG n = 0;
  // C_FindObjects is asked for at most one handle, so n == 1 means a private key was found, and
  // the first one is used.
  return p11->C_FindObjectsInit(session, &t, 1) == CKR_OK &&
         p11->C_FindObjects(session, &key, 1, &n) == CKR_OK &&
         p11->C_FindObjectsFinal(session) == CKR_OK && n == 1;
}

void BM_Rsa2048SignThroughModule(benchmark::State& state) {
  if (!setUp()) return state.SkipWithError("no token");
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // An RSA-2048 signature is 256 bytes, and sizeof data counts the terminating NUL, so 18 bytes
  // are signed; both signing benchmarks sign these same bytes.
  unsigned char data[] = "benchmark message", sig[256];
  for (auto _ : state) {
    CK_ULONG n = sizeof sig;
    // C_Sign ends the signing operation, so each iteration has to start a new one with C_SignInit.
    if (p11->C_SignInit(session, &mech, key) != CKR_OK ||
        p11->C_Sign(session, data, sizeof data, sig, &n) != CKR_OK) {
      return state.SkipWithError("sign failed");
    }
  }
  // kIsRate divides the iteration count by the elapsed time, which gives signatures per second.
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rsa2048SignThroughModule)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rsa2048SignOpenSslInProcess(benchmark::State& state) {
  // The key is generated before the loop, so the time to create it is not counted.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  unsigned char data[] = "benchmark message", sig[256];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig, &n, data, sizeof data);
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rsa2048SignOpenSslInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// tokenctl insert ends in one rename into the reader folder; the clock runs
// from that rename to the slot event.
void BM_InsertToSlotEvent(benchmark::State& state) {
  if (!setUp()) return state.SkipWithError("no token");
  const fs::path image = root / "readers" / "R0" / "token.img";
  const fs::path aside = root / "aside.img";
  for (auto _ : state) {
    // While timing is paused, the token is removed and its removal event is consumed, so only the
    // insertion is measured.
    state.PauseTiming();
    fs::rename(image, aside);
    CK_SLOT_ID slot = 0;
    p11->C_WaitForSlotEvent(0, &slot, nullptr);  // the removal
    state.ResumeTiming();
    // The timed part runs from this rename until C_WaitForSlotEvent reports the insertion.
    fs::rename(aside, image);
    p11->C_WaitForSlotEvent(0, &slot, nullptr);  // the insertion
  }
}
// Each of the 50 fixed iterations moves the token image out of the reader and back in once.
BENCHMARK(BM_InsertToSlotEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
