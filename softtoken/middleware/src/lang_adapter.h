// The language data (kslang) seen from the Lng entries.
#pragma once

#include <optional>
#include <string>

namespace mw {

// Text of (section, key) in language `lang` ("0409", "0804"), if the data
// has it.
std::optional<std::string> LookupText(const std::string& lang, const char* section,
                                      const char* key);

// A text that may name a language: 1 to 13 ASCII letters or digits.
bool IsLanguageId(const std::string& id);

}  // namespace mw
