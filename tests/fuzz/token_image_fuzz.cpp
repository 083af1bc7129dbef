// Token image bytes -> the image loader. Each input is tried as it is and
// again behind a header whose checksum matches, so the JSON body parser and
// its checks are reached too.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "softcard/token_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  softcard::ParseImage(raw);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &n, EVP_sha256(), nullptr);
  const std::string wrapped = "KSTOKEN 1 " + softcard::ToHex(digest, n) + "\n" + raw;
  if (auto image = softcard::ParseImage(wrapped)) {
    // An accepted image survives a round trip unchanged.
    const std::string text = softcard::SerializeImage(*image);
    auto again = softcard::ParseImage(text);
    if (!again || softcard::SerializeImage(*again) != text) __builtin_trap();
  }
  return 0;
}
