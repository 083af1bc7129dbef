/*
 * Serves texts to the Lng entries from per-language tables that kslang loads from this module's
 * own folder. A process-wide map, guarded by one mutex, caches each language's table on its first
 * lookup, and later lookups only search it. A language that loads with nothing in it is cached as
 * well, so each language is loaded at most once per process.
 */
#include "lang_adapter.h"

#include <map>
#include <mutex>

#include "kslang/lang_table.h"
#include "platform/module.h"

namespace mw {

namespace {

std::filesystem::path moduleDir() {
  std::string module = plat::ModulePathOf(reinterpret_cast<const void*>(&LookupText));
  if (module.empty()) return {};
  return std::filesystem::path(module).parent_path();
}

// Each language file is read once, on its first use.
struct Tables {
  std::mutex lock;
  std::map<std::string, kslang::LangTable, std::less<>> byLanguage;
};

Tables& tables() {
  // Never freed, so a lookup made while the process exits still finds the map.
  static Tables* t = new Tables;
  return *t;
}

}  // namespace

std::optional<std::string> LookupText(const std::string& lang, const char* section,
                                      const char* key) {
  if (!section || !key) return std::nullopt;
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.byLanguage.find(lang);
  if (it == t.byLanguage.end())
    it = t.byLanguage.emplace(lang, kslang::LoadLanguage(moduleDir(), lang)).first;
  auto text = it->second.Find(section, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool IsLanguageId(const std::string& id) { return kslang::IsValidLanguageId(id); }

}  // namespace mw
