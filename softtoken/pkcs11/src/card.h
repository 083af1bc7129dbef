// One connection to the token in a reader, spoken to like a card driver does:
// the chip's commands (ksapdu) through the reader library's BXTransmit. Every
// status word and transport failure comes back as a PKCS#11 return value.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reader_library.h"

namespace kp11 {

struct TokenFacts {
  std::string label;
  std::string keySerial;
  std::string productCode;
  uint8_t cosVersion = 0;
  uint8_t retries = 0;
  uint8_t maxRetries = 0;
  uint32_t totalSize = 0;
  uint32_t freeSize = 0;
};

// A token object with its attributes as PKCS#11 hands them out (CK_BBOOL and
// CK_ULONG values in host layout).
struct TokenObject {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = 0;
  CK_KEY_TYPE keyType = 0;
  uint8_t keyRef = 0;        // container slot and key spec
  size_t signatureSize = 0;  // private keys: bytes of a signature
  std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> attributes;
  bool isPrivate() const { return objectClass == CKO_PRIVATE_KEY; }
};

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
  // Certificates, public and private keys of every container; handles are
  // made from `slotIndex` and the key reference, so they stay the same while
  // the token stays in.
  CK_RV ReadObjects(unsigned slotIndex, std::vector<TokenObject>& objects);
  CK_RV VerifyUserPin(const uint8_t* pin, size_t length);
  CK_RV ChangeUserPin(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                      size_t newLength);
  // `algorithm` 0: INTERNAL AUTHENTICATE (PKCS#1 v1.5 over the data as is);
  // else MSE:SET with that algorithm and PSO: COMPUTE DIGITAL SIGNATURE.
  CK_RV Sign(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
             std::vector<uint8_t>& signature);
  CK_RV GenerateKeyPair(uint8_t keyRef, uint8_t keyAlgorithm, const std::string& name);
  CK_RV ListFreeContainer(int& slot);
  CK_RV Random(uint8_t* out, size_t length);

 private:
  class Transaction;
  CK_RV transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer, uint16_t& sw);
  CK_RV transportFailure(VRESULT rc);
  CK_RV readCertificate(unsigned slot, unsigned keySpec, std::vector<uint8_t>& der);

  const ReaderLibrary& lib_;
  std::string reader_;
  BXHANDLE handle_ = nullptr;
};

// Status word of a command that needs the user PIN or a key -> return value.
CK_RV MapStatus(uint16_t sw);

}  // namespace kp11
