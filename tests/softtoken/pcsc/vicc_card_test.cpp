// ks-vicc's card side of vpcd's protocol, without a socket: ATRs, power
// control, and the T=0 answers (61xx + GET RESPONSE, 6Cxx) that must carry
// exactly the data a T=1 card gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "key_fixture.h"
#include "softcard/token_image.h"
#include "token_fixture.h"
#include "vicc_card.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) { return *softcard::FromHex(hex); }

class ViccCard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vicc-card-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    softcard::TokenImage im = mwtest::BaseToken("KS-VICC-0001");
    // Three long container names: the container list is longer than one
    // short answer (256 bytes).
    const Bytes der = mwtest::MakeCertificate("Vicc Holder");
    for (unsigned slot = 0; slot < 3; ++slot) {
      mwtest::AddCertificate(im, slot, std::string(200, static_cast<char>('A' + slot)), 1, 1, der);
    }
    image_ = (dir_ / "token.img").string();
    ASSERT_TRUE(softcard::SaveImageFile(image_, im));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string image_;
};

TEST_F(ViccCard, AnswersToResetAndPowerControl) {
  // Known answers: T=1 with TD1 81, TD2 31, IFSC FE, BWI/CWI 45, "KS-TOKEN"
  // and the XOR check byte; T=0 with no interface bytes.
  vicc::Card t1(image_, vicc::Protocol::T1), t0(image_, vicc::Protocol::T0);
  EXPECT_EQ(t1.Handle({4}), H("3B888131FE454B532D544F4B454EED"));
  EXPECT_EQ(t0.Handle({4}), H("3B084B532D544F4B454E"));
  for (uint8_t control : {0, 1, 2}) EXPECT_FALSE(t1.Handle({control})) << int(control);

  // A reset makes the chip forget its session: the selected EF is gone.
  ASSERT_EQ(t1.Handle(H("00A40000023F00"))->back(), 0x00);
  ASSERT_EQ(*t1.Handle(H("00A40000027F00")), H("9000"));
  ASSERT_EQ(*t1.Handle(H("00A40000027F01")), H("9000"));
  EXPECT_EQ(t1.Handle(H("00B0000004"))->size(), 6u);  // 4 bytes + 9000
  t1.Handle({2});
  const Bytes afterReset = *t1.Handle(H("00B0000004"));
  EXPECT_EQ(afterReset.size(), 2u);
  EXPECT_NE(afterReset, H("9000"));

  EXPECT_EQ(*t1.Handle(H("00B0")), H("6700"));  // too short to be a command
}

TEST_F(ViccCard, TZeroAnswersCarryTheSameDataAsTOne) {
  vicc::Card t1(image_, vicc::Protocol::T1), t0(image_, vicc::Protocol::T0);
  // Wrong Le: 6C gives the length, the repeat gets the data.
  const Bytes serialT1 = *t1.Handle(H("80CA000200"));
  ASSERT_GE(serialT1.size(), 3u);
  const size_t n = serialT1.size() - 2;
  EXPECT_EQ(*t0.Handle(H("80CA000200")), (Bytes{0x6C, static_cast<uint8_t>(n)}));
  Bytes again = H("80CA0002");
  again.push_back(static_cast<uint8_t>(n));
  EXPECT_EQ(*t0.Handle(again), serialT1);

  // Longer than 256 bytes: 61 00, then GET RESPONSE until the status word.
  const Bytes listT1 = *t1.Handle(H("80CA010000"));
  ASSERT_GT(listT1.size(), 258u);
  Bytes answer = *t0.Handle(H("80CA010000"));
  Bytes data;
  int rounds = 0;
  while (answer.size() >= 2 && answer[answer.size() - 2] == 0x61 && rounds++ < 10) {
    data.insert(data.end(), answer.begin(), answer.end() - 2);
    answer = *t0.Handle(Bytes{0x00, 0xC0, 0x00, 0x00, answer.back()});
  }
  data.insert(data.end(), answer.begin(), answer.end());
  EXPECT_EQ(data, listT1);
  EXPECT_EQ(rounds, 3);
  // Nothing left to fetch.
  EXPECT_EQ(*t0.Handle(H("00C0000010")), H("6985"));
}

// A public key longer than 256 bytes: the chip chains it (61xx) itself;
// over T=0 the reader's GET RESPONSE gets all of it, to the chip's 9000.
TEST_F(ViccCard, TZeroServesKeysLongerThanOneShortAnswer) {
  softcard::TokenImage im = mwtest::BaseToken("KS-VICC-0002");
  const auto keys = keytest::AddRsaKeys(im);
  ASSERT_TRUE(softcard::SaveImageFile(image_, im));
  vicc::Card t0(image_, vicc::Protocol::T0);
  for (const auto& [ref, publicKey] : keys) {
    SCOPED_TRACE(publicKey.size());
    Bytes answer = *t0.Handle(Bytes{0x00, 0x46, 0x81, ref, 0x00});
    Bytes data;
    int rounds = 0;
    while (answer.size() >= 2 && answer[answer.size() - 2] == 0x61 && rounds++ < 10) {
      data.insert(data.end(), answer.begin(), answer.end() - 2);
      answer = *t0.Handle(Bytes{0x00, 0xC0, 0x00, 0x00, answer.back()});
    }
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), H("9000"));
    data.insert(data.end(), answer.begin(), answer.end() - 2);
    EXPECT_EQ(data, publicKey);
  }
}

TEST_F(ViccCard, AMissingImageIsACardErrorNotACrash) {
  vicc::Card card(image_, vicc::Protocol::T1);
  fs::remove(image_);
  EXPECT_EQ(*card.Handle(H("80CA000200")), H("6F00"));
}

}  // namespace
