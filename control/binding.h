// Location and binding of the two vendor libraries the control works
// through: the bank's CSP module (the token middleware of this deployment)
// and the reader module beside it. Both are found from the control's own
// file name, loaded once and never unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "vendor/middleware.h"
#include "vendor/reader.h"

namespace opalgate {

// Names derived from the control's own file, e.g. /opt/x/Opalgate20961.so.
struct ControlNames {
  std::string path;         // the control's full path
  std::string directory;    // up to and including its last '/'
  std::string suffix;       // ".so"
  std::string moduleTag;    // five characters before the suffix, plus it: "20961.so"
  std::string shortTag;     // "20961"
  std::string bankCspName;  // "RUCSP20961.so"

  // A name shorter than the five-character tag uses what there is.
  static ControlNames FromPath(std::string_view controlPath);
  // The names of the module this code was loaded from.
  static const ControlNames& OfThisModule();
};

// One pointer per exported name of both vendor libraries; null when the
// library is not loaded or does not export the name.
struct EntryPoints {
#define OPALGATE_ENTRY(name, ret, params) PFN_##name name = nullptr;
  BX_READER_ENTRY_POINTS(OPALGATE_ENTRY)
  MIDDLEWARE_ENTRY_POINTS(OPALGATE_ENTRY)
#undef OPALGATE_ENTRY
};

// Results of FindBankCspLibrary.
inline constexpr int kCspFound = 0;
inline constexpr int kCspNoProgramFiles = 1;
inline constexpr int kCspNotFound = -1;

// The provider whose registration names the bank package.
inline constexpr const char* kProviderName = "TARNWELL CSP FOR ORBANK";
inline constexpr const char* kProviderKeyPrefix = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
inline constexpr const char* kProviderKeyPrefixWow64 =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// The first existing bank CSP module of: the control's folder, the system
// folder, the package folder under program files, the package folder under
// the system folder, the provider's registered "realPath".
int FindBankCspLibrary(const ControlNames& names, std::string* path);

// The reader module beside `cspPath`: BXCommandLCD_<short tag>.so,
// BXCommandLCD.so, BXCommand.so. 0 when found and shorter than `capacity`.
int FindReaderLibrary(const ControlNames& names, std::string_view cspPath, std::string* path,
                      size_t capacity = 260);

// Seconds the press-button wait lasts: "PressButtonOverTime" in section
// "RUControl" of RUControl.ini in the folder named after the bank CSP module
// without its extension; 300 when unset or when no module is found.
uint32_t ReadPressButtonTimeout(const ControlNames& names);

class MiddlewareBinding {
 public:
  // `pinsModule`: loading a library keeps this module loaded for the rest of
  // the process (the module-wide binding does; a test's own binding need not).
  explicit MiddlewareBinding(ControlNames names, bool pinsModule = false)
      : names_(std::move(names)), pinsModule_(pinsModule) {}
  MiddlewareBinding(const MiddlewareBinding&) = delete;
  MiddlewareBinding& operator=(const MiddlewareBinding&) = delete;

  // The module-wide binding, shared by every object of the process.
  static MiddlewareBinding& Instance();

  // Binds when any of the five core entries is missing; answers whether they
  // are all there now, setting last-error 1001 when not.
  bool EnsureMiddleware();
  // Finds, loads and resolves; the outcome shows in the entry points.
  void BindMiddleware();

  // Read after EnsureMiddleware answered true; never changes afterwards.
  const EntryPoints& Api() const { return api_; }
  uint32_t PinMinLength() const;
  uint32_t PinMaxLength() const;
  const ControlNames& Names() const { return names_; }
  void* MiddlewareHandle() const;
  void* ReaderHandle() const;

 private:
  bool coreBound() const;

  const ControlNames names_;
  const bool pinsModule_;
  mutable std::mutex mutex_;  // two pages binding at once load and write in turn
  EntryPoints api_;
  void* middleware_ = nullptr;
  void* reader_ = nullptr;
  uint32_t pinMin_ = 0;
  uint32_t pinMax_ = 0;
};

// Shorthands for the method bodies, on the module-wide binding.
inline bool EnsureMiddleware() { return MiddlewareBinding::Instance().EnsureMiddleware(); }
inline const EntryPoints& Api() { return MiddlewareBinding::Instance().Api(); }

}  // namespace opalgate
