// Verifying and changing the user PIN and reading its retry count. The PIN
// comes from the page as text or is typed into the control's PIN dialog; the
// middleware does all checking, the control maps its answers.
#include <optional>
#include <string>
#include <string_view>

#include "binding.h"
#include "chopalgate.h"
#include "dialog_port.h"
#include "last_error.h"
#include "method_table.h"
#include "pin_gate.h"
#include "pin_tag.h"
#include "secure_pin.h"
#include "token_table.h"
#include "web_signing.h"

namespace og = ::opalgate;
using og::TokenTable;

namespace {

// Text results of Login.
constexpr const char* kLoginOk = "0";
constexpr const char* kLoginBadLength = "222";
constexpr const char* kLoginLocked = "221";
constexpr const char* kLoginRefused = "306";  // refused, or the token not reached

// The retries byte handed to the middleware starts at the record's count, so
// an answer that fills nothing (a transport error) leaves the count alone.
uint8_t retriesByte(const og::TokenRecord& record) {
  const int32_t n = record.userPinRetries;
  return static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
}

// HC_GetUserPinRetryNum into the record (its result is not acted on; the
// count starts at 0). Answers the stored count.
int32_t refreshRetries(og::TokenRecord& record) {
  uint32_t n = 0;
  const og::EntryPoints& api = og::Api();
  if (api.HC_GetUserPinRetryNum) api.HC_GetUserPinRetryNum(nullptr, record.readerName.c_str(), &n);
  record.userPinRetries = static_cast<int32_t>(n);
  return record.userPinRetries;
}

// The codes a failed verification or change leaves for the page.
void setPinErrorCode(VRESULT rc) {
  if (rc == VR_PIN_LOCKED)
    og::SetLastErrorCode(og::kErrUserPinLocked);
  else if (rc == VR_PIN_INCORRECT)
    og::SetLastErrorCode(og::kErrUserPinWrong);
}

VRESULT verifyUserPin(og::TokenRecord& record, const plat::SecureString& pin, uint8_t& retries) {
  const og::EntryPoints& api = og::Api();
  if (!api.HC_VerifyUserPin) return VR_NOT_SUPPORTED;
  og::PinComparison comparison(record.readerName.c_str(), og::kPinUser);
  if (!comparison.Allowed()) return og::kVrPinNotCompared;
  const VRESULT rc =
      api.HC_VerifyUserPin(nullptr, record.readerName.c_str(), pin.c_str(), &retries);
  comparison.Answered(rc);
  return rc;
}

// The first record (table order) whose certificate map holds `name`.
std::optional<int> findRecordByCertName(TokenTable& table, const std::string& name) {
  for (int i = 0; i < table.Count(); ++i)
    if (table.Record(i).certs.certificates.count(name)) return i;
  return std::nullopt;
}

// The shared start of the retry-count and VerifyPin methods: the middleware
// is bound and a rebuild did not find the table empty. Call under the record lock.
bool tokensListed(TokenTable& table) {
  if (!og::EnsureMiddleware()) return false;
  return !table.RebuildFoundNoToken();
}

// getPinInfoBySN / getPinInfoByCN: the retry count of the record `find` picks.
template <class Find>
HRESULT retryCountOf(bool argumentGiven, Find find, LONG* out) {
  if (!out) return S_FALSE;
  *out = -1;
  if (!argumentGiven) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!tokensListed(table)) return S_FALSE;
  const std::optional<int> index = find(table);
  if (!index) return S_FALSE;
  *out = refreshRetries(table.Record(*index));
  return S_OK;
}

}  // namespace

// --- retry counts ------------------------------------------------------------

HRESULT CHOpalgate::getPinInfo(LONG* lTimeLeft) {
  if (!lTimeLeft) return S_FALSE;
  LONG state = 1;
  if (HWSelectKey(&state) != S_OK) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  const std::optional<int> index = table.FindRecordByReader(selectedToken_);
  if (!index) {
    *lTimeLeft = -1;
    return S_FALSE;
  }
  *lTimeLeft = refreshRetries(table.Record(*index));
  return S_OK;
}

HRESULT CHOpalgate::getPinInfoBySN(BSTR pbSN, LONG* plPinRetryNum) {
  const std::string serial = com::Utf8FromBstr(pbSN);
  return retryCountOf(
      pbSN != nullptr, [&](TokenTable& t) { return t.FindRecordByKeySerial(serial); },
      plPinRetryNum);
}

HRESULT CHOpalgate::getPinInfoByCN(BSTR pbCN, LONG* plPinRetryNum) {
  const std::string name = com::Utf8FromBstr(pbCN);
  return retryCountOf(
      pbCN != nullptr, [&](TokenTable& t) { return findRecordByCertName(t, name); }, plPinRetryNum);
}

// --- verification with a PIN from the page -------------------------------------

HRESULT CHOpalgate::VerifyPin(BSTR pbCN, BSTR pbPassWord, LONG* plState) {
  if (!plState) return S_FALSE;
  *plState = -1;
  if (!pbCN || !pbPassWord || com::HasEmbeddedNul(pbPassWord)) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!tokensListed(table)) return S_FALSE;
  const std::optional<int> index = findRecordByCertName(table, com::Utf8FromBstr(pbCN));
  if (!index) return S_FALSE;
  og::TokenRecord& record = table.Record(*index);
  const plat::SecureString pin = com::SecretFromBstr(pbPassWord);
  uint8_t retries = retriesByte(record);
  if (verifyUserPin(record, pin, retries) != VR_OK) {
    record.userPinRetries = retries;
    return S_FALSE;
  }
  refreshRetries(record);
  RememberUserPin(record.readerName, record.keySerial, pin.c_str());
  *plState = 0;
  return S_OK;
}

HRESULT CHOpalgate::LoginToken(BSTR strUserPIN, LONG* plState) {
  auto fail = [&] {
    if (plState) *plState = -1;
    return S_FALSE;
  };
  if (!strUserPIN || com::HasEmbeddedNul(strUserPIN)) return fail();
  LONG state = 1;
  if (HWSelectKey(&state) != S_OK) return fail();
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  const std::optional<int> index = table.FindRecordByReader(selectedToken_);
  if (!index) return fail();
  og::TokenRecord& record = table.Record(*index);
  const plat::SecureString pin = com::SecretFromBstr(strUserPIN);
  uint8_t retries = retriesByte(record);
  const VRESULT rc = verifyUserPin(record, pin, retries);
  if (rc != VR_OK) {
    setPinErrorCode(rc);
    record.userPinRetries = retries;
    return fail();
  }
  // The retry count is not refreshed here; the next rebuild or count query does.
  RememberUserPin(record.readerName, record.keySerial, pin.c_str());
  if (plState) *plState = 0;
  return S_OK;
}

HRESULT CHOpalgate::CheckUserPin(BSTR pbUserPin, LONG* plState) {
  return LoginToken(pbUserPin, plState);
}

HRESULT CHOpalgate::VerifyUserPin(BSTR bstrUserpin, BSTR, LONG* plRetVal) {
  return LoginToken(bstrUserpin, plRetVal);
}

HRESULT CHOpalgate::Login(BSTR strUserPIN, BSTR* strRet) {
  if (!strRet) return S_FALSE;
  auto answer = [&](const std::string& text, HRESULT hr) {
    const HRESULT put = com::PutBstr(text, strRet);
    return FAILED(put) ? put : hr;
  };
  std::string code;
  if (!og::CheckSingleToken(code)) return answer(code, S_FALSE);

  const plat::SecureString pin = com::SecretFromBstr(strUserPIN);
  const og::MiddlewareBinding& binding = og::MiddlewareBinding::Instance();
  if (!strUserPIN || com::HasEmbeddedNul(strUserPIN) || pin.size() < binding.PinMinLength() ||
      pin.size() > binding.PinMaxLength())
    return answer(kLoginBadLength, S_FALSE);

  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // A rebuild that failed may leave the table empty: there is no record 0
  // to log in to then.
  if (table.Count() == 0) return answer("102", S_FALSE);
  og::TokenRecord& record = table.Record(0);
  uint8_t retries = retriesByte(record);
  const VRESULT rc = verifyUserPin(record, pin, retries);
  if (rc == VR_OK) {
    refreshRetries(record);
    RememberUserPin(record.readerName, record.keySerial, pin.c_str());
    return answer(kLoginOk, S_OK);
  }
  if (rc == VR_PIN_LOCKED) {
    record.userPinRetries = retries;
    return answer(kLoginLocked, S_FALSE);
  }
  if (rc == VR_PIN_INCORRECT) {
    record.userPinRetries = retries;
    return answer(std::to_string(200 + retries), S_FALSE);
  }
  // Any other answer (the token could not be reached, or the try could not
  // be stored) says nothing of the PIN, which was never compared: the page
  // must not tell the holder it was wrong.
  return answer(kLoginRefused, S_FALSE);
}

// --- verification with the PIN dialog ------------------------------------------

HRESULT CHOpalgate::LoginTokenUI(LONG* plState) {
  if (plState) *plState = -1;
  LONG state = 1;
  if (HWSelectKey(&state) != S_OK) return S_FALSE;

  const og::MiddlewareBinding& binding = og::MiddlewareBinding::Instance();
  // A locked PIN is not asked for: the holder would type it for nothing.
  if (const auto left = og::UserPinRetries(og::Api(), selectedToken_); left && *left == 0) {
    og::SetLastErrorCode(og::kErrUserPinLocked);
    return S_FALSE;
  }
  og::SecurePinBlock block;
  if (!og::Dialogs().EnterPin(binding.PinMinLength(), binding.PinMaxLength(), block)) {
    og::SetLastErrorCode(og::kErrUserCancel);
    return S_FALSE;
  }
  const og::EntryPoints& api = og::Api();
  if (!api.HC_VerifyUserPinSec) return S_FALSE;
  uint8_t retries = 0;
  VRESULT rc = og::kVrPinNotCompared;
  {
    og::PinComparison comparison(selectedToken_.c_str(), og::kPinUser);
    if (comparison.Allowed()) {
      rc = api.HC_VerifyUserPinSec(nullptr, selectedToken_.c_str(), block.data(), &retries);
      comparison.Answered(rc);
    }
  }
  block.Wipe();
  if (rc != VR_OK) {
    setPinErrorCode(rc);
    return S_FALSE;
  }
  if (plState) *plState = 0;
  return S_OK;
}

// --- changing the PIN ----------------------------------------------------------

HRESULT CHOpalgate::changePassword(BSTR bstrDevID, BSTR bstrOldPsw, BSTR bstrNewPsw) {
  if (!og::CheckTokenPresent()) return S_FALSE;
  if (!bstrDevID || !bstrOldPsw || !bstrNewPsw || com::HasEmbeddedNul(bstrOldPsw) ||
      com::HasEmbeddedNul(bstrNewPsw)) {
    og::SetLastErrorCode(og::kErrInputParameter);
    return S_FALSE;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  const std::optional<int> index =
      table.Count() > 0 ? table.FindRecordByKeySerial(com::Utf8FromBstr(bstrDevID)) : std::nullopt;
  if (!index) {
    og::SetLastErrorCode(og::kErrInputParameter);
    return S_FALSE;
  }
  og::TokenRecord& record = table.Record(*index);
  const og::EntryPoints& api = og::Api();
  if (!api.HC_ChangeUserPin) return S_FALSE;
  const plat::SecureString oldPin = com::SecretFromBstr(bstrOldPsw);
  const plat::SecureString newPin = com::SecretFromBstr(bstrNewPsw);
  uint8_t retries = retriesByte(record);
  VRESULT rc = og::kVrPinNotCompared;
  {
    og::PinComparison comparison(record.readerName.c_str(), og::kPinUser);
    if (comparison.Allowed()) {
      rc = api.HC_ChangeUserPin(nullptr, record.readerName.c_str(), oldPin.c_str(), newPin.c_str(),
                                &retries);
      comparison.Answered(rc);
    }
  }
  if (rc != VR_OK) {
    record.userPinRetries = retries;
    setPinErrorCode(rc);
    return S_FALSE;
  }
  og::SetPinTag(api, record.readerName.c_str());
  refreshRetries(record);
  // The holder has just proved the old PIN and set the new one.
  RememberUserPin(record.readerName, record.keySerial, newPin.c_str());
  return S_OK;
}

HRESULT CHOpalgate::SotrePIN(BSTR, LONG* plRetVal) {
  // The PIN is neither used nor kept: only whether a token is present counts.
  const bool present = og::CheckTokenPresent();
  if (plRetVal) *plRetVal = present ? 0 : -1;
  return S_OK;
}

HRESULT CHOpalgate::ChangeUserPin(BSTR, BSTR, BSTR*) { return S_OK; }

HRESULT CHOpalgate::ChangePin(LONG*) { return S_OK; }
