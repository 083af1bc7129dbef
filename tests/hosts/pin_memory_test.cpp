// After a PIN-bearing call through the control, in this process with the
// software token, no copy of the PIN is left in the process's memory except
// the two it keeps on purpose after a right PIN (the control's remembered
// login and the middleware's PIN cache). The test itself never holds the PIN
// in clear outside the argument the call wipes: it keeps it masked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#if defined(KS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "bank_package.h"
#include "description.h"
#include "dispatch_client.h"
#include "platform/secure.h"
#include "session_lines.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using opalgate::client::Arg;
using opalgate::client::ControlInstance;

// A random PIN of 10 letters and digits, kept XOR-ed with a pad.
class MaskedPin {
 public:
  MaskedPin() {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    plat::RandomBytes(pad_, sizeof pad_);
    for (size_t i = 0; i < kLength; ++i)
      masked_[i] =
          static_cast<uint8_t>(kAlphabet[plat::RandomBelow(sizeof kAlphabet - 1)] ^ pad_[i]);
  }
  // The PIN as an argument; the argument's text is wiped with it.
  Arg AsArg() const {
    plat::SecureString clear(kLength, '\0');
    for (size_t i = 0; i < kLength; ++i) clear[i] = static_cast<char>(masked_[i] ^ pad_[i]);
    return Arg::Text(clear);
  }
  // Where `bytes` holds the PIN: one byte per character (`step` 1, UTF-8)
  // or two (`step` 2, UTF-16 little-endian). Only the places that hold its
  // first character are compared, found with memchr: the scan reads every
  // writable byte of the process, many times over.
  size_t CountIn(const uint8_t* bytes, size_t size, size_t step) const {
    const size_t span = kLength * step;
    if (size < span) return 0;
    const uint8_t first = masked_[0] ^ pad_[0];
    const uint8_t* const last = bytes + (size - span);  // the last place a copy may start
    size_t hits = 0;
    for (const uint8_t* at = bytes; at <= last; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, first, static_cast<size_t>(last - at) + 1));
      if (!at) break;
      size_t k = 0;
      while (k < kLength && (at[k * step] ^ pad_[k]) == masked_[k] &&
             (step == 1 || at[k * step + 1] == 0))
        ++k;
      if (k == kLength) ++hits;
    }
    return hits;
  }

 private:
  static constexpr size_t kLength = 10;
  uint8_t pad_[kLength];
  uint8_t masked_[kLength];
};

// Whether [from, to) is AddressSanitizer's shadow of the address space: the
// sanitizer's own bookkeeping, terabytes of it mapped writable, and no memory
// of the program's. Always false in a build without the sanitizer.
bool IsSanitizerShadow(uintptr_t from, uintptr_t to) {
#if defined(KS_ASAN)
  size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const uintptr_t shadowEnd = offset + (((uintptr_t{1} << 47) - 1) >> scale) + 1;
  return from >= offset && to <= shadowEnd;
#else
  static_cast<void>(from);
  static_cast<void>(to);
  return false;
#endif
}

// Copies of `pin` in [from, to), read through /proc/self/mem into `chunk`.
size_t CopiesInRange(const MaskedPin& pin, int mem, plat::SecureBytes& chunk, uintptr_t from,
                     uintptr_t to) {
  size_t found = 0;
  // Overlapping reads, so that a copy across a chunk border is seen.
  const size_t overlap = 64;
  for (uintptr_t at = from; at < to;) {
    const size_t n = std::min<uintptr_t>(chunk.size(), to - at);
    const ssize_t got = pread(mem, chunk.data(), n, static_cast<off_t>(at));
    if (got <= 0) break;
    found += pin.CountIn(chunk.data(), static_cast<size_t>(got), 1) +
             pin.CountIn(chunk.data(), static_cast<size_t>(got), 2);
    plat::SecureZero(chunk.data(), static_cast<size_t>(got));
    if (static_cast<size_t>(got) < n || at + got >= to) break;
    at += static_cast<uintptr_t>(got) - overlap;
  }
  return found;
}

// Copies of `pin` in every writable mapping of this process (a copy made at
// run time is in one), read through /proc/self/mem; `where` names
// the mappings they were found in. The scan's own buffer is left out, and
// nothing else: it may share its mapping with other wiped blocks.
size_t CopiesInMemory(const MaskedPin& pin, std::string* where) {
  plat::SecureBytes chunk(1 << 20);
  const auto ownFrom = reinterpret_cast<uintptr_t>(chunk.data());
  const uintptr_t ownTo = ownFrom + chunk.size();
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return SIZE_MAX;
  std::ifstream maps("/proc/self/maps");
  size_t hits = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || IsSanitizerShadow(from, to)) continue;
    size_t found = 0;
    if (ownFrom < to && ownTo > from) {
      if (from < ownFrom) found += CopiesInRange(pin, mem, chunk, from, ownFrom);
      if (ownTo < to) found += CopiesInRange(pin, mem, chunk, ownTo, to);
    } else {
      found = CopiesInRange(pin, mem, chunk, from, to);
    }
    if (found) *where += line + "\n";
    hits += found;
  }
  close(mem);
  return hits;
}

class PinMemory : public ::testing::Test {
 protected:
  kstest::TempRoot root;
  fs::path module = root.path() / "browser" / "Opalgate20961.so";
  MaskedPin right;

  void SetUp() override {
    if (!kstest::SoftTokenModulesBuilt())
      GTEST_SKIP() << "the software token's modules are not built";
    fs::create_directories(module.parent_path());
    fs::copy_file(OPALGATE_MODULE, module);
    opalgate::package::PackageOptions o;
    o.from = kstest::BuildOut();
    std::string error;
    ASSERT_TRUE(opalgate::package::InstallBankPackage(o, &error)) << error;

    // A token whose certificate is named "localhost", with the right PIN,
    // made in a child: building the image copies the PIN in ways no call
    // of the control is answerable for.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(makeToken() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  bool makeToken() const {
    std::ifstream der(KS_TEST_CERT, std::ios::binary);
    std::string hex;
    for (int c; (c = der.get()) != EOF;) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    const Arg pin = right.AsArg();
    const nlohmann::json description{
        {"keySerial", "KSMEM0001"},
        {"hwSerial", "4b53000000000011"},
        {"userPin", {{"value", std::string(pin.text.data(), pin.text.size())}, {"retries", 6u}}},
        {"soPin", {{"value", "88888888"}}},
        {"containers", {{{"name", "Mem-Main"}, {"exchange", {{"derHex", hex}}}}}}};
    tokenctl::BuildOptions options;
    options.iterations = 1000;
    std::string error;
    auto image = tokenctl::BuildImage(description, options, error);
    if (!image) return false;
    fs::create_directories(softcard::ReaderFolder("Reader M"));
    return softcard::SaveImageFile(softcard::ReaderImagePath("Reader M"), *image, &error);
  }
  ControlInstance create() {
    std::string error;
    auto control = ControlInstance::Create(module.string(), &error);
    EXPECT_TRUE(control) << error;
    return std::move(*control);
  }
};

// The scan itself: a copy left in the heap, as text or as UTF-16, is seen.
TEST(PinMemoryScan, SeesACopyLeftInTheHeap) {
  const MaskedPin pin;
  std::string where;
  ASSERT_EQ(CopiesInMemory(pin, &where), 0u) << where;
  auto* text = new std::string(64, ' ');
  auto* wide = new std::u16string;
  {
    const Arg arg = pin.AsArg();  // wiped when it goes
    text->replace(7, arg.text.size(), arg.text.data(), arg.text.size());
    wide->assign(arg.text.begin(), arg.text.end());
  }
  EXPECT_EQ(CopiesInMemory(pin, &where), 2u) << where;
  plat::SecureZero(text->data(), text->size());
  plat::SecureZero(wide->data(), wide->size() * sizeof(char16_t));
  delete text;
  delete wide;
}

// Each PIN-bearing method of the control, with a wrong PIN (nothing may be
// left) and then with the right one (only the kept copies may be left, and
// the control's goes with its object).
TEST_F(PinMemory, NoCopiesOfAPinOutliveTheCall) {
  auto control = create();
  ASSERT_EQ(control.Call("GetDeviceCount", {}).result, 1);
  const struct {
    const char* method;
    int pinAt;       // where the PIN goes among the arguments
    bool paramText;  // a second, unused text argument follows
  } methods[] = {{"VerifyPin", 1, false},
                 {"LoginToken", 0, false},
                 {"CheckUserPin", 0, false},
                 {"VerifyUserPin", 0, true},
                 {"Login", 0, false}};
  for (const auto& m : methods) {
    const auto argsWith = [&m](Arg pin) {
      std::vector<Arg> args;
      if (m.pinAt == 1) args.push_back(Arg::Text("localhost"));
      args.push_back(std::move(pin));
      if (m.paramText) args.push_back(Arg::Text(""));
      return args;
    };
    SCOPED_TRACE(m.method);
    const MaskedPin wrong;
    EXPECT_EQ(control.Call(m.method, argsWith(wrong.AsArg())).hr, S_FALSE);
    std::string where;
    EXPECT_EQ(CopiesInMemory(wrong, &where), 0u) << where;

    EXPECT_EQ(control.Call(m.method, argsWith(right.AsArg())).hr, S_OK);
    where.clear();
    EXPECT_LE(CopiesInMemory(right, &where), 2u) << where;
  }

  // changePassword: a wrong old PIN leaves neither; a change leaves no old PIN.
  const MaskedPin wrong, next;
  EXPECT_EQ(
      control.Call("changePassword", {Arg::Text("KSMEM0001"), wrong.AsArg(), next.AsArg()}).hr,
      S_FALSE);
  std::string where;
  EXPECT_EQ(CopiesInMemory(wrong, &where) + CopiesInMemory(next, &where), 0u) << where;
  EXPECT_EQ(
      control.Call("changePassword", {Arg::Text("KSMEM0001"), right.AsArg(), next.AsArg()}).hr,
      S_OK);
  EXPECT_LE(CopiesInMemory(next, &where), 2u) << where;

  // Once the object is gone, only the middleware's cache may hold a PIN.
  { ControlInstance gone = std::move(control); }
  where.clear();
  EXPECT_LE(CopiesInMemory(next, &where), 1u) << where;
}

// `opalgate session` reads its lines into wiped blocks: a wrong PIN sent to
// Login is nowhere in memory once 50 further lines have been answered.
TEST_F(PinMemory, SessionLinesLeaveNoCopyOfAPin) {
  auto control = create();
  const MaskedPin wrong;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    const Arg pin = wrong.AsArg();
    plat::SecureString lines = "[\"Login\", \"";
    lines.append(pin.text.data(), pin.text.size());
    lines += "\"]\n";
    for (int i = 0; i < 50; ++i) lines += "[\"GetDeviceCount\"]\n";
    ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  close(fds[1]);
  std::ostringstream answers;
  EXPECT_EQ(opalgate::client::RunSession(control, fds[0], answers), 0);
  close(fds[0]);
  const std::string text = answers.str();
  EXPECT_EQ(text.find(R"({"method":"Login","hr":"S_FALSE","result":"2)"), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
  std::string where;
  EXPECT_EQ(CopiesInMemory(wrong, &where), 0u) << where;
}

}  // namespace
