/*
 * Finds the signing keys on the inserted tokens and signs with them through the middleware and
 * reader entry points. ListSigningKeys copies the reader names from the shared token table while
 * holding its lock. It then reads each token's container table and certificates, and each
 * SigningKey it builds carries the reader and the key reference the chip uses. ChipAlgorithm turns
 * a hash and padding into the algorithm byte and the data to sign. SignOnChip verifies the PIN and
 * sends MSE:SET and PSO on one connection, with transmit gathering answers that come back in
 * several parts.
 */
#include "web_signing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "binding.h"
#include "secure_pin.h"
#include "token_table.h"

namespace opalgate {
namespace {

using plat::digest::Hash;
using plat::digest::KeyKind;

// Reads a little-endian 32-bit value: bytes 01 00 00 00 give 1, and 00 01 00 00 give 256.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The signing keys of one token, from its container table.
void addKeysOfToken(const EntryPoints& api, const std::string& reader,
                    std::vector<SigningKey>& out) {
  // The table is zero-filled and every slot is read, so slots the read leaves untouched count as
  // not in use. If the allocation fails, no keys are added for this token.
  std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[CSPCTRL_BUFFER_SIZE]());
  if (!table) return;
  // The length goes in as the buffer's capacity. A missing entry point or a failed read leaves
  // `out` as it was.
  uint32_t length = CSPCTRL_BUFFER_SIZE;
  if (!api.HC_ReadCSPCtrl ||
      api.HC_ReadCSPCtrl(nullptr, reader.c_str(), table.get(), &length) != VR_OK)
    return;
  for (uint32_t slotIndex = 0; slotIndex < CSPCTRL_SLOT_COUNT; ++slotIndex) {
    const uint8_t* slot =
        table.get() + CSPCTRL_HEADER_SIZE + static_cast<size_t>(slotIndex) * CSPCTRL_SLOT_SIZE;
    // Each slot starts at the header size plus the index times the slot size. A zero in-use word
    // skips the slot.
    if (le32(slot + CSPCTRL_OFF_INUSE) == 0) continue;
    const uint32_t flags = le32(slot + CSPCTRL_OFF_KEYFLAGS);
    const char* nameStart = reinterpret_cast<const char*>(slot + CSPCTRL_OFF_NAME);
    // The name is bounded by the end of the slot, so a name with no terminator stops there instead
    // of running into the next slot.
    const std::string container(nameStart,
                                strnlen(nameStart, CSPCTRL_SLOT_SIZE - CSPCTRL_OFF_NAME));
    // A container can give up to two keys, one per key spec set in its flags. Each one needs a
    // certificate that reads and a key kind other than Other.
    for (uint32_t spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      if (!(flags & spec)) continue;  // bit 0 exchange, bit 1 signature
      SigningKey key;
      if (!ReadTokenCertificate(api, reader.c_str(), container.c_str(), static_cast<int32_t>(spec),
                                key.certificate))
        continue;
      key.key = plat::digest::KeyOfCertificate(key.certificate);
      if (key.key.kind == KeyKind::Other) continue;
      key.reader = reader;
      // For example, slot 3 with the signature spec (bit 1, value 2) gives 3 << 4 | 2 = 0x32.
      key.keyRef = static_cast<uint8_t>(slotIndex << 4 | spec);
      out.push_back(std::move(key));
    }
  }
}

// One command on `h`, the answer's parts collected through GET RESPONSE.
uint16_t transmit(const EntryPoints& api, BXHANDLE h, const std::vector<uint8_t>& command,
                  std::vector<uint8_t>* answer) {
  std::vector<uint8_t> apdu = command;
  if (answer) answer->clear();
  // Reads at most 64 parts. A transport failure, or running past 64 parts, returns 0, which is
  // never the 0x9000 the callers require.
  for (int parts = 0; parts < 64; ++parts) {
    uint8_t buffer[258];
    uint32_t length = sizeof buffer;
    uint16_t sw = 0;
    if (api.BXTransmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), buffer, &length, &sw) !=
        VR_OK)
      return 0;
    // Clamped to the buffer, so a length reported above 258 cannot copy past it.
    if (answer) answer->insert(answer->end(), buffer, buffer + std::min<uint32_t>(length, 258));
    // A status of 61xx means more answer bytes remain, and its low byte sets the length of the GET
    // RESPONSE that fetches them. For example, 0x6110 asks for 16 more bytes.
    if ((sw & 0xFF00) != 0x6100) return sw;
    apdu = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw & 0xFF)};
  }
  return 0;
}

}  // namespace

std::vector<SigningKey> ListSigningKeys(const EntryPoints& api) {
  std::vector<std::string> readers;
  {
    TokenTable& table = TokenTable::Instance();
    // The lock covers only the rebuild and the copying of reader names. The tokens are read after
    // it is released, from the copied names.
    auto lock = table.LockRecords();
    table.RebuildTokenTable();
    for (int i = 0; i < table.Count(); ++i) readers.push_back(table.Record(i).readerName);
  }
  std::vector<SigningKey> keys;
  for (const std::string& reader : readers) addKeysOfToken(api, reader, keys);
  return keys;
}

std::optional<int> UserPinRetries(const EntryPoints& api, const std::string& reader) {
  if (!api.HC_GetUserPinRetryNum) return std::nullopt;
  uint32_t n = 0;
  // A count above 255 is treated as unknown, as are a failed call and a missing entry point.
  if (api.HC_GetUserPinRetryNum(nullptr, reader.c_str(), &n) != VR_OK || n > 255)
    return std::nullopt;
  return static_cast<int>(n);
}

bool ChipAlgorithm(KeyKind kind, Hash hash, const std::string& padding,
                   const std::vector<uint8_t>& digest, uint8_t* alg, std::vector<uint8_t>* data) {
  if (digest.size() != plat::digest::HashSize(hash)) return false;
  if (kind == KeyKind::Rsa && padding == "PKCS1.5") {
    *alg = 0x02;
    *data = plat::digest::DigestInfo(hash, digest);
    return true;
  }
  if (kind == KeyKind::Rsa && padding == "PSS") {
    *alg = hash == Hash::Sha256 ? 0x11 : hash == Hash::Sha384 ? 0x12 : 0x13;
    *data = digest;
    return true;
  }
  if (kind != KeyKind::Rsa && kind != KeyKind::Other && padding == "NONE") {
    *alg = 0x20;
    *data = digest;
    return true;
  }
  return false;
}

std::vector<uint8_t> digestBytes(const std::string& base64) {
  auto bytes = plat::digest::Base64Decode(base64);
  return bytes ? *bytes : std::vector<uint8_t>();
}

SignOutcome SignOnChip(const EntryPoints& api, const SigningKey& key, const SecurePinBlock& block,
                       uint8_t alg, const std::vector<uint8_t>& data) {
  SignOutcome out;
  // Data over 255 bytes is refused because the PSO command below carries its length in a single
  // byte.
  if (!api.BXConnectDev || !api.BXDisconnectDev || !api.BXTransmit || !api.HC_VerifyUserPinSec ||
      data.size() > 255)
    return out;
  BXHANDLE h = nullptr;
  if (api.BXConnectDev(key.reader.c_str(), &h) != VR_OK || !h) return out;
  // The transaction is optional: without the entry point, or if it fails, the PIN check and
  // signing still run on the same connection.
  const bool inTransaction = api.BXBeginTransaction && api.BXBeginTransaction(h) == VR_OK;
  // The chip opens its keys with the PIN verified on this connection.
  uint8_t retries = 0;
  // The middleware fills `retries`, and only a wrong PIN copies it into the outcome. Any rc other
  // than locked, incorrect or OK leaves a token error.
  const uint32_t rc = api.HC_VerifyUserPinSec(h, key.reader.c_str(), block.data(), &retries);
  out.verifyRc = rc;
  out.pinCompared = true;
  if (rc == VR_PIN_LOCKED) {
    out.kind = SignOutcome::Kind::PinLocked;
  } else if (rc == VR_PIN_INCORRECT) {
    out.kind = SignOutcome::Kind::PinWrong;
    out.retriesLeft = retries;
  } else if (rc == VR_OK) {
    const std::vector<uint8_t> mse = {0x00, 0x22,       0x41, 0xB6, 0x06, 0x84,
                                      0x01, key.keyRef, 0x80, 0x01, alg};
    // PSO is sent only after MSE:SET answers 0x9000. Any other answer leaves the outcome a token
    // error with no signature.
    if (transmit(api, h, mse, nullptr) == 0x9000) {
      std::vector<uint8_t> pso = {0x00, 0x2A, 0x9E, 0x9A, static_cast<uint8_t>(data.size())};
      pso.insert(pso.end(), data.begin(), data.end());
      // A trailing zero byte asks the chip for its whole answer. An empty answer, even with
      // 0x9000, is not counted as signed.
      pso.push_back(0x00);
      if (transmit(api, h, pso, &out.signature) == 0x9000 && !out.signature.empty())
        out.kind = SignOutcome::Kind::Signed;
      else
        out.signature.clear();
    }
  }
  // Reached on every path after a successful connect. The transaction is ended only if it was
  // begun.
  if (inTransaction && api.BXEndTransaction) api.BXEndTransaction(h);
  api.BXDisconnectDev(h);
  return out;
}

}  // namespace opalgate
