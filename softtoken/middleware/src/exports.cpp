// Compile-time check of every entry against the contract's PFN_ type.
#include <type_traits>

#include "exports.h"

#define MW_CHECK_ENTRY(name, ret, params)                    \
  static_assert(std::is_same_v<decltype(&name), PFN_##name>, \
                #name " does not match its contract type");
MIDDLEWARE_ENTRY_POINTS(MW_CHECK_ENTRY)
#undef MW_CHECK_ENTRY
