/*
 * Converts dialog units to pixels by scaling with the font's base units, four horizontal and eight
 * vertical dialog units per base unit, rounding through MulDiv.
 */
#include "platform/qt/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <cstdint>

namespace plat {

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;  // what MulDiv answers on overflow or division by zero
  int64_t product = int64_t{a} * b;
  int64_t divisor = c;
  if (divisor < 0) {
    product = -product;
    divisor = -divisor;
  }
  // Rounds half away from zero: MulDiv(7, 6, 4) is 42 / 4 = 10.5, giving 11, and MulDiv(-7, 6, 4)
  // gives -11.
  const int64_t rounded =
      product >= 0 ? (product + divisor / 2) / divisor : (product - divisor / 2) / divisor;
  return static_cast<int>(rounded);
}

DialogUnits::DialogUnits(const QFont& dialogFont) {
  QFont unkerned = dialogFont;
  unkerned.setKerning(false);
  const QFontMetrics metrics(unkerned);
  const int total = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Adding 26 before dividing rounds to the nearest whole number: a total of 351 (6.75 per letter)
  // gives (351 + 26) / 52 = 7.
  baseX_ = (total + 26) / 52;
  baseY_ = metrics.height();
  if (baseX_ <= 0) baseX_ = 6;
  if (baseY_ <= 0) baseY_ = 13;
}

QRect DialogUnits::toPixels(int x, int y, int cx, int cy) const {
  return {toPixelsX(x), toPixelsY(y), toPixelsX(cx), toPixelsY(cy)};
}

}  // namespace plat
