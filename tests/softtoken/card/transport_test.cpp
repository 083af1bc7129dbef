#include "softcard/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "card_test_util.h"
#include "softcard/chip.h"
#include "softcard/reader_folder.h"

namespace {

namespace fs = std::filesystem;
using cardtest::Hex;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake machine root with reader "R0" holding the test token.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-transport-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    ::setenv("KS_ROOT", tmpl, 1);
    ::unsetenv("KS_READERS_DIR");
    fs::create_directories(root / "readers" / "R0");
    ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), cardtest::MakeToken()));
  }
  void TearDown() override {
    softcard::SetTransportClock({});
    softcard::SetImageWriteCheck({});
    softcard::SetTransportLockWait(-1);
    fs::remove_all(root);
  }

  // Sends hex text; the status word, or a transport failure as "Rxxxxxxxx".
  std::string Send(BXHANDLE h, const std::string& hex, std::vector<uint8_t>* data = nullptr) {
    const auto apdu = Hex(hex);
    uint8_t response[512];
    uint32_t length = sizeof response;
    uint16_t sw = 0;
    const VRESULT r =
        KSC_Transmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), response, &length, &sw);
    char text[16];
    if (r != VR_OK) {
      std::snprintf(text, sizeof text, "R%08X", r);
      return text;
    }
    if (data) data->assign(response, response + length);
    std::snprintf(text, sizeof text, "%04X", sw);
    return text;
  }

  fs::path root;
};

TEST_F(TransportTest, ConnectFindsTokensOnlyInPlainReaderNames) {
  BXHANDLE h = nullptr;
  EXPECT_EQ(KSC_Connect("R1", &h), VR_NO_TOKEN);
  EXPECT_EQ(h, nullptr);
  for (const char* bad : {"", "../readers/R0", "R0/", ".hidden", "a/b"}) {
    EXPECT_EQ(KSC_Connect(bad, &h), VR_GENERIC_ERROR) << bad;
  }
  EXPECT_EQ(KSC_Connect(nullptr, &h), VR_GENERIC_ERROR);
  EXPECT_EQ(KSC_Connect("R0", nullptr), VR_GENERIC_ERROR);
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

TEST_F(TransportTest, UnknownAndClosedHandlesAreRefused) {
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  ASSERT_EQ(KSC_Disconnect(h), VR_OK);
  int onStack = 0;
  for (BXHANDLE bad : {h, static_cast<BXHANDLE>(nullptr), static_cast<BXHANDLE>(&onStack)}) {
    EXPECT_EQ(KSC_Begin(bad), VR_BAD_HANDLE);
    EXPECT_EQ(KSC_End(bad), VR_BAD_HANDLE);
    EXPECT_EQ(Send(bad, "80 CA 00 01 00"), "R88000011");
    EXPECT_EQ(KSC_Disconnect(bad), VR_BAD_HANDLE);
  }
}

TEST_F(TransportTest, CommandsReachTheChipAndPersist) {
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  std::vector<uint8_t> data;
  EXPECT_EQ(Send(h, "80 CA 00 01 00", &data), "9000");
  EXPECT_EQ(cardtest::HexOf(data), "4B53000000000001");
  // Response buffer too small: the needed length comes back.
  const auto apdu = Hex("80 CA 00 01 00");
  uint8_t small[4];
  uint32_t length = sizeof small;
  uint16_t sw = 0;
  EXPECT_EQ(KSC_Transmit(h, apdu.data(), 5, small, &length, &sw), VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(KSC_Transmit(h, apdu.data(), 5, nullptr, nullptr, &sw), VR_GENERIC_ERROR);
  EXPECT_EQ(KSC_End(h), VR_GENERIC_ERROR);  // no transaction open
  // A wrong PIN is on disk for the next connection.
  EXPECT_EQ(Send(h, "00 20 00 01 06 393939393939"), "63C2");
  ASSERT_EQ(KSC_Disconnect(h), VR_OK);
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  EXPECT_EQ(Send(h, "00 20 00 01 00"), "63C2");
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// The file replaced by another image with the same serial (and another
// PIN): the connection's login does not carry over, in a transaction or not.
TEST_F(TransportTest, ALoginDoesNotSurviveAReplacedImage) {
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "command by command");
    ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), cardtest::MakeToken()));
    BXHANDLE h = nullptr;
    ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
    if (transaction) {
      ASSERT_EQ(KSC_Begin(h), VR_OK);
    }
    ASSERT_EQ(Send(h, "00 20 00 01 06 313233343536"), "9000");
    ASSERT_EQ(Send(h, "80 DA 00 0B 03 4F6E65"), "9000");
    softcard::TokenImage other = cardtest::MakeToken();
    ASSERT_TRUE(
        other.userPin.Set(reinterpret_cast<const uint8_t*>("654321"), 6, 3, cardtest::kIterations));
    ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), other));
    EXPECT_EQ(Send(h, "80 DA 00 0B 03 54776F"), "6982");
    EXPECT_EQ(Send(h, "00 46 00 01 01 10 00"), "6982");
    if (transaction) {
      EXPECT_EQ(KSC_End(h), VR_OK);
    }
    EXPECT_EQ(KSC_Disconnect(h), VR_OK);
    softcard::TokenImage now;
    ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), now),
              softcard::LoadStatus::Ok);
    EXPECT_EQ(now.label, "Test");
  }
}

TEST_F(TransportTest, RemovalWhileConnectedIsATransportError) {
  BXHANDLE h = nullptr, t = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  ASSERT_EQ(KSC_Connect("R0", &t), VR_OK);
  ASSERT_EQ(KSC_Begin(t), VR_OK);
  fs::remove(softcard::ReaderImagePath("R0"));
  EXPECT_EQ(Send(t, "80 CA 00 01 00"), "R88000021");
  EXPECT_EQ(Send(t, "00 20 00 01 02 3939"), "R88000021");
  EXPECT_EQ(KSC_End(t), VR_OK);  // h would wait for this lock otherwise
  EXPECT_EQ(Send(h, "80 CA 00 01 00"), "R88000021");
  EXPECT_FALSE(fs::exists(softcard::ReaderImagePath("R0")));  // nothing wrote it back
  // Another token in the same reader is not the one this handle opened.
  softcard::TokenImage other = cardtest::MakeToken();
  other.hwSerial[7] = 0x02;
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), other));
  EXPECT_EQ(Send(h, "80 CA 00 01 00"), "R88000021");
  EXPECT_EQ(KSC_Disconnect(t), VR_OK);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

TEST_F(TransportTest, CorruptImageIsReportedAndLeftUntouched) {
  const fs::path path = softcard::ReaderImagePath("R0");
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  std::string bytes = ReadAll(path);
  bytes[bytes.size() / 2] ^= 0x20;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_EQ(Send(h, "00 20 00 01 02 3939"), "R88000021");
  EXPECT_EQ(KSC_Begin(h), VR_TRANSPORT_ERROR);
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
  BXHANDLE h2 = nullptr;
  EXPECT_EQ(KSC_Connect("R0", &h2), VR_TRANSPORT_ERROR);
}

TEST_F(TransportTest, PressMarkerReleasesTheWaitInsideATransaction) {
  softcard::TokenImage im = cardtest::MakeToken();
  im.button.required = true;
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), im));
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  ASSERT_EQ(KSC_Begin(h), VR_OK);
  const std::string verifySo = "00 20 00 6D 06" + cardtest::HexOf(cardtest::Key(cardtest::kSoPin));
  EXPECT_EQ(Send(h, verifySo), "6954");
  EXPECT_EQ(Send(h, verifySo), "6955");
  std::ofstream(softcard::ReaderPressPath("R0")).close();  // what `tokenctl press` does
  EXPECT_EQ(Send(h, verifySo), "9000");
  EXPECT_FALSE(fs::exists(softcard::ReaderPressPath("R0")));
  EXPECT_EQ(Send(h, "00 E4 00 00 02 3F 00"), "9000");  // the same press covers the transaction
  EXPECT_EQ(KSC_End(h), VR_OK);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after),
            softcard::LoadStatus::Ok);
  EXPECT_FALSE(after.mfPresent);
}

TEST_F(TransportTest, AutoPressFollowsTheInjectedClock) {
  softcard::TokenImage im = cardtest::MakeToken();
  im.button = {true, 3000, false, false};
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), im));
  int64_t now = 50000;
  softcard::SetTransportClock([&now] { return now; });
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  const std::string verifySo = "00 20 00 6D 06" + cardtest::HexOf(cardtest::Key(cardtest::kSoPin));
  EXPECT_EQ(Send(h, verifySo), "6954");
  now += 2999;
  EXPECT_EQ(Send(h, verifySo), "6955");
  now += 1;
  EXPECT_EQ(Send(h, verifySo), "9000");
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// Two processes add to a counter in a token file, each step inside a
// transaction. Without the lock, steps of one would overwrite the other's.
TEST_F(TransportTest, TwoProcessesShareATokenUnderTransactions) {
  constexpr int kSteps = 25;
  auto work = [&]() -> bool {
    BXHANDLE h = nullptr;
    if (KSC_Connect("R0", &h) != VR_OK) return false;
    for (int i = 0; i < kSteps; ++i) {
      if (KSC_Begin(h) != VR_OK) return false;
      std::vector<uint8_t> value;
      if (Send(h, "00 A4 00 00 02 5F 00") != "9000" || Send(h, "00 A4 00 00 02 A0 00") != "9000" ||
          Send(h, "00 B0 00 00 01", &value) != "9000" || value.size() != 1) {
        return false;
      }
      char update[32];
      std::snprintf(update, sizeof update, "00 D6 00 00 01 %02X", (value[0] + 1) & 0xFF);
      if (Send(h, update) != "9000") return false;
      if (KSC_End(h) != VR_OK) return false;
    }
    return KSC_Disconnect(h) == VR_OK;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(work() ? 0 : 1);
  const bool parentOk = work();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parentOk);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after),
            softcard::LoadStatus::Ok);
  const auto* ef = after.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase);
  ASSERT_NE(ef, nullptr);
  EXPECT_EQ(ef->data[0], (0x31 + 2 * kSteps) & 0xFF);
}

// Every counted credential: the try is on disk before the secret is
// compared, and a try that cannot be stored is never answered, not even for
// the right secret.
struct CountedCase {
  const char* name;
  std::string command;  // carries the right secret
  std::function<uint8_t(const softcard::TokenImage&)> counter;
};

void PrintTo(const CountedCase& c, std::ostream* os) { *os << c.name; }

class CountedCredential : public TransportTest,
                          public ::testing::WithParamInterface<CountedCase> {};

TEST_P(CountedCredential, TryIsStoredBeforeTheCompareAndRefusedWhenItCannotBe) {
  softcard::TokenImage im = cardtest::MakeToken();
  im.pressKeyType = 3;  // lets ERASE run
  im.encMac = true;
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), im));
  const CountedCase& c = GetParam();
  const uint8_t full = c.counter(im);
  const fs::path path = softcard::ReaderImagePath("R0");
  const std::string before = ReadAll(path);
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);

  // A full or read-only disk: the right secret gets no answer either.
  int refused = 0;
  softcard::SetImageWriteCheck([&](const fs::path&, const softcard::TokenImage&) {
    ++refused;
    return false;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(h, c.command), "R88000021");
  EXPECT_NE(std::string(KSC_LastFailure()).find("retry counter"), std::string::npos);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(ReadAll(path), before);

  // The first write of the command already holds the spent try.
  std::vector<uint8_t> stored;
  softcard::SetImageWriteCheck([&](const fs::path&, const softcard::TokenImage& written) {
    stored.push_back(c.counter(written));
    return true;
  });
  EXPECT_EQ(Send(h, c.command), "9000");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), full - 1);
  softcard::SetImageWriteCheck({});
  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(path, after), softcard::LoadStatus::Ok);
  EXPECT_EQ(c.counter(after), full);  // given back after the match
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// A match whose restored counter cannot be written leaves nothing verified.
TEST_F(TransportTest, VerificationThatCannotBeStoredIsForgotten) {
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  ASSERT_EQ(KSC_Begin(h), VR_OK);
  int writes = 0;
  softcard::SetImageWriteCheck([&](const fs::path&, const softcard::TokenImage&) {
    return ++writes == 1;  // the try is stored, the restore is not
  });
  EXPECT_EQ(Send(h, "00 20 00 01 06 313233343536"), "R88000021");
  softcard::SetImageWriteCheck({});
  EXPECT_EQ(Send(h, "80 DA 00 0B 02 4142"), "6982");  // the label needs the user PIN
  EXPECT_EQ(Send(h, "00 20 00 01 00"), "63C2");       // the spent try stays spent
  EXPECT_EQ(KSC_End(h), VR_OK);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, CountedCredential,
    ::testing::Values(
        CountedCase{"UserVerify", "00 20 00 01 06 313233343536",
                    [](const softcard::TokenImage& i) { return i.userPin.retries; }},
        CountedCase{"SoVerify", "00 20 00 6D 06" + cardtest::HexOf(cardtest::Key(cardtest::kSoPin)),
                    [](const softcard::TokenImage& i) { return i.soKey.retries; }},
        CountedCase{"AdminVerify", "00 20 00 3D 06" + cardtest::HexOf(cardtest::kFactoryKey),
                    [](const softcard::TokenImage& i) { return i.adminKey.retries; }},
        CountedCase{"ChangeUserPin", "00 24 00 01 0E 06 313233343536 06 363534333231",
                    [](const softcard::TokenImage& i) { return i.userPin.retries; }},
        CountedCase{"Erase", "80 EE 00 00 06 313233343536",
                    [](const softcard::TokenImage& i) { return i.userPin.retries; }}),
    [](const ::testing::TestParamInfo<CountedCase>& info) { return std::string(info.param.name); });

// A process stopped while it holds the token's lock: others give up after
// the bounded wait with the cause, and go on once the holder is gone.
TEST_F(TransportTest, StoppedLockHolderMakesOthersFailAfterTheWait) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(softcard::ReaderFolder("R0").c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  softcard::SetTransportLockWait(100);
  BXHANDLE h = nullptr;
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KSC_Begin(h), VR_TRANSPORT_ERROR);
  EXPECT_NE(std::string(KSC_LastFailure()).find("token busy"), std::string::npos);
  EXPECT_EQ(Send(h, "00 20 00 01 02 3939"), "R88000021");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(Send(h, "00 20 00 01 00"), "63C3");  // the refused guess cost nothing
  EXPECT_STREQ(KSC_LastFailure(), "");
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// Outside transactions each process keeps its parsed image between commands
// (the child inherits the parent's at the fork); a write by the other process
// must show at the next command all the same.
TEST_F(TransportTest, TwoProcessesAlternateWritesAndReads) {
  constexpr int kRounds = 20;
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Each turn reads what the other wrote last and writes the next value.
  auto work = [&](int in, int out, int expected, bool waitFirst) -> bool {
    BXHANDLE h = nullptr;
    if (KSC_Connect("R0", &h) != VR_OK) return false;
    if (Send(h, "00 A4 00 00 02 5F 00") != "9000" || Send(h, "00 A4 00 00 02 A0 00") != "9000") {
      return false;
    }
    for (int round = 0; round < kRounds; ++round) {
      char turn = 0;
      if ((waitFirst || round > 0) && ::read(in, &turn, 1) != 1) return false;
      std::vector<uint8_t> value;
      if (Send(h, "00 B0 00 00 01", &value) != "9000" || value.size() != 1 ||
          value[0] != expected) {
        return false;
      }
      char update[32];
      std::snprintf(update, sizeof update, "00 D6 00 00 01 %02X", (expected + 1) & 0xFF);
      if (Send(h, update) != "9000") return false;
      expected = (expected + 2) & 0xFF;
      if (::write(out, "x", 1) != 1) return false;
    }
    return KSC_Disconnect(h) == VR_OK;
  };
  softcard::TokenImage warm;
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), warm),
            softcard::LoadStatus::Ok);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    ::_exit(work(toChild[0], toParent[1], 0x32, true) ? 0 : 1);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  const bool parentOk = work(toParent[0], toChild[1], 0x31, false);
  // Closed, a failed parent ends the child's wait; the child's last signal
  // still has a reader.
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(toParent[0]);
  EXPECT_TRUE(parentOk);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after),
            softcard::LoadStatus::Ok);
  EXPECT_EQ(after.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase)->data[0],
            (0x31 + 2 * kRounds) & 0xFF);
}

}  // namespace
