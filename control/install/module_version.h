// CModuleVersion: the version resource of a loaded module, read from the
// module's file (the fixed-file-info record in its version section, see
// version_resource.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "version_resource.h"

namespace opalgate {

// GetFileVersionInfoSize + GetFileVersionInfo: the version block of a module
// file, or nullopt when the file is not an ELF file of ours with one.
std::optional<std::vector<uint8_t>> ReadFileVersionInfo(const std::filesystem::path& file);

// The same on bytes already read. `readAt` fills `size` bytes from `offset`
// of the file and answers false past its end.
using FileReader = std::function<bool(uint64_t offset, size_t size, uint8_t* out)>;
std::optional<std::vector<uint8_t>> FindVersionInfo(const FileReader& readAt);

// VerQueryValue "\" and "\VarFileInfo\Translation" on a version block.
bool QueryFixedFileInfo(const std::vector<uint8_t>& block, VS_FIXEDFILEINFO* info);
bool QueryTranslation(const std::vector<uint8_t>& block, uint16_t* language, uint16_t* codePage);

// GetModuleHandle + GetModuleFileName: the file of the loaded module named
// `name` ("Kessavic.dll" finds Kessavic.so; the name is compared with each
// loaded file's name without its folder, ignoring case). A null name is the
// running program. Empty when no such module is loaded.
std::string LoadedModuleFile(const char* name);

class CModuleVersion : public VS_FIXEDFILEINFO {
 public:
  struct Translation {
    uint16_t langId = 0;
    uint16_t codePage = 1252;
  };

  CModuleVersion();
  virtual ~CModuleVersion();
  CModuleVersion(const CModuleVersion&) = delete;
  CModuleVersion& operator=(const CModuleVersion&) = delete;

  // True when the version resource of the loaded module `moduleName` (null:
  // the program) was read and its signature is valid.
  bool ReadModuleVersion(const char* moduleName);

  uint16_t FileMajor() const { return static_cast<uint16_t>(dwFileVersionMS >> 16); }
  const Translation& GetTranslation() const { return translation_; }

 private:
  std::unique_ptr<std::vector<uint8_t>> versionInfo_;  // null until loaded
  Translation translation_;
};

}  // namespace opalgate
