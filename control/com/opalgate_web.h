// IOpalgateWeb: what the web bridge asks of a control object beside the
// methods of IHOpalgate, which stay as they are. A page proves who the holder
// is and has the holder sign: the holder picks the certificate and types the
// PIN only in the control's own dialogs, which name the page's origin (the
// object's site, IHostPage), and the chip signs. Hosts reach it with
// QueryInterface on the object; texts are UTF-8 in BSTRs, byte strings Base64.
#pragma once

#include "platform/com/com.h"

namespace opalgate {

inline constexpr IID IID_IOpalgateWeb = com::MakeGuid("{E0F86246-1D45-428E-A3D7-81B347BEBFB3}");

// How a call of IOpalgateWeb ended (its LONG status).
enum WebStatus : LONG {
  kWebOk = 0,
  kWebCancelled = 1,      // the holder cancelled a dialog
  kWebNoToken = 2,        // no token is inserted, or none holds the certificate
  kWebNoCertificate = 3,  // no certificate with a key that can sign
  kWebPinWrong = 4,       // the token refused the PIN; retries left reported
  kWebPinLocked = 5,      // the PIN is locked: no dialog was shown
  kWebTokenError = 6,     // the token or the middleware failed
  kWebBadInput = 7,       // an argument the control cannot use
  kWebAborted = 8,        // the host closed the dialog (time-out, page gone)
};

// What the PIN dialog says the signature is for.
enum WebPurpose : LONG {
  kWebPurposeLogin = 0,  // proving who the holder is to the page's origin
  kWebPurposeSign = 1,   // signing the hash shown
};

struct IOpalgateWeb : IUnknown {
  // The language of this object's dialogs from now on: a language tag whose
  // first part is "en" or "zh"; anything else (or empty) is the holder's own.
  virtual HRESULT SetDialogLanguage(BSTR tag) = 0;
  // The holder chooses one of the certificates, on every inserted token,
  // whose key can sign. `certificate`: its DER.
  virtual HRESULT ChooseSigningCertificate(BSTR* certificate, LONG* status) = 0;
  // The user-PIN attempts left on the token holding the key of
  // `certificate`; status kWebNoToken when no inserted token holds it.
  virtual HRESULT PinRetriesFor(BSTR certificate, LONG* retriesLeft, LONG* status) = 0;
  // Asks for the PIN (never on a locked token), then the chip signs `digest`
  // with the key of `certificate`: `hashFunction` "SHA-256", "SHA-384" or
  // "SHA-512"; `padding` "PKCS1.5" or "PSS" for RSA keys, "NONE" for EC keys
  // (the signature is then r ‖ s). `retriesLeft`: the attempts left after the
  // PIN was checked (-1 unknown).
  virtual HRESULT SignDigest(BSTR certificate, BSTR hashFunction, BSTR padding, BSTR digest,
                             LONG purpose, BSTR* signature, LONG* retriesLeft, LONG* status) = 0;
  // Closes the dialog this object shows now (any thread); its call ends with
  // kWebAborted.
  virtual HRESULT AbortDialogs() = 0;

 protected:
  ~IOpalgateWeb() = default;
};

}  // namespace opalgate
