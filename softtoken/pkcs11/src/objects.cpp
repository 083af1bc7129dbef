// Objects: attributes, searches, key pair generation, and the objects a
// caller creates, changes and destroys (token objects on the chip, session
// objects in this process's memory).
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>

#include "module.h"

using namespace kp11;

namespace {

// Follows the C_GetAttributeValue size protocol. A null pValue only reports the length. A buffer
// shorter than the value gets CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL, with nothing
// copied. Otherwise the bytes are copied and the exact length is written back; for example, a
// 5-byte label copied into a 64-byte buffer leaves ulValueLen at 5.
CK_RV copyAttribute(const std::vector<uint8_t>& value, CK_ATTRIBUTE& a) {
  if (!a.pValue) {
    a.ulValueLen = value.size();
    return CKR_OK;
  }
  if (a.ulValueLen < value.size()) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
  a.ulValueLen = value.size();
  return CKR_OK;
}

// Attribute types that C_GetAttributeValue never returns for a private key, whether or not the
// object stores them.
bool isSensitive(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

// Needs exactly sizeof(CK_BBOOL) bytes; any non-zero byte reads as true, not only CK_TRUE.
CK_RV boolOf(const CK_ATTRIBUTE& a, bool& v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  v = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
  return CKR_OK;
}

// Copies through memcpy, so the caller's buffer need not be aligned for CK_ULONG.
CK_RV ulongOf(const CK_ATTRIBUTE& a, CK_ULONG& v) {
  if (!a.pValue || a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(&v, a.pValue, sizeof v);
  return CKR_OK;
}

// A null pointer with length 0 yields an empty vector. The length is checked against max before
// copying; for example, a 65-byte CKA_LABEL fails against kMaxLabel of 64.
CK_RV bytesOf(const CK_ATTRIBUTE& a, std::vector<uint8_t>& v, size_t max = 0xFFFF) {
  if (!a.pValue && a.ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (a.ulValueLen > max) return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto* p = static_cast<const uint8_t*>(a.pValue);
  v.assign(p, p + a.ulValueLen);
  return CKR_OK;
}

// A boolean the chip has fixed: the template may only repeat it.
CK_RV fixedBool(const CK_ATTRIBUTE& a, bool fixed) {
  bool v = false;
  const CK_RV rv = boolOf(a, v);
  if (rv != CKR_OK) return rv;
  return v == fixed ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Upper bounds, in bytes, for labels and IDs taken from templates.
constexpr size_t kMaxLabel = 64, kMaxId = 64;

// What one half of a key pair's template asks for.
struct KeyHalf {
  // The have flags tell an attribute given empty apart from one not given at all.
  // C_GenerateKeyPair relies on them for bits, EC parameters, use, label and ID.
  bool haveLabel = false, haveId = false, haveUse = false;
  bool use = false;  // CKA_DECRYPT (private) or CKA_ENCRYPT (public)
  std::vector<uint8_t> label, id, subject;
  CK_ULONG bits = 0;
  std::vector<uint8_t> exponent, ecParams;
  bool haveBits = false, haveExponent = false, haveEcParams = false;
};

// Reads a generation template: every attribute is honoured or refused,
// nothing is dropped.
CK_RV readKeyHalf(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                  KeyHalf& half) {
  // Runs once per half. The first refused attribute ends the read with its code, so later
  // attributes are never looked at.
  if (!t && n) return CKR_ARGUMENTS_BAD;
  const bool priv = cls == CKO_PRIVATE_KEY;
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    CK_RV rv = CKR_OK;
    CK_ULONG u = 0;
    switch (a.type) {
      case CKA_CLASS:
        if ((rv = ulongOf(a, u)) == CKR_OK && u != cls) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_KEY_TYPE:
        if ((rv = ulongOf(a, u)) == CKR_OK && u != keyType) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      // These may appear only as CK_TRUE, so a template asking for a session key pair or an
      // unmodifiable one is refused.
      case CKA_TOKEN:  // the chip's keys are token objects
      case CKA_MODIFIABLE:
      case CKA_DESTROYABLE:
        rv = fixedBool(a, true);
        break;
      case CKA_PRIVATE:
        // CKA_PRIVATE must match the half: TRUE in the private template, FALSE in the public one.
        rv = fixedBool(a, priv);
        break;
      case CKA_SIGN:
      case CKA_VERIFY:  // every key of the chip signs
        rv = fixedBool(a, true);
        break;
      case CKA_SENSITIVE:
        // Sensitivity is accepted only on the private half, and only as TRUE.
        rv = priv ? fixedBool(a, true) : CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_EXTRACTABLE:
      case CKA_ALWAYS_AUTHENTICATE:
      case CKA_WRAP_WITH_TRUSTED:
        rv = priv ? fixedBool(a, false) : CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_COPYABLE:
      case CKA_WRAP:
      case CKA_UNWRAP:
      case CKA_SIGN_RECOVER:
      case CKA_VERIFY_RECOVER:
      case CKA_DERIVE:
      case CKA_TRUSTED:
        rv = fixedBool(a, false);
        break;
      case CKA_DECRYPT:
      case CKA_ENCRYPT:
        // CKA_DECRYPT belongs to the private template and CKA_ENCRYPT to the public one; the other
        // pairing is inconsistent. Asking for TRUE on an EC key fails, since only RSA keys are let
        // decrypt.
        if ((a.type == CKA_DECRYPT) != priv) {
          rv = CKR_TEMPLATE_INCONSISTENT;
        } else if ((rv = boolOf(a, half.use)) == CKR_OK) {
          half.haveUse = true;
          if (half.use && keyType != CKK_RSA) rv = CKR_ATTRIBUTE_VALUE_INVALID;
        }
        break;
      case CKA_LABEL:
        rv = bytesOf(a, half.label, kMaxLabel);
        half.haveLabel = true;
        break;
      case CKA_ID:
        rv = bytesOf(a, half.id, kMaxId);
        half.haveId = true;
        break;
      case CKA_SUBJECT:
        rv = bytesOf(a, half.subject);
        break;
      case CKA_START_DATE:
      case CKA_END_DATE:
        // Dates are accepted only when empty.
        rv = a.ulValueLen == 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_MODULUS_BITS:
        // Key size is read from the public RSA template alone, and C_GenerateKeyPair then requires
        // it there.
        if (priv || keyType != CKK_RSA) return CKR_TEMPLATE_INCONSISTENT;
        rv = ulongOf(a, half.bits);
        half.haveBits = true;
        break;
      case CKA_PUBLIC_EXPONENT:
        if (keyType != CKK_RSA) return CKR_TEMPLATE_INCONSISTENT;
        rv = bytesOf(a, half.exponent, 16);
        half.haveExponent = true;
        break;
      case CKA_EC_PARAMS:
        if (keyType != CKK_EC) return CKR_TEMPLATE_INCONSISTENT;
        rv = bytesOf(a, half.ecParams, 128);
        half.haveEcParams = true;
        break;
      default:
        // Unknown attributes are refused rather than ignored.
        rv = CKR_TEMPLATE_INCONSISTENT;
        break;
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Writes the slot's directory back to the token.
CK_RV storeDirectory(Card& card, const Directory& directory) {
  // The whole directory is encoded and rewritten with free access.
  return card.WriteFile(kDirectoryFid, EncodeDirectory(directory), ksapdu::kAccessFree);
}

// Every change of token objects needs a read/write session and the user.
CK_RV mayChangeToken(const Session& session, const Slot& slot) {
  // Read/write is checked before login, so a read-only session without login reports
  // CKR_SESSION_READ_ONLY.
  if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  if (!slot.userLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// After a change: the token's objects as it now holds them.
CK_RV reload(Module& m, CK_SLOT_ID id, Slot& slot) {
  // Clearing the flag makes loadObjects read the token again, while this process's session objects
  // are carried over.
  slot.objectsLoaded = false;
  return loadObjects(m, id, slot);
}

CK_OBJECT_HANDLE nextSessionHandle() {
  // Shared across all slots and sessions and never reset; the first handle given out is
  // 0x40000001. It is called only from C_CreateObject, under the lock that guarded holds.
  static CK_OBJECT_HANDLE next = 0x40000000;
  return ++next;
}

}  // namespace

extern "C" {

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    CK_RV rv = CKR_OK;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    // Objects are loaded on demand, so the first lookup after a login change or a token change
    // reads the token.
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    const TokenObject* o = findObject(*slot, hObject);
    // An object hidden by the login state answers as if it did not exist.
    if (!o || !visible(*slot, *o)) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      // Checked before the attribute lookup, so a private key's secret parts are refused even if
      // stored.
      if (o->objectClass == CKO_PRIVATE_KEY && isSensitive(a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_SENSITIVE;
        continue;
      }
      auto it = o->attributes.find(a.type);
      if (it == o->attributes.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      const CK_RV r = copyAttribute(it->second, a);
      // Every entry is processed, and the return is the code of the last failing entry. For
      // example, a missing type followed by a short buffer returns CKR_BUFFER_TOO_SMALL.
      if (r != CKR_OK) result = r;
    }
    return result;
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    CK_RV rv = CKR_OK;
    // Only one search per session at a time; C_FindObjectsFinal must end the current one first.
    if (session->finding) return CKR_OPERATION_ACTIVE;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    session->found.clear();
    session->foundNext = 0;
    for (const TokenObject& o : slot->objects) {
      if (!visible(*slot, o)) continue;
      bool match = true;
      for (CK_ULONG i = 0; match && i < ulCount; ++i) {
        auto it = o.attributes.find(pTemplate[i].type);
        // A match needs the type to be present and the value to be equal in length and byte for
        // byte. An empty template matches every visible object, and a 2-byte CKA_ID never matches
        // an object whose ID is 3 bytes.
        match = it != o.attributes.end() && it->second.size() == pTemplate[i].ulValueLen &&
                (it->second.empty() ||
                 std::memcmp(it->second.data(), pTemplate[i].pValue, it->second.size()) == 0);
      }
      // Handles are collected now, so objects added or removed later do not change this search's
      // results.
      if (match) session->found.push_back(o.handle);
    }
    session->finding = true;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    if (!phObject || !pulObjectCount) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    // Hands out at most ulMaxObjectCount handles, continuing from where the last call stopped.
    // Once the results are used up the count is 0 and the call still succeeds.
    while (n < ulMaxObjectCount && session->foundNext < session->found.size()) {
      phObject[n++] = session->found[session->foundNext++];
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    // Ends the search whether or not every result was taken.
    session->finding = false;
    session->found.clear();
    return CKR_OK;
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!pMechanism || !phPublicKey || !phPrivateKey) return CKR_ARGUMENTS_BAD;
    CK_RV rv = mayChangeToken(*session, *slot);
    if (rv != CKR_OK) return rv;
    // The row must carry CKF_GENERATE_KEY_PAIR. Both generation rows have Params::None, so
    // ReadParameters here only refuses any parameters given.
    const Mechanism* row = FindMechanism(pMechanism->mechanism, CKF_GENERATE_KEY_PAIR);
    if (!row) return CKR_MECHANISM_INVALID;
    ChipAlgorithm unused;
    if ((rv = ReadParameters(*row, *pMechanism, unused)) != CKR_OK) return rv;
    KeyHalf pub, priv;
    if ((rv = readKeyHalf(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY,
                          row->keyType, pub)) != CKR_OK ||
        (rv = readKeyHalf(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY,
                          row->keyType, priv)) != CKR_OK) {
      return rv;
    }
    uint8_t algorithm = 0;
    if (row->keyType == CKK_RSA) {
      // Only 2048, 3072 and 4096 map to a chip key type; 1024, for example, gives
      // CKR_KEY_SIZE_RANGE even though signing rows accept it.
      if (!pub.haveBits) return CKR_TEMPLATE_INCOMPLETE;
      switch (pub.bits) {
        case 2048:
          algorithm = ksapdu::kKeyRsa2048;
          break;
        case 3072:
          algorithm = ksapdu::kKeyRsa3072;
          break;
        case 4096:
          algorithm = ksapdu::kKeyRsa4096;
          break;
        default:
          return CKR_KEY_SIZE_RANGE;
      }
      std::vector<uint8_t> e = pub.exponent;
      // Leading zero bytes are stripped before comparing, so {0x00, 0x01, 0x00, 0x01} is accepted.
      // Without CKA_PUBLIC_EXPONENT the check is skipped.
      e.erase(e.begin(), std::find_if(e.begin(), e.end(), [](uint8_t b) { return b; }));
      if (pub.haveExponent && e != std::vector<uint8_t>{0x01, 0x00, 0x01}) {
        return CKR_ATTRIBUTE_VALUE_INVALID;  // the chip makes e = 65537 only
      }
    } else {
      static const std::vector<uint8_t> p256 = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07};
      if (!pub.haveEcParams) return CKR_TEMPLATE_INCOMPLETE;
      // Compared byte for byte against the one parameter encoding the chip accepts; anything else
      // is CKR_CURVE_NOT_SUPPORTED.
      if (pub.ecParams != p256) return CKR_CURVE_NOT_SUPPORTED;
      algorithm = ksapdu::kKeyEcP256;
    }
    // Decryption is what an exchange key (key spec 1) adds; a key pair
    // asked not to decrypt becomes a signature key (key spec 2).
    if (pub.haveUse && priv.haveUse && pub.use != priv.use) return CKR_TEMPLATE_INCONSISTENT;
    // The private template wins, then the public one, then TRUE. With nothing said, an RSA pair
    // becomes spec 1; private CKA_DECRYPT FALSE gives spec 2; EC pairs are always spec 2.
    const bool decrypts = row->keyType == CKK_RSA && (priv.haveUse  ? priv.use
                                                      : pub.haveUse ? pub.use
                                                                    : true);
    const unsigned keySpec = decrypts ? 1 : 2;

    Card* card = nullptr;
    std::vector<ksapdu::ContainerSlot> containers;
    rv = cardOf(m, *slot, card);
    // The token's objects and directory are loaded before the containers are listed, so the
    // directory copy made below reflects the token.
    if (rv == CKR_OK) rv = loadObjects(m, session->slot, *slot);
    if (rv == CKR_OK) rv = card->ListContainers(containers);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    int free = -1;
    // Picks the lowest-numbered unused container, and its index becomes the slot part of the key
    // reference.
    for (size_t i = 0; i < containers.size() && free < 0; ++i) {
      if (!containers[i].inUse) free = static_cast<int>(i);
    }
    // Every container is in use, so the chip has no room for another key.
    if (free < 0) return CKR_DEVICE_MEMORY;
    // The container is named by the private label, else the public one. With no label, or an empty
    // one, container 3 would be named key-3.
    const std::vector<uint8_t>& nameBytes = priv.haveLabel ? priv.label : pub.label;
    std::string name(nameBytes.begin(), nameBytes.end());
    if (name.empty()) name = "key-" + std::to_string(free);
    const uint8_t ref = ksapdu::KeyRef(static_cast<unsigned>(free), keySpec);

    // The caller's choices go into the directory with the key; a directory
    // that cannot be written takes the key back out.
    Directory directory = slot->directory;
    // Clears any records left for this reference, so a reused container starts with none.
    DropRecords(directory, RecordKind::KeyPair, ref);
    // A private-half value goes in as a KeyPair record. The public value is added only when it
    // differs, as a PublicKey record, or as the KeyPair record when the private half gave none. So
    // private ID {1} with public ID {2} yields KeyPair {1} and PublicKey {2}, while equal IDs
    // yield just KeyPair {1}.
    auto choose = [&](CK_ATTRIBUTE_TYPE type, bool havePriv, const std::vector<uint8_t>& p,
                      bool havePub, const std::vector<uint8_t>& q) {
      if (havePriv) SetRecord(directory, RecordKind::KeyPair, ref, type, p);
      if (havePub && (!havePriv || p != q)) {
        SetRecord(directory, havePriv ? RecordKind::PublicKey : RecordKind::KeyPair, ref, type, q);
      }
    };
    choose(CKA_ID, priv.haveId, priv.id, pub.haveId, pub.id);
    choose(CKA_LABEL, priv.haveLabel, priv.label, pub.haveLabel, pub.label);
    // Subjects, unlike IDs and labels, are stored per half and only when non-empty.
    if (!priv.subject.empty())
      SetRecord(directory, RecordKind::PrivateKey, ref, CKA_SUBJECT, priv.subject);
    if (!pub.subject.empty())
      SetRecord(directory, RecordKind::PublicKey, ref, CKA_SUBJECT, pub.subject);

    rv = card->GenerateKeyPair(ref, algorithm, name);
    // The directory is written only if a record changed. If that write fails the new key is
    // deleted again, and the write's error is what the call returns.
    if (rv == CKR_OK && directory != slot->directory) {
      rv = storeDirectory(*card, directory);
      if (rv != CKR_OK) card->DeleteKey(ref);
    }
    // When the chip no longer sees the user as verified, the module's login is dropped too; settle
    // then drops the token only on a removal code.
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session->slot, *slot);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    if ((rv = reload(m, session->slot, *slot)) != CKR_OK) return rv;
    const unsigned index = static_cast<unsigned>(session->slot);
    *phPublicKey = ObjectHandle(index, ref, RecordKind::PublicKey);
    *phPrivateKey = ObjectHandle(index, ref, RecordKind::PrivateKey);
    // The handles are built from slot index, reference and kind. The reload must contain the
    // private key, or the call returns CKR_DEVICE_ERROR even though the key was made.
    return findObject(*slot, *phPrivateKey) ? CKR_OK : CKR_DEVICE_ERROR;
  });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if ((!pTemplate && ulCount) || !phObject) return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS cls = 0;
    // X.509 unless the template says otherwise. CKA_TOKEN and CKA_PRIVATE default to FALSE, so an
    // object without CKA_TOKEN lives only in this process.
    CK_ULONG certificateType = CKC_X_509;
    bool haveClass = false, token = false, isPrivate = false, haveId = false, haveLabel = false;
    std::vector<uint8_t> label, id, value;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> data;  // data object's own
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& a = pTemplate[i];
      CK_RV rv = CKR_OK;
      switch (a.type) {
        case CKA_CLASS:
          rv = ulongOf(a, cls);
          haveClass = true;
          break;
        case CKA_TOKEN:
          rv = boolOf(a, token);
          break;
        case CKA_PRIVATE:
          rv = boolOf(a, isPrivate);
          break;
        case CKA_MODIFIABLE:
        case CKA_DESTROYABLE:
          rv = fixedBool(a, true);
          break;
        case CKA_COPYABLE:
        case CKA_TRUSTED:
          rv = fixedBool(a, false);
          break;
        case CKA_LABEL:
          rv = bytesOf(a, label, kMaxLabel);
          haveLabel = true;
          break;
        case CKA_ID:
          rv = bytesOf(a, id, kMaxId);
          haveId = true;
          break;
        case CKA_VALUE:
          // The same 0x7FFF-byte bound applies to certificate and data values.
          rv = bytesOf(a, value, 0x7FFF);
          break;
        case CKA_CERTIFICATE_TYPE:
          rv = ulongOf(a, certificateType);
          break;
        case CKA_APPLICATION:
        case CKA_OBJECT_ID: {
          std::vector<uint8_t> v;
          rv = bytesOf(a, v, 1024);
          // Kept in template order and stored with a data object; a certificate does not use them.
          data.emplace_back(a.type, std::move(v));
          break;
        }
        // Read from the certificate itself; the caller's copies are not kept.
        case CKA_SUBJECT:
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_START_DATE:
        case CKA_END_DATE:
          break;
        default:
          rv = CKR_TEMPLATE_INCONSISTENT;
          break;
      }
      if (rv != CKR_OK) return rv;
    }
    if (!haveClass) return CKR_TEMPLATE_INCOMPLETE;
    // The chip makes its own keys: none is taken in.
    if (cls != CKO_DATA && cls != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A token object needs a read/write session and the user, a private session object needs only
    // the user, and a public session object needs neither.
    if (token) {
      if (const CK_RV rv = mayChangeToken(*session, *slot); rv != CKR_OK) return rv;
    } else if (isPrivate && !slot->userLoggedIn()) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    CK_RV rv = loadObjects(m, session->slot, *slot);
    if (rv != CKR_OK) return rv;

    TokenObject o;
    std::string defaultLabel;
    // A certificate must be public X.509 with a value. CertificateObject fills the object from
    // that value and supplies a default label, and without CKA_ID the ID becomes the object's
    // keyHash.
    if (cls == CKO_CERTIFICATE) {
      if (certificateType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (value.empty()) return CKR_TEMPLATE_INCOMPLETE;
      if (isPrivate) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (!CertificateObject(value, o, defaultLabel)) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (!haveId) id = o.keyHash;
    } else {
      // These three always go into the stored list, with an empty label and value when the
      // template gave none.
      data.emplace_back(CKA_LABEL, label);
      data.emplace_back(CKA_VALUE, value);
      data.emplace_back(CKA_PRIVATE, BoolValue(isPrivate));
    }

    if (!token) {
      o.objectClass = cls;
      o.owner = hSession;
      o.privateObject = isPrivate;
      // Session objects take handles from nextSessionHandle's own counter, apart from the handles
      // built for token objects.
      o.handle = nextSessionHandle();
      StorageAttributes(o, false);
      // A certificate without CKA_LABEL takes CertificateObject's default. A data object's label
      // is written again from the data list below.
      o.attributes[CKA_LABEL] =
          haveLabel ? label : std::vector<uint8_t>(defaultLabel.begin(), defaultLabel.end());
      if (cls == CKO_CERTIFICATE) {
        o.attributes[CKA_ID] = id;
      } else {
        // Empty defaults that the template's own values then replace.
        o.attributes[CKA_APPLICATION] = {};
        o.attributes[CKA_OBJECT_ID] = {};
        for (auto& [type, v] : data) o.attributes[type] = v;
      }
      // The object is moved into the list, so the handle is read back from the stored element.
      slot->objects.push_back(std::move(o));
      *phObject = slot->objects.back().handle;
      return CKR_OK;
    }

    Card* card = nullptr;
    if ((rv = cardOf(m, *slot, card)) != CKR_OK) return settle(m, session->slot, *slot, rv);
    Directory directory = slot->directory;
    RecordKind kind;
    uint8_t ref = 0;
    if (cls == CKO_CERTIFICATE) {
      // A certificate belongs to the container of its key: the chip keeps
      // certificates there and nowhere else.
      const TokenObject* key = nullptr;
      // The key is the token public key whose keyHash equals the certificate's; if several match,
      // the last one in the list is used.
      for (const TokenObject& k : slot->objects) {
        if (!k.owner && k.objectClass == CKO_PUBLIC_KEY && k.keyHash == o.keyHash) key = &k;
      }
      if (!key) return CKR_TEMPLATE_INCONSISTENT;
      auto keyId = key->attributes.find(CKA_ID);
      // An explicit CKA_ID must equal that key's ID; the default ID is not compared.
      if (haveId && (keyId == key->attributes.end() || keyId->second != id)) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      ref = key->keyRef;
      // A container holds at most one token certificate, so a second is refused rather than
      // replacing the first.
      for (const TokenObject& c : slot->objects) {
        if (!c.owner && c.objectClass == CKO_CERTIFICATE && c.keyRef == ref) {
          return CKR_TEMPLATE_INCONSISTENT;  // the container has its certificate
        }
      }
      kind = RecordKind::Certificate;
      DropRecords(directory, kind, ref);
      if (haveLabel) SetRecord(directory, kind, ref, CKA_LABEL, label);
      // The file location comes from the container slot and key spec held in the reference.
      rv = card->WriteFile(ksapdu::CertificateFid(ksapdu::KeyRefSlot(ref), ksapdu::KeyRefSpec(ref)),
                           value, ksapdu::kAccessFree);
      // The directory is written only when a label record changed it.
      if (rv == CKR_OK && directory != slot->directory) rv = storeDirectory(*card, directory);
    } else {
      kind = RecordKind::Data;
      // Finds the lowest data reference not named by a Data record. For example, records for 0 and
      // 1 make the new object use 2, stored at kDataObjectFid + 2.
      bool used[kMaxDataObjects] = {};
      for (const Record& r : directory) {
        if (r.kind == RecordKind::Data && r.ref < kMaxDataObjects) used[r.ref] = true;
      }
      ref = 0;
      while (ref < kMaxDataObjects && used[ref]) ++ref;
      if (ref == kMaxDataObjects) return CKR_DEVICE_MEMORY;
      // This empty record marks the reference as taken for the search above on later calls.
      SetRecord(directory, kind, ref, CKA_CLASS, {});
      const uint16_t fid = static_cast<uint16_t>(kDataObjectFid + ref);
      rv = card->WriteFile(fid, EncodeAttributes(data),
                           isPrivate ? ksapdu::kAccessUser : ksapdu::kAccessFree);
      // If the directory cannot be written the data file is deleted again, so no file is left
      // without its record.
      if (rv == CKR_OK && (rv = storeDirectory(*card, directory)) != CKR_OK) card->DeleteFile(fid);
    }
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session->slot, *slot);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    if ((rv = reload(m, session->slot, *slot)) != CKR_OK) return rv;
    *phObject = ObjectHandle(static_cast<unsigned>(session->slot), ref, kind);
    return findObject(*slot, *phObject) ? CKR_OK : CKR_DEVICE_ERROR;
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    CK_RV rv = loadObjects(m, session->slot, *slot);
    if (rv != CKR_OK) return rv;
    const TokenObject* o = findObject(*slot, hObject);
    if (!o || !visible(*slot, *o)) return CKR_OBJECT_HANDLE_INVALID;
    // Session objects are removed from memory at once; only token objects go on to mayChangeToken
    // and the chip.
    if (o->owner) {
      std::erase_if(slot->objects, [&](const TokenObject& x) { return x.handle == hObject; });
      return CKR_OK;
    }
    if ((rv = mayChangeToken(*session, *slot)) != CKR_OK) return rv;
    // The public half lives as long as its private key: it is destroyed
    // with that one.
    if (o->objectClass == CKO_PUBLIC_KEY) return CKR_ACTION_PROHIBITED;
    Card* card = nullptr;
    if ((rv = cardOf(m, *slot, card)) != CKR_OK) return settle(m, session->slot, *slot, rv);
    Directory directory = slot->directory;
    const uint8_t ref = o->keyRef;
    // Each class removes its chip storage and its directory records. The directory copy is written
    // only after the chip call succeeded, and only if it changed.
    switch (o->objectClass) {
      case CKO_PRIVATE_KEY:
        rv = card->DeleteKey(ref);
        DropRecords(directory, RecordKind::KeyPair, ref);
        break;
      case CKO_CERTIFICATE:
        rv = card->DeleteFile(
            ksapdu::CertificateFid(ksapdu::KeyRefSlot(ref), ksapdu::KeyRefSpec(ref)));
        DropRecords(directory, RecordKind::Certificate, ref);
        break;
      default:
        rv = card->DeleteFile(static_cast<uint16_t>(kDataObjectFid + ref));
        DropRecords(directory, RecordKind::Data, ref);
        break;
    }
    if (rv == CKR_OK && directory != slot->directory) rv = storeDirectory(*card, directory);
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session->slot, *slot);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    // Resets every session's sign, verify or decrypt operation that uses the destroyed handle;
    // digest operations have no key and are left alone.
    for (auto& [h, s] : m.sessions) {
      for (Operation* op : {&s->sign, &s->verify, &s->decrypt}) {
        if (op->active && op->key == hObject) op->Reset();
      }
    }
    return reload(m, session->slot, *slot);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    CK_RV rv = loadObjects(m, session->slot, *slot);
    if (rv != CKR_OK) return rv;
    TokenObject* o = findObject(*slot, hObject);
    if (!o || !visible(*slot, *o)) return CKR_OBJECT_HANDLE_INVALID;
    if (!o->owner && (rv = mayChangeToken(*session, *slot)) != CKR_OK) return rv;
    // Labels and IDs of every object; a data object's value and its
    // application too. Everything else is fixed by the chip or the object.
    std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> changes;
    // Every attribute is checked before anything is applied, so one refused attribute leaves the
    // object unchanged.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& a = pTemplate[i];
      const bool isData = o->objectClass == CKO_DATA;
      // Any object may change CKA_LABEL, a non-data object may change CKA_ID, and a data object
      // may also change VALUE, APPLICATION and OBJECT_ID. A refused type that the object has is
      // read-only; one it lacks is invalid.
      const bool allowed =
          a.type == CKA_LABEL || (a.type == CKA_ID && !isData) ||
          (isData && (a.type == CKA_VALUE || a.type == CKA_APPLICATION || a.type == CKA_OBJECT_ID));
      if (!allowed)
        return o->attributes.count(a.type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
      std::vector<uint8_t> v;
      // CKA_VALUE may be up to 0x7FFF bytes; every other allowed type, ID and application
      // included, is bounded by kMaxLabel.
      if ((rv = bytesOf(a, v, a.type == CKA_VALUE ? 0x7FFF : kMaxLabel)) != CKR_OK) return rv;
      changes[a.type] = std::move(v);
    }
    if (o->owner) {
      for (auto& [type, v] : changes) o->attributes[type] = std::move(v);
      return CKR_OK;
    }
    Card* card = nullptr;
    if ((rv = cardOf(m, *slot, card)) != CKR_OK) return settle(m, session->slot, *slot, rv);
    if (o->objectClass == CKO_DATA) {
      std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> data;
      // The data file is rewritten whole. Each of the four attributes comes from the change set if
      // present, else from the object, in a fixed order followed by PRIVATE, and the file's access
      // follows the object's privacy.
      for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE}) {
        auto it = changes.find(type);
        data.emplace_back(type, it != changes.end() ? it->second : o->attributes[type]);
      }
      data.emplace_back(CKA_PRIVATE, BoolValue(o->isPrivate()));
      rv =
          card->WriteFile(static_cast<uint16_t>(kDataObjectFid + o->keyRef), EncodeAttributes(data),
                          o->isPrivate() ? ksapdu::kAccessUser : ksapdu::kAccessFree);
    } else {
      Directory directory = slot->directory;
      // Other classes keep label and ID as directory records under the object's kind and
      // reference, and the directory is written even when no value differs.
      for (auto& [type, v] : changes)
        SetRecord(directory, KindOf(o->objectClass), o->keyRef, type, v);
      rv = storeDirectory(*card, directory);
    }
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session->slot, *slot);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    return reload(m, session->slot, *slot);
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!pulSize) return CKR_ARGUMENTS_BAD;
    CK_RV rv = loadObjects(m, session->slot, *slot);
    if (rv != CKR_OK) return rv;
    const TokenObject* o = findObject(*slot, hObject);
    if (!o || !visible(*slot, *o)) return CKR_OBJECT_HANDLE_INVALID;
    // A private key's size would say something of its secret parts.
    if (o->objectClass == CKO_PRIVATE_KEY) {
      *pulSize = CK_UNAVAILABLE_INFORMATION;
      return CKR_OK;
    }
    CK_ULONG size = 0;
    // The size is the sum of the stored values' byte lengths with no overhead; a 5-byte label and
    // a 2-byte ID give 7.
    for (const auto& [type, v] : o->attributes) size += v.size();
    *pulSize = size;
    return CKR_OK;
  });
}

}  // extern "C"
