// Language data of the software middleware: one table of texts per language
// ("0409" English, "0804" Simplified Chinese), looked up by (section, key) for
// LngLoadString. The files are JSON objects {"Section": {"Key": "Text"}} kept
// in a "lang" folder beside the modules.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kslang {

class LangTable {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  LangTable() = default;

  // Reads and checks a language file. Any fault (missing file, bad JSON,
  // a section that is not an object, a text that is not a string) gives
  // nullopt and a short reason in *error (when error is not null). Never throws.
  static std::optional<LangTable> LoadFile(const std::filesystem::path& path, std::string* error);

  // Same checks on text already in memory (the file reader and the fuzz target use it).
  static std::optional<LangTable> LoadText(std::string_view json, std::string* error);

  // Exact, case-sensitive look-up. The view stays valid as long as the table.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

  bool Empty() const { return sections_.empty(); }
  std::size_t PairCount() const;
  const Sections& AllSections() const { return sections_; }

 private:
  Sections sections_;
};

// moduleDir/lang: where the language files sit beside the modules.
std::filesystem::path DefaultLangDir(const std::filesystem::path& moduleDir);

// True for an identifier that may name a language file: 1 to 13 ASCII letters
// or digits ("0409", "0804"). Anything else could lead the file name out of
// the language folder.
bool IsValidLanguageId(std::string_view languageId);

// Loads DefaultLangDir(moduleDir)/<languageId>.json. A bad identifier or a
// missing or broken file gives an empty table (every look-up then misses) and
// the reason in *error when error is not null.
LangTable LoadLanguage(const std::filesystem::path& moduleDir, std::string_view languageId,
                       std::string* error = nullptr);

}  // namespace kslang
