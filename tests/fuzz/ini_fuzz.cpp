// Any bytes as an INI file: every reading path stays within its buffers, and
// an edit of the file reads back as written.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/profile.h"

namespace {

// The fuzzer's own folder, removed when the process exits normally.
struct FuzzDir {
  std::string path;
  ~FuzzDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string& IniPath() {
  static FuzzDir dir;
  static const std::string path = [] {
    // Memory-backed when available: each input is a fresh file.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string made = (base / "ks-ini-fuzz-XXXXXX").string();
    if (!mkdtemp(made.data())) std::abort();
    dir.path = made;
    return made + "/fuzz.ini";
  }();
  return path;
}

// Walks a double-NUL list as a caller would, never past `size`.
std::vector<std::string> Names(const char* buf, uint32_t size) {
  std::vector<std::string> names;
  uint32_t i = 0;
  while (i < size && buf[i]) {
    std::string n;
    while (i < size && buf[i]) n += buf[i++];
    names.push_back(n);
    ++i;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = IniPath();
  {
    // A plain write: fsync-ing every input would slow the fuzzer a hundredfold.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }

  // Small buffers take the truncation paths, large ones the whole lists.
  for (uint32_t bufSize : {1u, 2u, 7u, 4096u}) {
    std::vector<char> buf(bufSize);
    const uint32_t n = plat::GetProfileString(nullptr, nullptr, "d", buf.data(), bufSize, path);
    if (n >= bufSize) std::abort();
  }
  std::vector<char> sections(4096);
  plat::GetProfileString(nullptr, nullptr, "", sections.data(), 4096, path);
  int visited = 0;
  for (const auto& section : Names(sections.data(), 4096)) {
    if (++visited > 16) break;
    std::vector<char> keys(4096);
    plat::GetProfileString(section.c_str(), nullptr, "", keys.data(), 4096, path);
    for (const auto& key : Names(keys.data(), 4096)) {
      char value[64];
      const uint32_t n =
          plat::GetProfileString(section.c_str(), key.c_str(), "d", value, sizeof value, path);
      if (n >= sizeof value || value[n] != '\0') std::abort();
      plat::GetProfileInt(section.c_str(), key.c_str(), -1, path);
    }
  }

  // Whatever the file held, a written value reads back and a deleted section
  // is gone.
  const char* value = size > 0 && (data[0] & 1) ? "\"quoted\"" : "plain value";
  const char* expected = size > 0 && (data[0] & 1) ? "quoted" : "plain value";
  if (plat::WriteProfileString("FuzzS", "FuzzK", value, path)) {
    char back[64];
    plat::GetProfileString("FuzzS", "FuzzK", "d", back, sizeof back, path);
    if (std::string(back) != expected) std::abort();
    if (!plat::WriteProfileString("FuzzS", nullptr, nullptr, path)) std::abort();
    plat::GetProfileString("FuzzS", "FuzzK", "d", back, sizeof back, path);
    if (std::string(back) != "d") std::abort();
  }
  return 0;
}
