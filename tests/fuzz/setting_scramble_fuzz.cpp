// Bytes -> the "KS1:" decoding of scrambled settings: anything decoded
// scrambles back to the input (with upper-case hex), and no decoded text
// holds a NUL.
#include <cctype>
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
  // The hex digits may come in either case; the scrambled form writes upper case.
  std::string upper(input);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (plat::ScrambleSetting(std::string_view(text.data(), text.size())) != upper) std::abort();
  return 0;
}
