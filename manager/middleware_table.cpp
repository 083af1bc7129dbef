/*
 * Loads the two vendor libraries named in the INI file and fills the process's one MiddlewareTable
 * from them. LoadMiddleware clears the table, reads both names, loads the reader library before
 * the middleware library and resolves each slot of the X-macro lists by its export name. The
 * modules live in two optionals, so the handles in the table stay valid until UnloadMiddleware
 * resets them and nulls every slot.
 */
#include "middleware_table.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "INI/ini.h"
#include "platform/module.h"
#include "program_path.h"

namespace {

MiddlewareTable g_table;

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The table keeps only the raw handles of these modules, which are valid while the optionals are
// engaged.
std::optional<plat::Module> g_readerModule;
std::optional<plat::Module> g_middlewareModule;

// A bare name is looked up beside the program first (as the Windows loader
// does), then by the system's search; plat::Module also tries a ".dll" name
// as ".so".
std::optional<plat::Module> loadLibraryFile(const char* configured) {
  const std::string name = configured;
  if (name.empty()) return std::nullopt;
  if (name.find('/') == std::string::npos) {
    const std::filesystem::path dir = ProgramPath().parent_path();
    std::vector<std::string> candidates{name};
    // For "BXCommand.dll" the ".so" name goes first, so the program's folder is searched for
    // "BXCommand.so", then "BXCommand.dll", before the system search of the configured name.
    if (endsWith(name, ".dll"))
      candidates.insert(candidates.begin(), name.substr(0, name.size() - 4) + ".so");
    for (const std::string& c : candidates) {
      std::error_code ec;
      if (!dir.empty() && std::filesystem::exists(dir / c, ec)) {
        if (auto m = plat::Module::Load((dir / c).string(), nullptr)) return m;
      }
    }
  }
  return plat::Module::Load(name, nullptr);
}

template <typename Fn>
void resolve(const std::optional<plat::Module>& library, const char* name, Fn& slot) {
  // A library that did not load leaves all its slots null.
  slot = library ? reinterpret_cast<Fn>(library->Resolve(name)) : nullptr;
}

}  // namespace

MiddlewareTable& Mw() { return g_table; }

int LoadMiddleware(const char* iniPath) {
  MiddlewareTable& t = g_table;
  t.middlewareLibrary = nullptr;
  t.readerLibrary = nullptr;
  std::memset(t.middlewareFile, 0, sizeof t.middlewareFile);
  std::memset(t.readerFile, 0, sizeof t.readerFile);

  bool relTooLong = false;
  bool bxcTooLong = false;
  {
    CIni ini(iniPath);
    // A value cut to the buffer would name another file; such a name is not
    // loaded at all (and start-up then names it).
    relTooLong = ini.ReadString("Module", "Rel", t.middlewareFile, sizeof t.middlewareFile,
                                "QuenGeneralCSP.so") >= sizeof t.middlewareFile;
    bxcTooLong = ini.ReadString("Module", "BXC", t.readerFile, sizeof t.readerFile,
                                "BXCommand.so") >= sizeof t.readerFile;
  }

  // A cut name leaves its module empty and its handle null, so CheckBinding names that file; the
  // return value is 0 either way.
  g_readerModule = bxcTooLong ? std::nullopt : loadLibraryFile(t.readerFile);
  g_middlewareModule = relTooLong ? std::nullopt : loadLibraryFile(t.middlewareFile);
  t.readerLibrary = g_readerModule ? g_readerModule->Handle() : nullptr;
  t.middlewareLibrary = g_middlewareModule ? g_middlewareModule->Handle() : nullptr;

#define KS_RESOLVE_READER(name) resolve(g_readerModule, #name, t.name);
#define KS_RESOLVE_MW(name) resolve(g_middlewareModule, #name, t.name);
  KS_READER_ENTRIES(KS_RESOLVE_READER)
  KS_MIDDLEWARE_ENTRIES(KS_RESOLVE_MW)
#undef KS_RESOLVE_READER
#undef KS_RESOLVE_MW
  return 0;
}

void UnloadMiddleware() {
  MiddlewareTable& t = g_table;
  g_readerModule.reset();
  t.readerLibrary = nullptr;
  g_middlewareModule.reset();
  t.middlewareLibrary = nullptr;
#define KS_CLEAR(name) t.name = nullptr;
  KS_READER_ENTRIES(KS_CLEAR)
  KS_MIDDLEWARE_ENTRIES(KS_CLEAR)
#undef KS_CLEAR
}

BindingProblem CheckBinding(const MiddlewareTable& t) {
  // Library handles are checked before entries, and reader entries before middleware ones, so only
  // the first gap in that order is reported.
  if (!t.readerLibrary) return {t.readerFile, {}};
  if (!t.middlewareLibrary) return {t.middlewareFile, {}};
#define KS_CHECK_READER(name) \
  if (!t.name) return {t.readerFile, #name};
#define KS_CHECK_MW(name) \
  if (!t.name) return {t.middlewareFile, #name};
  KS_READER_ENTRIES(KS_CHECK_READER)
  KS_MIDDLEWARE_ENTRIES(KS_CHECK_MW)
#undef KS_CHECK_READER
#undef KS_CHECK_MW
  return {};
}

bool SelectLanguage(const MiddlewareTable& t, unsigned systemLangId) {
  char wanted[16] = {};
  // Only the low 16 bits count: 0x10804 and 0x0804 both give "0804".
  std::snprintf(wanted, sizeof wanted, "%04X", systemLangId & 0xFFFFu);
  char current[14] = {};
  // The current item is copied into a terminated buffer of at most 13 characters; a null item
  // compares as empty, so the language is then set.
  if (const char* item = t.LngGetDefaultItem()) {
    std::strncpy(current, item, sizeof current - 1);
  }
  if (std::strcmp(current, wanted) == 0) return false;
  t.LngSetDefaultItem(wanted);
  return true;
}

std::string LngText(const char* section, const char* key) {
  const MiddlewareTable& t = g_table;
  // An unresolved slot or a null text gives an empty string.
  if (!t.LngLoadString) return {};
  const char* text = t.LngLoadString(section, key);
  return text ? std::string(text) : std::string();
}
