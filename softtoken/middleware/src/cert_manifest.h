// MY.middleware.json: for every certificate file the middleware published
// into the user's store, its reader, its token's key serial and the
// processes that published it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

struct ManifestEntry {
  std::string file, reader, keySerial;
  std::set<long> owners;
};

// The entries of a manifest's text. Anything that is not an entry of ours is
// left out: a damaged manifest only loses entries, and a file name that is
// not a plain name inside the store (empty, with '/', or starting with '.')
// is never listed, so no withdrawal can reach outside the store.
std::vector<ManifestEntry> ParseManifest(std::string_view text);
std::string ManifestText(const std::vector<ManifestEntry>& entries);

}  // namespace mw
