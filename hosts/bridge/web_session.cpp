// The session's side of the page kit's own calls (web_calls.h): each runs on
// the GUI thread like a method, through the connection's control object,
// paced like the methods that check a PIN.
#include "bridge_session.h"
#include "opalgate_web.h"
#include "platform/cert.h"
#include "web_calls.h"

namespace opalgate::bridge {

namespace {

using Json = nlohmann::ordered_json;

// The error of a control status other than kWebOk.
std::string statusError(long status, int64_t conn, int64_t id, int retriesLeft) {
  // Each control status becomes an error code and text. Only pin-wrong carries retriesLeft, and
  // any status not listed here, including unexpected values, is reported as a token error.
  switch (status) {
    case kWebCancelled:
      return ErrorReply(errors::kUserCancelled, "the holder cancelled", conn, id);
    case kWebNoToken:
      return ErrorReply(errors::kNoToken, "no token holding the certificate is inserted", conn, id);
    case kWebNoCertificate:
      return ErrorReply(errors::kNoCertificate, "no certificate on the token can sign", conn, id);
    case kWebPinWrong:
      return ErrorReply(errors::kPinWrong, "the token refused the PIN", conn, id,
                        Json{{"retriesLeft", retriesLeft}});
    case kWebPinLocked:
      return ErrorReply(errors::kPinLocked, "the token's PIN is locked", conn, id);
    case kWebAborted:
      return ErrorReply(errors::kAborted, "the dialog was closed", conn, id);
    case kWebBadInput:
      return ErrorReply(errors::kBadMessage, "the token cannot sign this way", conn, id);
    default:
      return ErrorReply(errors::kTokenError, "the token could not sign", conn, id);
  }
}

// The table is indexed by the status value itself; values outside 0 to 8 give "?" for the log.
const char* statusName(long status) {
  static const char* const kNames[] = {"ok",          "cancelled", "no-token",
                                       "no-cert",     "pin-wrong", "pin-locked",
                                       "token-error", "bad-input", "aborted"};
  return status >= 0 && status < 9 ? kNames[status] : "?";
}

}  // namespace

// Reads only the connection and the program's constants, so it creates no control and shows no
// dialog.
std::string Session::webStatus(const Connection& c, const WebCallMessage& call) {
  return ValueReply(call.conn, call.id,
                    Json{{"host", HostVersion()},
                         {"protocol", kProtocolVersion},
                         {"origin", c.origin},
                         {"allowed", c.allowed}});
}

// The steps run in a fixed order. Arguments are checked first, then the control is created once
// per connection. For authenticate and getSigningCertificate a certificate is then chosen, after
// which its key is read and a scheme picked. The PIN pacing and last-attempt checks come next,
// then the signature, and finally the control's PIN report is fed back to pins_. Each early return
// sends exactly one reply.
void Session::runWebJob(Connection& c, const WebCallMessage& call) {
  const std::string what = "conn " + std::to_string(call.conn) + " call " + call.method;
  // Only the error code goes to the log and the reply text does not, so an argument quoted in the
  // text never reaches the log.
  const auto fail = [&](const char* code, const std::string& text) {
    log(what + " refused: " + code);
    send_(ErrorReply(code, text, call.conn, call.id));
  };
  // The arguments first: a malformed call never reaches a dialog.
  const Json& args = call.args;
  std::string nonce, certificate, hashText, hashFunction;
  std::optional<plat::digest::Hash> hash;
  std::vector<uint8_t> hashBytes;
  // authenticate takes exactly one argument, the nonce, and it must be a string.
  if (call.method == "authenticate") {
    if (args.size() != 1 || !args[0].is_string())
      return fail(errors::kBadMessage, "authenticate takes the challenge nonce, a string");
    nonce = args[0].get<std::string>();
    if (std::string why = CheckNonce(nonce); !why.empty()) return fail(errors::kBadMessage, why);
  } else if (call.method == "sign") {
    // The hash function is resolved before the hash is decoded so the decoded length can be
    // compared with its size. SHA-384 needs 48 bytes, so the Base64 of 32 bytes is refused.
    if (args.size() != 3 || !args[0].is_string() || !args[1].is_string() || !args[2].is_string())
      return fail(errors::kBadMessage,
                  "sign takes the certificate, the hash and the hash function, all strings");
    certificate = args[0].get<std::string>();
    hashText = args[1].get<std::string>();
    hashFunction = args[2].get<std::string>();
    hash = plat::digest::HashFromName(hashFunction);
    if (!hash)
      return fail(errors::kBadMessage, "the hash function must be SHA-256, SHA-384 or SHA-512");
    auto bytes = plat::digest::Base64Decode(hashText);
    if (!bytes || bytes->size() != plat::digest::HashSize(*hash))
      return fail(errors::kBadMessage, "the hash must be the Base64 of " +
                                           std::to_string(plat::digest::HashSize(*hash)) +
                                           " bytes, as " + hashFunction + " gives");
    hashBytes = std::move(*bytes);
    // Here the certificate is only checked to decode; its key is read once the control exists.
    if (!plat::digest::Base64Decode(certificate))
      return fail(errors::kBadMessage, "the certificate must be Base64 DER");
  } else if (!args.empty()) {
    return fail(errors::kBadMessage, call.method + " takes no arguments");
  }

  // The control is created on the connection's first web call and kept in c.control. It is handed
  // the guard's floored keepAttempts so that the control applies the same last-attempt rule when
  // it compares a PIN.
  if (!c.control) {
    std::string error;
    c.control = maker_.Create(c.origin, &error);
    if (!c.control) {
      log("conn " + std::to_string(call.conn) + " control: " + error);
      send_(ErrorReply(errors::kControl, error, call.conn, call.id));
      return;
    }
    c.control->KeepPinAttempts(pins_.Settings().keepAttempts);
    log("conn " + std::to_string(call.conn) + " control created");
  }
  // A control without the web interface is refused before any dialog is shown.
  WebControl* web = c.control->Web();
  if (!web) return fail(errors::kControl, "the control cannot sign for pages");
  web->SetLanguage(call.lang);

  // authenticate and getSigningCertificate let the holder pick the certificate through the
  // control, while sign uses the certificate the page sent.
  if (call.method != "sign") {
    const WebControl::Outcome chosen = web->ChooseCertificate();
    log(what + " certificate: " + statusName(chosen.status));
    if (chosen.status != kWebOk) {
      send_(statusError(chosen.status, call.conn, call.id, chosen.retriesLeft));
      return;
    }
    certificate = chosen.value;
  }
  // A certificate that does not decode gives value-initialised key facts.
  const auto der = plat::digest::Base64Decode(certificate);
  const plat::digest::PublicKeyFacts key =
      der ? plat::digest::KeyOfCertificate(*der) : plat::digest::PublicKeyFacts{};
  if (call.method == "getSigningCertificate") {
    send_(ValueReply(call.conn, call.id,
                     Json{{"certificate", certificate},
                          {"supportedSignatureAlgorithms", SupportedSignatureAlgorithms(key)}}));
    return;
  }

  // What the chip signs.
  std::optional<SigningScheme> scheme;
  std::vector<uint8_t> digest;
  // The origin that is signed is the connection's own, never a value the page supplies, and the
  // digest is the scheme's hash of hash(origin) followed by hash(nonce).
  if (call.method == "authenticate") {
    scheme = AuthenticationScheme(key);
    if (!scheme) return fail(errors::kNoCertificate, "the certificate's key cannot sign");
    const std::vector<uint8_t> value = AuthenticationValue(scheme->hash, c.origin, nonce);
    digest = plat::digest::Compute(scheme->hash, value.data(), value.size());
  } else {
    // RSA keys sign PKCS#1 v1.5 here, as most bank servers check; ECC keys r ‖ s.
    scheme = SignScheme(key, *hash, key.kind == plat::digest::KeyKind::Rsa ? "PKCS1.5" : "NONE");
    if (!scheme) return fail(errors::kNoCertificate, "the certificate's key cannot sign");
    // For sign, the page's hash is passed as it is and not hashed again.
    digest = hashBytes;
  }

  // The PIN rules of the methods that check a PIN: pacing after a wrong one,
  // and the token's last attempts left to the holder.
  if (const int64_t wait = pins_.WaitLeft(c.origin); wait > 0) {
    // The paced origin is refused before the token is asked anything; the reply carries the
    // remaining wait in milliseconds.
    log(what + " refused: " + errors::kPinWait);
    send_(ErrorReply(errors::kPinWait,
                     "a wrong PIN was given from this origin: wait " + std::to_string(wait) +
                         " ms before the next PIN",
                     call.conn, call.id, Json{{"wait", wait}}));
    return;
  }
  // The token's remaining attempts for this certificate. When the status is not ok, the error
  // carries retriesLeft -1.
  const WebControl::Outcome retries = web->RetriesFor(certificate);
  if (retries.status != kWebOk) {
    send_(statusError(retries.status, call.conn, call.id, -1));
    return;
  }
  // Besides the error reply, the holder is told through notice_ when one is set, with the origin
  // and the attempt count.
  const auto lastAttempts = [&](int left) {
    log(what + " refused: " + errors::kPinLastAttempt);
    send_(ErrorReply(errors::kPinLastAttempt,
                     "the token has " + std::to_string(left) +
                         " PIN attempts left; only the holder may use them, outside the page",
                     call.conn, call.id));
    if (notice_) notice_(c.origin, left);
  };
  // No PIN dialog for attempts the page may not spend; the control decides
  // again under the token's PIN lock when it compares.
  if (retries.retriesLeft > 0 && !pins_.MaySpend(retries.retriesLeft))
    return lastAttempts(retries.retriesLeft);
  // This is the call that shows the control's PIN dialog. The hash name and padding come from the
  // scheme, the digest is sent as Base64, and authenticate is marked as a login.
  const WebControl::Outcome signed_ =
      web->Sign(certificate, plat::digest::HashName(scheme->hash), scheme->padding,
                plat::cert::Base64Encode(digest.data(), digest.size()),
                call.method == "authenticate" ? kWebPurposeLogin : kWebPurposeSign);
  log(what + " signature: " + statusName(signed_.status));
  // The report is taken after every Sign, but Answered runs only when something was reported. A
  // failure with nothing reported therefore leaves the origin's record as it was.
  const PinReport report = c.control->TakePinReport();
  if (report.right || report.wrong || report.keptWith)
    pins_.Answered(c.origin, report, signed_.status == kWebOk);
  // A comparison the control withheld takes precedence over Sign's status: the page gets the
  // last-attempt error.
  if (report.keptWith) return lastAttempts(*report.keptWith);
  if (signed_.status != kWebOk) {
    send_(statusError(signed_.status, call.conn, call.id, signed_.retriesLeft));
    return;
  }
  // authenticate returns the token built around the control's signature, while sign returns the
  // signature together with the algorithm actually used.
  if (call.method == "authenticate") {
    send_(ValueReply(call.conn, call.id,
                     AuthenticationToken(certificate, scheme->jose, signed_.value)));
  } else {
    send_(ValueReply(call.conn, call.id,
                     Json{{"signature", signed_.value},
                          {"signatureAlgorithm",
                           {{"cryptoAlgorithm", scheme->crypto},
                            {"hashFunction", plat::digest::HashName(scheme->hash)},
                            {"paddingScheme", scheme->padding}}}}));
  }
}

}  // namespace opalgate::bridge
