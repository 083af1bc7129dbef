// IOpalgateWeb on CHOpalgate: the page's sign-in and signature through the
// control's own dialogs (opalgate_web.h).
#include <string>
#include <vector>

#include "binding.h"
#include "chopalgate.h"
#include "dialog_port.h"
#include "dialog_text.h"
#include "last_error.h"
#include "page_origin.h"
#include "pin_gate.h"
#include "platform/cert.h"
#include "platform/digest.h"
#include "secure_pin.h"
#include "token_table.h"
#include "web_signing.h"

namespace og = opalgate;

namespace {

// What every call of the interface runs in: the page's origin for the
// dialogs, the page's own last error, the page's dialog language.
struct CallScope {
  // The four scopes are built in declaration order and undone in reverse when the method returns,
  // so every dialog and error inside the call sees this page's origin, error slot, language and
  // PIN gate. The methods pass a null error slot when pageOwnsErrors_ is false.
  CallScope(const std::string& origin, std::atomic<int32_t>* errors, uint16_t language,
            IHostPinGate* pins)
      : origin_(origin), errors_(errors), language_(language), pins_(pins) {}
  og::RequestingOriginScope origin_;
  og::PageErrorScope errors_;
  og::DialogLanguageScope language_;
  og::PinGateScope pins_;
};

// A null BSTR gives no bytes, and so does text that is not strict Base64, so a missing or garbled
// certificate matches no key.
std::vector<uint8_t> bytesOf(BSTR base64) {
  if (!base64) return {};
  return og::digestBytes(com::Utf8FromBstr(base64));
}

// Matching is on the exact DER bytes, and the result points into `keys`, so it is valid only while
// that vector lives. Empty input never matches.
const og::SigningKey* findKey(const std::vector<og::SigningKey>& keys,
                              const std::vector<uint8_t>& der) {
  if (der.empty()) return nullptr;
  for (const og::SigningKey& k : keys)
    if (k.certificate == der) return &k;
  return nullptr;
}

// The display name for the PIN dialog, or empty text when the DER does not parse.
std::string subjectOf(const std::vector<uint8_t>& der) {
  auto cert = plat::cert::Certificate::FromDer(der.data(), der.size());
  return cert ? plat::cert::SimpleDisplayName(*cert) : std::string();
}

}  // namespace

HRESULT CHOpalgate::SetDialogLanguage(BSTR tag) {
  // A null tag is passed on as empty text.
  dialogLanguage_ = og::LangIdFromTag(tag ? com::Utf8FromBstr(tag) : std::string());
  return S_OK;
}

// Every path past the pointer check returns S_OK and puts the result in *status. The status starts
// as token error, so an early return after a middleware failure reports that.
HRESULT CHOpalgate::ChooseSigningCertificate(BSTR* certificate, LONG* status) {
  if (!certificate || !status) return E_POINTER;
  *certificate = nullptr;
  *status = og::kWebTokenError;
  CallScope scope(siteOrigin_, pageOwnsErrors_ ? &pageLastError_ : nullptr, dialogLanguage_,
                  pinGate_);
  // Cleared at the start so that an abort aimed at an earlier call does not mark this one aborted.
  abortRequested_ = false;
  if (!og::EnsureMiddleware()) return S_OK;
  const std::vector<og::SigningKey> keys = og::ListSigningKeys(og::Api());
  // When there is no usable key, an empty token table reports no token. Otherwise tokens are
  // present but hold no certificate the chip can sign with.
  if (keys.empty()) {
    *status = og::TokenTable::Instance().Count() == 0 ? og::kWebNoToken : og::kWebNoCertificate;
    return S_OK;
  }
  // With only one key, index 0 is taken without showing a picker.
  size_t chosen = 0;
  if (keys.size() > 1) {
    // The picker names the page's origin in its title.
    std::vector<std::optional<plat::cert::Certificate>> certs;
    // The picker gets pointers into `certs`, which lives until the method returns. A DER that does
    // not parse goes in as null, so picker indexes still line up with `keys`.
    std::vector<const plat::cert::Certificate*> store;
    for (const og::SigningKey& k : keys)
      certs.push_back(plat::cert::Certificate::FromDer(k.certificate.data(), k.certificate.size()));
    for (const auto& c : certs) store.push_back(c ? &*c : nullptr);
    const std::optional<size_t> picked = og::Dialogs().SelectCertificate(store, {});
    // No choice, or an index past the list, counts as cancelled, or as aborted when AbortDialogs
    // closed the picker.
    if (!picked || *picked >= keys.size()) {
      *status = abortRequested_ ? og::kWebAborted : og::kWebCancelled;
      return S_OK;
    }
    chosen = *picked;
  }
  // The page gets the chosen certificate as Base64 DER, the same form that PinRetriesFor and
  // SignDigest take back.
  const std::vector<uint8_t>& der = keys[chosen].certificate;
  *certificate = com::BstrFromUtf8(plat::cert::Base64Encode(der.data(), der.size()));
  *status = og::kWebOk;
  return S_OK;
}

// If the token does not report its count, retriesLeft stays -1 while the status is still OK.
HRESULT CHOpalgate::PinRetriesFor(BSTR certificate, LONG* retriesLeft, LONG* status) {
  if (!retriesLeft || !status) return E_POINTER;
  *retriesLeft = -1;
  *status = og::kWebTokenError;
  CallScope scope(siteOrigin_, pageOwnsErrors_ ? &pageLastError_ : nullptr, dialogLanguage_,
                  pinGate_);
  if (!og::EnsureMiddleware()) return S_OK;
  const std::vector<og::SigningKey> keys = og::ListSigningKeys(og::Api());
  // A certificate that does not decode, or matches no listed key, reports no token.
  const og::SigningKey* key = findKey(keys, bytesOf(certificate));
  if (!key) {
    *status = og::kWebNoToken;
    return S_OK;
  }
  if (const auto left = og::UserPinRetries(og::Api(), key->reader)) *retriesLeft = *left;
  *status = og::kWebOk;
  return S_OK;
}

HRESULT CHOpalgate::SignDigest(BSTR certificate, BSTR hashFunction, BSTR padding, BSTR digest,
                               LONG purpose, BSTR* signature, LONG* retriesLeft, LONG* status) {
  if (!signature || !retriesLeft || !status) return E_POINTER;
  *signature = nullptr;
  *retriesLeft = -1;
  *status = og::kWebBadInput;
  CallScope scope(siteOrigin_, pageOwnsErrors_ ? &pageLastError_ : nullptr, dialogLanguage_,
                  pinGate_);
  abortRequested_ = false;
  const auto hash =
      plat::digest::HashFromName(hashFunction ? com::Utf8FromBstr(hashFunction) : std::string());
  const std::vector<uint8_t> hashBytes = bytesOf(digest);
  const std::string paddingName = padding ? com::Utf8FromBstr(padding) : std::string();
  // The digest must be exactly the hash's size. A 20-byte digest with SHA-256, which needs 32
  // bytes, stops here as bad input before the middleware is touched.
  if (!hash || hashBytes.size() != plat::digest::HashSize(*hash)) return S_OK;

  *status = og::kWebTokenError;
  if (!og::EnsureMiddleware()) return S_OK;
  const og::EntryPoints& api = og::Api();
  const std::vector<og::SigningKey> keys = og::ListSigningKeys(api);
  const og::SigningKey* key = findKey(keys, bytesOf(certificate));
  if (!key) {
    *status = og::kWebNoToken;
    return S_OK;
  }
  uint8_t alg = 0;
  std::vector<uint8_t> data;
  // The padding must suit the key: PKCS1.5 or PSS on RSA, and NONE on non-RSA keys. Any other pair
  // is bad input, found before any dialog opens.
  if (!og::ChipAlgorithm(key->key.kind, *hash, paddingName, hashBytes, &alg, &data)) {
    *status = og::kWebBadInput;
    return S_OK;
  }
  // The count is read before the dialog so that a locked token is refused without asking for a
  // PIN, and so that the dialog can show the attempts left.
  const std::optional<int> before = og::UserPinRetries(api, key->reader);
  if (before && *before == 0) {
    // Never a PIN dialog for a locked token.
    og::SetLastErrorCode(og::kErrUserPinLocked);
    *retriesLeft = 0;
    *status = og::kWebPinLocked;
    return S_OK;
  }
  const og::MiddlewareBinding& binding = og::MiddlewareBinding::Instance();
  og::WebPinRequest request;
  request.minLength = binding.PinMinLength();
  request.maxLength = binding.PinMaxLength();
  // Only a signing purpose puts the hash name and lowercase hex digest into the request. For any
  // other purpose those fields stay empty.
  request.sign = purpose == og::kWebPurposeSign;
  request.origin = siteOrigin_;
  request.subject = subjectOf(key->certificate);
  if (request.sign) {
    request.hashName = plat::digest::HashName(*hash);
    request.hashHex = plat::cert::HexLower(hashBytes.data(), hashBytes.size());
  }
  request.retriesLeft = before ? *before : -1;
  og::SecurePinBlock block;
  // The dialog fills `block`, so the PIN is held only in the secure block. A failure caused by
  // AbortDialogs sets no last error, while a user cancel records kErrUserCancel.
  if (!og::Dialogs().EnterWebPin(request, block)) {
    if (!abortRequested_) og::SetLastErrorCode(og::kErrUserCancel);
    *status = abortRequested_ ? og::kWebAborted : og::kWebCancelled;
    return S_OK;
  }
  og::SignOutcome outcome;
  {
    // The host's say over the comparison, under the token's PIN lock.
    og::PinComparison comparison(key->reader.c_str(), opalgate::kPinUser);
    if (!comparison.Allowed()) {
      // Wiped here too, because this return skips the wipe after the block.
      block.Wipe();
      *status = og::kWebCancelled;  // the host answers its own error for it
      return S_OK;
    }
    outcome = og::SignOnChip(api, *key, block, alg, data);
    if (outcome.pinCompared) comparison.Answered(outcome.verifyRc);
  }
  block.Wipe();
  // Only Signed yields a signature. A wrong or locked PIN also sets the control's last error, and
  // a token error sets none here.
  switch (outcome.kind) {
    case og::SignOutcome::Kind::Signed:
      *signature = com::BstrFromUtf8(
          plat::cert::Base64Encode(outcome.signature.data(), outcome.signature.size()));
      *status = og::kWebOk;
      break;
    case og::SignOutcome::Kind::PinWrong:
      og::SetLastErrorCode(og::kErrUserPinWrong);
      *status = og::kWebPinWrong;
      break;
    case og::SignOutcome::Kind::PinLocked:
      og::SetLastErrorCode(og::kErrUserPinLocked);
      *status = og::kWebPinLocked;
      break;
    case og::SignOutcome::Kind::TokenError:
      *status = og::kWebTokenError;
      break;
  }
  // The attempts are re-read after signing, so a wrong PIN reports the lowered count. The value
  // stays -1 when the count is unknown.
  if (const auto after = og::UserPinRetries(api, key->reader)) *retriesLeft = *after;
  return S_OK;
}

HRESULT CHOpalgate::AbortDialogs() {
  // The flag is set before the dialogs close, so the call waiting on a dialog reports aborted
  // rather than cancelled.
  abortRequested_ = true;
  og::Dialogs().CloseDialogs();
  return S_OK;
}
