// Key initialisation: a page re-initialises a token. After the holder's
// confirmation the control authenticates as administrator (waiting for the
// token's button where it asks), erases the token and formats it again from
// the bank record kept on it; the holder then replaces the initial user PIN
// once (InitKeyWithPin).
#include "init_service.h"

#include "pin_tag.h"

#include <array>
#include <cstring>
#include <mutex>

#include "binding.h"
#include "chopalgate.h"
#include "confirm_port.h"
#include "des_util.h"
#include "last_error.h"
#include "page_origin.h"
#include "press_button.h"
#include "token_table.h"

namespace opalgate {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwBlocked = 0x6983;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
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
      !take(s, r.soPin) || !byte(r.soRetries) || !byte(u) || u > kPinTextMax || !take(u, r.userPin) ||
      !byte(r.userRetries))
    return false;
  r.bytes.assign(record, record + length);
  out = std::move(r);
  return true;
}

bool BuildBankRecord(std::string_view bankWeb, std::string_view soPin, uint32_t soRetries,
                     std::string_view userPin, uint32_t userRetries, BankRecord& out) {
  if (bankWeb.size() > kBankWebMax || !pinTextFits(soPin) || !pinTextFits(userPin) || soRetries > 255 ||
      userRetries > 255)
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

int DeriveCardKey(std::string_view text, const InitSettings& settings, uint8_t key[plat::kCardKeySize]) {
  return plat::DeriveCardKey(text, settings.Seeds(), key);
}

uint32_t PreInitFormat(const EntryPoints& api, const InitSettings& settings, const char* reader,
                       BankRecord& record) {
  record = BankRecord();
  if (!reader) return 1;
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
  auto fail = [&](uint32_t code) {
    api.BXEndTransaction(h);
    api.BXDisconnectDev(h);
    record = BankRecord();
    return code;
  };
  if (!api.HWGetCOSVer || !api.HWSelMF || !api.HWSelDF || !api.HWSelEF || !api.HWReadEF ||
      !api.HWGetHWType || !api.HWVerifyPin || !api.HWDelMF || !api.HWGetSerial)
    return fail(VR_NOT_SUPPORTED);

  // The key of the first administrator authentication comes from the
  // factory seed of the package's settings; there is no built-in one.
  if (settings.factorySeed.empty()) return fail(kInitSettingMissing);
  SecretBlock<8> v;  // D, then two zero bytes
  if (DeriveCardKey(settings.factorySeed, settings, v.data()) != 0) return fail(1);

  uint32_t version = 0;
  rc = api.HWGetCOSVer(h, &version);
  if (rc != 0) return fail(rc);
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
    if (!api.HWGetChallenge) return fail(VR_NOT_SUPPORTED);
    rc = api.HWGetSerial(h, key.data() + 8);
    if (rc != 0) return fail(rc);
    rc = api.HWGetChallenge(h, 8, key.data());
    if (rc != 0) return fail(rc);
    const uint8_t head[] = {0x00, 0x20, 0x00, 0x3D, 0x08};
    std::memcpy(command.data(), head, sizeof head);
    rc = DesEcb(key.data(), 16, v.data(), 8, command.data() + 5, kDesEncrypt);
    if (rc != 0) return fail(rc);
    commandLength = 13;
  }

  SecretBlock<kResponseCapacity> response;
  uint32_t responseLength = kResponseCapacity;
  uint32_t sw = 0, pressed = 0;
  rc = TransmitWithButtonWait(api, h, command.data(), commandLength, response.data(), &responseLength, &sw,
                              &pressed);
  if (rc != 0) return fail(rc);
  if ((sw & 0xFFF0) == 0x63C0) return fail((sw & 0x0F) == 0 ? VR_PIN_LOCKED : VR_PIN_INCORRECT);
  if (sw == kSwBlocked) return fail(VR_PIN_LOCKED);
  if (sw == kSwWrongP1P2) {
    // The token wants the plain key with P1 0; its answer is not examined:
    // the SO verification below decides.
    const uint8_t head[] = {0x00, 0x20, 0x00, 0x3D, 0x06};
    std::memcpy(command.data(), head, sizeof head);
    std::memcpy(command.data() + 5, v.data(), plat::kCardKeySize);
    responseLength = kResponseCapacity;
    rc = TransmitWithButtonWait(api, h, command.data(), 11, response.data(), &responseLength, &sw, &pressed);
    if (rc != 0) return fail(rc);
  } else if (sw != kSwOk) {
    return fail(VR_AUTH_FAILED);
  }

  rc = api.HWSelDF(h, kBankDF);
  if (rc != 0) return fail(rc);
  rc = api.HWSelEF(h, kBankRecordEF);
  if (rc == 0) {
    // The record starts at the beginning of the file with its total length.
    uint8_t first = 0;
    uint32_t n = 0;
    if (api.HWReadEF(h, 0, 1, &first, &n) != 0 || n != 1) return fail(1);
    SecretBlock<kBankRecordMax> bytes;
    if (api.HWReadEF(h, 0, first, bytes.data(), &n) != 0 || n != first) return fail(1);
    if (!SplitBankRecord(bytes.data(), first, record)) return fail(1);
  } else if (rc == VR_FILE_NOT_FOUND) {
    if (settings.defaultSoPin.empty() || settings.defaultUserPin.empty()) return fail(kInitSettingMissing);
    if (!BuildBankRecord("", settings.defaultSoPin, kDefaultSoRetries, settings.defaultUserPin,
                         kDefaultUserRetries, record))
      return fail(1);
  }
  // Any other answer leaves the fields empty and the SO key below fails.

  api.HWSelMF(h);
  uint32_t type = 0;
  rc = api.HWGetHWType(h, &type);
  if (rc != 0) return fail(rc);

  SecretBlock<plat::kCardKeySize> soKey;
  if (DeriveCardKey(record.soPin, settings, soKey.data()) != 0) return fail(1);
  uint8_t extra = 0;
  rc = api.HWVerifyPin(h, kSoKeyReference, soKey.data(), &extra);
  if (rc != 0) return fail(rc);
  rc = api.HWDelMF(h);
  if (rc != 0) return fail(rc);

  api.BXEndTransaction(h);
  api.BXDisconnectDev(h);
  return 0;
}

bool InitialiseToken(const EntryPoints& api, const InitSettings& settings, const char* reader, bool* erased,
                     uint32_t* result) {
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
    uint8_t extra = 0;
    rc = api.HC_EraseHWEx(h, settings.defaultUserPin.c_str(), 0, &extra);
    api.BXDisconnectDev(h);
    if (erased) *erased = rc == 0;
    return rc == 0;
  }

  api.BXDisconnectDev(h);
  BankRecord record;
  rc = PreInitFormat(api, settings, reader, record);
  if (rc != 0) return false;
  if (!api.HC_FormatHW) {
    rc = VR_NOT_SUPPORTED;
    return false;
  }
  rc = api.HC_FormatHW(nullptr, reader, record.soPin.c_str(), record.soRetries, record.userPin.c_str(),
                       record.userRetries, name, 1, 0);
  if (rc != 0) return false;
  // The bank record goes into the middleware's own file as well; a failure
  // there does not undo a finished format.
  if (api.HC_CreateFile) api.HC_CreateFile(nullptr, reader, MWFILE_BANK_RECORD, 2, 2, MWFILE_BANK_RECORD);
  if (api.HC_WriteFile) {
    uint8_t extra = 0;
    api.HC_WriteFile(nullptr, reader, MWFILE_BANK_RECORD, 2, record.userPin.c_str(), record.bytes.data(),
                     static_cast<uint32_t>(record.bytes.size()), &extra);
  }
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

// A page's request names the page, so the holder knows who asks to erase.
bool confirmInitialisation() {
  return Confirmations().Confirm(TextWithOrigin(kConfirmInitText), TitleWithOrigin(kConfirmInitCaption));
}

// A missing setting is reported as an initialisation error, so a page can
// tell it from a refused token.
void noteFailure(uint32_t rc) {
  if (rc == kInitSettingMissing) SetLastErrorCode(kErrInitialization);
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
  if (!strUserPIN || !pinLengthAccepted(com::SecretFromBstr(strUserPIN).size())) return answer("222", S_FALSE);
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
    if (i < retryText.size() && (retryText[i] == '+' || retryText[i] == '-')) negative = retryText[i++] == '-';
    for (; i < retryText.size() && retryText[i] >= '0' && retryText[i] <= '9' && retries <= 15; ++i)
      retries = retries * 10 + (retryText[i] - '0');
    if (negative && retries != 0) retries = 16;
  }
  if (!bstrUserpin || !pinLengthAccepted(com::SecretFromBstr(bstrUserpin).size()) || retries > 15)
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
  if (api.HC_ChangeUserPin(nullptr, reader.c_str(), settings.defaultUserPin.c_str(), pin.c_str(), &retries) != 0) {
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
  return answer(api.HC_VerifyUserPin(nullptr, reader.c_str(), newUserPin_.c_str(), &retries) == 0 ? 0 : -3);
}
