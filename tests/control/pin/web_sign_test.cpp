// IOpalgateWeb against software tokens: the chip signs what the page's
// sign-in or signature asks, after the PIN typed in the (scripted) dialog;
// a locked PIN is never asked for; and a page's object keeps its own last
// error. Signatures are checked with OpenSSL against the certificate.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>

#include <atomic>

#include "binding.h"
#include "dialog_text.h"
#include "last_error.h"
#include "opalgate_web.h"
#include "platform/cert.h"
#include "platform/digest.h"
#include "services_fixture.h"

namespace services_test {
namespace {

// The user PIN stored on every token; an answer other than this one counts as a wrong PIN.
constexpr const char* kPin = "12345678";

// A self-signed certificate and its private key, PEM, made once per key
// type: the token holds the key, so the chip can sign with it.
json keyedCertificate(const std::string& keyType) {
  // A static cache per key type, so every test in the run shares one key and certificate for each
  // type and pays for generation once.
  static std::map<std::string, json> made;
  if (made.count(keyType)) return made[keyType];
  // Any key type other than "ec-p256" gives a 1024-bit RSA key.
  EVP_PKEY* key = keyType == "ec-p256" ? EVP_EC_gen("P-256") : EVP_RSA_gen(1024);
  X509* cert = X509_new();
  // The version field counts from 0, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Valid from one hour before now until one year after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Web Holder"), -1, -1, 0);
  // The issuer is the subject, which makes the certificate self-signed by its own key.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // Writes into a memory BIO and copies the bytes out before BIO_free, because data points into
  // the BIO's own buffer.
  const auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  };
  made[keyType] = {{"pem", pem([&](BIO* b) { PEM_write_bio_X509(b, cert); })},
                   {"keyPem", pem([&](BIO* b) {
                      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                    })}};
  // Both objects can be freed here, since the cache keeps only the PEM text.
  X509_free(cert);
  EVP_PKEY_free(key);
  return made[keyType];
}

json tokenWith(const std::string& keyType, int retries) {
  json t = Token("KSW0001", "0102030405060708", "Web",
                 json::array({Container("web", keyedCertificate(keyType))}));
  // retries 0 gives a locked PIN, as the locked case below uses; max is fixed at 6.
  t["userPin"] = {{"value", kPin}, {"retries", static_cast<unsigned>(retries)}, {"max", 6u}};
  return t;
}

// A site that names the page, as the web bridge's does.
class PageSite final : public IHostPage {
 public:
  explicit PageSite(std::string origin) : origin_(std::move(origin)) {}
  // Only IUnknown and IHostPage are answered; any other interface sets *object to null.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IHostPage) {
      *object = static_cast<IHostPage*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Release never deletes, because the object is a member of Page, not a heap object.
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  HRESULT GetOrigin(BSTR* origin) override {
    *origin = com::BstrFromUtf8(origin_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::string origin_;
};

struct Page {
  // site is declared before control, so it is fully built when SetSite hands it over.
  explicit Page(const std::string& origin) : site(origin) {
    com::ComPtr<IObjectWithSite> withSite;
    EXPECT_EQ(control.dispatch()->QueryInterface(IID_IObjectWithSite, withSite.outVoid()), S_OK);
    withSite->SetSite(&site);
    EXPECT_EQ(control.dispatch()->QueryInterface(opalgate::IID_IOpalgateWeb, web.outVoid()), S_OK);
  }
  // Releases web and detaches the site in the destructor body, which runs before members are
  // destroyed, so control never points at a destroyed site.
  ~Page() {
    web.reset();
    com::ComPtr<IObjectWithSite> withSite;
    control.dispatch()->QueryInterface(IID_IObjectWithSite, withSite.outVoid());
    withSite->SetSite(nullptr);
  }
  PageSite site;
  Control control;
  com::ComPtr<opalgate::IOpalgateWeb> web;
};

struct Signed {
  // -1 and -2 are set before the call, so an output the call never writes shows up in the checks.
  LONG status = -1;
  LONG retriesLeft = -2;
  std::vector<uint8_t> signature;
};

std::string chosenCertificate(opalgate::IOpalgateWeb* web) {
  BSTR cert = nullptr;
  LONG status = -1;
  EXPECT_EQ(web->ChooseSigningCertificate(&cert, &status), S_OK);
  EXPECT_EQ(status, opalgate::kWebOk);
  // A null BSTR gives an empty string; SysFreeString accepts null.
  std::string text = cert ? com::Utf8FromBstr(cert) : "";
  SysFreeString(cert);
  return text;
}

Signed sign(opalgate::IOpalgateWeb* web, const std::string& cert, const std::string& padding,
            const std::vector<uint8_t>& digest) {
  // The digest is passed base64-encoded and the hash name is always SHA-256; only the padding
  // varies.
  com::Bstr c(cert), h("SHA-256"), p(padding),
      d(plat::cert::Base64Encode(digest.data(), digest.size()));
  BSTR signature = nullptr;
  Signed out;
  EXPECT_EQ(web->SignDigest(c.get(), h.get(), p.get(), d.get(), opalgate::kWebPurposeSign,
                            &signature, &out.retriesLeft, &out.status),
            S_OK);
  if (signature) {
    out.signature = *plat::digest::Base64Decode(com::Utf8FromBstr(signature));
    SysFreeString(signature);
  }
  return out;
}

// OpenSSL's verdict on `signature` over `digest` with the certificate's key.
bool verifies(const std::string& certBase64, const std::vector<uint8_t>& digest,
              const std::vector<uint8_t>& signature, bool pss) {
  // The certificate comes back as base64 DER, not as the cache's PEM.
  const auto der = *plat::digest::Base64Decode(certBase64);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // X509_get0_pubkey does not give up ownership, so only cert is freed below.
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // Each later step runs only if ok is still true; a failure anywhere makes the verdict false
  // without touching a null context.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
  std::vector<uint8_t> sig = signature;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // r ‖ s to the DER form OpenSSL verifies.
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The chip returns r and s as two equal halves; for P-256 that is 64 bytes, 32 each.
    // i2d_ECDSA_SIG turns them into the DER form EVP_PKEY_verify expects.
    const size_t half = signature.size() / 2;
    ECDSA_SIG_set0(s, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* out = nullptr;
    const int n = i2d_ECDSA_SIG(s, &out);
    sig.assign(out, out + n);
    OPENSSL_free(out);
    ECDSA_SIG_free(s);
  } else if (ok && pss) {
    // PSS with the salt as long as the digest: 32 bytes for SHA-256.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

class WebSignTest : public ServicesTest {};

TEST_F(WebSignTest, ChipSignsAfterThePinForEveryKeyKind) {
  const std::vector<uint8_t> digest = plat::digest::Compute(plat::digest::Hash::Sha256, "payment");
  const struct {
    const char* keyType;
    const char* padding;
  } cases[] = {{"rsa", "PKCS1.5"}, {"rsa", "PSS"}, {"ec-p256", "NONE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyType) + " " + c.padding);
    // Each case starts from a fresh token with 6 retries, so the previous case's key type and
    // retry count do not carry over.
    Remove("Reader A");
    Insert("Reader A", tokenWith(c.keyType, 6));
    DeviceChanged();
    Page page("https://bank.example");
    const std::string cert = chosenCertificate(page.web.get());
    // Scripts the next PIN dialog to answer with the right PIN.
    dialogs.AnswerPin(kPin);
    const Signed s = sign(page.web.get(), cert, c.padding, digest);
    ASSERT_EQ(s.status, opalgate::kWebOk);
    EXPECT_TRUE(verifies(cert, digest, s.signature, std::string(c.padding) == "PSS"));
    // A correct PIN leaves the retries at 6.
    EXPECT_EQ(s.retriesLeft, 6);
  }
}

TEST_F(WebSignTest, WrongCancelledAndLockedPins) {
  Insert("Reader A", tokenWith("rsa", 6));
  Page page("https://bank.example");
  const std::string cert = chosenCertificate(page.web.get());
  const std::vector<uint8_t> digest(32, 1);

  dialogs.AnswerPin("87654321");
  // One wrong PIN lowers the retries from 6 to 5 and returns no signature.
  Signed wrong = sign(page.web.get(), cert, "PKCS1.5", digest);
  EXPECT_EQ(wrong.status, opalgate::kWebPinWrong);
  EXPECT_EQ(wrong.retriesLeft, 5);
  EXPECT_TRUE(wrong.signature.empty());

  // nullopt scripts the dialog to be cancelled.
  dialogs.AnswerPin(std::nullopt);
  EXPECT_EQ(sign(page.web.get(), cert, "PKCS1.5", digest).status, opalgate::kWebCancelled);
  // A padding the key cannot use never shows the dialog.
  const int pinDialogs = dialogs.EnterPinCalls();
  EXPECT_EQ(sign(page.web.get(), cert, "NONE", digest).status, opalgate::kWebBadInput);

  Remove("Reader A");
  // A token with 0 retries is locked; the certificate chosen earlier is still the same one,
  // because keyedCertificate is cached.
  Insert("Reader A", tokenWith("rsa", 0));
  DeviceChanged();
  const Signed locked = sign(page.web.get(), cert, "PKCS1.5", digest);
  EXPECT_EQ(locked.status, opalgate::kWebPinLocked);
  // The scripted control reports the locked token through S_FALSE and its own last error code.
  EXPECT_EQ(page.control.Call("LoginTokenUI").hr, S_FALSE);
  EXPECT_EQ(page.control.Call("getErrorCode").number(), 1005);
  // Neither the locked signature nor LoginTokenUI asked for the PIN.
  EXPECT_EQ(dialogs.EnterPinCalls(), pinDialogs);

  Remove("Reader A");
  DeviceChanged();
  // With no token in the reader, SignDigest reports kWebNoToken.
  EXPECT_EQ(sign(page.web.get(), cert, "PKCS1.5", digest).status, opalgate::kWebNoToken);
}

TEST_F(WebSignTest, EachPageKeepsItsOwnLastError) {
  Insert("Reader A", tokenWith("rsa", 6));
  Page bank("https://bank.example");
  Page other("https://pay.example");
  // A control with no site records into the module-wide record, so it sees neither page's errors.
  Control plain;  // no page: the module-wide record
  // 1009 in the bank's page: bad arguments.
  EXPECT_EQ(bank.control.Call("changePassword", {NullText(), NullText(), NullText()}).hr, S_FALSE);
  EXPECT_EQ(bank.control.Call("getErrorCode").number(), 1009);
  EXPECT_EQ(other.control.Call("getErrorCode").number(), 0);
  EXPECT_EQ(plain.Call("getErrorCode").number(), 0);
  EXPECT_EQ(other.control.Call("GetLastErrorString", {Text("0")}).text(), "");
  // Within the page a success clears nothing.
  EXPECT_EQ(bank.control.Call("GetDeviceCount").hr, S_OK);
  EXPECT_EQ(bank.control.Call("getErrorCode").number(), 1009);
  // The web calls' failures are the page's too.
  dialogs.AnswerPin(std::nullopt);
  // The cancelled signature on the other page sets that page's code only; the bank's 1009 and the
  // module-wide 0 stay as they were.
  sign(other.web.get(), chosenCertificate(other.web.get()), "PKCS1.5", std::vector<uint8_t>(32));
  EXPECT_EQ(other.control.Call("getErrorCode").number(), 1008);
  EXPECT_EQ(bank.control.Call("getErrorCode").number(), 1009);
  EXPECT_EQ(plain.Call("getErrorCode").number(), 0);
}

// The dialogs' texts come from the language data in the language the call
// asks for, else the holder's; the middleware's own language stays as it was.
TEST_F(WebSignTest, DialogTextsFollowTheLanguageAskedFor) {
  Control control;
  // The first call binds the middleware, so Api() has its entry points for the checks below.
  control.Call("GetDeviceCount");  // binds the middleware
  const opalgate::EntryPoints& api = opalgate::Api();
  ASSERT_NE(api.LngGetDefaultItem, nullptr);
  // Saved so each case can check that the scope never changed the middleware's own language.
  const std::string before = api.LngGetDefaultItem();
  const struct {
    const char* tag;
    const char* caption;
    const char* ok;
  } cases[] = {{"zh-CN", "密码校验", "确定"},
               {"zh", "密码校验", "确定"},
               {"en", "Verify PIN", "OK"},
               {"EN-gb", "Verify PIN", "OK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The scope lasts one loop pass; "EN-gb" and "zh" show that tags match without regard to case
    // and that a region or bare language falls to its base language.
    opalgate::DialogLanguageScope language(opalgate::LangIdFromTag(c.tag));
    EXPECT_EQ(opalgate::DialogText("VerifyPinDlg", "CAPTION", "-"), c.caption);
    EXPECT_EQ(opalgate::DialogText("WebPinDlg", "IDOK", "-"), c.ok);
    EXPECT_EQ(api.LngGetDefaultItem(), before);
  }
  // An unknown tag and an empty tag both give 0.
  EXPECT_EQ(opalgate::LangIdFromTag("fr"), 0);
  EXPECT_EQ(opalgate::LangIdFromTag(""), 0);
}

}  // namespace
}  // namespace services_test
