// Module file bytes -> the version block and the values read from it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = opalgate::FindVersionInfo([&](uint64_t offset, size_t n, uint8_t* out) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, data + offset, n);
    return true;
  });
  if (block) {
    VS_FIXEDFILEINFO info{};
    opalgate::QueryFixedFileInfo(*block, &info);
    uint16_t language = 0, codePage = 0;
    opalgate::QueryTranslation(*block, &language, &codePage);
  }
  return 0;
}
