// Qt's own texts (the standard buttons OK, Cancel, Yes, No, ...) in the
// interface language, from Qt's translations installed on the machine.
#pragma once

#include <QString>
#include <cstdint>

namespace plat {

// The Qt locale name of a language id (0x0804 -> "zh_CN"); empty for
// English and for languages Qt's own texts are not wanted in.
QString QtLocaleNameOfLangId(uint16_t langId);

// Installs Qt's translation for `langId` on the application, replacing the
// one installed before; English (or a missing file) leaves Qt's own texts.
// Needs an application object. True when a translation is in place.
bool InstallQtTranslations(uint16_t langId);

}  // namespace plat
