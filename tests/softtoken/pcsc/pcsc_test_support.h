// What the PC/SC tests share: the reader and middleware modules loaded by file
// name as the programs load them, a fake machine root, one private pcscd for
// the test process, and a token image with a certificate.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcsc_fixture.h"
#include "softcard/token_image.h"
#include "token_fixture.h"
#include "vendor/middleware.h"
#include "vendor/reader.h"

namespace kspcsc {

inline fs::path OutDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Modules {
  void* bx = nullptr;
  void* mw = nullptr;
#define KSP_SLOT(name, ret, params) PFN_##name name = nullptr;
  MIDDLEWARE_ENTRY_POINTS(KSP_SLOT)
  BX_READER_ENTRY_POINTS(KSP_SLOT)
#undef KSP_SLOT
};

inline Modules& Api() {
  static Modules* m = [] {
    auto* a = new Modules;
    a->bx = dlopen((OutDir() / "BXCommand.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    a->mw = dlopen((OutDir() / "QuenGeneralCSP.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a->bx || !a->mw) return a;
#define KSP_MW(name, ret, params) a->name = reinterpret_cast<PFN_##name>(dlsym(a->mw, #name));
#define KSP_BX(name, ret, params) a->name = reinterpret_cast<PFN_##name>(dlsym(a->bx, #name));
    MIDDLEWARE_ENTRY_POINTS(KSP_MW)
    BX_READER_ENTRY_POINTS(KSP_BX)
#undef KSP_MW
#undef KSP_BX
    return a;
  }();
  return *m;
}

inline std::vector<std::string> Readers() {
  std::vector<std::string> names;
  uint32_t length = 0, count = 0;
  if (Api().BXListReaders(nullptr, &length, &count) != VR_OK) return names;
  std::string buffer(length, '\0');
  if (Api().BXListReaders(buffer.data(), &length, &count) != VR_OK) return names;
  for (size_t at = 0; at < buffer.size() && buffer[at];) {
    const size_t end = buffer.find('\0', at);
    names.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

inline bool Listed(const std::string& reader) {
  for (const auto& n : Readers()) {
    if (n == reader) return true;
  }
  return false;
}

inline bool Present(const std::string& reader) {
  uint32_t state = 0;
  return Api().BXGetDevState(reader.c_str(), &state) == VR_OK && state == BX_STATE_PRESENT;
}

// Counts the callbacks of one registration.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  int inserts = 0;
  int removes = 0;

  static uint32_t OnInsert(void* self) { return static_cast<Recorder*>(self)->bump(true); }
  static uint32_t OnRemove(void* self) { return static_cast<Recorder*>(self)->bump(false); }
  bool WaitFor(int wantInserts, int wantRemoves) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return inserts >= wantInserts && removes >= wantRemoves; });
  }
  uint32_t bump(bool insert) {
    {
      std::lock_guard<std::mutex> lock(m);
      (insert ? inserts : removes)++;
    }
    cv.notify_all();
    return 0;
  }
};

// The token of these tests: a formatted token with one certificate.
inline softcard::TokenImage TestToken() {
  softcard::TokenImage im = mwtest::BaseToken("KS-PCSC-0001");
  mwtest::AddCertificate(im, 0, "Holder Key", 1, 1, mwtest::MakeCertificate("PCSC Holder"));
  return im;
}

// A fake machine root and this process's pcscd with vpcd, shared by the
// tests of one binary; every test gets its own image.
class PcscTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SocketPath();  // before any PC/SC call of this process
    if (!Available()) return;
    char tmpl[] = "/tmp/kspcsc-root-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    for (const char* v : {"KS_READERS_DIR", "KS_USER_DATA_DIR", "KS_TEMP_DIR"}) unsetenv(v);
    setenv("KS_ROOT", root_.c_str(), 1);
    setenv("KS_MIDDLEWARE_INI", (root_ / "middleware.ini").c_str(), 1);
    fs::create_directories(root_ / "readers");
    daemon_ = Pcscd::StartOnFreePorts();
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "pcscd or vpcd is not installed";
    ASSERT_NE(Api().bx, nullptr) << dlerror();
    ASSERT_NE(Api().mw, nullptr) << dlerror();
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(WaitFor([] { return Listed(Pcscd::Reader()); })) << "pcscd did not come up";
    image_ = root_ / ("card-" + std::to_string(++serial_)) / "token.img";
    fs::create_directories(image_.parent_path());
    std::string error;
    ASSERT_TRUE(softcard::SaveImageFile(image_, TestToken(), &error)) << error;
  }
  void TearDown() override {
    // What the daemon saw, for a failure that shows only on a loaded machine.
    if (HasFailure() && daemon_) {
      std::ifstream log(daemon_->LogPath());
      const std::string text{std::istreambuf_iterator<char>(log), {}};
      std::cerr << "pcscd's log:\n" << text << "\n";
    }
    vicc_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "readers", ec))
      fs::remove_all(e.path(), ec);
    // The next test starts with a running daemon and an empty reader.
    if (daemon_ && !Listed(Pcscd::Reader())) {
      daemon_->Start();
      WaitFor([] { return Listed(Pcscd::Reader()); });
    }
    WaitFor([] { return !Present(Pcscd::Reader()); });
  }

  // Puts the image into vpcd's reader and waits until pcscd sees it.
  void InsertCard(const std::string& protocol = "t1") {
    vicc_ =
        std::make_unique<Vicc>((OutDir() / "ks-vicc").string(), image_, daemon_->port(), protocol);
    ASSERT_TRUE(vicc_->Start());
    ASSERT_TRUE(WaitFor([] { return Present(Pcscd::Reader()); }))
        << "ks-vicc's card did not appear";
  }
  void RemoveCard() { vicc_.reset(); }

  // Copies the test image into virtual reader `name`.
  void InsertVirtual(const std::string& name) {
    fs::create_directories(root_ / "readers" / name);
    fs::copy_file(image_, root_ / "readers" / name / "token.img",
                  fs::copy_options::overwrite_existing);
  }

  static inline fs::path root_;
  static inline std::unique_ptr<Pcscd> daemon_;
  static inline int serial_ = 0;
  fs::path image_;
  std::unique_ptr<Vicc> vicc_;
};

}  // namespace kspcsc
