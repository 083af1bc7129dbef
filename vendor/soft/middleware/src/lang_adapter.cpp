#include "lang_adapter.h"

#include <map>
#include <mutex>

#ifdef KS_HAVE_KSLANG
#include "kslang/lang_table.h"
#include "platform/module.h"
#endif

namespace mw {

#ifdef KS_HAVE_KSLANG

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

#else

// Built without language data: every pair misses and callers show the key.
std::optional<std::string> LookupText(const std::string&, const char*, const char*) {
  return std::nullopt;
}

bool IsLanguageId(const std::string& id) {
  if (id.empty() || id.size() > 13) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

#endif

}  // namespace mw
