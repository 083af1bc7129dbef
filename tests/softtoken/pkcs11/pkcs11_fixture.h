// A fake machine with one reader "R0" and the token images the PKCS#11 tests
// use, made once per test program with tokenctl; programs run without a shell.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "softcard/token_image.h"

// The process's own environment, passed unchanged to every spawned program so that variables set
// here with setenv, such as KS_ROOT or OPENSSL_CONF, reach it.
extern char** environ;

namespace p11test {

namespace fs = std::filesystem;

// The user PIN written into both token descriptions below; tests pass it to C_Login with its
// length, 6.
inline constexpr const char* kPin = "135790";
// The only reader the machine adds; Insert copies an image to root/readers/R0/token.img.
inline constexpr const char* kReader = "R0";

struct Result {
  // Stays -1 when the spawn fails, the wait fails or the child ends by a signal, so a caller that
  // checks for 0 treats all of these as failure.
  int code = -1;
  std::string out;  // standard output and error together
};

// A missing file gives an empty string, because the stream then yields nothing.
inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Runs argv[0] with the process's environment; output goes through a file so
// a chatty program never blocks on a pipe.
inline Result Run(const std::vector<std::string>& args, const fs::path& scratch) {
  // The pid and this counter give each call its own output file, even when several test programs
  // share one scratch folder.
  static int counter = 0;
  const fs::path outPath =
      scratch / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a program that prompts reads end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Descriptor 2 becomes a copy of 1, so errors land in the same file in the order they were
  // written; this must come after descriptor 1 is opened.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  Result r;
  // argv[0] is used as a path with no PATH search, so callers pass full program paths.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Only a normal exit sets code; for example, exit status 3 gives code 3.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The file is read only after the child has ended, then removed so the scratch folder keeps just
  // the test's own files.
  r.out = ReadAll(outPath);
  fs::remove(outPath);
  return r;
}

// The machine root (KS_ROOT) of the test program and its prepared images.
class Machine {
 public:
  // A function-local static, built on the first call so the images exist before any test uses
  // them, and destroyed at program exit, which deletes the whole root.
  static Machine& Get() {
    static Machine m;
    return m;
  }
  fs::path root;
  fs::path keysImage;   // RSA-2048 certificate "Alice Example" and an EC P-256 key
  fs::path smallImage;  // no keys, user PIN with 3 tries

  Result Tokenctl(std::vector<std::string> args) {
    args.insert(args.begin(), KS_TOKENCTL);
    return Run(args, root);
  }
  Result Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {KS_PKCS11_TOOL, "--module", KS_PKCS11_MODULE});
    return Run(args, root);
  }
  void Insert(const fs::path& image) {
    Result r = Tokenctl({"insert", image.string(), "--reader", kReader, "--replace"});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  // Where Insert places an image; tests rename it away to pull the token out.
  fs::path ReaderImage() const { return root / "readers" / kReader / "token.img"; }

  std::vector<uint8_t> Certificate() const {
    softcard::TokenImage im;
    if (softcard::LoadImageFile(keysImage, im) != softcard::LoadStatus::Ok) return {};
    // Reads the certificate straight from the image file, not through the module, so tests have a
    // copy to compare the module's results against; empty when the load fails or the EF is absent.
    const auto* ef = im.FindEF(softcard::kFidContainerDF, softcard::CertificateFid(0, 1));
    return ef ? ef->data : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> EcPublicKey() const {
    softcard::TokenImage im;
    if (softcard::LoadImageFile(keysImage, im) != softcard::LoadStatus::Ok) return {};
    // Container index 1 is c1 in keys.json, the key-only EC P-256 key; tests parse these bytes
    // with PublicKey.
    return im.containers[1].keys[1].publicKey;
  }

 private:
  Machine() {
    char tmpl[] = "/tmp/ks-pkcs11-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so each test program gets a fresh directory.
    root = ::mkdtemp(tmpl);
    ::setenv("KS_ROOT", root.c_str(), 1);
    ::unsetenv("KS_READERS_DIR");
    ::unsetenv("KS_PKCS11_READER");
    // The user PIN matches kPin and the label T1 is what the token tests expect; only c0 gets a
    // certificate.
    WriteAll(root / "keys.json", R"({"userPin": {"value": "135790"}, "soPin": {"value": "12345678"},
      "label": "T1", "hwSerial": "0102030405060708",
      "containers": [
        {"name": "c0", "exchange": {"subject": "CN=Alice Example,O=Bank", "keyBits": 2048}},
        {"name": "c1", "signature": {"keyOnly": true, "keyType": "ec-p256"}}]})");
    // max 3 gives the small token three user PIN tries, which the countdown and SO tests use up.
    WriteAll(root / "small.json", R"({"userPin": {"value": "135790", "max": 3},
      "soPin": {"value": "12345678"}, "label": "T2"})");
    keysImage = root / "keys.img";
    smallImage = root / "small.img";
    // The images are made once here and copied into the reader by each Insert, so every test can
    // start from an untouched image.
    Tokenctl({"create", (root / "keys.json").string(), "--out", keysImage.string()});
    Tokenctl({"create", (root / "small.json").string(), "--out", smallImage.string()});
    Tokenctl({"add-reader", kReader});
  }
  ~Machine() { fs::remove_all(root); }
};

// The module loaded in this process, as a browser loads it, and initialised
// with the operating system's locking.
inline void LoadModule(CK_FUNCTION_LIST_PTR& f) {
  void* lib = dlopen(KS_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  ASSERT_TRUE(get);
  ASSERT_EQ(get(&f), CKR_OK);
  CK_C_INITIALIZE_ARGS args{};
  // No mutex callbacks are given, only CKF_OS_LOCKING_OK, so the module uses the system's own
  // locks; tests call it from several threads.
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
}

// The module loaded in this process, the keys token inserted.
class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Insert runs first, so a token is already in R0 when the module is initialised.
    m.Insert(m.keysImage);
    LoadModule(f);
  }
  void TearDown() override {
    // f stays null if LoadModule stopped before C_GetFunctionList succeeded, and then there is
    // nothing to finalise.
    if (f) f->C_Finalize(nullptr);
  }

  Machine& m = Machine::Get();
  CK_FUNCTION_LIST_PTR f = nullptr;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline PkeyPtr CertificateKey(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p, so a local pointer is used; empty or malformed DER gives null.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return nullptr;
  // X509_get_pubkey returns its own reference, so the key outlives the freed certificate.
  PkeyPtr key(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

inline PkeyPtr PublicKey(const std::vector<uint8_t>& spki) {
  const unsigned char* p = spki.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// OpenSSL's own verdict on a signature of `message`.
inline bool Verifies(EVP_PKEY* key, const EVP_MD* md, bool pss, const std::string& message,
                     const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed along with it.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Each step runs only if the ones before succeeded, so any failure, a wrong signature included,
  // gives false.
  ok = ok && EVP_DigestVerify(
                 ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline std::string Digest(const EVP_MD* md, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, for example 32 for SHA-256.
  EVP_Digest(message.data(), message.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace p11test
