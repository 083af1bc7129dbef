// Key initialisation: a page re-initialises a token. After the holder's
// confirmation the control authenticates as administrator (waiting for the
// token's button where it asks), erases the token and formats it again from
// the bank record kept on it; the holder then replaces the initial user PIN
// once (InitKeyWithPin).
#include "init_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "binding.h"
#include "chopalgate.h"
#include "confirm_port.h"
#include "des_util.h"
#include "dialog_text.h"
#include "last_error.h"
#include "page_origin.h"
#include "pin_gate.h"
#include "pin_tag.h"
#include "press_button.h"
#include "token_table.h"
#include "vendor/status_words.h"

namespace opalgate {
namespace {

constexpr uint32_t kCosEncryptedVerify = 0x43;
constexpr size_t kResponseCapacity = 128;

// Wipes its buffer when the scope ends, on every path.
template <size_t N>
struct SecretBlock {
  std::array<uint8_t, N> bytes{};
  ~SecretBlock() { plat::SecureZero(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

bool pinTextFits(std::string_view s) { return s.size() <= kPinTextMax; }

}  // namespace

bool SplitBankRecord(const uint8_t* record, size_t length, BankRecord& out) {
  if (!record || length < 6 || length > kBankRecordMax) return false;
  size_t at = 1;
  auto take = [&](size_t n, auto& target) {
    if (at + n > length) return false;
    target.assign(reinterpret_cast<const char*>(record + at), n);
    at += n;
    return true;
  };
  auto byte = [&](uint32_t& value) {
    if (at >= length) return false;
    value = record[at++];
    return true;
  };
  uint32_t w = 0, s = 0, u = 0;
  BankRecord r;
  if (!byte(w) || w > kBankWebMax || !take(w, r.bankWeb) || !byte(s) || s > kPinTextMax ||
      !take(s, r.soPin) || !byte(r.soRetries) || !byte(u) || u > kPinTextMax ||
      !take(u, r.userPin) || !byte(r.userRetries))
    return false;
  r.bytes.assign(record, record + length);
  out = std::move(r);
  return true;
}

bool BuildBankRecord(std::string_view bankWeb, std::string_view soPin, uint32_t soRetries,
                     std::string_view userPin, uint32_t userRetries, BankRecord& out) {
  if (bankWeb.size() > kBankWebMax || !pinTextFits(soPin) || !pinTextFits(userPin) ||
      soRetries > 255 || userRetries > 255)
    return false;
  const size_t total = 6 + bankWeb.size() + soPin.size() + userPin.size();
  // The first byte holds the total, so a record never exceeds 255 bytes.
  if (total > 255) return false;
  BankRecord r;
  r.bankWeb = std::string(bankWeb);
  r.soPin = soPin;
  r.soRetries = soRetries;
  r.userPin = userPin;
  r.userRetries = userRetries;
  plat::SecureBytes& b = r.bytes;
  b.push_back(static_cast<uint8_t>(total));
  b.push_back(static_cast<uint8_t>(bankWeb.size()));
  b.insert(b.end(), bankWeb.begin(), bankWeb.end());
  b.push_back(static_cast<uint8_t>(soPin.size()));
  b.insert(b.end(), soPin.begin(), soPin.end());
  b.push_back(static_cast<uint8_t>(soRetries));
  b.push_back(static_cast<uint8_t>(userPin.size()));
  b.insert(b.end(), userPin.begin(), userPin.end());
  b.push_back(static_cast<uint8_t>(userRetries));
  out = std::move(r);
  return true;
}

int DeriveCardKey(std::string_view text, const InitSettings& settings,
                  uint8_t key[plat::kCardKeySize]) {
  return plat::DeriveCardKey(text, settings.Seeds(), key);
}

namespace {

// Secrets a token refused (SO keys, user PINs of an erase), remembered by a
// digest of (kind, hardware serial, secret) for the life of the process: a
// secret known not to match is never sent again.
class RefusedSecrets {
 public:
  static RefusedSecrets& Instance() {
    static RefusedSecrets secrets;
    return secrets;
  }
  bool Known(char kind, const uint8_t serial[8], const uint8_t* secret, size_t length) {
    const std::string d = digest(kind, serial, secret, length);
    std::lock_guard<std::mutex> lock(mutex_);
    return !d.empty() && refused_.count(d) > 0;
  }
  void Note(char kind, const uint8_t serial[8], const uint8_t* secret, size_t length) {
    const std::string d = digest(kind, serial, secret, length);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!d.empty()) refused_.insert(d);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.clear();
  }

 private:
  static std::string digest(char kind, const uint8_t serial[8], const uint8_t* secret,
                            size_t length) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return {};
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, &kind, 1) == 1 && EVP_DigestUpdate(ctx, serial, 8) == 1 &&
                    EVP_DigestUpdate(ctx, secret, length) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<const char*>(out), n) : std::string();
  }
  std::mutex mutex_;
  std::set<std::string> refused_;
};

constexpr char kRefusedSoKey = 'S';
constexpr char kRefusedUserPin = 'U';

// A record the format step can take as it is: checked before anything is
// erased, so a record the token would refuse leaves the token as it was.
bool formattable(const BankRecord& r) {
  return !r.soPin.empty() && r.soPin.size() <= kPinTextMax && !r.userPin.empty() &&
         r.userPin.size() <= kPinTextMax && r.soRetries >= 1 && r.soRetries <= 255 &&
         r.userRetries >= 1 && r.userRetries <= 255 && !r.bytes.empty();
}

bool recordFromDefaults(const InitSettings& settings, BankRecord& record) {
  return BuildBankRecord("", settings.defaultSoPin, kDefaultSoRetries, settings.defaultUserPin,
                         kDefaultUserRetries, record);
}

// The administrator authentication, the bank record and the erase, on an
// open transaction of `h`. A token without any file tree (an initialisation
// that stopped between erase and format) has nothing to erase: its record
// comes from the defaults.
uint32_t authenticateAndErase(const EntryPoints& api, const InitSettings& settings, BXHANDLE h,
                              BankRecord& record) {
  if (!api.HWGetCOSVer || !api.HWSelMF || !api.HWSelDF || !api.HWSelEF || !api.HWReadEF ||
      !api.HWGetHWType || !api.HWVerifyPin || !api.HWDelMF || !api.HWGetSerial)
    return VR_NOT_SUPPORTED;

  // The key of the first administrator authentication comes from the
  // factory seed of the package's settings; there is no built-in one.
  if (settings.factorySeed.empty()) return kInitSettingMissing;
  SecretBlock<8> v;  // D, then two zero bytes
  if (DeriveCardKey(settings.factorySeed, settings, v.data()) != 0) return 1;

  uint32_t version = 0;
  uint32_t rc = api.HWGetCOSVer(h, &version);
  if (rc != 0) return rc;
  api.HWSelMF(h);

  SecretBlock<13> command;
  uint32_t commandLength = 0;
  if (version < kCosEncryptedVerify) {
    const uint8_t head[] = {0x00, 0x20, 0x01, 0x3D, 0x06};
    std::memcpy(command.data(), head, sizeof head);
    std::memcpy(command.data() + 5, v.data(), plat::kCardKeySize);
    commandLength = 11;
  } else {
    SecretBlock<16> key;  // challenge || serial
    if (!api.HWGetChallenge) return VR_NOT_SUPPORTED;
    rc = api.HWGetSerial(h, key.data() + 8);
    if (rc != 0) return rc;
    rc = api.HWGetChallenge(h, 8, key.data());
    if (rc != 0) return rc;
    const uint8_t head[] = {0x00, 0x20, 0x00, 0x3D, 0x08};
    std::memcpy(command.data(), head, sizeof head);
    rc = DesEcb(key.data(), 16, v.data(), 8, command.data() + 5, kDesEncrypt);
    if (rc != 0) return rc;
    commandLength = 13;
  }

  SecretBlock<kResponseCapacity> response;
  uint32_t responseLength = kResponseCapacity;
  uint32_t sw = 0, pressed = 0;
  rc = TransmitWithButtonWait(api, h, command.data(), commandLength, response.data(),
                              &responseLength, &sw, &pressed);
  if (rc != 0) return rc;
  if ((sw & 0xFFF0) == SW_COUNTER_BASE) return (sw & 0x0F) == 0 ? VR_PIN_LOCKED : VR_PIN_INCORRECT;
  if (sw == SW_AUTH_BLOCKED) return VR_PIN_LOCKED;
  if (sw == SW_WRONG_P1P2_FORM) {
    // The token wants the plain key with P1 0; its answer is not examined:
    // the SO verification below decides.
    const uint8_t head[] = {0x00, 0x20, 0x00, 0x3D, 0x06};
    std::memcpy(command.data(), head, sizeof head);
    std::memcpy(command.data() + 5, v.data(), plat::kCardKeySize);
    responseLength = kResponseCapacity;
    rc = TransmitWithButtonWait(api, h, command.data(), 11, response.data(), &responseLength, &sw,
                                &pressed);
    if (rc != 0) return rc;
  } else if (sw != SW_SUCCESS) {
    return VR_AUTH_FAILED;
  }

  rc = api.HWSelDF(h, kBankDF);
  if (rc == VR_FILE_NOT_FOUND) {
    // Without any file tree the token is blank: it can only be formatted.
    api.HWSelMF(h);
    if (api.HWSelDF(h, kMiddlewareDF) != VR_FILE_NOT_FOUND) return rc;
    if (settings.defaultSoPin.empty() || settings.defaultUserPin.empty())
      return kInitSettingMissing;
    return recordFromDefaults(settings, record) ? 0 : 1;
  }
  if (rc != 0) return rc;
  rc = api.HWSelEF(h, kBankRecordEF);
  if (rc == 0) {
    // The record starts at the beginning of the file with its total length.
    uint8_t first = 0;
    uint32_t n = 0;
    if (api.HWReadEF(h, 0, 1, &first, &n) != 0 || n != 1) return 1;
    SecretBlock<kBankRecordMax> bytes;
    if (api.HWReadEF(h, 0, first, bytes.data(), &n) != 0 || n != first) return 1;
    if (!SplitBankRecord(bytes.data(), first, record)) return 1;
  } else if (rc == VR_FILE_NOT_FOUND) {
    if (settings.defaultSoPin.empty() || settings.defaultUserPin.empty())
      return kInitSettingMissing;
    if (!recordFromDefaults(settings, record)) return 1;
  }
  // Any other answer leaves the fields empty and the SO key below fails.

  api.HWSelMF(h);
  uint32_t type = 0;
  rc = api.HWGetHWType(h, &type);
  if (rc != 0) return rc;

  SecretBlock<plat::kCardKeySize> soKey;
  if (DeriveCardKey(record.soPin, settings, soKey.data()) != 0) return 1;
  if (!formattable(record)) return 1;
  uint8_t serial[8] = {};
  rc = api.HWGetSerial(h, serial);
  if (rc != 0) return rc;
  // A key this token refused before is not tried again, and no try is made
  // that could leave the SO PIN at its last attempt: those belong to the
  // bank's own tools.
  if (RefusedSecrets::Instance().Known(kRefusedSoKey, serial, soKey.data(), plat::kCardKeySize))
    return VR_AUTH_FAILED;
  if (api.HWGetSOPinRetryNum) {
    uint32_t left = 0;
    if (api.HWGetSOPinRetryNum(h, &left) == 0 && left <= kSoTriesKeptBack) return VR_PIN_LOCKED;
  }
  uint8_t extra = 0;
  rc = api.HWVerifyPin(h, kSoKeyReference, soKey.data(), &extra);
  SoKeyCompared(rc);
  if (rc == VR_PIN_INCORRECT || rc == VR_PIN_LOCKED)
    RefusedSecrets::Instance().Note(kRefusedSoKey, serial, soKey.data(), plat::kCardKeySize);
  if (rc != 0) return rc;
  return api.HWDelMF(h);
}

// Puts the record back where authenticateAndErase reads it (EF 9122, which
// the erase removed), so the token can be initialised again. Needs the SO key
// the format has just set. Best effort: the format is finished either way.
void restoreBankRecord(const EntryPoints& api, const InitSettings& settings, BXHANDLE h,
                       const BankRecord& record) {
  if (!api.HWCreateEF || !api.HWUpdateEF || !api.HWVerifyPin || !api.HWSelMF || !api.HWSelDF ||
      !api.HWSelEF)
    return;
  SecretBlock<plat::kCardKeySize> soKey;
  if (DeriveCardKey(record.soPin, settings, soKey.data()) != 0) return;
  uint8_t extra = 0;
  if (api.HWVerifyPin(h, kSoKeyReference, soKey.data(), &extra) != 0) return;
  const uint32_t size = static_cast<uint32_t>(record.bytes.size());
  if (api.HWSelMF(h) != 0 || api.HWSelDF(h, kBankDF) != 0) return;
  if (api.HWCreateEF(h, kBankRecordEF, size, kBankRecordAccess, kBankRecordAccess) != 0) return;
  if (api.HWSelEF(h, kBankRecordEF) != 0) return;
  api.HWUpdateEF(h, 0, size, record.bytes.data());
}

// Connection and transaction around `work` (h), closed on every path.
template <class Work>
uint32_t inTransaction(const EntryPoints& api, const char* reader, Work&& work) {
  if (!api.BXConnectDev || !api.BXBeginTransaction || !api.BXEndTransaction || !api.BXDisconnectDev)
    return VR_NOT_SUPPORTED;
  BXHANDLE h = nullptr;
  uint32_t rc = api.BXConnectDev(reader, &h);
  if (rc != 0) return rc;
  rc = api.BXBeginTransaction(h);
  if (rc != 0) {
    api.BXDisconnectDev(h);
    return rc;
  }
  rc = work(h);
  api.BXEndTransaction(h);
  api.BXDisconnectDev(h);
  return rc;
}

// The erase of press-key type 3 tokens. The token waits for its button: the
// middleware is asked not to wait inside the call, so the wait runs here with
// the press-button dialog on screen.
uint32_t eraseWithButtonDialog(const EntryPoints& api, BXHANDLE h, const char* userPin) {
  uint32_t eraseResult = 0;
  bool first = true;
  TransmitFn attempt = [&](const uint8_t*, uint32_t, uint8_t*, uint32_t* responseLength,
                           uint16_t* sw) -> uint32_t {
    if (responseLength) *responseLength = 0;
    uint8_t extra = 0;
    const uint32_t rc = api.HC_EraseHWEx(h, userPin, HC_ERASE_NO_BUTTON_WAIT, &extra);
    if (rc == VR_BUTTON_PENDING) {
      *sw = first ? kSwButtonWaitFirst : kSwButtonWaitAgain;
      first = false;
      return 0;
    }
    eraseResult = rc;
    *sw = SW_SUCCESS;
    return 0;
  };
  uint32_t responseLength = 0, sw = 0, pressed = 0;
  const uint32_t timeout = ReadPressButtonTimeout(MiddlewareBinding::Instance().Names());
  const uint32_t rc = TransmitWithButtonWait(attempt, timeout, PressButtonDialogForPackage(api),
                                             nullptr, 0, nullptr, &responseLength, &sw, &pressed);
  if (rc != 0) return rc;
  if (sw != SW_SUCCESS) return kButtonWaitTimedOut;  // the holder dismissed the dialog
  return eraseResult;
}

// The erase of a press-key type 3 token, authorised with the default user
// PIN. It spends a user try, so none is made that is known to be lost (the
// PIN tag says the holder changed the PIN, or this token refused that PIN
// before), nor one that could take the last attempt: the count is read and
// the erase sent under one transaction, so no other process spends a try
// in between.
uint32_t eraseUserAuthorised(const EntryPoints& api, const char* reader, BXHANDLE h,
                             const plat::SecureString& pin) {
  const uint32_t tag = ReadPinTag(api, reader);
  if (tag == kPinTagSet || tag == kPinTagSetText) return kEraseUserPinKnownWrong;
  if (!api.HWGetSerial || !api.HC_GetUserPinRetryNum || !api.BXBeginTransaction ||
      !api.BXEndTransaction)
    return VR_NOT_SUPPORTED;
  uint8_t serial[8] = {};
  uint32_t rc = api.HWGetSerial(h, serial);
  if (rc != 0) return rc;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pin.data());
  if (RefusedSecrets::Instance().Known(kRefusedUserPin, serial, bytes, pin.size()))
    return kEraseUserPinKnownWrong;
  rc = api.BXBeginTransaction(h);
  if (rc != 0) return rc;
  uint32_t left = 0;
  rc = api.HC_GetUserPinRetryNum(h, reader, &left);
  if (rc == 0 && left <= 1) rc = kEraseLastTryKept;
  if (rc == 0) {
    rc = eraseWithButtonDialog(api, h, pin.c_str());
    if (rc == VR_PIN_INCORRECT || rc == VR_PIN_LOCKED) {
      RefusedSecrets::Instance().Note(kRefusedUserPin, serial, bytes, pin.size());
      rc = rc == VR_PIN_LOCKED ? kEraseLastTryKept : kEraseUserPinKnownWrong;
    }
  }
  api.BXEndTransaction(h);
  return rc;
}

}  // namespace

void ForgetRefusedSoKeys() { RefusedSecrets::Instance().Clear(); }

uint32_t PreInitFormat(const EntryPoints& api, const InitSettings& settings, const char* reader,
                       BankRecord& record) {
  record = BankRecord();
  if (!reader) return 1;
  const uint32_t rc = inTransaction(
      api, reader, [&](BXHANDLE h) { return authenticateAndErase(api, settings, h, record); });
  if (rc != 0) record = BankRecord();
  return rc;
}

bool InitialiseToken(const EntryPoints& api, const InitSettings& settings, const char* reader,
                     bool* erased, uint32_t* result) {
  if (erased) *erased = false;
  uint32_t dummy = 0;
  uint32_t& rc = result ? *result : dummy;
  rc = 1;
  if (!reader || !api.BXConnectDev || !api.BXDisconnectDev) return false;

  char name[1024] = {};
  uint32_t nameLength = sizeof name;
  if (api.HRGetHWName) api.HRGetHWName(name, &nameLength);
  name[sizeof name - 1] = '\0';

  TokenTable::Instance().WithdrawAndRepublish(reader);

  BXHANDLE h = nullptr;
  rc = api.BXConnectDev(reader, &h);
  if (rc != 0) return false;
  int32_t pressKeyType = 0;
  if (api.HWGetPressKeyType && api.HWGetPressKeyType(h, &pressKeyType) != 0) pressKeyType = 0;

  if (api.HWGetSupportEncMacCMD && api.HWGetSupportEncMacCMD(h) != 0 && pressKeyType == 3) {
    // Tokens that erase themselves keep their PINs; the erase is
    // authorised with the default user PIN of the settings.
    if (settings.defaultUserPin.empty() || !api.HC_EraseHWEx) {
      api.BXDisconnectDev(h);
      rc = settings.defaultUserPin.empty() ? kInitSettingMissing : VR_NOT_SUPPORTED;
      return false;
    }
    {
      // The erase compares the default user PIN: the page's host has its say first.
      PinComparison comparison(reader, kPinDefaultUser);
      rc = comparison.Allowed() ? eraseUserAuthorised(api, reader, h, settings.defaultUserPin)
                                : kVrPinNotCompared;
      comparison.Answered(rc);
    }
    api.BXDisconnectDev(h);
    if (erased) *erased = rc == 0;
    return rc == 0;
  }

  api.BXDisconnectDev(h);
  if (!api.HC_FormatHW) {
    rc = VR_NOT_SUPPORTED;
    return false;
  }
  // Erase and format run in one transaction: the press that confirmed the
  // administrator authentication confirms them too, so the token never waits
  // unseen between an erase and its format.
  BankRecord record;
  bool formatted = false;
  rc = inTransaction(api, reader, [&](BXHANDLE t) -> uint32_t {
    uint32_t step = authenticateAndErase(api, settings, t, record);
    if (step != 0) return step;
    step = api.HC_FormatHW(t, reader, record.soPin.c_str(), record.soRetries,
                           record.userPin.c_str(), record.userRetries, name, 1, 0);
    if (step != 0) return step;
    formatted = true;
    restoreBankRecord(api, settings, t, record);
    // The bank record goes into the middleware's own file as well; a failure
    // there does not undo a finished format.
    if (api.HC_CreateFile)
      api.HC_CreateFile(t, reader, MWFILE_BANK_RECORD, 2, 2, MWFILE_BANK_RECORD);
    if (api.HC_WriteFile) {
      uint8_t extra = 0;
      api.HC_WriteFile(t, reader, MWFILE_BANK_RECORD, 2, record.userPin.c_str(),
                       record.bytes.data(), static_cast<uint32_t>(record.bytes.size()), &extra);
    }
    return 0;
  });
  if (rc != 0 || !formatted) return false;
  rc = 0;
  return reader[0] != '\0';
}

namespace {

// After an initialisation the table is stale and rebuilt at once. The
// module lock is held only to mark it: a rebuild takes the record lock
// before the module lock, so holding the module lock across the rebuild
// could deadlock with another page rebuilding at the same time.
void refreshTable() {
  TokenTable::Instance().MarkTableStale();
  CheckTokenPresent();
}

// A text of the erase question in the dialogs' language; the design's
// Chinese text where the data has none.
std::string confirmText(const char* key, const char* fallback) {
  return DialogText("InitConfirm", key, fallback);
}

// A page's request names the page, so the holder knows who asks to erase.
// The question says what erasing does: the token's keys go.
bool confirmInitialisation() {
  std::string question = confirmText("IDS_CONFIRM_INIT", kConfirmInitText);
  const std::string detail = confirmText("IDS_CONFIRM_INIT_DETAIL", "");
  if (!detail.empty()) {
    question += '\n';
    question += detail;
  }
  return Confirmations().Confirm(
      TextWithOrigin(question),
      TitleWithOrigin(confirmText("IDS_CONFIRM_INIT_CAPTION", kConfirmInitCaption)));
}

// A missing setting is reported as an initialisation error, so a page can
// tell it from a refused token.
void noteFailure(uint32_t rc) {
  if (rc == kInitSettingMissing) SetLastErrorCode(kErrInitialization);
  if (rc == kEraseUserPinKnownWrong) SetLastErrorCode(kErrUserPinWrong);
  if (rc == kEraseLastTryKept) SetLastErrorCode(kErrUserPinLocked);
}

}  // namespace

bool FormatToken(const std::string& reader) {
  if (!confirmInitialisation()) {
    SetLastErrorCode(kErrUserCancel);
    return false;
  }
  uint32_t rc = 0;
  if (!InitialiseToken(Api(), LoadInitSettings(), reader.c_str(), nullptr, &rc)) {
    noteFailure(rc);
    return false;
  }
  refreshTable();
  return true;
}

}  // namespace opalgate

namespace og = ::opalgate;
using og::TokenTable;

namespace {

bool pinLengthAccepted(size_t length) {
  const og::MiddlewareBinding& b = og::MiddlewareBinding::Instance();
  return length >= b.PinMinLength() && length <= b.PinMaxLength();
}

// The reader of the record whose key serial is `serial`, after a presence check.
std::optional<std::string> readerOfKeySerial(const std::string& serial) {
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  auto index = table.FindRecordByKeySerial(serial);
  if (!index) return std::nullopt;
  return table.Record(*index).readerName;
}

}  // namespace

HRESULT CHOpalgate::initKey(BSTR pbReaderName, LONG* plState) {
  LONG state = 1;
  auto answer = [&](HRESULT hr) {
    if (plState) *plState = state;
    return hr;
  };
  if (!og::EnsureMiddleware()) return answer(S_FALSE);
  TokenTable& table = TokenTable::Instance();
  std::string reader;
  {
    auto records = table.LockRecords();
    if (table.RebuildFoundNoToken()) return answer(S_FALSE);
    if (!og::ResolveReaderName(com::Utf8FromBstr(pbReaderName), selectedToken_, reader))
      reader = table.Count() > 0 ? table.Record(0).readerName : std::string();
  }
  // Nothing is erased without the holder's consent.
  if (!og::confirmInitialisation()) return answer(S_FALSE);

  bool erased = false;
  uint32_t rc = 0;
  if (!og::InitialiseToken(og::Api(), og::LoadInitSettings(), reader.c_str(), &erased, &rc)) {
    og::noteFailure(rc);
    return answer(S_FALSE);
  }
  if (erased) state = 0;

  bool bound = false, rebuilt = false;
  int count = 0;
  table.MarkTableStale();  // see refreshTable for the lock order
  bound = og::EnsureMiddleware();
  if (bound) {
    auto records = table.LockRecords();
    rebuilt = table.RebuildTokenTable();
    count = table.Count();
  }
  if (bound && (!rebuilt || count > 0)) {
    state = 0;
    return answer(S_OK);
  }
  return answer(S_FALSE);
}

HRESULT CHOpalgate::InitToken(LONG* plRet) {
  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) {
    if (plRet) *plRet = -1;
    return S_FALSE;
  }
  const bool ok = og::FormatToken(selectedToken_);
  if (plRet) *plRet = ok ? 0 : -1;
  return S_OK;
}

HRESULT CHOpalgate::InitCard(BSTR strUserPIN, BSTR* strRet) {
  auto answer = [&](const char* text, HRESULT hr) {
    if (strRet) *strRet = com::BstrFromUtf8(text);
    return hr;
  };
  std::string code;
  if (!og::CheckSingleToken(code)) return answer(code.c_str(), S_FALSE);
  // The PIN only has to have an acceptable length; the token gets the one
  // of its bank record.
  if (!strUserPIN || com::HasEmbeddedNul(strUserPIN) ||
      !pinLengthAccepted(com::SecretFromBstr(strUserPIN).size()))
    return answer("222", S_FALSE);
  std::string reader;
  {
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    if (table.Count() > 0) reader = table.Record(0).readerName;
  }
  return answer(og::FormatToken(reader) ? "0" : "304", S_OK);
}

HRESULT CHOpalgate::InitUsbkey(BSTR bstrSN, BSTR bstrUserpin, BSTR bstrRetryNum, LONG* pnRetVal) {
  auto answer = [&](LONG value, HRESULT hr) {
    if (pnRetVal) *pnRetVal = value;
    return hr;
  };
  if (!og::CheckTokenPresent() || !bstrSN || !bstrRetryNum) return answer(-1, S_FALSE);
  auto reader = readerOfKeySerial(com::Utf8FromBstr(bstrSN));
  if (!reader) return answer(-1, S_OK);
  // A retry count of 16 or more, or a negative one, is refused; text that is
  // no number counts as 0, as a decimal conversion reads it.
  const std::string retryText = com::Utf8FromBstr(bstrRetryNum);
  long long retries = 0;
  {
    size_t i = 0;
    while (i < retryText.size() && (retryText[i] == ' ' || retryText[i] == '\t')) ++i;
    bool negative = false;
    if (i < retryText.size() && (retryText[i] == '+' || retryText[i] == '-'))
      negative = retryText[i++] == '-';
    for (; i < retryText.size() && retryText[i] >= '0' && retryText[i] <= '9' && retries <= 15; ++i)
      retries = retries * 10 + (retryText[i] - '0');
    if (negative && retries != 0) retries = 16;
  }
  if (!bstrUserpin || com::HasEmbeddedNul(bstrUserpin) ||
      !pinLengthAccepted(com::SecretFromBstr(bstrUserpin).size()) || retries > 15)
    return answer(-1, S_FALSE);
  return og::FormatToken(*reader) ? answer(0, S_OK) : answer(-1, S_FALSE);
}

HRESULT CHOpalgate::restoreKey(BSTR bstrDevID, BSTR bstrNewPsw) {
  if (!og::CheckTokenPresent()) return S_FALSE;
  std::optional<std::string> reader;
  if (bstrDevID && bstrNewPsw) reader = readerOfKeySerial(com::Utf8FromBstr(bstrDevID));
  if (!reader) {
    og::SetLastErrorCode(og::kErrInputParameter);
    return S_FALSE;
  }
  og::FormatToken(*reader);  // the page reads the outcome from the token
  return S_OK;
}

HRESULT CHOpalgate::InitKeyWithPin(BSTR strNewPin, BSTR strNewPinAck, LONG* plRet) {
  auto answer = [&](LONG value, HRESULT hr) {
    if (plRet) *plRet = value;
    return hr;
  };
  newUserPin_.Wipe();
  if (!strNewPin || !strNewPinAck) return answer(2, S_OK);
  if (com::HasEmbeddedNul(strNewPin) || com::HasEmbeddedNul(strNewPinAck))
    return answer(2, S_FALSE);
  const plat::SecureString pin = com::SecretFromBstr(strNewPin);
  const plat::SecureString ack = com::SecretFromBstr(strNewPinAck);
  // The PIN length range comes from the middleware: bind it first, or a
  // page's first call would find an empty range and refuse every PIN.
  og::EnsureMiddleware();
  if (pin != ack || !pinLengthAccepted(pin.size())) return answer(2, S_FALSE);

  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) return answer(-1, S_OK);
  const og::EntryPoints& api = og::Api();
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!table.RebuildTokenTable() || table.Count() == 0) return answer(-1, S_OK);
  auto index = table.FindRecordByReader(selectedToken_);
  if (!index) return answer(-1, S_OK);
  og::TokenRecord& record = table.Record(*index);
  const std::string reader = record.readerName;

  const uint32_t tag = og::ReadPinTag(api, reader.c_str());
  if (tag == 0x01 || tag == 0x31) return answer(1, S_FALSE);  // the holder has set a PIN already

  const og::InitSettings settings = og::LoadInitSettings();
  if (settings.defaultUserPin.empty()) {
    og::SetLastErrorCode(og::kErrInitialization);
    return answer(-1, S_FALSE);
  }
  if (!api.HC_ChangeUserPin) return answer(-1, S_FALSE);
  uint8_t retries = 0;
  VRESULT rc = og::kVrPinNotCompared;
  {
    og::PinComparison comparison(reader.c_str(), og::kPinDefaultUser);
    if (comparison.Allowed()) {
      rc = api.HC_ChangeUserPin(nullptr, reader.c_str(), settings.defaultUserPin.c_str(),
                                pin.c_str(), &retries);
      comparison.Answered(rc);
    } else {
      retries = static_cast<uint8_t>(std::clamp(record.userPinRetries, 0, 255));
    }
  }
  if (rc != 0) {
    record.userPinRetries = retries;
    return answer(-1, S_FALSE);
  }
  og::SetPinTag(api, reader.c_str());
  uint32_t count = 0;
  if (api.HC_GetUserPinRetryNum && api.HC_GetUserPinRetryNum(nullptr, reader.c_str(), &count) == 0)
    record.userPinRetries = static_cast<int32_t>(count);
  newUserPin_ = pin;
  return answer(0, S_OK);
}

HRESULT CHOpalgate::VerifyUserInitPin(LONG* plRet) {
  auto answer = [&](LONG value) {
    if (plRet) *plRet = value;
    return S_OK;
  };
  if (!og::EnsureMiddleware()) return answer(-1);
  TokenTable& table = TokenTable::Instance();
  {
    auto records = table.LockRecords();
    if (!table.RebuildTokenTable() || table.Count() == 0) return answer(-1);
  }
  if (newUserPin_.empty()) return answer(-1);
  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) return answer(-2);
  auto records = table.LockRecords();
  auto index = table.FindRecordByReader(selectedToken_);
  if (!index) return answer(-1);
  const og::EntryPoints& api = og::Api();
  if (!api.HC_VerifyUserPin) return answer(-3);
  uint8_t retries = 0;
  const std::string reader = table.Record(*index).readerName;
  og::PinComparison comparison(reader.c_str(), og::kPinInitialUser);
  if (!comparison.Allowed()) return answer(-3);
  const VRESULT rc = api.HC_VerifyUserPin(nullptr, reader.c_str(), newUserPin_.c_str(), &retries);
  comparison.Answered(rc);
  return answer(rc == 0 ? 0 : -3);
}
