/*
 * Checks SelectLanguage against a table: each case sets the fake middleware's current language
 * item and a system language id, then expects either a false result with no LngSetDefaultItem
 * call, or a true result with exactly one call carrying the expected item.
 */
#include <gtest/gtest.h>

#include "fake_middleware.h"
#include "middleware_table.h"

namespace {

struct LangCase {
  const char* current;
  unsigned system;
  const char* expectedSet;  // null: LngSetDefaultItem not called
};

class LanguageSelection : public ::testing::TestWithParam<LangCase> {
 protected:
  // Runs before every case, so each case installs the fake middleware anew.
  void SetUp() override { InstallFakeMiddleware(); }
};

TEST_P(LanguageSelection, SetsTheSystemLanguageOnlyWhenTheItemDiffers) {
  Fake().langItem = GetParam().current;
  const bool called = SelectLanguage(Mw(), GetParam().system);
  if (GetParam().expectedSet) {
    EXPECT_TRUE(called);
    ASSERT_EQ(Fake().setLangCalls.size(), 1u);
    EXPECT_EQ(Fake().setLangCalls[0], GetParam().expectedSet);
  } else {
    EXPECT_FALSE(called);
    EXPECT_TRUE(Fake().setLangCalls.empty());
  }
}

// The expected items show the system id written as four uppercase hex digits compared as exact
// text, e.g. 0x0C04 gives "0C04", so "0c04" counts as different.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageSelection,
    ::testing::Values(LangCase{"0804", 0x0804, nullptr}, LangCase{"0409", 0x0409, nullptr},
                      LangCase{"804", 0x0804, "0804"},   // no leading zero: different
                      LangCase{"0c04", 0x0C04, "0C04"},  // case counts
                      LangCase{"0409", 0x0804, "0804"}, LangCase{"", 0x0409, "0409"},
                      // Only 13 characters are compared: a longer item is cut and differs.
                      LangCase{"0409000000000000", 0x0409, "0409"}));

}  // namespace
