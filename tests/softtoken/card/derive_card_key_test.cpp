#include "softcard/derive_card_key.h"

#include <gtest/gtest.h>

#include <string>

#include "card_test_util.h"

namespace {

using cardtest::Hex;

// Known answers computed with Python: hashlib.md5, keep bytes whose nibbles
// are both 0-9, re-digest the digest until six are collected.
struct KnownAnswer {
  std::string text;
  std::string key;
};

class DeriveCardKeyKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DeriveCardKeyKnownAnswer, MatchesReference) {
  const KnownAnswer& k = GetParam();
  uint8_t key[6] = {};
  ASSERT_TRUE(softcard::DeriveCardKeyBytes(reinterpret_cast<const uint8_t*>(k.text.data()),
                                           k.text.size(), key));
  EXPECT_EQ(cardtest::HexOf({key, key + 6}), k.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeriveCardKeyKnownAnswer,
    ::testing::Values(KnownAnswer{"123456", "394959565788"},
                      KnownAnswer{"12345678", "258340647107"},
                      KnownAnswer{"KestrandFactorySeed-2013", "691398019358"},
                      KnownAnswer{"abcdefghijklmnopqrst", "459180230983"},
                      KnownAnswer{"000000000000000", "528404048262"},
                      // UTF-8 text: the bytes are digested as they are
                      KnownAnswer{"\xe4\xb8\xad\xe6\x96\x87PIN1", "864967858459"},
                      // first digest has only two decimal bytes: needs the re-digest
                      KnownAnswer{"pin000006", "868986043641"}));

TEST(DeriveCardKey, AcceptsPinLengthsAndSeedTexts) {
  const softcard::SeedTexts seeds{"seed", "SecondSeedText-ABCDEFG"};
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"12345", 1},                                    // too short
      {"123456", 0},                                   // 6
      {"12345678901234567890", 0},                     // 20
      {"123456789012345678901", 1},                    // 21
      {"seed", 0},                                     // the factory seed, whatever its length
      {"SecondSeedText-XYZ-and-more-than-twenty", 0},  // first 15 of the second seed
      {"SecondSeedTexx-XYZ-and-more-than-twenty", 1},
  };
  for (const Case& c : cases) {
    uint8_t key[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(softcard::DeriveCardKey(c.text, key, seeds), c.expected) << c.text;
    if (c.expected == 1) {
      EXPECT_EQ(key[0], 0xEE) << "key written on refusal: " << c.text;
    }
  }
  uint8_t key[6];
  EXPECT_EQ(softcard::DeriveCardKey(nullptr, key), 1);
  ASSERT_EQ(softcard::DeriveCardKey("123456", key), 0);
  EXPECT_EQ(cardtest::HexOf({key, key + 6}), "394959565788");
}

}  // namespace
