#pragma once
// The keyboard templates' font; dialog units are converted by the shared
// helper with its base units.

#include <QFont>

#include "platform/qt/dialog_units.h"

namespace kestrand {

using plat::DialogUnits;
using plat::MulDiv;

// "MS Sans Serif", 8 point: the font of the keyboard templates (the font
// system substitutes its nearest sans-serif face).
QFont KeyboardDialogFont();

}  // namespace kestrand
