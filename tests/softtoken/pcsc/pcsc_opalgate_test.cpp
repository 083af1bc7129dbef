// A banking page's session through the command-line host: the control, the
// bank package's middleware and reader module, and a token in vpcd's reader
// answer line for line as with the same token in a virtual reader.
#include <sstream>

#include "pcsc_test_support.h"
#include "run_process.h"

namespace kspcsc {
namespace {

// Enumeration, certificate queries, PIN verification, label change.
const char* const kSession =
    "[\"Initialize\"]\n"
    "[\"GetDeviceCount\"]\n"
    "[\"listUsbkeyNumber\"]\n"
    "[\"getAllCertNum\"]\n"
    "[\"getAllCertCn\"]\n"
    "[\"GetCertDN\", \"PCSC Holder\"]\n"
    "[\"GetCertSN\", \"PCSC Holder\"]\n"
    "[\"GetCertNotAfter\", \"PCSC Holder\"]\n"
    "[\"HCOMGetKeySerial\", \"PCSC Holder\"]\n"
    "[\"VerifyPin\", \"PCSC Holder\", \"000000\"]\n"
    "[\"getErrorCode\"]\n"
    "[\"getPinInfo\"]\n"
    "[\"Login\", \"123456\"]\n"
    "[\"ChangeLable\", \"Renamed\"]\n"
    "[\"getUSBKeyName\"]\n"
    "[\"getErrorCode\"]\n";

std::vector<std::string> Lines(std::string text, const std::string& reader) {
  // The reader's name is the one thing that may differ.
  for (size_t at; (at = text.find(reader)) != std::string::npos;)
    text.replace(at, reader.size(), "<reader>");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OpalgateOverPcsc : public PcscTest {
 protected:
  void SetUp() override {
    PcscTest::SetUp();
    if (IsSkipped()) return;
    static bool installed = false;
    if (!installed) {
      auto r = kstest::RunProcess({KS_INSTALL_BANK_PACKAGE, "--from", OutDir().string()});
      ASSERT_EQ(r.exitCode, 0) << r.out;
      installed = true;
    }
  }
  std::vector<std::string> Session(const std::string& reader) {
    auto r = kstest::RunProcess({(OutDir() / "opalgate").string(), "session"}, kSession);
    EXPECT_EQ(r.exitCode, 0);
    return Lines(r.out, reader);
  }
};

TEST_F(OpalgateOverPcsc, SessionAnswersAsOnTheVirtualReader) {
  InsertVirtual("Virtual Reader");
  const std::vector<std::string> expected = Session("Virtual Reader");
  fs::remove_all(root_ / "readers" / "Virtual Reader");
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(expected[1], R"({"method":"GetDeviceCount","hr":"S_OK","result":1})");
  EXPECT_EQ(expected[13], R"({"method":"ChangeLable","hr":"S_OK","result":"0"})");

  InsertCard();
  const std::vector<std::string> got = Session(Pcscd::Reader());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  softcard::TokenImage im;
  ASSERT_EQ(softcard::LoadImageFile(image_, im), softcard::LoadStatus::Ok);
  EXPECT_EQ(im.label, "Renamed");
}

}  // namespace
}  // namespace kspcsc
