// Dialog units to pixels with a dialog font's base units, computed the way
// the Windows dialog manager does, so layouts taken from dialog templates
// keep their proportions.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace plat {

// a * b / c rounded half away from zero, as Win32 MulDiv; -1 when c is 0.
int MulDiv(int a, int b, int c);

class DialogUnits {
 public:
  // Base units of a font: the average width of "A..Za..z" (total / 52,
  // rounded) and the character height, measured without kerning as GDI
  // does. A font that measures nothing gets those of "MS Sans Serif" 8.
  explicit DialogUnits(const QFont& dialogFont);
  DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }

  int toPixelsX(int dlu) const { return MulDiv(dlu, baseX_, 4); }
  int toPixelsY(int dlu) const { return MulDiv(dlu, baseY_, 8); }
  // Position and size each converted on their own, as for a template control.
  QRect toPixels(int x, int y, int cx, int cy) const;
  QSize toPixels(int cx, int cy) const { return {toPixelsX(cx), toPixelsY(cy)}; }

 private:
  int baseX_;
  int baseY_;
};

}  // namespace plat
