// The calls of the page kit beside the control's methods: a page proves who
// the holder is (`authenticate`, a token in the Web eID format
// "web-eid:1.0"), reads the signing certificate and has the holder sign a
// hash (`getSigningCertificate`, `sign`), and asks how the kit stands
// (`status`). The PIN is typed only in the control's own dialog; the host
// checks the arguments, computes what is signed and assembles the answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/digest.h"

namespace opalgate::bridge {

inline constexpr const char* kTokenFormat = "web-eid:1.0";
// 256 bits of entropy in Base64 take at least 44 characters.
inline constexpr size_t kMinNonceLength = 44;
inline constexpr size_t kMaxNonceLength = 1024;

bool IsWebCall(std::string_view method);
// Whether the call shows the control's PIN dialog (PIN pacing applies).
bool WebCallTakesPin(std::string_view method);

// The program's version, as status() and the tokens report it.
const char* HostVersion();
// "appVersion" of the tokens: a URL naming this program and its version.
std::string AppVersionUrl();

// Empty when `nonce` may be signed, else why not.
std::string CheckNonce(const std::string& nonce);

// How a key signs: the JOSE name of the authentication token, the hash, and
// the padding the control is asked for ("PKCS1.5", "PSS", "NONE").
struct SigningScheme {
  std::string jose;  // "RS256", "ES384"...
  plat::digest::Hash hash = plat::digest::Hash::Sha256;
  std::string padding;
  std::string crypto;  // "RSA" or "ECC"
};

// The scheme of the authentication token for a key; nullopt for a key we
// cannot sign with.
std::optional<SigningScheme> AuthenticationScheme(const plat::digest::PublicKeyFacts& key);
// The schemes `sign` accepts for a key, as {cryptoAlgorithm, hashFunction,
// paddingScheme} objects.
nlohmann::ordered_json SupportedSignatureAlgorithms(const plat::digest::PublicKeyFacts& key);
// The scheme of `sign` for a key, hash function and padding; nullopt when the
// key cannot sign that way.
std::optional<SigningScheme> SignScheme(const plat::digest::PublicKeyFacts& key,
                                        plat::digest::Hash hash, const std::string& padding);

// What the authentication token's signature covers: hash(origin) ‖
// hash(nonce), each the UTF-8 bytes of the text, with the scheme's hash.
std::vector<uint8_t> AuthenticationValue(plat::digest::Hash hash, const std::string& origin,
                                         const std::string& nonce);

// The token: {unverifiedCertificate, algorithm, signature, format, appVersion}.
nlohmann::ordered_json AuthenticationToken(const std::string& certificateBase64,
                                           const std::string& jose,
                                           const std::string& signatureBase64);

}  // namespace opalgate::bridge
