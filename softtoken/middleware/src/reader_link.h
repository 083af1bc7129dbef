// The reader module as the middleware reaches it: loaded at run time from the
// middleware's own folder and called through its exported BX entries, the
// way the programs load it. The middleware never talks to a token any other
// way, so whatever transport the reader module has (virtual folders, pcscd)
// carries the middleware's commands too.
#pragma once

#include "vendor/reader.h"

namespace mw {

struct ReaderLink {
#define MW_READER_SLOT(name, ret, params) PFN_##name name = nullptr;
  BX_READER_ENTRY_POINTS(MW_READER_SLOT)
#undef MW_READER_SLOT
};

// The resolved entries, or nullptr when no complete reader module sits beside
// the middleware. Loaded once per process.
const ReaderLink* Reader();

}  // namespace mw
