/*
 * Executes one short APDU against a TokenImage and ChipSession held in memory. ProcessApdu builds
 * a Processor for each command. Its Run first drops verifications made on another image, then
 * hands key commands to ProcessKeyCommand and sends CLA 00 and 80 instructions to private
 * handlers. Each handler fills answer_ and returns a status word, which finish turns into the
 * ChipAnswer. Secrets go through check, which spends and stores a try before comparing. Sensitive
 * commands first pass buttonGate, which parks their exact bytes until a press. Handlers that alter
 * the image call changed so that the caller writes it back.
 */
#include "softcard/chip.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "key_commands.h"
#include "ksapdu/pin_rule.h"
#include "softcard/derive_card_key.h"
#include "softcard/key_store.h"

namespace softcard {

namespace {

// The user PIN is bounded by the ksapdu rule instead of this limit.
constexpr size_t kPinMax = 63;  // the SO PIN text of FORMAT

// Why a user PIN breaks the token's rule, as a status word; success when it
// keeps it. Such a PIN can match nothing, so it never costs a try.
uint16_t pinRuleWord(const uint8_t* pin, size_t length) {
  if (ksapdu::PinAcceptable(pin, length)) return SW_SUCCESS;
  // A length outside the rule's range gives SW_WRONG_LENGTH; a PIN of allowed length that the rule
  // still refuses gives SW_WRONG_DATA.
  return length < ksapdu::kPinMinLength || length > ksapdu::kPinMaxLength ? SW_WRONG_LENGTH
                                                                          : SW_WRONG_DATA;
}

// What a verification was made against: the image's own identity and the
// salts of its secrets (new with every secret set). A file put in place of
// the image, even with the same serial, is another image.
std::array<uint8_t, 32> imageBinding(const TokenImage& im) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return out;
  // Each vector is hashed after its 32-bit length, so field boundaries cannot shift: imageId AB
  // with salt CD would otherwise hash like an empty imageId with salt ABCD.
  auto add = [&](const std::vector<uint8_t>& v) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    EVP_DigestUpdate(ctx, &n, sizeof n);
    if (n) EVP_DigestUpdate(ctx, v.data(), n);
  };
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    // The serial has a fixed 8 bytes and needs no length.
    EVP_DigestUpdate(ctx, im.hwSerial.data(), im.hwSerial.size());
    add(im.imageId);
    add(im.userPin.salt);
    add(im.soKey.salt);
    add(im.adminKey.salt);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// A seal key left in the session counts too, so Run clears it along with the flags when the image
// no longer matches.
bool anyVerified(const ChipSession& s) {
  return s.userVerified || s.soVerified || s.adminVerified || !s.sealKey.empty();
}

// Bytes that may hold a PIN or key: wiped when they go.
struct Secret {
  // Copying is deleted, so this type never makes a second copy of the bytes that the destructor
  // would not wipe.
  std::vector<uint8_t> bytes;
  Secret() = default;
  Secret(const uint8_t* p, size_t n) : bytes(p, p + n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// body points into the caller's command buffer (length minus the 4 header bytes) and is valid only
// while Run executes.
struct Apdu {
  uint8_t cla, ins, p1, p2;
  const uint8_t* body;
  size_t bodyLength;
};

// Case-3 data: Lc followed by exactly Lc bytes (an Le byte after them is
// tolerated). No body at all means empty data.
bool commandData(const Apdu& a, const uint8_t*& data, size_t& length) {
  // For example, body 02 3F 00 gives data 3F 00, body 02 3F 00 00 is accepted with its Le byte,
  // and body 02 3F is refused; body 00 gives empty data.
  if (a.bodyLength == 0) {
    data = a.body;
    length = 0;
    return true;
  }
  const size_t lc = a.body[0];
  if (a.bodyLength != 1 + lc && a.bodyLength != 2 + lc) return false;
  data = a.body + 1;
  length = lc;
  return true;
}

// Case-2 expected length: none (256) or one Le byte (00 = 256).
bool expectedLength(const Apdu& a, size_t& le) {
  // The body must be empty or exactly one byte; any Lc-style body makes this false.
  if (a.bodyLength == 0) {
    le = 256;
    return true;
  }
  if (a.bodyLength != 1) return false;
  le = a.body[0] ? a.body[0] : 256;
  return true;
}

// Big-endian, so 65536 is written as 00 01 00 00.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t counterWord(uint8_t retries) {
  // The count is capped at 15 so that it fits the low nibble of the status word; retries 20
  // reports 15.
  return static_cast<uint16_t>(SW_COUNTER_BASE | std::min<uint8_t>(retries, 15));
}

// Only the free and user conditions are named; every other value, kAccessAdmin included, needs the
// administrator or SO key, so a user login alone never passes it.
bool accessGranted(uint8_t access, const ChipSession& s) {
  if (access == kAccessFree) return true;
  if (access == kAccessUser) return s.userVerified;
  return s.adminVerified || s.soVerified;
}

// 3DES-EDE2-ECB decryption of one block under a 16-byte key.
bool decryptBlock(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n1 = 0, n2 = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &n1, in, 8) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + n1, &n2) == 1 && n1 + n2 == 8;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// One Processor lives for one APDU. It borrows the image, session and environment and builds
// answer_, which finish moves out, so finish must be its last act.
class Processor {
 public:
  Processor(TokenImage& image, ChipSession& session, const ChipEnvironment& env)
      : im_(image), s_(session), env_(env) {}

  ChipAnswer Run(const uint8_t* command, size_t length) {
    // A verification holds only on the image it was made on.
    if (anyVerified(s_) && imageBinding(im_) != s_.verifiedOn) {
      s_.userVerified = s_.soVerified = s_.adminVerified = false;
      s_.sealKey.Clear();
    }
    if (!command || length < 4) return finish(SW_WRONG_LENGTH);
    // Short APDUs only: header, Lc, up to 255 data bytes, Le.
    if (length > 4 + 1 + 255 + 1) return finish(SW_WRONG_LENGTH);
    const Apdu a{command[0], command[1], command[2], command[3], command + 4, length - 4};
    // Key commands are dispatched before the clearing below, so they still see the pending answer
    // and chain left by the previous command. Every other command drops both.
    if (IsKeyCommand(a.cla, a.ins)) {
      bool imageChanged = false;
      const uint16_t sw = ProcessKeyCommand(im_, s_, command, length, answer_.data, imageChanged);
      if (imageChanged) changed();
      return finish(sw);
    }
    s_.pendingAnswer.clear();  // GET RESPONSE serves only the command just before it
    if (!s_.chain.empty()) {   // and a command chain only its own parts
      OPENSSL_cleanse(s_.chain.data(), s_.chain.size());
      s_.chain.clear();
    }
    if (a.cla == 0x00) {
      switch (a.ins) {
        case 0xA4:
          return finish(select(a));
        case 0xB0:
          return finish(readBinary(a));
        case 0xD6:
          return finish(updateBinary(a));
        case 0x20:
          return finish(verify(a, command, length));
        case 0x84:
          return finish(getChallenge(a));
        case 0x24:
          return finish(changeReferenceData(a));
        case 0xE4:
          return finish(deleteFile(a, command, length));
        default:
          return finish(SW_INS_NOT_SUPPORTED);
      }
    }
    if (a.cla == 0x80) {
      switch (a.ins) {
        case 0xCA:
          // P1 01 lists containers; any other P1 goes to GET DATA, which then refuses a nonzero
          // P1.
          return finish(a.p1 == 0x01 ? listContainers(a) : getData(a));
        case 0xDA:
          return finish(putData(a));
        case 0xE0:
          return finish(createFile(a));
        case 0xE6:
          return finish(format(a, command, length));
        case 0xEE:
          return finish(erase(a, command, length));
        default:
          return finish(SW_INS_NOT_SUPPORTED);
      }
    }
    return finish(SW_CLA_NOT_SUPPORTED);
  }

 private:
  // Every return from Run passes through here. Without the rebinding, a secret changed by this
  // command (new salt) would withdraw this session's own verification at the next Run.
  ChipAnswer finish(uint16_t sw) {
    // The command may have changed a secret of the verified image itself.
    if (anyVerified(s_)) s_.verifiedOn = imageBinding(im_);
    answer_.sw = sw;
    // 61xx: the first part of a longer answer, the rest by GET RESPONSE.
    if (sw != SW_SUCCESS && (sw & 0xFF00) != SW_MORE_DATA_BASE) answer_.data.clear();
    return std::move(answer_);
  }

  void changed() { answer_.imageChanged = true; }

  // The injected clock wins when set, so tests can step time.
  int64_t now() const { return env_.nowMs ? env_.nowMs() : WallClockMs(); }

  // The button gate of sensitive commands. True: go on and execute. False:
  // `sw` holds 6954 (the wait begins) or 6955 (still waiting).
  bool buttonGate(const uint8_t* command, size_t length, uint16_t& sw) {
    // Sequence: the first attempt stores the command bytes and answers 6954. An identical repeat
    // runs if a press came (an image flag, takeButtonPress, or the auto press after its delay);
    // otherwise it answers 6955. Any different gated command replaces the parked one and restarts
    // the wait.
    if (!im_.button.required) return true;
    // Within a transaction, one press carries every later gated command until Forget or the
    // transaction's end.
    if (s_.inTransaction && s_.buttonConfirmed) return true;
    const bool sameCommand = !s_.pendingCommand.empty() && s_.pendingCommand.size() == length &&
                             std::memcmp(s_.pendingCommand.data(), command, length) == 0;
    if (!sameCommand) {
      if (!s_.pendingCommand.empty())
        OPENSSL_cleanse(s_.pendingCommand.data(), s_.pendingCommand.size());
      s_.pendingCommand.assign(command, command + length);
      s_.waitStartMs = now();
      // The image is marked changed only when waiting turns on, not at each repeat.
      if (!im_.button.waiting) {
        im_.button.waiting = true;
        changed();
      }
      sw = SW_WAIT_BUTTON_FIRST;
      return false;
    }
    bool pressed = im_.button.pressed;
    if (env_.takeButtonPress && env_.takeButtonPress()) pressed = true;
    // For example, autoPressAfterMs 3000 and waitStartMs 1000 count as pressed from now() = 4000
    // onward.
    if (!pressed && im_.button.autoPressAfterMs > 0 &&
        now() - s_.waitStartMs >= static_cast<int64_t>(im_.button.autoPressAfterMs)) {
      pressed = true;
    }
    if (!pressed) {
      sw = SW_WAIT_BUTTON;
      return false;
    }
    // The press is consumed, so the next gated command outside a transaction waits again.
    OPENSSL_cleanse(s_.pendingCommand.data(), s_.pendingCommand.size());
    s_.pendingCommand.clear();
    im_.button.pressed = false;
    im_.button.waiting = false;
    changed();
    if (s_.inTransaction) s_.buttonConfirmed = true;
    return true;
  }

  // Checks a secret against a credential and keeps its counter. The try is
  // spent and stored before the comparison and given back only after a
  // match: a guess whose try cannot be recorded is never answered.
  // `extra`: see Credential::Matches.
  uint16_t check(Credential& c, const uint8_t* secret, size_t length, bool& verified,
                 uint8_t* extra = nullptr) {
    verified = false;
    if (!c.present) return SW_DATA_NOT_FOUND;
    // A blocked credential answers without touching its counter or the image.
    if (c.retries == 0) return SW_AUTH_BLOCKED;
    --c.retries;
    // An image from before image identities gets one with this stored try.
    if (im_.imageId.empty() && !im_.NewImageId()) return SW_NO_DIAGNOSIS;
    changed();
    // If storing fails, the try is given back and the comparison never runs, so the caller learns
    // nothing about the secret.
    if (env_.storeBeforeCompare && !env_.storeBeforeCompare(im_)) {
      ++c.retries;
      answer_.storeFailed = true;
      return SW_NO_DIAGNOSIS;
    }
    // The spent try stays: with 3 retries, a wrong secret leaves 2 and reports a counter word of
    // 2.
    if (!c.Matches(secret, length, extra)) return counterWord(c.retries);
    c.retries = c.maxRetries;
    verified = true;
    return SW_SUCCESS;
  }

  // The MF is always selectable, even on a blank chip. A DF is selectable only while the MF
  // exists, and an EF only in the current DF. A DF identifier wins over an EF with the same
  // identifier.
  uint16_t select(const Apdu& a) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n) || n != 2) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    const uint16_t fid = static_cast<uint16_t>(d[0] << 8 | d[1]);
    if (fid == kFidMF) {
      s_.currentDF = 0;
      s_.efSelected = false;
      return SW_SUCCESS;
    }
    if (im_.mfPresent && im_.FindDF(fid)) {
      s_.currentDF = fid;
      s_.efSelected = false;
      return SW_SUCCESS;
    }
    if (s_.currentDF != 0 && im_.FindEF(s_.currentDF, fid)) {
      s_.currentEF = fid;
      s_.efSelected = true;
      return SW_SUCCESS;
    }
    return SW_FILE_NOT_FOUND;
  }

  // The EF is looked up anew each time, so an EF deleted since it was selected gives null.
  ElementaryFile* currentEF() {
    if (!s_.efSelected || s_.currentDF == 0) return nullptr;
    return im_.FindEF(s_.currentDF, s_.currentEF);
  }

  uint16_t readBinary(const Apdu& a) {
    size_t le;
    if (!expectedLength(a, le)) return SW_WRONG_LENGTH;
    ElementaryFile* ef = currentEF();
    if (!ef) return SW_NO_CURRENT_EF;
    if (!accessGranted(ef->readAccess, s_)) return SW_SECURITY_STATUS;
    // The offset is P1:P2, so P1 01 P2 00 reads from 256. An offset at or past the end, which
    // includes any read of an empty file, is refused, and a longer Le is cut at the file's end.
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    if (offset >= ef->data.size()) return SW_WRONG_OFFSET;
    const size_t n = std::min(le, ef->data.size() - offset);
    answer_.data.assign(ef->data.begin() + offset, ef->data.begin() + offset + n);
    return SW_SUCCESS;
  }

  uint16_t updateBinary(const Apdu& a) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n) || n == 0) return SW_WRONG_LENGTH;
    ElementaryFile* ef = currentEF();
    if (!ef) return SW_NO_CURRENT_EF;
    if (!accessGranted(ef->writeAccess, s_)) return SW_SECURITY_STATUS;
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    // Files never grow: with a size of 100, offset 90 and 20 bytes are refused.
    if (offset + n > ef->data.size()) return SW_NO_SPACE;
    std::memcpy(ef->data.data() + offset, d, n);
    changed();
    return SW_SUCCESS;
  }

  uint16_t verify(const Apdu& a, const uint8_t* command, size_t length) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n)) return SW_WRONG_LENGTH;
    switch (a.p2) {
      case kRefUser: {
        if (a.p1 != 0) return SW_WRONG_P1P2_FORM;
        // An empty VERIFY only reports the counter and spends no try.
        if (n == 0) {  // how many tries are left
          if (!im_.userPin.present) return SW_DATA_NOT_FOUND;
          if (im_.userPin.retries == 0) return SW_AUTH_BLOCKED;
          return counterWord(im_.userPin.retries);
        }
        if (const uint16_t rule = pinRuleWord(d, n); rule != SW_SUCCESS) return rule;
        Secret pin(d, n);
        // Cleared first, so a failed login never leaves the key from an earlier one.
        s_.sealKey.Clear();
        const uint16_t sw = check(im_.userPin, pin.bytes.data(), pin.bytes.size(), s_.userVerified,
                                  s_.sealKey.data());
        // The keys open with the PIN just verified, for this session only.
        if (sw != SW_SUCCESS) {
          s_.sealKey.Clear();
        } else if (im_.userPin.scrypt.n) {
          s_.sealKey.MarkSet();
        } else if (!DeriveSealKey(im_, pin.bytes.data(), pin.bytes.size(), s_.sealKey)) {
          s_.sealKey.Clear();
        }
        return sw;
      }
      case kRefSO: {
        if (a.p1 != 0) return SW_WRONG_P1P2_FORM;
        // The length and presence are checked before the button gate, and the try is spent only
        // after the press.
        if (n != kCardKeySize) return SW_WRONG_LENGTH;
        if (!im_.soKey.present) return SW_DATA_NOT_FOUND;
        uint16_t sw;
        if (!buttonGate(command, length, sw)) return sw;
        Secret key(d, n);
        return check(im_.soKey, key.bytes.data(), key.bytes.size(), s_.soVerified);
      }
      case kRefAdmin:
        return verifyAdmin(a, d, n, command, length);
      default:
        return SW_WRONG_P1P2_FORM;
    }
  }

  uint16_t verifyAdmin(const Apdu& a, const uint8_t* d, size_t n, const uint8_t* command,
                       size_t length) {
    // P1 01 means plain (6 bytes). P1 00 means encrypted (8 bytes) or fallback (6 bytes). The
    // fallback form passes every AdminForm setting.
    enum class Form { Plain, Encrypted, Fallback } form;
    if (a.p1 == 0x01) {
      if (n != kCardKeySize) return SW_WRONG_LENGTH;
      form = Form::Plain;
    } else if (a.p1 == 0x00) {
      if (n == 8)
        form = Form::Encrypted;
      else if (n == kCardKeySize)
        form = Form::Fallback;
      else
        return SW_WRONG_LENGTH;
    } else {
      return SW_WRONG_P1P2_FORM;
    }
    AdminForm expected = im_.adminForm;
    if (expected == AdminForm::Auto) {
      // A cosVersion of 0x42 expects plain; the default 0x43 expects encrypted.
      expected = im_.cosVersion < 0x43 ? AdminForm::Plain : AdminForm::Encrypted;
    }
    if (form == Form::Plain && expected != AdminForm::Plain) return SW_WRONG_P1P2_FORM;
    if (form == Form::Encrypted && expected != AdminForm::Encrypted) return SW_WRONG_P1P2_FORM;
    if (!im_.adminKey.present) return SW_DATA_NOT_FOUND;
    // The challenge must come from a GET CHALLENGE with Le 08; a challenge of any other length
    // does not qualify.
    if (form == Form::Encrypted && s_.challenge.size() != 8) return SW_CONDITIONS_NOT_SATISFIED;
    uint16_t sw;
    if (!buttonGate(command, length, sw)) return sw;
    if (form != Form::Encrypted) {
      Secret key(d, n);
      return check(im_.adminKey, key.bytes.data(), key.bytes.size(), s_.adminVerified);
    }
    // The host encrypted key ‖ 00 00 under challenge ‖ serial; the challenge
    // is good for one attempt.
    Secret k;
    k.bytes.resize(16);
    std::memcpy(k.bytes.data(), s_.challenge.data(), 8);
    std::memcpy(k.bytes.data() + 8, im_.hwSerial.data(), 8);
    // The challenge is wiped before decryption, so even a decryption failure uses it up.
    OPENSSL_cleanse(s_.challenge.data(), s_.challenge.size());
    s_.challenge.clear();
    Secret plain;
    plain.bytes.resize(8);
    if (!decryptBlock(k.bytes.data(), d, plain.bytes.data())) return SW_WRONG_DATA;
    if (plain.bytes[6] != 0 || plain.bytes[7] != 0) {
      // Not even the right shape: a wrong key all the same.
      plain.bytes[0] ^= 0xFF;
    }
    // Only the first six decrypted bytes are compared; the last two are the padding checked above.
    return check(im_.adminKey, plain.bytes.data(), kCardKeySize, s_.adminVerified);
  }

  uint16_t getChallenge(const Apdu& a) {
    size_t le;
    // Exactly one Le byte is required; 00 asks for 256 bytes.
    if (!expectedLength(a, le) || a.bodyLength != 1) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    std::vector<uint8_t> random(le);
    if (env_.randomBytes) {
      env_.randomBytes(random.data(), random.size());
    } else if (RAND_bytes(random.data(), static_cast<int>(le)) != 1) {
      // On failure the previous challenge stays in the session.
      return SW_NO_DIAGNOSIS;
    }
    s_.challenge = random;
    answer_.data = std::move(random);
    return SW_SUCCESS;
  }

  uint16_t changeReferenceData(const Apdu& a) {
    const uint8_t* d;
    size_t n;
    // Data layout: Lold, old PIN, Lnew, new PIN. For example, 04 plus four bytes, then 06 plus six
    // bytes, makes n = 2+4+6 = 12.
    if (!commandData(a, d, n) || n < 2) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != kRefUser) return SW_WRONG_P1P2_FORM;
    const size_t oldLength = d[0];
    if (1 + oldLength + 1 > n) return SW_WRONG_DATA;
    const size_t newLength = d[1 + oldLength];
    if (2 + oldLength + newLength != n) return SW_WRONG_DATA;
    // Neither PIN can be outside the rule: no try is spent on such a change.
    if (!ksapdu::PinAcceptable(d + 1, oldLength) ||
        !ksapdu::PinAcceptable(d + 2 + oldLength, newLength)) {
      return SW_WRONG_DATA;
    }
    Secret oldPin(d + 1, oldLength);
    Secret newPin(d + 2 + oldLength, newLength);
    s_.sealKey.Clear();
    // The old PIN goes through the normal try counter, and its seal key opens the existing keys.
    const uint16_t sw =
        check(im_.userPin, oldPin.bytes.data(), oldLength, s_.userVerified, s_.sealKey.data());
    if (sw != SW_SUCCESS) {
      s_.sealKey.Clear();
      return sw;
    }
    if (im_.userPin.scrypt.n)
      s_.sealKey.MarkSet();
    else if (!DeriveSealKey(im_, oldPin.bytes.data(), oldLength, s_.sealKey))
      s_.sealKey.Clear();
    // The replacement is built aside and the image keeps the old credential until every step below
    // succeeds.
    Credential replacement = im_.userPin;
    // A PIN of an older image leaves PBKDF2 for scrypt with its change.
    if (!replacement.Set(newPin.bytes.data(), newLength, im_.userPin.maxRetries,
                         env_.hashIterations)) {
      return SW_NO_DIAGNOSIS;
    }
    // The keys were sealed under the old PIN: seal them under the new one.
    bool anyKey = false;
    for (const Container& c : im_.containers)
      anyKey = anyKey || c.keys[0].present || c.keys[1].present;
    SealKey to;
    if (!DeriveSealKey(replacement, im_.hwSerial, newPin.bytes.data(), newLength, to))
      return SW_NO_DIAGNOSIS;
    // With keys present, both a missing old seal key and a failed reseal leave PIN and keys as
    // they were.
    if (anyKey && (s_.sealKey.empty() || !ResealKeys(im_, s_.sealKey, to))) return SW_NO_DIAGNOSIS;
    im_.userPin = std::move(replacement);
    // The session now holds the new PIN's key, so keys stay usable without a new login.
    std::memcpy(s_.sealKey.data(), to.data(), kSealKeySize);
    s_.sealKey.MarkSet();
    changed();
    return SW_SUCCESS;
  }

  uint16_t deleteFile(const Apdu& a, const uint8_t* command, size_t length) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n) || n != 2) return SW_WRONG_LENGTH;
    // P1 00 deletes the MF itself (data 3F00), which needs the SO and a press; P1 02 deletes an EF
    // of the current DF.
    if ((a.p1 != 0 && a.p1 != 0x02) || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    if (a.p1 == 0x02) return deleteElementaryFile(static_cast<uint16_t>(d[0] << 8 | d[1]));
    if ((d[0] << 8 | d[1]) != kFidMF) return SW_WRONG_DATA;
    if (!s_.soVerified) return SW_SECURITY_STATUS;
    uint16_t sw;
    if (!buttonGate(command, length, sw)) return sw;
    im_.MakeBlank();
    // Forget clears buttonConfirmed, so it is saved across the call and the rest of the
    // transaction needs no new press.
    const bool confirmed = s_.buttonConfirmed;
    s_.Forget();
    s_.buttonConfirmed = confirmed;
    changed();
    return SW_SUCCESS;
  }

  // DELETE FILE, P1 02: an EF of the current DF, with its write access; its
  // size goes back to the free size.
  uint16_t deleteElementaryFile(uint16_t fid) {
    DedicatedFile* df = s_.currentDF ? im_.FindDF(s_.currentDF) : nullptr;
    if (!im_.mfPresent || !df) return SW_NO_CURRENT_EF;
    auto it = df->efs.find(fid);
    if (it == df->efs.end()) return SW_FILE_NOT_FOUND;
    if (!accessGranted(it->second.writeAccess, s_)) return SW_SECURITY_STATUS;
    // The refund is capped: a freeSize of 65000 plus a 1000-byte file gives 65536 when that is
    // totalSize.
    im_.freeSize = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{im_.freeSize} + it->second.data.size(), im_.totalSize));
    df->efs.erase(it);
    // The deleted EF stops being current, so later reads answer SW_NO_CURRENT_EF.
    if (s_.efSelected && s_.currentEF == fid) s_.efSelected = false;
    changed();
    return SW_SUCCESS;
  }

  uint16_t getData(const Apdu& a) {
    // At most an Le byte, and it is ignored: each item is answered whole, with text fields as raw
    // bytes without a terminator.
    if (a.bodyLength > 1) return SW_WRONG_LENGTH;
    if (a.p1 != 0) return SW_WRONG_P1P2_FORM;
    auto& out = answer_.data;
    auto text = [&](const std::string& s) { out.assign(s.begin(), s.end()); };
    switch (a.p2) {
      case 0x01:
        out.assign(im_.hwSerial.begin(), im_.hwSerial.end());
        break;
      case 0x02:
        text(im_.keySerial);
        break;
      case 0x03:
        text(im_.cid);
        break;
      case 0x04:
        out = {im_.cosVersion};
        break;
      case 0x05:
        out = {im_.pressKeyType};
        break;
      case 0x06:
        out = {static_cast<uint8_t>(im_.encMac ? 1 : 0)};
        break;
      case 0x07:
        text(im_.productCode);
        break;
      case 0x08:
        putU32(out, im_.apps);
        break;
      case 0x09:
        // With the default 65536, the answer is 00 01 00 00.
        putU32(out, im_.totalSize);
        break;
      case 0x0A:
        putU32(out, im_.freeSize);
        break;
      case 0x0B:
        text(im_.label);
        break;
      case 0x0C:
        // Two bytes: tries left, then the maximum.
        out = {im_.userPin.retries, im_.userPin.maxRetries};
        break;
      case 0x0D:
        out = {im_.soKey.retries};
        break;
      case 0x0E:
        out = {im_.devType};
        break;
      case 0x0F:
        out = {im_.hwType};
        break;
      default:
        return SW_DATA_NOT_FOUND;
    }
    return SW_SUCCESS;
  }

  // One record per slot, in the layout that ParseContainerList reads; a certificate counts only
  // when its EF exists and is not empty.
  uint16_t listContainers(const Apdu& a) {
    if (a.bodyLength > 1) return SW_WRONG_LENGTH;
    if (a.p2 != 0) return SW_WRONG_P1P2_FORM;
    for (unsigned slot = 0; slot < kContainerSlots; ++slot) {
      const Container& c = im_.containers[slot];
      auto hasCert = [&](unsigned spec) -> uint8_t {
        // For slot 1 and spec 2, the identifier is 7F00 | 10 | 2 = 7F12.
        const ElementaryFile* ef = im_.FindEF(kFidContainerDF, CertificateFid(slot, spec));
        return ef && !ef->data.empty() ? 1 : 0;
      };
      // The name is cut to 255 bytes so that its length fits one byte.
      const size_t nameLength = std::min<size_t>(c.name.size(), 255);
      answer_.data.push_back(c.inUse ? 1 : 0);
      answer_.data.push_back(c.keyFlags);
      answer_.data.push_back(hasCert(1));
      answer_.data.push_back(hasCert(2));
      answer_.data.push_back(static_cast<uint8_t>(nameLength));
      answer_.data.insert(answer_.data.end(), c.name.begin(), c.name.begin() + nameLength);
    }
    return SW_SUCCESS;
  }

  uint16_t putData(const Apdu& a) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n)) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != 0x0B) return SW_WRONG_P1P2_FORM;
    // Up to kLabelMax bytes; empty data clears the label.
    if (n > kLabelMax) return SW_WRONG_LENGTH;
    if (!s_.userVerified) return SW_SECURITY_STATUS;
    im_.label.assign(reinterpret_cast<const char*>(d), n);
    changed();
    return SW_SUCCESS;
  }

  uint16_t createFile(const Apdu& a) {
    const uint8_t* d;
    size_t n;
    // Data: FID (2 bytes), size (2 bytes, at most FFFF), read access, then write access.
    if (!commandData(a, d, n) || n != 7) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    if (!im_.mfPresent || s_.currentDF == 0) return SW_NO_CURRENT_EF;
    DedicatedFile* df = im_.FindDF(s_.currentDF);
    if (!df) return SW_NO_CURRENT_EF;
    const uint16_t fid = static_cast<uint16_t>(d[0] << 8 | d[1]);
    const uint32_t size = static_cast<uint32_t>(d[2] << 8 | d[3]);
    // An EF may not take the identifier of the MF or of any DF, or SELECT would reach the DF
    // instead.
    if (fid == kFidMF || im_.FindDF(fid)) return SW_WRONG_DATA;
    if (df->efs.count(fid)) return SW_FILE_EXISTS;
    if (size > im_.freeSize) return SW_NO_SPACE;
    ElementaryFile ef;
    ef.readAccess = d[4];
    ef.writeAccess = d[5];
    ef.data.assign(size, 0);
    df->efs.emplace(fid, std::move(ef));
    im_.freeSize -= size;
    changed();
    return SW_SUCCESS;
  }

  // Valid only on a blank chip. It installs a fresh tree, new PINs, a label and a new image
  // identity; hwSerial, the administrator key and the other identity fields stay.
  uint16_t format(const Apdu& a, const uint8_t* command, size_t length) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n) || n == 0) return SW_WRONG_LENGTH;
    if (a.p1 != 0 || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    // LsoPin soPin soRetries LuserPin userPin userRetries Llabel label
    size_t pos = 0;
    auto field = [&](const uint8_t*& p, size_t& len) {
      if (pos >= n) return false;
      len = d[pos++];
      if (pos + len > n) return false;
      p = d + pos;
      pos += len;
      return true;
    };
    auto byte = [&](uint8_t& v) {
      if (pos >= n) return false;
      v = d[pos++];
      return true;
    };
    const uint8_t *so, *user, *label;
    size_t soLength, userLength, labelLength;
    uint8_t soRetries, userRetries;
    if (!field(so, soLength) || !byte(soRetries) || !field(user, userLength) ||
        !byte(userRetries) || !field(label, labelLength) || pos != n) {
      return SW_WRONG_DATA;
    }
    // The SO text must be non-empty, at most kPinMax bytes, and free of NUL; both retry counts
    // must be at least 1.
    if (soLength == 0 || soLength > kPinMax || std::memchr(so, 0, soLength) ||
        !ksapdu::PinAcceptable(user, userLength) || labelLength > kLabelMax || soRetries == 0 ||
        userRetries == 0) {
      return SW_WRONG_DATA;
    }
    // All validation precedes the button gate, so a malformed or misplaced FORMAT never waits for
    // a press.
    if (im_.mfPresent) return SW_CONDITIONS_NOT_SATISFIED;
    uint16_t sw;
    if (!buttonGate(command, length, sw)) return sw;
    Secret soKey;
    soKey.bytes.resize(kCardKeySize);
    Credential userCredential, soCredential;
    // The SO credential holds the six-byte card key derived from the text, not the text itself.
    if (!DeriveCardKeyBytes(so, soLength, soKey.bytes.data()) ||
        !soCredential.Set(soKey.bytes.data(), kCardKeySize, soRetries, env_.hashIterations) ||
        !userCredential.Set(user, userLength, userRetries, env_.hashIterations)) {
      return SW_NO_DIAGNOSIS;
    }
    TokenImage fresh = TokenImage::Fresh();
    if (!fresh.NewImageId()) return SW_NO_DIAGNOSIS;
    im_.imageId = std::move(fresh.imageId);
    im_.mfPresent = true;
    im_.dfs = std::move(fresh.dfs);
    im_.containers = {};
    im_.userPin = std::move(userCredential);
    im_.soKey = std::move(soCredential);
    im_.label.assign(reinterpret_cast<const char*>(label), labelLength);
    im_.freeSize = im_.totalSize;
    const bool confirmed = s_.buttonConfirmed;
    // As in the MF deletion, Forget runs but the transaction keeps its press.
    s_.Forget();
    s_.buttonConfirmed = confirmed;
    changed();
    return SW_SUCCESS;
  }

  uint16_t erase(const Apdu& a, const uint8_t* command, size_t length) {
    const uint8_t* d;
    size_t n;
    if (!commandData(a, d, n)) return SW_WRONG_LENGTH;
    // The PIN rule comes first, so a PIN that breaks it costs no try.
    if (const uint16_t rule = pinRuleWord(d, n); rule != SW_SUCCESS) return rule;
    if (a.p1 != 0 || a.p2 != 0) return SW_WRONG_P1P2_FORM;
    // This command is enabled only for pressKeyType 3 with encMac.
    if (im_.pressKeyType != 3 || !im_.encMac) return SW_INS_NOT_SUPPORTED;
    if (!im_.userPin.present) return SW_DATA_NOT_FOUND;
    // A blocked PIN is refused before the button gate, so it never waits for a press.
    if (im_.userPin.retries == 0) return SW_AUTH_BLOCKED;
    uint16_t sw;
    if (!buttonGate(command, length, sw)) return sw;
    Secret pin(d, n);
    sw = check(im_.userPin, pin.bytes.data(), n, s_.userVerified);
    if (sw != SW_SUCCESS) return sw;
    // Only the middleware and container DFs are emptied. The bank DF, the tree itself and the PINs
    // stay, and a successful erase also leaves the user verified.
    for (uint16_t dfid : {kFidMiddlewareDF, kFidContainerDF}) {
      if (DedicatedFile* df = im_.FindDF(dfid)) {
        for (const auto& [fid, ef] : df->efs) im_.freeSize += static_cast<uint32_t>(ef.data.size());
        df->efs.clear();
      }
    }
    // The sum is capped back to totalSize.
    im_.freeSize = std::min(im_.freeSize, im_.totalSize);
    im_.containers = {};
    im_.label.clear();
    s_.efSelected = false;
    changed();
    return SW_SUCCESS;
  }

  TokenImage& im_;
  ChipSession& s_;
  const ChipEnvironment& env_;
  ChipAnswer answer_;
};

}  // namespace

// The destructor wipes the challenge, parked command, chain and seal key.
ChipSession::~ChipSession() { Forget(); }

// inTransaction and waitStartMs are left unchanged.
void ChipSession::Forget() {
  currentDF = 0;
  efSelected = false;
  currentEF = 0;
  userVerified = soVerified = adminVerified = false;
  if (!challenge.empty()) OPENSSL_cleanse(challenge.data(), challenge.size());
  challenge.clear();
  if (!pendingCommand.empty()) OPENSSL_cleanse(pendingCommand.data(), pendingCommand.size());
  pendingCommand.clear();
  buttonConfirmed = false;
  sealKey.Clear();
  securityEnvironmentSet = false;
  seKeyRef = seAlgorithm = 0;
  pendingAnswer.clear();
  seDecipher = false;
  if (!chain.empty()) OPENSSL_cleanse(chain.data(), chain.size());
  chain.clear();
}

ChipAnswer ProcessApdu(TokenImage& image, ChipSession& session, const uint8_t* command,
                       size_t length, const ChipEnvironment& environment) {
  // Any exception yields SW_NO_DIAGNOSIS with imageChanged false, so the caller does not write the
  // image back.
  try {
    return Processor(image, session, environment).Run(command, length);
  } catch (...) {
    // Allocation failure is the only way here; the chip reports a technical
    // problem and the caller keeps its image as it was on disk.
    ChipAnswer a;
    a.sw = SW_NO_DIAGNOSIS;
    return a;
  }
}

int64_t WallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace softcard
