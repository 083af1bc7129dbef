// Bytes -> the "KS1:" decoding of scrambled settings: anything decoded
// scrambles back to exactly the input (upper-case hex), and no decoded text
// holds a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cardkey.h"
#include "platform/secure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  plat::SecureString text;
  if (!plat::UnscrambleSetting(input, text)) {
    if (!text.empty()) std::abort();
    return 0;
  }
  if (text.find('\0') != plat::SecureString::npos) std::abort();
  if (plat::ScrambleSetting(std::string_view(text.data(), text.size())) != input) std::abort();
  return 0;
}
