// Public keys longer than one short answer (RSA-3072 and RSA-4096) read
// through pcscd from ks-vicc speaking T=0: the chip chains its answer with
// 61xx, ks-vicc must serve the whole key to the reader's GET RESPONSE.
#include "key_fixture.h"
#include "pcsc_test_support.h"

namespace kspcsc {
namespace {

class PcscTZeroKeys : public PcscTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PcscTZeroKeys, PublicKeysOverOneShortAnswerArriveWhole) {
  softcard::TokenImage im = TestToken();
  const auto keys = keytest::AddRsaKeys(im);
  std::string error;
  ASSERT_TRUE(softcard::SaveImageFile(image_, im, &error)) << error;
  InsertCard(GetParam());

  BXHANDLE h = nullptr;
  ASSERT_EQ(Api().BXConnectDev(Pcscd::Reader().c_str(), &h), VR_OK);
  for (const auto& [ref, publicKey] : keys) {
    SCOPED_TRACE(publicKey.size());
    const uint8_t readPublicKey[] = {0x00, 0x46, 0x81, ref, 0x00};
    std::vector<uint8_t> answer(4096);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    ASSERT_EQ(Api().BXTransmit(h, readPublicKey, sizeof readPublicKey, answer.data(), &length, &sw),
              VR_OK);
    EXPECT_EQ(sw, 0x9000);
    answer.resize(length);
    EXPECT_EQ(answer, publicKey);
  }
  EXPECT_EQ(Api().BXDisconnectDev(h), VR_OK);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PcscTZeroKeys, ::testing::Values("t0", "t1"));

}  // namespace
}  // namespace kspcsc
