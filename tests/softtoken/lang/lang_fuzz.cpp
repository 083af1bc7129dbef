// libFuzzer target: any bytes as a language file must load or be refused
// cleanly, and a loaded table must answer look-ups of its own pairs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kslang/lang_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto table = kslang::LangTable::LoadText(text, &error);
  if (!table) return 0;
  for (const auto& [section, keys] : table->AllSections()) {
    for (const auto& [key, value] : keys) {
      const auto found = table->Find(section, key);
      if (!found || *found != value) __builtin_trap();
    }
  }
  return 0;
}
