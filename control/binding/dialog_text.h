// The texts of the control's dialogs, from the language data through the
// middleware's LngLoadString, in the language of the call that shows them:
// the one a page asked for, else the holder's own (the system's language, as
// Kestrand chooses it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace opalgate {

inline constexpr uint16_t kLangEnglish = 0x0409;
inline constexpr uint16_t kLangChinese = 0x0804;

// 0x0409 for a tag whose first part is "en", 0x0804 for "zh"; 0 otherwise.
uint16_t LangIdFromTag(std::string_view tag);

// The language of this thread's dialogs until the scope ends; 0 is the
// holder's own.
class DialogLanguageScope {
 public:
  explicit DialogLanguageScope(uint16_t langId);
  ~DialogLanguageScope();
  DialogLanguageScope(const DialogLanguageScope&) = delete;
  DialogLanguageScope& operator=(const DialogLanguageScope&) = delete;

 private:
  uint16_t previous_;
};

// The language the dialogs shown now use.
uint16_t DialogLanguage();

// The text of (section, key) in DialogLanguage(); `fallback` when the
// middleware is not bound or its data lacks the pair.
std::string DialogText(const char* section, const char* key, std::string_view fallback);

}  // namespace opalgate
