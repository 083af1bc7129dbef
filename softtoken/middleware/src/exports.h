// Entry points are the module's only exported symbols (built with
// -fvisibility=hidden). Every source that defines entries includes the
// declarations below, so a definition that strays from the contract's
// signature does not compile (a C function cannot be overloaded); exports.cpp
// also checks each against its PFN_ type.
#pragma once

#include "cache.h"
#include "vendor/middleware.h"

#define MW_EXPORT extern "C" __attribute__((visibility("default")))

#define MW_DECLARE_ENTRY(name, ret, params) MW_EXPORT ret name params;
MIDDLEWARE_ENTRY_POINTS(MW_DECLARE_ENTRY)
#undef MW_DECLARE_ENTRY

namespace mw {

// Runs f and turns anything thrown into a result code: nothing may cross the
// C boundary.
template <class F>
VRESULT Guard(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return VR_GENERIC_ERROR;
  }
}

}  // namespace mw
