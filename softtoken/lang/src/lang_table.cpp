/*
 * Turns a language file's JSON into a LangTable of sections of key/text pairs, refusing the whole
 * file at the first fault instead of keeping part of it. LoadFile reads the bytes and hands them
 * to LoadText, which parses once with a callback that watches the keys of each open object, then
 * checks the shape and looks for NUL characters. LoadLanguage checks the identifier before it
 * becomes part of a file name and turns any failure into an empty table, so callers get misses
 * rather than errors.
 */
#include "kslang/lang_table.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace kslang {
namespace {

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// The middleware hands texts out as C strings, so an embedded NUL would cut
// a text short without anyone noticing; such data is refused instead.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<LangTable> LangTable::LoadText(std::string_view text, std::string* error) {
  try {
    // A repeated key would silently hide one of its texts, so it is refused;
    // the parser itself keeps the last one without a word.
    std::vector<std::set<std::string>> openObjects;
    // Only the first repeated key is kept, for the message; parsing still runs to the end because
    // the callback always returns true.
    std::string duplicate;
    // openObjects works as a stack with one key set per object being parsed, so the same key in
    // two different sections is not counted as a repeat.
    const nlohmann::json::parser_callback_t watchKeys =
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          using Event = nlohmann::json::parse_event_t;
          if (event == Event::object_start) {
            openObjects.emplace_back();
          } else if (event == Event::object_end && !openObjects.empty()) {
            openObjects.pop_back();
          } else if (event == Event::key && !openObjects.empty() && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            // insert reports false in .second when the name is already in the innermost object's
            // set; for {"A":{"k":"x","k":"y"}} this records k.
            if (!openObjects.back().insert(name).second && duplicate.empty()) duplicate = name;
          }
          return true;
        };
    // With exceptions off, a syntax error gives a discarded value instead of throwing; it is
    // checked first.
    const auto doc =
        nlohmann::json::parse(text.begin(), text.end(), watchKeys, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      setError(error, "not valid JSON");
      return std::nullopt;
    }
    // A repeat is reported only for otherwise valid JSON, because a broken document has already
    // returned as not valid.
    if (!duplicate.empty()) {
      setError(error, "key \"" + duplicate + "\" appears twice in one object");
      return std::nullopt;
    }
    if (!doc.is_object()) {
      setError(error, "top level is not an object");
      return std::nullopt;
    }
    LangTable table;
    // The default json object keeps its keys sorted, so a fault is found and reported in key
    // order, not in file order.
    for (const auto& [sectionName, section] : doc.items()) {
      if (!section.is_object()) {
        setError(error, "section \"" + sectionName + "\" is not an object");
        return std::nullopt;
      }
      if (hasNul(sectionName)) {
        setError(error, "a section name holds a NUL character");
        return std::nullopt;
      }
      // operator[] creates the section before its pairs are read, so {"S":{}} gives a table that
      // is not Empty() and has no pairs.
      Section& out = table.sections_[sectionName];
      for (const auto& [key, value] : section.items()) {
        if (!value.is_string()) {
          setError(error, "text \"" + sectionName + "\"/\"" + key + "\" is not a string");
          return std::nullopt;
        }
        const auto& textValue = value.get_ref<const std::string&>();
        if (hasNul(key) || hasNul(textValue)) {
          setError(error, "pair in section \"" + sectionName + "\" holds a NUL character");
          return std::nullopt;
        }
        // Repeats were refused already, so each key arrives once here.
        out.insert_or_assign(key, textValue);
      }
    }
    return table;
  } catch (const std::exception& e) {
    // Only allocation can throw here; the caller sees a failed load.
    setError(error, std::string("cannot load language data: ") + e.what());
    return std::nullopt;
  }
}

std::optional<LangTable> LangTable::LoadFile(const std::filesystem::path& path,
                                             std::string* error) {
  try {
    // Binary mode passes the bytes to the parser without any line-ending translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      setError(error, "cannot open " + path.string());
      return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      setError(error, "cannot read " + path.string());
      return std::nullopt;
    }
    std::string reason;
    auto table = LoadText(text, &reason);
    // The file name goes in front of the reason, as in "0409.json: not valid JSON"; on success
    // *error is left as it was.
    if (!table) setError(error, path.filename().string() + ": " + reason);
    return table;
  } catch (const std::exception& e) {
    setError(error, "cannot read " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<std::string_view> LangTable::Find(std::string_view section,
                                                std::string_view key) const {
  // The maps compare with std::less<>, so a string_view is looked up without building a
  // std::string.
  const auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  // The view points into the stored text and lasts only as long as the table.
  return std::string_view(k->second);
}

std::size_t LangTable::PairCount() const {
  std::size_t n = 0;
  for (const auto& entry : sections_) n += entry.second.size();
  return n;
}

std::filesystem::path DefaultLangDir(const std::filesystem::path& moduleDir) {
  return moduleDir / "lang";
}

bool IsValidLanguageId(std::string_view languageId) {
  if (languageId.empty() || languageId.size() > 13) return false;
  for (const char c : languageId) {
    // Explicit ranges instead of isalnum keep the locale from letting other bytes through.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

LangTable LoadLanguage(const std::filesystem::path& moduleDir, std::string_view languageId,
                       std::string* error) {
  if (!IsValidLanguageId(languageId)) {
    setError(error, "not a language identifier");
    return LangTable{};
  }
  try {
    // A module folder "mods" with "0804" gives mods/lang/0804.json.
    auto table =
        LangTable::LoadFile(DefaultLangDir(moduleDir) / (std::string(languageId) + ".json"), error);
    // On failure LoadFile has already written the reason into *error.
    return table ? std::move(*table) : LangTable{};
  } catch (const std::exception& e) {
    setError(error, e.what());
    return LangTable{};
  }
}

}  // namespace kslang
