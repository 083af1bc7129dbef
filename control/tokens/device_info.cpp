// Labels, key and hardware serials, the CSP name and the button type of the
// listed tokens, and renaming a token.
#include <cstring>

#include "binding.h"
#include "cert_store.h"
#include "chopalgate.h"
#include "method_table.h"
#include "pin_gate.h"
#include "token_table.h"

namespace og = ::opalgate;
using og::TokenTable;

namespace {

// Check A: the middleware is bound and a rebuild did not find the table empty.
bool checkA(TokenTable& table) {
  if (!og::EnsureMiddleware()) return false;
  return !table.RebuildFoundNoToken();
}

// Text results of ChangeLable.
constexpr const char* kLabelOk = "0";
constexpr const char* kLabelBadLength = "222";
constexpr const char* kLabelPinLocked = "221";
constexpr const char* kLabelTrailingSpace = "305";
constexpr const char* kLabelNoLogin = "306";
constexpr const char* kDefaultLabel = "QBTZ";

enum class RecordField { Label, KeySerial, HardwareSerial };

const std::string& field(const og::TokenRecord& r, RecordField f) {
  switch (f) {
    case RecordField::Label:
      return r.label;
    case RecordField::KeySerial:
      return r.keySerial;
    case RecordField::HardwareSerial:
      return r.hardwareSerial;
  }
  return r.label;
}

}  // namespace

// --- the remembered login -----------------------------------------------------

void CHOpalgate::RememberUserPin(const std::string& readerName, const std::string& keySerial,
                                 const char* pin) {
  ForgetUserPin();
  if (!pin) return;
  loginReader_ = readerName;
  loginKeySerial_ = keySerial;
  loginPin_.assign(pin);
  const og::EntryPoints& api = og::Api();
  uint32_t count = 0;
  if (api.HC_GetUserPinRetryNum &&
      api.HC_GetUserPinRetryNum(nullptr, readerName.c_str(), &count) == VR_OK)
    loginFullCounter_ = count;
}

void CHOpalgate::ForgetUserPin() {
  loginPin_.Wipe();
  loginReader_.clear();
  loginKeySerial_.clear();
  loginFullCounter_ = 0;
}

// --- by reader name ----------------------------------------------------------

namespace {

HRESULT byReaderName(BSTR argument, const std::string& selectedToken, RecordField f, BSTR* out) {
  if (!out) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!checkA(table)) return S_FALSE;
  std::string reader;
  std::optional<int> index;
  if (!og::ResolveReaderName(com::Utf8FromBstr(argument), selectedToken, reader)) {
    if (table.Count() > 0) index = 0;  // "0" with no token selected: the first token
  } else {
    index = table.FindRecordByReader(reader);
  }
  if (!index) return S_FALSE;
  return com::PutBstr(field(table.Record(*index), f), out);
}

}  // namespace

HRESULT CHOpalgate::HCOMGetKeyLabel(BSTR pbReaderName, BSTR* pszKeyLabel) {
  return byReaderName(pbReaderName, selectedToken_, RecordField::Label, pszKeyLabel);
}

HRESULT CHOpalgate::HCOMGetKeySerialForKey(BSTR pbReaderName, BSTR* pszKeyserial) {
  return byReaderName(pbReaderName, selectedToken_, RecordField::KeySerial, pszKeyserial);
}

HRESULT CHOpalgate::getHardIdForKey(BSTR pbReaderName, BSTR* pbHardID) {
  return byReaderName(pbReaderName, selectedToken_, RecordField::HardwareSerial, pbHardID);
}

// --- by certificate name -------------------------------------------------------

namespace {

HRESULT byCertName(BSTR pbCN, const std::string& selectedCertName, RecordField f, BSTR* out) {
  if (!out) return S_FALSE;
  if (!og::EnsureMiddleware()) return S_OK;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (table.RebuildFoundNoToken()) return S_FALSE;
  std::string argument, name;
  if (pbCN) argument = com::Utf8FromBstr(pbCN);
  if (!og::ResolveCertName(selectedCertName, pbCN ? &argument : nullptr, name)) return S_FALSE;
  for (int i = 0; i < table.Count(); ++i) {
    const og::TokenRecord& r = table.Record(i);
    if (r.certs.certificates.count(name)) return com::PutBstr(field(r, f), out);
  }
  return S_OK;
}

}  // namespace

HRESULT CHOpalgate::getHardId(BSTR pbCN, BSTR* pbHardID) {
  return byCertName(pbCN, selectedCertName_, RecordField::HardwareSerial, pbHardID);
}

HRESULT CHOpalgate::HCOMGetKeySerial(BSTR pbCN, BSTR* pszKeyserial) {
  return byCertName(pbCN, selectedCertName_, RecordField::KeySerial, pszKeyserial);
}

// --- the selected token ----------------------------------------------------------

HRESULT CHOpalgate::getUsbkeySN(BSTR* pKeysSN) {
  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) return S_FALSE;
  com::Bstr zero("0");
  return HCOMGetKeySerialForKey(zero.get(), pKeysSN);
}

HRESULT CHOpalgate::HWReadSection(BSTR* bstrKeySerialNum) { return getUsbkeySN(bstrKeySerialNum); }

HRESULT CHOpalgate::GetSN(BSTR* bstrKeySN) {
  if (!bstrKeySN) return S_FALSE;
  com::Bstr serial;
  getUsbkeySN(serial.out());
  HRESULT hr = com::PutBstr(serial.length() ? serial.utf8() : std::string("-1"), bstrKeySN);
  return FAILED(hr) ? hr : S_OK;
}

namespace {

// The record of the selected token, under the caller's record lock.
const og::TokenRecord* selectedRecord(TokenTable& table, const std::string& selectedToken) {
  auto index = table.FindRecordByReader(selectedToken);
  return index ? &table.Record(*index) : nullptr;
}

}  // namespace

HRESULT CHOpalgate::GetSerialNum(BSTR* pbSerNum) {
  if (!pbSerNum) return S_FALSE;
  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  const og::TokenRecord* r = selectedRecord(table, selectedToken_);
  return r ? com::PutBstr(r->keySerial, pbSerNum) : S_FALSE;
}

HRESULT CHOpalgate::GetDevSN(BSTR* pbDevSN) { return GetSerialNum(pbDevSN); }

namespace {

HRESULT checkedSelectedField(CHOpalgate* self, const std::string& selectedToken, RecordField f,
                             BSTR* out) {
  if (!out) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  {
    auto records = table.LockRecords();
    if (!checkA(table)) return S_FALSE;
  }
  LONG state = 0;
  if (self->HWSelectKey(&state) != S_OK) return S_FALSE;
  auto records = table.LockRecords();
  const og::TokenRecord* r = selectedRecord(table, selectedToken);
  return r ? com::PutBstr(field(*r, f), out) : S_FALSE;
}

}  // namespace

HRESULT CHOpalgate::getKeyId(BSTR* pbKeyID) {
  return checkedSelectedField(this, selectedToken_, RecordField::KeySerial, pbKeyID);
}

HRESULT CHOpalgate::getUSBKeyName(BSTR* pbUSBKeyName) {
  return checkedSelectedField(this, selectedToken_, RecordField::Label, pbUSBKeyName);
}

// --- the only token --------------------------------------------------------------

HRESULT CHOpalgate::GetMediaID(BSTR* strMediaID) {
  if (!strMediaID) return S_FALSE;
  std::string code;
  if (!og::CheckSingleToken(code)) {
    HRESULT hr = com::PutBstr(code, strMediaID);
    return FAILED(hr) ? hr : S_FALSE;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // A failed rebuild may have left no record at all.
  if (table.Count() == 0) return S_FALSE;
  return com::PutBstr(table.Record(0).keySerial, strMediaID);
}

// --- the deployment ----------------------------------------------------------------

namespace {

HRESULT cspName(BSTR* out) {
  if (!out) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  {
    auto records = table.LockRecords();
    if (!checkA(table)) return S_FALSE;
  }
  const og::EntryPoints& api = og::Api();
  if (!api.HRGetCSPProvider) return S_FALSE;
  char name[257] = {};
  uint32_t length = 256;  // the module's text getters take the capacity in, the length out
  if (api.HRGetCSPProvider(name, &length) != VR_OK) return S_FALSE;
  name[256] = '\0';
  return com::PutBstr(name, out);
}

}  // namespace

HRESULT CHOpalgate::HWGetCspName(BSTR* pbCspName) { return cspName(pbCspName); }
HRESULT CHOpalgate::getCSPName(BSTR* pbCspName) { return cspName(pbCspName); }

HRESULT CHOpalgate::GetPessKeyTypeValue(LONG* plRet) {
  if (!plRet) return S_FALSE;
  *plRet = -1;
  if (!og::EnsureMiddleware()) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  {
    auto records = table.LockRecords();
    if (!table.RebuildTokenTable() || table.Count() == 0) return S_FALSE;
  }
  LONG state = 0;
  if (HWSelectKey(&state) != S_OK) {
    *plRet = -1;
    return S_FALSE;
  }
  auto records = table.LockRecords();
  const og::TokenRecord* r = selectedRecord(table, selectedToken_);
  if (!r) return S_FALSE;
  *plRet = r->pressKeyType == 3 ? 2 : 1;
  return S_OK;
}

// --- renaming ------------------------------------------------------------------------

HRESULT CHOpalgate::ChangeLable(BSTR strKeyLableName, BSTR* strRet) {
  if (!strRet) return S_FALSE;
  auto answer = [&](const std::string& text, HRESULT hr) {
    HRESULT put = com::PutBstr(text, strRet);
    return FAILED(put) ? put : hr;
  };
  const std::string label = strKeyLableName ? com::Utf8FromBstr(strKeyLableName) : kDefaultLabel;

  std::string code;
  if (!og::CheckSingleToken(code)) return answer(code, S_FALSE);

  const auto& binding = og::MiddlewareBinding::Instance();
  const size_t length = label.size();
  const bool inRange = length >= binding.PinMinLength() && length <= binding.PinMaxLength();
  if (!inRange && label != kDefaultLabel) return answer(kLabelBadLength, S_FALSE);
  if (com::HasEmbeddedNul(strKeyLableName)) return answer(kLabelBadLength, S_FALSE);
  if (!label.empty() && label.back() == ' ') return answer(kLabelTrailingSpace, S_FALSE);

  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (table.Count() == 0) return answer("102", S_FALSE);
  og::TokenRecord& record = table.Record(0);

  // Writing the label needs the user PIN. Only the PIN of this object's own
  // last successful login to this very token is ever sent: anything else
  // would cost the holder a PIN attempt and could lock the token.
  if (loginPin_.empty() || loginReader_ != record.readerName || loginKeySerial_ != record.keySerial)
    return answer(kLabelNoLogin, S_FALSE);
  const og::EntryPoints& api = og::Api();
  if (!api.HC_WriteLabel) return answer(kLabelNoLogin, S_FALSE);
  // The PIN may have been changed elsewhere since, so replaying it can fail.
  // It is sent only while the counter is as full as that login left it: a
  // rename may then use one attempt of a full counter, never one of a
  // counter the holder has already drawn on (a wrong PIN typed since).
  uint32_t counter = 0;
  if (!api.HC_GetUserPinRetryNum ||
      api.HC_GetUserPinRetryNum(nullptr, record.readerName.c_str(), &counter) != VR_OK)
    return answer(kLabelNoLogin, S_FALSE);
  if (counter == 0) return answer(kLabelPinLocked, S_FALSE);
  if (counter < loginFullCounter_) return answer(kLabelNoLogin, S_FALSE);

  // A failure that is not about the PIN leaves the byte as the record had it.
  uint8_t retries = static_cast<uint8_t>(record.userPinRetries < 0     ? 0
                                         : record.userPinRetries > 255 ? 255
                                                                       : record.userPinRetries);
  og::PinComparison comparison(record.readerName.c_str(), og::kPinUser);
  if (!comparison.Allowed()) return answer(kLabelNoLogin, S_FALSE);
  const VRESULT rc = api.HC_WriteLabel(nullptr, record.readerName.c_str(), loginPin_.c_str(),
                                       label.c_str(), &retries);
  comparison.Answered(rc);
  if (rc == VR_OK) return answer(kLabelOk, S_OK);  // the record's label follows at the next rebuild
  if (rc == VR_PIN_INCORRECT || rc == VR_PIN_LOCKED) {
    // The remembered PIN no longer opens the token: never try it again.
    ForgetUserPin();
    record.userPinRetries = retries;
    if (rc == VR_PIN_LOCKED || retries == 0) return answer(kLabelPinLocked, S_FALSE);
    return answer(std::to_string(200 + retries), S_FALSE);
  }
  record.userPinRetries = retries;
  return answer(retries == 0 ? std::string(kLabelPinLocked) : std::to_string(200 + retries),
                S_FALSE);
}

// --- methods kept for older pages; they do nothing ----------------------------------------

HRESULT CHOpalgate::ChangeUserLabel(BSTR, LONG*) { return S_OK; }
HRESULT CHOpalgate::GetUserLabel(BSTR*) { return S_OK; }
HRESULT CHOpalgate::GetDriveVersion(BSTR*) { return S_OK; }
HRESULT CHOpalgate::GetDevSN_Process(BSTR*) { return S_OK; }
