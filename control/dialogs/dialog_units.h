// The font of the control's dialog templates; their dialog units become
// pixels through the shared helper with this font's base units.
#pragma once

#include <QFont>

#include "platform/qt/dialog_units.h"

namespace opalgate {

using plat::DialogUnits;

// The templates' font: "MS Shell Dlg" 8.
inline QFont DialogFont() {
  QFont font(QStringLiteral("MS Shell Dlg"));
  font.setPointSize(8);
  return font;
}

}  // namespace opalgate
