// The keys of the inserted tokens that can sign for a page, and signing with
// one of them: the middleware checks the PIN from the PIN dialog's secure
// block, the chip signs on the same connection (MSE:SET, PSO: COMPUTE
// DIGITAL SIGNATURE through the reader module), so the private key never
// leaves the chip and the clear PIN never enters the control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace opalgate {

struct EntryPoints;
class SecurePinBlock;

struct SigningKey {
  std::string reader;
  uint8_t keyRef = 0;                // slot << 4 | key spec, as the chip names it
  std::vector<uint8_t> certificate;  // DER
  plat::digest::PublicKeyFacts key;
};

// Every certificate of every listed token whose key the chip can sign with
// (RSA, or EC P-256/384/521). Rebuilds the token table when it is stale.
std::vector<SigningKey> ListSigningKeys(const EntryPoints& api);

// The user-PIN attempts left on the token in `reader`; nullopt when unknown.
std::optional<int> UserPinRetries(const EntryPoints& api, const std::string& reader);

// The algorithm byte of MSE:SET and the data of PSO for `hash`/`padding`
// ("PKCS1.5", "PSS", "NONE") on a key of `kind`; false when the pair does not
// suit the key.
bool ChipAlgorithm(plat::digest::KeyKind kind, plat::digest::Hash hash, const std::string& padding,
                   const std::vector<uint8_t>& digest, uint8_t* alg, std::vector<uint8_t>* data);

struct SignOutcome {
  enum class Kind { Signed, PinWrong, PinLocked, TokenError } kind = Kind::TokenError;
  std::vector<uint8_t> signature;
  int retriesLeft = -1;      // after a wrong PIN
  uint32_t verifyRc = 0;     // the middleware's answer to the PIN, for the host's gate
  bool pinCompared = false;  // the PIN reached the token
};

// Checks the PIN of `block`, then has the chip sign `data` with `alg` under
// the key of `key`, all in one transaction on one connection.
SignOutcome SignOnChip(const EntryPoints& api, const SigningKey& key, const SecurePinBlock& block,
                       uint8_t alg, const std::vector<uint8_t>& data);

// The bytes of a Base64 text; empty when it is not strict Base64.
std::vector<uint8_t> digestBytes(const std::string& base64);

}  // namespace opalgate
