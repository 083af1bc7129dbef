// One connection to the token in a reader, spoken to like a card driver does:
// the chip's commands (ksapdu) through the reader library's BXTransmit. Every
// status word and transport failure comes back as a PKCS#11 return value.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "directory.h"
#include "ksapdu/apdu.h"
#include "platform/secure.h"
#include "reader_library.h"
#include "vendor/status_words.h"

namespace kp11 {

// Status word of a command that needs the user PIN or a key -> return value.
CK_RV MapStatus(uint16_t sw);

struct TokenFacts {
  std::string label;
  std::string keySerial;
  std::string productCode;
  uint8_t cosVersion = 0;
  uint8_t retries = 0;
  uint8_t maxRetries = 0;
  bool soPresent = false;  // the chip answered for the SO key
  uint8_t soRetries = 0;
  uint32_t totalSize = 0;
  uint32_t freeSize = 0;
};

// A token or session object with its attributes as PKCS#11 hands them out
// (CK_BBOOL and CK_ULONG values in host layout).
struct TokenObject {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = 0;
  CK_KEY_TYPE keyType = 0;
  uint8_t keyRef = 0;            // container slot and key spec
  size_t signatureSize = 0;      // keys: bytes of a signature (RSA: of the modulus)
  std::vector<uint8_t> keyHash;  // keys and certificates: SHA-1 of the public key bits
  CK_SESSION_HANDLE owner = 0;   // session objects: their session; 0 for token objects
  bool privateObject = false;    // seen only by a logged-in user
  std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> attributes;
  bool isPrivate() const { return privateObject; }
  bool Flag(CK_ATTRIBUTE_TYPE type) const {
    auto it = attributes.find(type);
    return it != attributes.end() && it->second.size() == 1 && it->second[0];
  }
};

// CK_BBOOL and CK_ULONG attribute values in host layout.
std::vector<uint8_t> BoolValue(bool v);
std::vector<uint8_t> UlongValue(CK_ULONG v);
// What every object says of where it lives (class, CKA_TOKEN, CKA_PRIVATE)
// and of what may be done with it (label and ID change, it is destroyed, not
// copied).
void StorageAttributes(TokenObject& o, bool token);

// The attributes of an X.509 certificate object from its DER bytes, and the
// label it shows by default (its subject's simple display name, else
// `label` as given). False when `der` is not one certificate.
bool CertificateObject(const std::vector<uint8_t>& der, TokenObject& o, std::string& label);

// Handle of a token object: fixed by slot, reference and kind, so it stays the
// same while the token stays in.
CK_OBJECT_HANDLE ObjectHandle(unsigned slotIndex, uint8_t ref, RecordKind kind);

// What a login verified: the user PIN, or the card key of the SO PIN.
enum class Credential : uint8_t { UserPin, SoKey };

class Card {
 public:
  explicit Card(const ReaderLibrary& library) : lib_(library) {}
  ~Card() { Disconnect(); }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  CK_RV Connect(const std::string& reader);
  void Disconnect();
  bool connected() const { return handle_ != nullptr; }

  CK_RV ReadFacts(TokenFacts& facts);
  // Certificates, public and private keys of every container, and the data
  // objects (private ones only once the user PIN was verified); handles are
  // made from `slotIndex` and the key reference, so they stay the same while
  // the token stays in. `directory` is the module's records as read.
  CK_RV ReadObjects(unsigned slotIndex, std::vector<TokenObject>& objects, Directory& directory);
  // Verifies the credential and, when it matches, keeps it (wiped,
  // non-dumpable) until Disconnect: a command the chip refuses for want of a
  // verification (another program reset the card) is retried once after
  // verifying it again in the same transaction.
  CK_RV Verify(Credential kind, const uint8_t* secret, size_t length);
  // RESET RETRY COUNTER: a new user PIN set by the SO (its VERIFY kept).
  CK_RV ResetUserPin(const uint8_t* pin, size_t length);
  CK_RV ChangeUserPin(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                      size_t newLength);
  // `algorithm` 0: INTERNAL AUTHENTICATE (PKCS#1 v1.5 over the data as is);
  // else MSE:SET with that algorithm and PSO: COMPUTE DIGITAL SIGNATURE.
  CK_RV Sign(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
             std::vector<uint8_t>& signature);
  // PSO: DECIPHER with an exchange key; `algorithm` one of ksapdu's
  // DecipherAlgorithm. The plaintext goes to a wiping buffer.
  CK_RV Decrypt(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
                plat::SecureBytes& plain);
  CK_RV GenerateKeyPair(uint8_t keyRef, uint8_t keyAlgorithm, const std::string& name);
  CK_RV ListContainers(std::vector<ksapdu::ContainerSlot>& slots);
  // EFs of the containers' DF. WriteFile makes the file anew with exactly
  // `data` (an empty `data` only deletes it); DeleteFile of an absent file
  // is no error.
  CK_RV WriteFile(uint16_t fid, const std::vector<uint8_t>& data, uint8_t readAccess);
  CK_RV DeleteFile(uint16_t fid);
  // The key of `keyRef` and its certificate; the container is freed with
  // its last key.
  CK_RV DeleteKey(uint8_t keyRef);
  CK_RV Random(uint8_t* out, size_t length);

 private:
  class Transaction;
  template <class Bytes>
  CK_RV transmit(const Bytes& command, std::vector<uint8_t>& answer, uint16_t& sw) {
    return transmit(command.data(), command.size(), answer, sw);
  }
  CK_RV transmit(const uint8_t* command, size_t length, std::vector<uint8_t>& answer, uint16_t& sw);
  // The chip's answer to the kept credential; inside a transaction.
  CK_RV verifyKept();
  // Runs `command` (status word out) and, when the chip wants a verification
  // this connection had made, verifies again and runs it once more.
  template <class F>
  CK_RV authorised(F&& command) {
    uint16_t sw = 0;
    CK_RV rv = command(sw);
    if (rv != CKR_OK || sw != SW_SECURITY_STATUS || kept_.empty())
      return rv != CKR_OK ? rv : MapStatus(sw);
    if ((rv = verifyKept()) != CKR_OK) return rv;
    rv = command(sw);
    return rv != CKR_OK ? rv : MapStatus(sw);
  }
  CK_RV transportFailure(VRESULT rc);
  CK_RV readCertificate(unsigned slot, unsigned keySpec, std::vector<uint8_t>& der);
  // SELECT MF, the containers' DF and, when `fid` is not 0, that EF; `sw`
  // is the last answer.
  CK_RV selectInContainers(uint16_t fid, uint16_t& sw);
  // The whole current EF; `sw` of the first read that failed.
  CK_RV readCurrentFile(std::vector<uint8_t>& data, uint16_t& sw);
  CK_RV deleteFileIn(uint16_t fid);
  CK_RV readDataObjects(unsigned slotIndex, const Directory& directory,
                        std::vector<TokenObject>& objects);

  const ReaderLibrary& lib_;
  std::string reader_;
  BXHANDLE handle_ = nullptr;
  Credential keptKind_ = Credential::UserPin;
  plat::SecureBytes kept_;
};

}  // namespace kp11
