/*
 * Builds the keyboard templates' font, with a sans-serif style hint.
 */
#include "dialog_units.h"

namespace kestrand {

QFont KeyboardDialogFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace kestrand
