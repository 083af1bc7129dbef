// Shared helpers of the chip tests: APDUs written as hex text, and a
// formatted token with known PINs and keys.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "softcard/chip.h"
#include "softcard/derive_card_key.h"
#include "softcard/token_image.h"

namespace cardtest {

// PBKDF2 rounds for test tokens: enough to exercise the hash, cheap to run.
constexpr uint32_t kIterations = 200;

inline constexpr const char* kUserPin = "123456";
inline constexpr const char* kSoPin = "SoPin-12345678";
inline constexpr const char* kFactorySeed = "KestrandFactorySeed-2013";
// DeriveCardKey("KestrandFactorySeed-2013"), computed with Python hashlib.
inline const std::vector<uint8_t> kFactoryKey = {0x69, 0x13, 0x98, 0x01, 0x93, 0x58};

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto v = softcard::FromHex(compact);
  return v ? *v : std::vector<uint8_t>{};
}

inline std::vector<uint8_t> Key(const std::string& text) {
  std::vector<uint8_t> key(softcard::kCardKeySize);
  softcard::DeriveCardKeyBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               key.data());
  return key;
}

inline std::string HexOf(const std::vector<uint8_t>& v) {
  std::string s = softcard::ToHex(v);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A formatted token: user PIN 3 tries, SO key 3 tries, administrator key 5
// tries, a bank record, a PIN tag, one container with an exchange certificate.
inline softcard::TokenImage MakeToken(uint8_t cos = 0x43) {
  using namespace softcard;
  TokenImage im = TokenImage::Fresh();
  im.hwSerial = {0x4B, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  im.keySerial = "KS0000000001";
  im.cid = "KSCHIP01";
  im.cosVersion = cos;
  im.productCode = "KS-STD";
  im.label = "Test";
  im.totalSize = 4096;
  im.freeSize = 1000;
  im.devType = 7;
  im.hwType = 9;
  im.userPin.Set(reinterpret_cast<const uint8_t*>(kUserPin), 6, 3, kIterations);
  const auto so = Key(kSoPin);
  im.soKey.Set(so.data(), so.size(), 3, kIterations);
  im.adminKey.Set(kFactoryKey.data(), kFactoryKey.size(), 5, kIterations);
  im.dfs[kFidBankDF].efs[kFidBankRecord] = {kAccessAdmin, kAccessAdmin, {3, 0, 0, 0}};
  im.dfs[kFidMiddlewareDF].efs[kFidMiddlewareBase] = {kAccessFree, kAccessFree, {0x31}};
  im.dfs[kFidMiddlewareDF].efs[kFidMiddlewareBase + 0x222] = {kAccessUser, kAccessUser,
                                                              std::vector<uint8_t>(8, 0xAA)};
  im.dfs[kFidContainerDF].efs[CertificateFid(0, 1)] = {kAccessFree, kAccessUser,
                                                       std::vector<uint8_t>(300, 0x30)};
  im.containers[0] = {true, 1, "C0"};
  return im;
}

}  // namespace cardtest
