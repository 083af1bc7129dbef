// One of the shipped language files as the fake middleware's texts, so a
// test sees a window as the holder reads it in that language.
#pragma once

#include <string>

#include "fake_middleware.h"
#include "kslang/lang_table.h"

// Replaces Fake().texts with <KSLANG_SOURCE_DIR>/<languageId>.json; false
// when that file is missing or broken.
inline bool UseLanguage(const std::string& languageId) {
  const auto table = kslang::LangTable::LoadFile(
      std::string(KSLANG_SOURCE_DIR) + "/" + languageId + ".json", nullptr);
  if (!table) return false;
  Fake().texts.clear();
  for (const auto& [section, pairs] : table->AllSections()) {
    for (const auto& [key, text] : pairs) Fake().texts[section + "/" + key] = text;
  }
  Fake().langItem = languageId;
  return true;
}

// The text of (section, key) in the language last chosen; empty when absent.
inline std::string LanguageText(const std::string& section, const std::string& key) {
  const auto it = Fake().texts.find(section + "/" + key);
  return it == Fake().texts.end() ? std::string() : it->second;
}
