#pragma once
// Dialog-unit conversion with the dialog font's base units, computed the way
// the Windows dialog manager does, so our layouts keep their proportions.

#include <QFont>
#include <QRect>
#include <QSize>

namespace kestrand {

// a * b / c rounded half away from zero, as Win32 MulDiv.
int MulDiv(int a, int b, int c);

// "MS Sans Serif", 8 point: the font of the keyboard templates (the font
// system substitutes its nearest sans-serif face).
QFont KeyboardDialogFont();

class DialogUnits {
public:
    // Base units of a font: the average width of "A..Za..z" (total / 52,
    // rounded) and the character height (ascent + descent).
    explicit DialogUnits(const QFont& dialogFont);
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

    int toPixelsX(int dlu) const { return MulDiv(dlu, baseX_, 4); }
    int toPixelsY(int dlu) const { return MulDiv(dlu, baseY_, 8); }
    // Each of position and size converted on its own, as a template control.
    QRect toPixels(int x, int y, int cx, int cy) const;
    QSize toPixels(int cx, int cy) const { return {toPixelsX(cx), toPixelsY(cy)}; }

private:
    int baseX_;
    int baseY_;
};

}  // namespace kestrand
