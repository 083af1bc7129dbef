/*
 * Builds a temporary file name in `dir` from at most three characters of the prefix, a hex number
 * and ".tmp". A non-zero `unique` gives the name without touching the disk; otherwise numbers from
 * `start`, or from the clock, are tried in turn until one creates a new empty file.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace plat {
namespace fs = std::filesystem;

namespace {

// At most three characters of the prefix; a UTF-8 sequence is never cut.
std::string ShortPrefix(std::string_view prefix) {
  // Each round takes a lead byte, then any continuation bytes (10xxxxxx), so "é" (two bytes)
  // counts as one character.
  size_t end = 0;
  for (int chars = 0; chars < 3 && end < prefix.size(); ++chars) {
    ++end;
    while (end < prefix.size() && (static_cast<unsigned char>(prefix[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(prefix.substr(0, end));
}

fs::path NameFor(const fs::path& dir, const std::string& pre, uint32_t number) {
  char hex[8];
  // Only the low 16 bits are printed, at most four digits, so 0x12345 gives "2345".
  std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
  return dir / (pre + hex + ".tmp");
}

}  // namespace

std::optional<TempFileName> GetTempFileName(const fs::path& dir, std::string_view prefix,
                                            uint32_t unique, uint16_t start) {
  if (dir.empty() || prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  const std::string pre = ShortPrefix(prefix);
  if (unique != 0) return TempFileName{NameFor(dir, pre, unique), unique};

  uint32_t first = start;
  if (first == 0) {
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    first = static_cast<uint32_t>(ticks.count()) & 0xFFFFu;
    if (first == 0) first = 1;  // 0 is the failure value
  }
  uint32_t n = first;
  do {
    fs::path candidate = NameFor(dir, pre, n);
    // O_EXCL fails with EEXIST on a taken name, so a returned name is a file this call made.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return TempFileName{std::move(candidate), n};
    }
    if (errno != EEXIST) return std::nullopt;
    // FFFF wraps to 1, skipping 0, and the loop stops on meeting `first` again: at most 65535
    // tries.
    n = n == 0xFFFFu ? 1 : n + 1;
  } while (n != first);
  return std::nullopt;
}

}  // namespace plat
