// The middleware over a PC/SC reader answers exactly as over a virtual
// reader: the same calls on the same token give the same transcript, with
// ks-vicc speaking T=1 and T=0 (where answers come through 61xx / 6Cxx).
#include <algorithm>
#include <sstream>

#include "pcsc_test_support.h"

namespace kspcsc {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Length and FNV-1a of a large answer, so a mismatch prints short.
std::string Digest(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  std::ostringstream s;
  s << n << ":" << std::hex << h;
  return s.str();
}

// One line per call: its result code and what it returned.
std::vector<std::string> Transcript(const std::string& readerName) {
  Modules& a = Api();
  const char* reader = readerName.c_str();
  std::vector<std::string> t;
  auto line = [&](const std::string& what, VRESULT rc, const std::string& value = "") {
    std::ostringstream s;
    s << what << " rc=" << std::hex << rc << " " << value;
    t.push_back(s.str());
  };
  // The call runs first, then its outputs are read.
#define STEP(what, call, ...)       \
  do {                              \
    const VRESULT rc_ = (call);     \
    line(what, rc_, ##__VA_ARGS__); \
  } while (0)
  char text[256] = {};
  uint32_t n = 0, u = 0;
  uint8_t left = 0xFF;

  STEP("GetSerial", a.HC_GetSerial(nullptr, reader, text), text);
  n = 33;
  STEP("ReadLabel", a.HC_ReadLabel(nullptr, reader, text, &n), text);
  STEP("Retries", a.HC_GetUserPinRetryNum(nullptr, reader, &u), std::to_string(u));
  STEP("VerifyWrong", a.HC_VerifyUserPin(nullptr, reader, "000000", &left), std::to_string(left));
  STEP("VerifyRight", a.HC_VerifyUserPin(nullptr, reader, mwtest::kUserPin, &left));
  STEP("WriteLabel", a.HC_WriteLabel(nullptr, reader, mwtest::kUserPin, "Over PC/SC", &left));
  n = 33;
  STEP("ReadLabel", a.HC_ReadLabel(nullptr, reader, text, &n), text);
  STEP("Containers", a.HC_GetContainerNum(nullptr, reader, &u), std::to_string(u));
  std::vector<uint8_t> big(786736);
  n = static_cast<uint32_t>(big.size());
  STEP("ReadCSPCtrl", a.HC_ReadCSPCtrl(nullptr, reader, big.data(), &n), Digest(big.data(), n));
  n = 131072;
  STEP("ReadCert", a.HC_ReadCert(nullptr, reader, "Holder Key", 1, big.data(), &n),
       Digest(big.data(), n));
  n = 131072;
  STEP("ReadMissingCert", a.HC_ReadCert(nullptr, reader, "Holder Key", 2, big.data(), &n));
  uint8_t file[255] = {};
  n = sizeof file;
  STEP("ReadTag", a.HC_ReadFile(nullptr, reader, 0, 0, nullptr, file, &n, &left));
  STEP("CreateTag", a.HC_CreateFile(nullptr, reader, 0, 0, 0, 260));
  const uint8_t one = 0x01;
  STEP("WriteTag", a.HC_WriteFile(nullptr, reader, 0, 0, nullptr, &one, 1, &left));
  n = sizeof file;
  STEP("ReadTag", a.HC_ReadFile(nullptr, reader, 0, 0, nullptr, file, &n, &left), Hex(file, 1));

  // Raw commands in a transaction of our own.
  BXHANDLE h = nullptr;
  STEP("Connect", a.BXConnectDev(reader, &h));
  STEP("Begin", a.BXBeginTransaction(h));
  uint8_t serial[8] = {};
  STEP("HWGetSerial", a.HWGetSerial(h, serial), Hex(serial, 8));
  n = sizeof file;
  STEP("HWReadCID", a.HWReadCID(h, file, &n), Hex(file, n));
  STEP("HWGetCOSVer", a.HWGetCOSVer(h, &u), std::to_string(u));
  uint8_t challenge[8];
  STEP("HWGetChallenge", a.HWGetChallenge(h, 8, challenge));
  STEP("HWSelMF", a.HWSelMF(h));
  STEP("HWSelDF", a.HWSelDF(h, 0x7F00));
  STEP("HWSelEF", a.HWSelEF(h, 0x7F01));
  uint32_t got = 0;
  STEP("HWReadEF", a.HWReadEF(h, 0, 200, file, &got), Hex(file, got));
  STEP("End", a.BXEndTransaction(h));
  STEP("Disconnect", a.BXDisconnectDev(h));

  STEP("ChangePin", a.HC_ChangeUserPin(nullptr, reader, mwtest::kUserPin, "654321", &left));
  STEP("VerifyOld", a.HC_VerifyUserPin(nullptr, reader, mwtest::kUserPin, &left),
       std::to_string(left));
  STEP("VerifyNew", a.HC_VerifyUserPin(nullptr, reader, "654321", &left));
#undef STEP
  return t;
}

class MiddlewareOverPcsc : public PcscTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MiddlewareOverPcsc, SameTranscriptAsTheVirtualReader) {
  InsertVirtual("R1");
  InsertCard(GetParam());
  const std::vector<std::string> expected = Transcript("R1");
  ASSERT_GT(expected.size(), 10u);
  // The virtual run itself worked.
  EXPECT_NE(std::find(expected.begin(), expected.end(), "ReadLabel rc=0 Over PC/SC"),
            expected.end());
  const std::vector<std::string> got = Transcript(Pcscd::Reader());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);

  // The card's changes reached the image file, where tokenctl sees them.
  softcard::TokenImage im;
  ASSERT_EQ(softcard::LoadImageFile(image_, im), softcard::LoadStatus::Ok);
  EXPECT_EQ(im.label, "Over PC/SC");
}

INSTANTIATE_TEST_SUITE_P(Protocols, MiddlewareOverPcsc, ::testing::Values("t1", "t0"));

}  // namespace
}  // namespace kspcsc
