// GetTempFileNameA: a unique "<dir>/<pre><HEX>.tmp" name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace plat {

struct TempFileName {
  std::filesystem::path path;
  uint32_t number = 0;  // the value GetTempFileNameA returns
};

// The name is dir + "/" + at most the first 3 characters of prefix + the low
// 16 bits of the number in upper-case hex without padding + ".tmp".
// unique != 0: only builds the name; no file is touched; number = unique.
// unique == 0: picks a free number (starting at `start`, or from the clock
// when start is 0), creates the empty file exclusively (mode 0600) and
// returns the number used.
// Fails (nullopt) when dir is not an existing directory, when prefix holds a
// '/' (it would move the file out of dir) or when all 65535 names are taken.
std::optional<TempFileName> GetTempFileName(const std::filesystem::path& dir,
                                            std::string_view prefix, uint32_t unique,
                                            uint16_t start = 0);

}  // namespace plat
