/*
 * Gives the running program's path, unless a path set for tests or the demo takes its place.
 */
#include "program_path.h"

#include <mutex>
#include <system_error>

namespace {
std::mutex g_mutex;
std::filesystem::path g_override;
}  // namespace

std::filesystem::path ProgramPath() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty override means none, so setting an empty path brings back the real lookup.
    if (!g_override.empty()) return g_override;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path when the link cannot be read.
  return ec ? std::filesystem::path() : p;
}

void SetProgramPathForTesting(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = path;
}
