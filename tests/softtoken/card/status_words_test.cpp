#include "vendor/status_words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Status words as ISO/IEC 7816-4 and the token's own button protocol give
// them, and the row each must find: families keep their count in the low bits.
TEST(StatusWords, EachAnswerFindsItsRow) {
  struct Case {
    uint16_t sw;
    const char* name;
  };
  const Case cases[] = {
      {0x9000, "SW_SUCCESS"},
      {0x6100, "SW_MORE_DATA_BASE"},
      {0x61FF, "SW_MORE_DATA_BASE"},
      {0x63C0, "SW_COUNTER_BASE"},
      {0x63C9, "SW_COUNTER_BASE"},
      {0x6700, "SW_WRONG_LENGTH"},
      {0x6954, "SW_WAIT_BUTTON_FIRST"},
      {0x6955, "SW_WAIT_BUTTON"},
      {0x6982, "SW_SECURITY_STATUS"},
      {0x6983, "SW_AUTH_BLOCKED"},
      {0x6985, "SW_CONDITIONS_NOT_SATISFIED"},
      {0x6A82, "SW_FILE_NOT_FOUND"},
      {0x6A86, "SW_WRONG_P1P2_FORM"},
      {0x6A88, "SW_DATA_NOT_FOUND"},
      {0x6B00, "SW_WRONG_OFFSET"},
      {0x6C10, "SW_WRONG_LE_BASE"},
      {0x6D00, "SW_INS_NOT_SUPPORTED"},
      {0x6E00, "SW_CLA_NOT_SUPPORTED"},
      {0x6F00, "SW_NO_DIAGNOSIS"},
  };
  for (const Case& c : cases) {
    const vendor::StatusWordInfo* row = vendor::FindStatusWord(c.sw);
    ASSERT_NE(row, nullptr) << std::hex << c.sw;
    EXPECT_STREQ(row->name, c.name) << std::hex << c.sw;
    EXPECT_NE(std::string(row->meaning), "") << c.name;
  }
}

// Words next to a family or an exact row are not taken for it.
TEST(StatusWords, NeighboursOfARowAreUnknown) {
  for (uint16_t sw : {0x0000, 0x9001, 0x63B0, 0x63D0, 0x6701, 0x6956, 0x6A81, 0x6B01, 0xFFFF})
    EXPECT_EQ(vendor::FindStatusWord(sw), nullptr) << std::hex << sw;
}

}  // namespace
