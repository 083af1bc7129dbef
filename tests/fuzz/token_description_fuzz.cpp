// Bytes -> a tokenctl description (JSON): an image or a reason, never a
// throw; an image built serialises and parses back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "description.h"
#include "softcard/token_image.h"

namespace {

// Certificates to generate become bare keys: key generation is OpenSSL's
// work and would only slow the fuzzer down, not test our reading.
void NoGeneration(nlohmann::json& j) {
  if (j.is_object()) {
    for (const char* key : {"exchange", "signature"}) {
      auto it = j.find(key);
      if (it != j.end() && it->is_object() && !it->contains("keyOnly") && !it->contains("pem") &&
          !it->contains("derHex"))
        *it = nlohmann::json{{"keyOnly", true}};
    }
    for (auto& [name, value] : j.items()) NoGeneration(value);
  } else if (j.is_array()) {
    for (auto& value : j) NoGeneration(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json description = nlohmann::json::parse(data, data + size, nullptr, false);
  if (description.is_discarded()) return 0;
  NoGeneration(description);
  tokenctl::BuildOptions options;
  options.iterations = 1;  // PBKDF2 rounds: the count does not change the parsing
  std::string error;
  const auto image = tokenctl::BuildImage(description, options, error);
  if (!image) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::string parseError;
  if (!softcard::ParseImage(softcard::SerializeImage(*image), &parseError)) std::abort();
  return 0;
}
