// Lng entries: texts of the selected language. A pair the language lacks
// falls back to English (0409), then to the key itself, so a caller always
// gets something to show.
#include <cstring>
#include <mutex>
#include <string>

#include "exports.h"
#include "lang_adapter.h"
#include "settings.h"

using namespace mw;

namespace {

constexpr const char* kEnglish = "0409";

struct Language {
  std::mutex lock;
  bool chosen = false;
  std::string id;
};

Language& language() {
  static Language* l = new Language;
  return *l;
}

std::string currentLanguage() {
  Language& l = language();
  std::lock_guard<std::mutex> g(l.lock);
  if (!l.chosen) {
    std::string configured = LoadSettings().language;
    l.id = IsLanguageId(configured) ? configured : kEnglish;
    l.chosen = true;
  }
  return l.id;
}

// The pointer we hand out stays valid until this thread's next call.
thread_local std::string tText;
thread_local std::string tLanguage;

}  // namespace

MW_EXPORT const char* LngLoadString(const char* section, const char* key) {
  try {
    const char* k = key ? key : "";
    std::string lang = currentLanguage();
    std::optional<std::string> text;
    if (section && key) {
      text = LookupText(lang, section, key);
      if (!text && lang != kEnglish) text = LookupText(kEnglish, section, key);
    }
    tText = text ? *text : std::string(k);
  } catch (...) {
    tText.clear();
  }
  return tText.c_str();
}

MW_EXPORT const char* LngGetDefaultItem(void) {
  try {
    tLanguage = currentLanguage();
  } catch (...) {
    tLanguage = kEnglish;
  }
  return tLanguage.c_str();
}

MW_EXPORT VRESULT LngSetDefaultItem(const char* item) {
  if (!item || !IsLanguageId(std::string(item))) return VR_GENERIC_ERROR;
  return Guard([&] {
    Language& l = language();
    std::lock_guard<std::mutex> g(l.lock);
    l.id = item;
    l.chosen = true;
    return VR_OK;
  });
}
