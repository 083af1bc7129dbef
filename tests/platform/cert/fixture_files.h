// Reads the committed certificate fixtures (made by tests/fixtures/certs/make.sh).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/cert.h"

namespace certtest {

// Paths are relative to KS_CERT_FIXTURES; a missing file gives an empty vector, not an error.
inline std::vector<uint8_t> ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(KS_CERT_FIXTURES) + "/" + rel, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& rel) {
  const auto bytes = ReadFixture(rel);
  return std::string(bytes.begin(), bytes.end());
}

// A missing fixture reaches FromDer as empty input, and the tests expect empty input to be
// rejected.
inline std::optional<plat::cert::Certificate> LoadCert(const std::string& id) {
  const auto der = ReadFixture(id + ".der");
  return plat::cert::Certificate::FromDer(der.data(), der.size());
}

}  // namespace certtest
