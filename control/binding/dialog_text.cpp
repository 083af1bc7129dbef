#include "dialog_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "binding.h"
#include "platform/codepage.h"

namespace opalgate {
namespace {

thread_local uint16_t tLanguage = 0;

}  // namespace

uint16_t LangIdFromTag(std::string_view tag) {
  std::string primary;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    primary += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (primary == "en") return kLangEnglish;
  if (primary == "zh") return kLangChinese;
  return 0;
}

DialogLanguageScope::DialogLanguageScope(uint16_t langId) : previous_(tLanguage) {
  tLanguage = langId;
}

DialogLanguageScope::~DialogLanguageScope() { tLanguage = previous_; }

uint16_t DialogLanguage() {
  if (tLanguage) return tLanguage;
  // The holder's own: the system's language, where the data has it.
  return plat::SystemDefaultLangId() == kLangChinese ? kLangChinese : kLangEnglish;
}

std::string DialogText(const char* section, const char* key, std::string_view fallback) {
  const EntryPoints& api = Api();
  if (!api.LngLoadString || !api.LngGetDefaultItem || !api.LngSetDefaultItem)
    return std::string(fallback);
  // The middleware keeps one language for the process; the control borrows
  // it for the one text and gives it back, so the other texts it serves
  // (the press-button title...) are untouched.
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", DialogLanguage());
  std::string current;
  if (const char* item = api.LngGetDefaultItem()) current = item;
  const bool swap = current != wanted;
  if (swap) api.LngSetDefaultItem(wanted);
  // A pair the data lacks comes back as its key.
  const char* text = api.LngLoadString(section, key);
  std::string out =
      text && *text && std::strcmp(text, key) != 0 ? std::string(text) : std::string(fallback);
  if (swap && !current.empty()) api.LngSetDefaultItem(current.c_str());
  return out;
}

}  // namespace opalgate
