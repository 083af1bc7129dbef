/*
 * Tests the transport entry points KSC_Connect, KSC_Begin, KSC_End, KSC_Transmit and
 * KSC_Disconnect against a token image file under a temporary root. Each test gets a fresh root
 * with reader R0 holding the token from cardtest::MakeToken. Single-process tests cover
 * reader-name checks, handle checks, buffer sizing, persistence of chip state, removal,
 * corruption, button presses and an injected clock. Two forked tests check that transactions
 * serialise access to one file across processes, and that outside transactions each command still
 * sees the other process's writes.
 */
#include "softcard/transport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Returns the whole file as raw bytes, or an empty string if it cannot be opened, since streaming
// a failed stream's rdbuf inserts nothing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake machine root with reader "R0" holding the test token.
class TransportTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the buffer with a unique directory name, so root and KS_ROOT
  // both name the created directory.
  void SetUp() override {
    char tmpl[] = "/tmp/ks-transport-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    ::setenv("KS_ROOT", tmpl, 1);
    ::unsetenv("KS_READERS_DIR");
    // readers/R0 is created under the temporary root before the test image is saved through
    // ReaderImagePath("R0").
    fs::create_directories(root / "readers" / "R0");
    ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), cardtest::MakeToken()));
  }
  // An empty function resets the transport clock, so a clock from AutoPressFollowsTheInjectedClock
  // cannot outlive its test. The whole root, image and press marker included, is then removed.
  void TearDown() override {
    softcard::SetTransportClock({});
    fs::remove_all(root);
  }

  // Sends hex text; the status word, or a transport failure as "Rxxxxxxxx".
  std::string Send(BXHANDLE h, const std::string& hex, std::vector<uint8_t>* data = nullptr) {
    // Sends the APDU and returns the status word as four hex digits, or, on a failed call, the
    // result as "R" plus eight hex digits. That lets tests compare both kinds of outcome as
    // strings; 16 bytes hold the nine characters and the NUL.
    const auto apdu = Hex(hex);
    uint8_t response[512];
    uint32_t length = sizeof response;
    uint16_t sw = 0;
    const VRESULT r = KSC_Transmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), response,
                                   &length, &sw);
    char text[16];
    if (r != VR_OK) {
      std::snprintf(text, sizeof text, "R%08X", r);
      return text;
    }
    // Data is copied out only on success, so on a transport error the caller's vector keeps its
    // old contents.
    if (data) data->assign(response, response + length);
    std::snprintf(text, sizeof text, "%04X", sw);
    return text;
  }

  fs::path root;
};

// An unknown reader with a plain name gives VR_NO_TOKEN and leaves the handle null. Empty names,
// names with a slash and names starting with a dot are refused as generic errors, like null
// arguments.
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

// Three kinds of bad handle are tried: one already disconnected, null, and a stack address never
// returned by KSC_Connect. All four calls must reject each kind, and Transmit does so with the
// same code every time.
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

// The GET DATA answer holds 8 data bytes, so the 4-byte buffer at the next step must fail and
// report 8 as the length it needs.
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
  // A null response buffer with a null length is refused outright rather than treated as a
  // zero-sized buffer.
  EXPECT_EQ(KSC_Transmit(h, apdu.data(), 5, nullptr, nullptr, &sw), VR_GENERIC_ERROR);
  EXPECT_EQ(KSC_End(h), VR_GENERIC_ERROR);  // no transaction open
  // A wrong PIN is on disk for the next connection.
  EXPECT_EQ(Send(h, "00 20 00 01 02 3939"), "63C2");
  ASSERT_EQ(KSC_Disconnect(h), VR_OK);
  ASSERT_EQ(KSC_Connect("R0", &h), VR_OK);
  EXPECT_EQ(Send(h, "00 20 00 01 00"), "63C2");
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// Handle t holds the transaction while the image is deleted. Its commands, reads and writes alike,
// fail as transport errors, and ending its transaction must still succeed so that h is not blocked
// by the lock.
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
  // Changing one serial byte makes a valid token that differs from the one h connected to, so h
  // must keep failing rather than adopt it.
  other.hwSerial[7] = 0x02;
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("R0"), other));
  EXPECT_EQ(Send(h, "80 CA 00 01 00"), "R88000021");
  EXPECT_EQ(KSC_Disconnect(t), VR_OK);
  EXPECT_EQ(KSC_Disconnect(h), VR_OK);
}

// Flipping bit 0x20 of the middle byte corrupts the saved image. Commands and Begin then fail as
// transport errors, the corrupted bytes must stay exactly as written, and a new connection is
// refused.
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

// With a button required, the first two SO-PIN VERIFYs return two different waiting statuses.
// Creating the press marker lets the third succeed and consumes the marker. A later command in the
// same transaction needs no new press, and the image read afterwards shows mfPresent cleared.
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
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after), softcard::LoadStatus::Ok);
  EXPECT_FALSE(after.mfPresent);
}

// The clock reads 50000 at the first wait, 52999 at the second and 53000 at the third.
// Verification succeeds only at the third, so the automatic press fires exactly 3000 ticks after
// the start.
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
  // Each process does 25 read-increment-write steps, each in its own transaction. Starting from
  // 0x31, all 50 increments must land, giving 0x31 + 50 = 0x63.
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
      // The new byte wraps modulo 256, matching the & 0xFF in the final check.
      std::snprintf(update, sizeof update, "00 D6 00 00 01 %02X", (value[0] + 1) & 0xFF);
      if (Send(h, update) != "9000") return false;
      if (KSC_End(h) != VR_OK) return false;
    }
    return KSC_Disconnect(h) == VR_OK;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit with a status code, so it never returns into gtest, and the
  // parent judges it by exit status.
  if (child == 0) ::_exit(work() ? 0 : 1);
  const bool parentOk = work();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parentOk);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after), softcard::LoadStatus::Ok);
  const auto* ef = after.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase);
  ASSERT_NE(ef, nullptr);
  EXPECT_EQ(ef->data[0], (0x31 + 2 * kSteps) & 0xFF);
}

// Outside transactions each process keeps its parsed image between commands
// (the child inherits the parent's at the fork); a write by the other process
// must show at the next command all the same.
TEST_F(TransportTest, TwoProcessesAlternateWritesAndReads) {
  // Strict turns are kept through two pipes. The parent starts and expects 0x31, then writes 0x32
  // and signals. The child waits first, expects 0x32 and writes 0x33. Each side's expectation
  // grows by 2 per round, so 20 rounds each end at 0x31 + 40 = 0x59.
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
      // Only the child waits before its first round; after that each side waits for the other's
      // signal, so a read that hits a closed pipe ends that side with a failure.
      if ((waitFirst || round > 0) && ::read(in, &turn, 1) != 1) return false;
      std::vector<uint8_t> value;
      if (Send(h, "00 B0 00 00 01", &value) != "9000" || value.size() != 1 || value[0] != expected) {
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
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), warm), softcard::LoadStatus::Ok);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    ::_exit(work(toChild[0], toParent[1], 0x32, true) ? 0 : 1);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  // The parent reads from toParent and writes to toChild, the reverse of the child's ends.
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
  ASSERT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath("R0"), after), softcard::LoadStatus::Ok);
  EXPECT_EQ(after.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase)->data[0],
            (0x31 + 2 * kRounds) & 0xFF);
}

}  // namespace
