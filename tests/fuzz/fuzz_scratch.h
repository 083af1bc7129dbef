// A folder of the fuzzer's own for targets whose parser reads files: memory
// backed when /dev/shm exists, removed when the process ends normally.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ks_fuzz {

inline const std::filesystem::path& ScratchDir() {
  struct Owned {
    std::filesystem::path path;
    Owned() {
      std::error_code ec;
      const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
      std::string made = (base / "ks-fuzz-XXXXXX").string();
      if (!mkdtemp(made.data())) std::abort();
      path = made;
    }
    ~Owned() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Owned dir;
  return dir.path;
}

// Puts the input in `name` of the scratch folder. A plain write: fsync-ing
// every input would slow the fuzzer a hundredfold.
inline std::filesystem::path WriteScratch(const std::string& name, const uint8_t* data,
                                          size_t size) {
  const std::filesystem::path path = ScratchDir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
  return path;
}

}  // namespace ks_fuzz
