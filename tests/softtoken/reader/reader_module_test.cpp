// The reader module loaded the way the programs load it: dlopen by file name,
// entries resolved by exported name. Tokens come and go through tokenctl, a
// separate process.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vendor/reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int Tokenctl(std::vector<std::string> args) {
  args.insert(args.begin(), KS_TOKENCTL);
  return Run(args);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts the callbacks of one registration.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  int inserts = 0;
  int removes = 0;

  bool WaitFor(int wantInserts, int wantRemoves) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, [&] { return inserts >= wantInserts && removes >= wantRemoves; });
  }
  std::pair<int, int> Counts() {
    std::lock_guard<std::mutex> lock(m);
    return {inserts, removes};
  }
  static uint32_t OnInsert(void* context) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(r->m);
    ++r->inserts;
    r->cv.notify_all();
    return 0;
  }
  static uint32_t OnRemove(void* context) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(r->m);
    ++r->removes;
    r->cv.notify_all();
    return 0;
  }
};

class ReaderModuleTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-reader-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    ::setenv("KS_ROOT", tmpl, 1);
    ::unsetenv("KS_READERS_DIR");
    threadsBefore = ThreadCount();
    const std::string path = std::string(KS_OUT_DIR) + "/" + GetParam();
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
#define BX_RESOLVE(name, ret, params)                          \
  name = reinterpret_cast<PFN_##name>(::dlsym(module, #name)); \
  ASSERT_NE(name, nullptr) << #name;
    BX_READER_ENTRY_POINTS(BX_RESOLVE)
#undef BX_RESOLVE
    fs::create_directories(root / "readers");
  }

  void TearDown() override {
    if (module) ::dlclose(module);
    fs::remove_all(root);
  }

  // A small token image made by tokenctl.
  fs::path MakeImage() {
    const fs::path description = root / "token.json";
    std::ofstream(description)
        << R"({"userPin": {"value": "123456"}, "soPin": {"value": "SoPin-123456"},
                                       "hwSerial": "0102030405060708"})";
    const fs::path image = root / "token.img";
    EXPECT_EQ(Tokenctl({"create", description.string(), "--out", image.string()}), 0);
    return image;
  }

  fs::path root;
  void* module = nullptr;
  size_t threadsBefore = 0;
#define BX_MEMBER(name, ret, params) PFN_##name name = nullptr;
  BX_READER_ENTRY_POINTS(BX_MEMBER)
#undef BX_MEMBER
};

TEST_P(ReaderModuleTest, ListsReadersAndPresence) {
  for (const char* r : {"B", "A", "C with space"}) ASSERT_EQ(Tokenctl({"add-reader", r}), 0);
  fs::create_directories(root / "readers" / ".hidden");
  std::ofstream(root / "readers" / "plain-file").close();
  ASSERT_EQ(Tokenctl({"insert", MakeImage().string(), "--reader", "B"}), 0);

  const std::string expected("A\0B\0C with space\0\0", 18);
  uint32_t length = 0, count = 0;
  ASSERT_EQ(BXListReaders(nullptr, &length, &count), VR_OK);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(count, 3u);
  std::vector<char> buffer(length + 4, 'x');
  uint32_t small = length - 1;
  EXPECT_EQ(BXListReaders(buffer.data(), &small, &count), VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, length);
  uint32_t big = static_cast<uint32_t>(buffer.size());
  ASSERT_EQ(BXListReaders(buffer.data(), &big, &count), VR_OK);
  EXPECT_EQ(std::string(buffer.data(), big), expected);
  EXPECT_EQ(BXListReaders(buffer.data(), nullptr, &count), VR_GENERIC_ERROR);

  uint32_t state = 0;
  ASSERT_EQ(BXGetDevState("B", &state), VR_OK);
  EXPECT_EQ(state, BX_STATE_PRESENT);
  ASSERT_EQ(BXGetDevState("A", &state), VR_OK);
  EXPECT_NE(state, BX_STATE_PRESENT);
  EXPECT_NE(BXGetDevState("Z", &state), VR_OK);
  EXPECT_NE(BXGetDevState("../readers/B", &state), VR_OK);
  EXPECT_NE(BXGetDevState(nullptr, &state), VR_OK);

  BXHANDLE h = nullptr;
  ASSERT_EQ(BXConnectDev("B", &h), VR_OK);
  ASSERT_EQ(BXBeginTransaction(h), VR_OK);
  const uint8_t getSerial[] = {0x80, 0xCA, 0x00, 0x01, 0x00};
  uint8_t response[64];
  uint32_t responseLength = sizeof response;
  uint16_t sw = 0;
  ASSERT_EQ(BXTransmit(h, getSerial, 5, response, &responseLength, &sw), VR_OK);
  EXPECT_EQ(sw, SW_SUCCESS);
  EXPECT_EQ(responseLength, 8u);
  EXPECT_EQ(response[7], 0x08);
  EXPECT_EQ(BXEndTransaction(h), VR_OK);
  EXPECT_EQ(BXDisconnectDev(h), VR_OK);
  EXPECT_EQ(BXDisconnectDev(h), VR_BAD_HANDLE);
  EXPECT_EQ(BXConnectDev("A", &h), VR_NO_TOKEN);
}

TEST_P(ReaderModuleTest, EachInsertionAndRemovalCallsBackOnce) {
  ASSERT_EQ(Tokenctl({"add-reader", "R"}), 0);
  const fs::path image = MakeImage();
  Recorder rec;
  ASSERT_EQ(BXSetDevChgFunc("R", &Recorder::OnInsert, &Recorder::OnRemove, &rec, 0), VR_OK);

  ASSERT_EQ(Tokenctl({"insert", image.string(), "--reader", "R"}), 0);
  ASSERT_TRUE(rec.WaitFor(1, 0));
  // The chip rewrites its image (by rename) on a wrong PIN: no callback.
  BXHANDLE h = nullptr;
  ASSERT_EQ(BXConnectDev("R", &h), VR_OK);
  const uint8_t wrongPin[] = {0x00, 0x20, 0x00, 0x01, 0x06, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39};
  uint8_t response[8];
  uint32_t responseLength = sizeof response;
  uint16_t sw = 0;
  ASSERT_EQ(BXTransmit(h, wrongPin, sizeof wrongPin, response, &responseLength, &sw), VR_OK);
  EXPECT_EQ(sw, 0x63C5);
  EXPECT_EQ(BXDisconnectDev(h), VR_OK);
  ASSERT_EQ(Tokenctl({"press", "--reader", "R"}), 0);  // a marker file beside the image
  ASSERT_EQ(Tokenctl({"remove", "--reader", "R"}), 0);
  ASSERT_TRUE(rec.WaitFor(1, 1));
  EXPECT_EQ(rec.Counts(), std::make_pair(1, 1));

  // An image written in place (not renamed) and deleted by hand counts the same.
  fs::copy_file(image, root / "readers" / "R" / "token.img");
  ASSERT_TRUE(rec.WaitFor(2, 1));
  fs::remove(root / "readers" / "R" / "token.img");
  ASSERT_TRUE(rec.WaitFor(2, 2));
  // Renamed in and renamed away.
  fs::copy_file(image, root / "staged.img");
  fs::rename(root / "staged.img", root / "readers" / "R" / "token.img");
  ASSERT_TRUE(rec.WaitFor(3, 2));
  fs::rename(root / "readers" / "R" / "token.img", root / "gone.img");
  ASSERT_TRUE(rec.WaitFor(3, 3));
  EXPECT_EQ(rec.Counts(), std::make_pair(3, 3));
}

// A token written anew while it stays in (a wrong PIN) is news of its
// content, for whoever asked for it; the presence callbacks stay silent.
TEST_P(ReaderModuleTest, ATokenWrittenAnewTellsOfItsContent) {
  ASSERT_EQ(Tokenctl({"add-reader", "R"}), 0);
  const fs::path image = MakeImage();
  Recorder presence, content;
  const std::string pseudo = std::string(BX_CONTENT_PREFIX) + "R";
  // Only for a reader registered first.
  EXPECT_NE(BXSetDevChgFunc(pseudo.c_str(), &Recorder::OnInsert, nullptr, &content, 0), VR_OK);
  ASSERT_EQ(BXSetDevChgFunc("R", &Recorder::OnInsert, &Recorder::OnRemove, &presence, 0), VR_OK);
  ASSERT_EQ(BXSetDevChgFunc(pseudo.c_str(), &Recorder::OnInsert, nullptr, &content, 0), VR_OK);
  ASSERT_EQ(Tokenctl({"insert", image.string(), "--reader", "R"}), 0);
  ASSERT_TRUE(presence.WaitFor(1, 0));
  EXPECT_EQ(content.Counts(), std::make_pair(0, 0)) << "an insertion is no content change";

  BXHANDLE h = nullptr;
  ASSERT_EQ(BXConnectDev("R", &h), VR_OK);
  const uint8_t wrongPin[] = {0x00, 0x20, 0x00, 0x01, 0x06, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39};
  uint8_t response[8];
  uint32_t responseLength = sizeof response;
  uint16_t sw = 0;
  ASSERT_EQ(BXTransmit(h, wrongPin, sizeof wrongPin, response, &responseLength, &sw), VR_OK);
  EXPECT_EQ(sw, 0x63C5);
  EXPECT_EQ(BXDisconnectDev(h), VR_OK);
  ASSERT_TRUE(content.WaitFor(1, 0));
  ASSERT_EQ(Tokenctl({"remove", "--reader", "R"}), 0);
  ASSERT_TRUE(presence.WaitFor(1, 1));
  EXPECT_EQ(presence.Counts(), std::make_pair(1, 1));
  // Unregistered, it tells nothing more; pcscd's readers cannot tell at all.
  ASSERT_EQ(BXSetDevChgFunc(pseudo.c_str(), nullptr, nullptr, nullptr, 0), VR_OK);
  EXPECT_NE(BXSetDevChgFunc(std::string(BX_CONTENT_PREFIX).append("No Such PCSC Reader").c_str(),
                            &Recorder::OnInsert, nullptr, &content, 0),
            VR_OK);
}

TEST_P(ReaderModuleTest, ReRegisteringReplacesAndNullCallbacksUnregister) {
  ASSERT_EQ(Tokenctl({"add-reader", "R"}), 0);
  ASSERT_EQ(Tokenctl({"add-reader", "S"}), 0);
  const fs::path image = MakeImage();
  Recorder first, second, other;
  ASSERT_EQ(BXSetDevChgFunc("R", &Recorder::OnInsert, &Recorder::OnRemove, &first, 0), VR_OK);
  ASSERT_EQ(BXSetDevChgFunc("R", &Recorder::OnInsert, &Recorder::OnRemove, &second, 0), VR_OK);
  ASSERT_EQ(BXSetDevChgFunc("S", &Recorder::OnInsert, &Recorder::OnRemove, &other, 0), VR_OK);
  ASSERT_EQ(BXSetDevChgFunc("S", nullptr, nullptr, nullptr, 0), VR_OK);
  EXPECT_NE(BXSetDevChgFunc("missing", &Recorder::OnInsert, &Recorder::OnRemove, &first, 0), VR_OK);

  ASSERT_EQ(Tokenctl({"insert", image.string(), "--reader", "S"}), 0);
  ASSERT_EQ(Tokenctl({"insert", image.string(), "--reader", "R"}), 0);
  ASSERT_EQ(Tokenctl({"remove", "--reader", "R"}), 0);
  ASSERT_TRUE(second.WaitFor(1, 1));
  // Events arrive in order, so the earlier insertion in S has been handled too.
  EXPECT_EQ(first.Counts(), std::make_pair(0, 0));
  EXPECT_EQ(other.Counts(), std::make_pair(0, 0));
}

// What a callback leaves in OpenSSL on the watcher thread (here the error
// queue a failed certificate decode fills) is let go once the callbacks of
// an event have run: the thread outlives OpenSSL's own clean-up at exit.
TEST_P(ReaderModuleTest, CallbacksLeaveNoOpenSslStateOnTheWatcherThread) {
  struct Probe {
    Recorder rec;
    unsigned long leftAtInsertion = 0;
    unsigned long seenAtRemoval = 0;
    static uint32_t OnInsert(void* context) {
      auto* p = static_cast<Probe*>(context);
      const unsigned char notDer[] = {0x30, 0x03, 0x02, 0x01};
      const unsigned char* in = notDer;
      X509_free(d2i_X509(nullptr, &in, sizeof notDer));
      p->leftAtInsertion = ERR_peek_error();
      return Recorder::OnInsert(&p->rec);
    }
    static uint32_t OnRemove(void* context) {
      auto* p = static_cast<Probe*>(context);
      p->seenAtRemoval = ERR_peek_error();
      return Recorder::OnRemove(&p->rec);
    }
  } probe;
  ASSERT_EQ(Tokenctl({"add-reader", "R"}), 0);
  const fs::path image = MakeImage();
  ASSERT_EQ(BXSetDevChgFunc("R", &Probe::OnInsert, &Probe::OnRemove, &probe, 0), VR_OK);
  ASSERT_EQ(Tokenctl({"insert", image.string(), "--reader", "R"}), 0);
  ASSERT_TRUE(probe.rec.WaitFor(1, 0));
  ASSERT_EQ(Tokenctl({"remove", "--reader", "R"}), 0);
  ASSERT_TRUE(probe.rec.WaitFor(1, 1));
  std::lock_guard<std::mutex> lock(probe.rec.m);  // the callbacks wrote before they counted
  EXPECT_NE(probe.leftAtInsertion, 0ul);
  EXPECT_EQ(probe.seenAtRemoval, 0ul);
}

TEST_P(ReaderModuleTest, WatcherThreadEndsWhenTheModuleUnloads) {
  ASSERT_EQ(Tokenctl({"add-reader", "R"}), 0);
  Recorder rec;
  ASSERT_EQ(BXSetDevChgFunc("R", &Recorder::OnInsert, &Recorder::OnRemove, &rec, 0), VR_OK);
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);
  ASSERT_EQ(::dlclose(module), 0);
  module = nullptr;
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(BothModules, ReaderModuleTest,
                         ::testing::Values("BXCommand.so", "BXCommandLCD.so"));

}  // namespace
