// Bytes -> the certificate store's manifest (MY.middleware.json): only plain
// file names inside the store come out, and what is written back reads back
// the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cert_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries =
      mw::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const mw::ManifestEntry& e : entries)
    if (e.file.empty() || e.file.find('/') != std::string::npos || e.file[0] == '.') std::abort();
  const auto again = mw::ParseManifest(mw::ManifestText(entries));
  if (again.size() != entries.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i)
    if (again[i].file != entries[i].file || again[i].reader != entries[i].reader ||
        again[i].keySerial != entries[i].keySerial || again[i].owners != entries[i].owners)
      std::abort();
  return 0;
}
