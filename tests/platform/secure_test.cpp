#include "platform/secure.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// True when `needle` occurs anywhere in the object's own bytes.
template <class T>
bool ObjectHolds(const T& object, const std::string& needle) {
  const auto* bytes = reinterpret_cast<const char*>(&object);
  return std::search(bytes, bytes + sizeof(T), needle.begin(), needle.end()) != bytes + sizeof(T);
}

TEST(SecureTest, SecureZeroClears) {
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  plat::SecureZero(buf, sizeof buf);
  EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char c) { return c == 0; }));
  plat::SecureZero(nullptr, 10);  // tolerated
}

TEST(SecureTest, WipeClearsTheSmallStringBuffer) {
  plat::SecureString pin("7391");
  ASSERT_TRUE(ObjectHolds(pin, "7391"));
  pin.Wipe();
  EXPECT_TRUE(pin.empty());
  EXPECT_FALSE(ObjectHolds(pin, "7391"));
}

TEST(SecureTest, WipeClearsStaleBytesAfterGrowth) {
  plat::SecureString pin("73917391739");  // fits inside the object
  pin.append(40, 'x');                    // moves to the heap
  pin.Wipe();
  EXPECT_FALSE(ObjectHolds(pin, "739")) << "old small-buffer bytes left in the object";
  pin = "again";
  EXPECT_EQ(pin, "again") << "still usable after a wipe";
}

TEST(SecureTest, SecureBytesIsAVector) {
  plat::SecureBytes key(24, 0xAB);
  key.resize(100);  // reallocation goes through the wiping allocator
  EXPECT_EQ(key[0], 0xAB);
  EXPECT_EQ(key[99], 0);
}

// The kernel's flags ("VmFlags") of the mapping that holds `address`.
std::string MappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(SecureTest, SecretBlocksStayOutOfCoreDumps) {
  plat::SecureBytes key(24, 0xAB);
  plat::SecureString pin(100, '7');  // beyond the small-string buffer
  for (const void* p :
       {static_cast<const void*>(key.data()), static_cast<const void*>(pin.data())}) {
    const std::string flags = MappingFlags(p);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  }
}

// Freed blocks may be handed out again: never with what they held, and
// still left out of core dumps.
TEST(SecureTest, ABlockHandedOutAgainIsWipedAndStaysOutOfCoreDumps) {
  for (size_t size : {size_t{1}, size_t{3000}, size_t{3 * 4096 + 1}, size_t{64 * 1024}}) {
    SCOPED_TRACE(size);
    void* first = plat::SecureAllocate(size);
    std::memset(first, 0x5A, size);
    plat::SecureFree(first, size);
    auto* again = static_cast<unsigned char*>(plat::SecureAllocate(size));
    EXPECT_TRUE(std::all_of(again, again + size, [](unsigned char c) { return c == 0; }));
    EXPECT_NE(MappingFlags(again).find(" dd"), std::string::npos) << MappingFlags(again);
    plat::SecureFree(again, size);
  }
}

TEST(SecureTest, DisableCoreDumpsForTheProcess) {
  // In a child: the switch cannot be undone for the test program itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!plat::DisableCoreDumps()) _exit(1);
    struct rlimit core {};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) _exit(2);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SecureTest, RandomBytesDiffer) {
  unsigned char a[32] = {}, b[32] = {};
  plat::RandomBytes(a, sizeof a);
  plat::RandomBytes(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(SecureTest, RandomBelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(plat::RandomBelow(0), 0u);
  EXPECT_EQ(plat::RandomBelow(1), 0u);
  for (uint32_t n : {2u, 3u, 10u, 1000u, 0x80000001u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(plat::RandomBelow(n), n);
  }
  // Shuffled digit keys need every digit; 10 values in 2000 draws all appear.
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(plat::RandomBelow(10));
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
