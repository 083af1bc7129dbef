/*
 * Helpers behind the page kit's calls: they recognise the method names, check the challenge nonce,
 * map a certificate's key facts to a signing scheme, and build the authentication value and token.
 * AuthenticationScheme picks RS256 for RSA keys and an ES scheme whose hash follows the curve for
 * EC keys, both through SignScheme. SignScheme maps a key kind and padding to the JOSE name and
 * the crypto name. SupportedSignatureAlgorithms lists what sign is offered, and
 * AuthenticationToken wraps a finished signature.
 */
#include "web_calls.h"

#include "platform/cert.h"

#ifndef KS_PROJECT_VERSION
// Used when the build defines no version, so status and the tokens then report "0".
#define KS_PROJECT_VERSION "0"
#endif

namespace opalgate::bridge {

using plat::digest::Hash;
using plat::digest::KeyKind;
using Json = nlohmann::ordered_json;

// Only these four names are web calls; every other method name is not.
bool IsWebCall(std::string_view method) {
  return method == "authenticate" || method == "getSigningCertificate" || method == "sign" ||
         method == "status";
}

bool WebCallTakesPin(std::string_view method) {
  return method == "authenticate" || method == "sign";
}

const char* HostVersion() { return KS_PROJECT_VERSION; }

std::string AppVersionUrl() {
  return std::string("https://kestrand.example/opalgate-bridge/releases/") + HostVersion();
}

// Both lengths are checked on the text before decoding, so a 43-character nonce is refused without
// being decoded.
std::string CheckNonce(const std::string& nonce) {
  if (nonce.size() < kMinNonceLength)
    return "the challenge nonce must be at least " + std::to_string(kMinNonceLength) +
           " characters of Base64 (256 bits)";
  if (nonce.size() > kMaxNonceLength)
    return "the challenge nonce is longer than " + std::to_string(kMaxNonceLength) + " characters";
  if (!plat::digest::Base64Decode(nonce)) return "the challenge nonce is not Base64";
  return {};
}

namespace {

// P-384 gives SHA-384, P-521 gives SHA-512, and P-256 or any other kind gives SHA-256.
Hash curveHash(KeyKind kind) {
  if (kind == KeyKind::EcP384) return Hash::Sha384;
  if (kind == KeyKind::EcP521) return Hash::Sha512;
  return Hash::Sha256;
}

// Any hash other than SHA-256 or SHA-384 reads as "512".
const char* bits(Hash hash) {
  return hash == Hash::Sha256 ? "256" : hash == Hash::Sha384 ? "384" : "512";
}

bool isEc(KeyKind kind) {
  return kind == KeyKind::EcP256 || kind == KeyKind::EcP384 || kind == KeyKind::EcP521;
}

}  // namespace

// For an RSA key with PSS and SHA-384 this gives "PS384". An EC key asked for "PKCS1.5", an RSA
// key asked for "NONE", or any other key kind gives nullopt.
std::optional<SigningScheme> SignScheme(const plat::digest::PublicKeyFacts& key, Hash hash,
                                        const std::string& padding) {
  SigningScheme s;
  s.hash = hash;
  s.padding = padding;
  if (key.kind == KeyKind::Rsa && (padding == "PKCS1.5" || padding == "PSS")) {
    s.crypto = "RSA";
    s.jose = std::string(padding == "PSS" ? "PS" : "RS") + bits(hash);
    return s;
  }
  if (isEc(key.kind) && padding == "NONE") {
    s.crypto = "ECC";
    s.jose = std::string("ES") + bits(hash);
    return s;
  }
  return std::nullopt;
}

std::optional<SigningScheme> AuthenticationScheme(const plat::digest::PublicKeyFacts& key) {
  // RSA keys always authenticate as RS256, whatever their size.
  if (key.kind == KeyKind::Rsa) return SignScheme(key, Hash::Sha256, "PKCS1.5");
  if (isEc(key.kind)) return SignScheme(key, curveHash(key.kind), "NONE");
  return std::nullopt;
}

// There is one entry per hash, three in all, for RSA or EC keys; for any other key kind the array
// stays empty.
Json SupportedSignatureAlgorithms(const plat::digest::PublicKeyFacts& key) {
  Json list = Json::array();
  for (Hash hash : {Hash::Sha256, Hash::Sha384, Hash::Sha512}) {
    // sign() pads RSA with PKCS#1 v1.5 only, so PSS is not offered.
    if (key.kind == KeyKind::Rsa) {
      list.push_back({{"cryptoAlgorithm", "RSA"},
                      {"hashFunction", plat::digest::HashName(hash)},
                      {"paddingScheme", "PKCS1.5"}});
    } else if (isEc(key.kind)) {
      list.push_back({{"cryptoAlgorithm", "ECC"},
                      {"hashFunction", plat::digest::HashName(hash)},
                      {"paddingScheme", "NONE"}});
    }
  }
  return list;
}

// With SHA-256 this is 32 bytes of hash(origin) followed by 32 bytes of hash(nonce), 64 in all;
// the caller then hashes the whole value again before signing.
std::vector<uint8_t> AuthenticationValue(Hash hash, const std::string& origin,
                                         const std::string& nonce) {
  std::vector<uint8_t> value = plat::digest::Compute(hash, origin);
  const std::vector<uint8_t> second = plat::digest::Compute(hash, nonce);
  value.insert(value.end(), second.begin(), second.end());
  return value;
}

// ordered_json keeps the keys in this order in the serialised token.
Json AuthenticationToken(const std::string& certificateBase64, const std::string& jose,
                         const std::string& signatureBase64) {
  return Json{{"unverifiedCertificate", certificateBase64},
              {"algorithm", jose},
              {"signature", signatureBase64},
              {"format", kTokenFormat},
              {"appVersion", AppVersionUrl()}};
}

}  // namespace opalgate::bridge
