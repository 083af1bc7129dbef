// Dialog units to pixels as the Windows dialog manager converts them.
#include <gtest/gtest.h>

#include "platform/qt/dialog_units.h"

namespace {

TEST(DialogUnitsTest, ConvertsWithWindowsRounding) {
  // Base units 6 x 13 are those of MS Sans Serif 8 at 96 dpi.
  const plat::DialogUnits units(6, 13);
  struct Case {
    int dlu;
    int x;
    int y;
  } cases[] = {
      {251, 377, 408},                // 376.5 rounds up
      {72, 108, 117},  {11, 17, 18},  // 16.5 -> 17; 17.875 -> 18
      {17, 26, 28},                   // 25.5 -> 26; 27.625 -> 28
      {14, 21, 23},                   // 22.75 -> 23
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(units.toPixelsX(c.dlu), c.x) << c.dlu;
    EXPECT_EQ(units.toPixelsY(c.dlu), c.y) << c.dlu;
  }
  EXPECT_EQ(units.toPixels(19, 12, 14, 11), QRect(29, 20, 21, 18));
  EXPECT_EQ(units.toPixels(234, 115), QSize(351, 187));  // 186.875 -> 187
  EXPECT_EQ(plat::MulDiv(-3, 6, 4), -5);                 // halves round away from zero
  EXPECT_EQ(plat::MulDiv(3, 6, -4), -5);
  EXPECT_EQ(plat::MulDiv(1, 1, 0), -1);
}

}  // namespace
