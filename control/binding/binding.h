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

#include "csp_location.h"
#include "vendor/middleware.h"
#include "vendor/reader.h"

namespace opalgate {

// One pointer per exported name of both vendor libraries; null when the
// library is not loaded or does not export the name.
struct EntryPoints {
#define OPALGATE_ENTRY(name, ret, params) PFN_##name name = nullptr;
  BX_READER_ENTRY_POINTS(OPALGATE_ENTRY)
  MIDDLEWARE_ENTRY_POINTS(OPALGATE_ENTRY)
#undef OPALGATE_ENTRY
};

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
