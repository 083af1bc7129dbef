// The module loaded in this process: PIN rules, key pair templates, objects
// made, changed and destroyed, decryption in the chip, and what the module
// adds with the public key (verify, digest). Expected values come from
// OpenSSL and from the token image itself.
#include <dlfcn.h>
#include <openssl/ecdsa.h>
#include <p11-kit/pkcs11.h>

#include <set>

#include "pkcs11_fixture.h"

namespace {

using namespace p11test;

// Tests that drive the module's function list f inside this process. The helpers open sessions,
// look up objects and read attributes. They also read the token image file back, so results are
// checked against what was written to the token and not only against what the module answers.
class TokenTest : public InProcessTest {
 protected:
  // What another program sees: the module started afresh.
  void Restart() {
    // Finalize closes every session and drops every handle, so each caller opens a fresh session
    // afterwards. Whatever is still found after that was read back from the token.
    f->C_Finalize(nullptr);
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK lets the module use native locking without application-supplied mutex
    // callbacks.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
  }

  // Opens a read-write session on slot 0 and, with login, logs in as user passing kPin with a
  // length of 6. Failures are only recorded with EXPECT, so the returned handle may be 0 and later
  // calls then fail on their own.
  CK_SESSION_HANDLE Open(bool login = true) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    if (login) {
      EXPECT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);
    }
    return s;
  }
  // Runs one full Init/FindObjects/Final cycle and returns at most 32 handles. An empty template
  // matches every object the session can see. Final is needed before the session can start another
  // search.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t) {
    std::vector<CK_OBJECT_HANDLE> out(32);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t.data(), static_cast<CK_ULONG>(t.size())), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, out.data(), 32, &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    // Shrinks to the count actually returned: 3 matches give a vector of size 3.
    out.resize(n);
    return out;
  }
  std::vector<CK_OBJECT_HANDLE> OfClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    return Find(s, {{CKA_CLASS, &cls, sizeof cls}});
  }
  // Two-call pattern: a null buffer first gets the length, then a vector of that size is filled.
  // If the attribute cannot be read, the result is the one-byte value 0xEE. Flag reads that as
  // false and Text turns it into a one-character string, so a missing attribute fails the
  // comparison rather than stopping the test.
  std::vector<uint8_t> Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {0xEE};
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  bool Flag(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    const auto v = Attr(s, h, type);
    // A CK_BBOOL is one byte. Anything but a single CK_TRUE byte reads as false, including the
    // 0xEE returned on error.
    return v.size() == 1 && v[0] == CK_TRUE;
  }
  std::string Text(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    const auto v = Attr(s, h, type);
    return {v.begin(), v.end()};
  }
  // Reads the image file in the reader straight from disk, bypassing the module, and records a
  // failure if it does not load as Ok.
  softcard::TokenImage Image() {
    softcard::TokenImage im;
    EXPECT_EQ(softcard::LoadImageFile(m.ReaderImage(), im), softcard::LoadStatus::Ok);
    return im;
  }
  int ContainersInUse() {
    int n = 0;
    // inUse is added as a number, so each container marked in use counts one.
    for (const auto& c : Image().containers) n += c.inUse;
    return n;
  }
  // Returns the first key of that class and type, or 0 after recording a failure when none exists.
  CK_OBJECT_HANDLE Key(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    const auto found = Find(s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}});
    EXPECT_FALSE(found.empty());
    return found.empty() ? 0 : found[0];
  }
};

// Kept non-const because CK_ATTRIBUTE holds a non-const pValue pointer to them.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

TEST_F(TokenTest, PinsOutsideTheMiddlewaresRangeOrWithANulNeverReachTheChip) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(f->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulMaxPinLen, 16u);
  CK_SESSION_HANDLE s = Open(false);
  // Each PIN is either outside 6..16 bytes or contains a NUL byte. Their lengths are 7, 5, 17, 7
  // and 6, so the last one is in range and is refused only for its NUL.
  const std::string bad[] = {std::string("135790\0", 7), "13579", std::string(17, '1'),
                             std::string("135\0790", 7), std::string("13579\0", 6)};
  for (const std::string& pin : bad) {
    SCOPED_TRACE(pin.size());
    // Both Login and SetPIN, the latter with the correct old PIN, must refuse with
    // CKR_PIN_LEN_RANGE.
    EXPECT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f->C_SetPIN(s, (CK_UTF8CHAR_PTR)kPin, 6, (CK_UTF8CHAR_PTR)pin.data(), pin.size()),
              CKR_PIN_LEN_RANGE);
  }
  const softcard::TokenImage im = Image();
  // Checked in the image file after all ten refused calls (five PINs, two calls each).
  EXPECT_EQ(im.userPin.retries, im.userPin.maxRetries);                  // no try was spent
  EXPECT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);  // and the PIN is as it was
}

// One key-pair request that must fail: the mechanism, the public and private templates, and the
// exact return code expected.
struct TemplateCase {
  const char* what;
  CK_MECHANISM_TYPE mechanism;
  std::vector<CK_ATTRIBUTE> pub, priv;
  CK_RV expected;
};

TEST_F(TokenTest, KeyPairTemplatesTheChipCannotHonourCreateNothing) {
  CK_SESSION_HANDLE s = Open();
  CK_ULONG bits = 2048;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_BYTE exponent3[] = {0x03};
  CK_BYTE value[] = {1};
  const CK_ATTRIBUTE rsaBits = {CKA_MODULUS_BITS, &bits, sizeof bits};
  const CK_ATTRIBUTE ecParams = {CKA_EC_PARAMS, kP256, sizeof kP256};
  // Each case breaks one rule. Values the chip cannot honour give CKR_ATTRIBUTE_VALUE_INVALID,
  // halves that contradict each other or the key type give CKR_TEMPLATE_INCONSISTENT, and a
  // missing size gives CKR_TEMPLATE_INCOMPLETE.
  const std::vector<TemplateCase> cases = {
      {"session key pair",
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {rsaBits},
       {{CKA_TOKEN, &kFalse, 1}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"extractable",
       CKM_EC_KEY_PAIR_GEN,
       {ecParams},
       {{CKA_EXTRACTABLE, &kTrue, 1}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"not sensitive",
       CKM_EC_KEY_PAIR_GEN,
       {ecParams},
       {{CKA_SENSITIVE, &kFalse, 1}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC decrypting",
       CKM_EC_KEY_PAIR_GEN,
       {ecParams},
       {{CKA_DECRYPT, &kTrue, 1}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"exponent 3",
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {rsaBits, {CKA_PUBLIC_EXPONENT, exponent3, 1}},
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"public class in the private half",
       CKM_EC_KEY_PAIR_GEN,
       {ecParams},
       {{CKA_CLASS, &pubClass, sizeof pubClass}},
       CKR_TEMPLATE_INCONSISTENT},
      {"encrypt without decrypt",
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {rsaBits, {CKA_ENCRYPT, &kTrue, 1}},
       {{CKA_DECRYPT, &kFalse, 1}},
       CKR_TEMPLATE_INCONSISTENT},
      {"an attribute no key pair has",
       CKM_EC_KEY_PAIR_GEN,
       {ecParams},
       {{CKA_VALUE, value, 1}},
       CKR_TEMPLATE_INCONSISTENT},
      {"no size", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}, CKR_TEMPLATE_INCOMPLETE},
  };
  // Containers in use and visible objects are counted before the loop and again after it; equal
  // counts show that no refused call left a key, object or container behind.
  const int before = ContainersInUse();
  const size_t objects = Find(s, {}).size();
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.what);
    CK_MECHANISM mech = {c.mechanism, nullptr, 0};
    // Copies are made because C_GenerateKeyPair takes non-const attribute pointers while cases is
    // const.
    auto pub = c.pub;
    auto priv = c.priv;
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    EXPECT_EQ(f->C_GenerateKeyPair(s, &mech, pub.data(), static_cast<CK_ULONG>(pub.size()),
                                   priv.data(), static_cast<CK_ULONG>(priv.size()), &hPub, &hPriv),
              c.expected);
  }
  EXPECT_EQ(ContainersInUse(), before);
  EXPECT_EQ(Find(s, {}).size(), objects);
}

TEST_F(TokenTest, GeneratedKeysKeepTheChosenIdLabelAndUseAndSayTheyNeverLeftTheChip) {
  CK_SESSION_HANDLE s = Open();
  CK_ULONG bits = 2048;
  CK_BYTE id[] = {0xA1, 0xB2, 0xC3};
  char label[] = "bank key";
  struct Case {
    const char* what;
    CK_BBOOL decrypt;
  } const cases[] = {{"exchange key", CK_TRUE}, {"signature key", CK_FALSE}};
  // m.smallImage goes into the reader and the module restarts, so the session opened above no
  // longer applies and a new one is opened.
  m.Insert(m.smallImage);
  Restart();
  s = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last ID byte follows the decrypt flag, giving A1 B2 01 and A1 B2 00, so the second
    // case's finds never match the first case's keys.
    id[2] = c.decrypt;
    CK_BBOOL decrypt = c.decrypt;
    // The label is given only in the private template, yet both halves must report it after the
    // restart.
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE priv[] = {{CKA_ID, id, sizeof id},
                           {CKA_LABEL, label, sizeof label - 1},
                           {CKA_DECRYPT, &decrypt, 1},
                           {CKA_TOKEN, &kTrue, 1},
                           {CKA_SENSITIVE, &kTrue, 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 5, &hPub, &hPriv), CKR_OK);
    Restart();  // what is kept is on the token, not in this module
    s = Open();
    const auto found = Find(s, {{CKA_ID, id, sizeof id}});
    // Exactly two objects, the public and the private half, carry the ID.
    ASSERT_EQ(found.size(), 2u);
    for (CK_OBJECT_HANDLE h : found) {
      EXPECT_EQ(Text(s, h, CKA_LABEL), label);
      // CKA_LOCAL must be true on both halves, marking them as generated on the token.
      EXPECT_TRUE(Flag(s, h, CKA_LOCAL));
    }
    const CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    const auto key =
        Find(s, {{CKA_ID, id, sizeof id}, {CKA_CLASS, (void*)&privClass, sizeof privClass}});
    ASSERT_EQ(key.size(), 1u);
    // The private key's decrypt use must match the request. The signature key, asked for
    // CKA_DECRYPT false, must then get CKR_KEY_FUNCTION_NOT_PERMITTED from DecryptInit.
    EXPECT_EQ(Flag(s, key[0], CKA_DECRYPT), c.decrypt == CK_TRUE);
    EXPECT_TRUE(Flag(s, key[0], CKA_ALWAYS_SENSITIVE));
    EXPECT_TRUE(Flag(s, key[0], CKA_NEVER_EXTRACTABLE));
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_DecryptInit(s, &pkcs, key[0]),
              c.decrypt ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A new ID for the private key is kept on the token too.
    CK_BYTE renamed[] = {0x99, c.decrypt};
    CK_ATTRIBUTE newId = {CKA_ID, renamed, sizeof renamed};
    ASSERT_EQ(f->C_SetAttributeValue(s, key[0], &newId, 1), CKR_OK);
    Restart();
    s = Open();
    // The ID becomes 99 01 for the exchange key and 99 00 for the signature key. After the restart
    // exactly one object has it, so the public half kept its old ID.
    EXPECT_EQ(Find(s, {{CKA_ID, renamed, sizeof renamed}}).size(), 1u);
  }
}

TEST_F(TokenTest, ObjectsAreCreatedRenamedAndDestroyedOnTheTokenAndInTheSession) {
  CK_SESSION_HANDLE s = Open();
  CK_OBJECT_CLASS data = CKO_DATA;
  char app[] = "bank", secret[] = "account 42", visible[] = "public note";
  struct Case {
    const char* what;
    CK_BBOOL token, isPrivate;
    char* value;
  } const cases[] = {{"private token object", CK_TRUE, CK_TRUE, secret},
                     {"public token object", CK_TRUE, CK_FALSE, visible},
                     {"session object", CK_FALSE, CK_FALSE, visible}};
  // Handles in creation order: [0] private token object, [1] public token object, [2] session
  // object.
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_BBOOL token = c.token, isPrivate = c.isPrivate;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                        {CKA_TOKEN, &token, 1},
                        {CKA_PRIVATE, &isPrivate, 1},
                        {CKA_APPLICATION, app, sizeof app - 1},
                        {CKA_LABEL, (void*)c.what, strlen(c.what)},
                        {CKA_VALUE, c.value, strlen(c.value)}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 6, &h), CKR_OK);
    // The value is read back at once, before any restart.
    EXPECT_EQ(Text(s, h, CKA_VALUE), c.value);
    handles.push_back(h);
  }
  char renamed[] = "renamed";
  CK_ATTRIBUTE label = {CKA_LABEL, renamed, sizeof renamed - 1};
  // handles[1] is the public token object; its label becomes "renamed". CKA_CLASS cannot change
  // once the object exists.
  ASSERT_EQ(f->C_SetAttributeValue(s, handles[1], &label, 1), CKR_OK);
  CK_ATTRIBUTE fixed = {CKA_CLASS, &data, sizeof data};
  EXPECT_EQ(f->C_SetAttributeValue(s, handles[1], &fixed, 1), CKR_ATTRIBUTE_READ_ONLY);

  // Another program: token objects stay, the session object went with us;
  // the private one shows only after login.
  Restart();
  // Without login only public objects are visible.
  CK_SESSION_HANDLE other = Open(false);
  auto names = [&](CK_SESSION_HANDLE session) {
    std::set<std::string> out;
    for (CK_OBJECT_HANDLE h : OfClass(session, CKO_DATA)) out.insert(Text(session, h, CKA_LABEL));
    return out;
  };
  // The session object is gone and the private one is hidden, which leaves only the renamed public
  // object.
  EXPECT_EQ(names(other), (std::set<std::string>{"renamed"}));
  ASSERT_EQ(f->C_Login(other, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);
  EXPECT_EQ(names(other), (std::set<std::string>{"renamed", "private token object"}));
  // Snapshot taken while both token objects still exist, for the free-space comparison below.
  const softcard::TokenImage before = Image();
  // Both token objects are destroyed through the logged-in session.
  for (CK_OBJECT_HANDLE h : OfClass(other, CKO_DATA))
    EXPECT_EQ(f->C_DestroyObject(other, h), CKR_OK);
  EXPECT_TRUE(OfClass(other, CKO_DATA).empty());
  // Their files are gone from the chip and their space is back.
  const softcard::TokenImage after = Image();
  // The free space recorded in the image file must grow after the destroys.
  EXPECT_GT(after.freeSize, before.freeSize);
  EXPECT_EQ(after.FindEF(softcard::kFidContainerDF, 0x7F40), nullptr);
}

// A certificate for `spki` signed by a throwaway CA.
std::vector<uint8_t> CertificateFor(const std::vector<uint8_t>& spki, const char* cn) {
  // spki is DER; d2i_PUBKEY advances p past what it parsed.
  const unsigned char* p = spki.data();
  PkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  // A new CA key is made on each call, so the certificate chains to nothing. Only its subject and
  // public key matter to the token.
  PkeyPtr ca(EVP_EC_gen("P-256"));
  X509* x = X509_new();
  // Version value 2 selects X.509 v3, since the field counts from zero.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 3600 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The issuer is the subject name itself.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, pub.get());
  X509_sign(x, ca.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
  const int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

TEST_F(TokenTest, CertificatesLiveInTheirKeysContainerAndDestroyingTheKeyFreesIt) {
  CK_SESSION_HANDLE s = Open();
  // The token starts with two containers in use.
  ASSERT_EQ(ContainersInUse(), 2);
  CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BYTE id[] = {0x42};
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, kP256, sizeof kP256}, {CKA_ID, id, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_ID, id, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 1, &hPub, &hPriv), CKR_OK);
  // Every container is in use now.
  CK_OBJECT_HANDLE more[2];
  EXPECT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 1, &more[0], &more[1]), CKR_DEVICE_MEMORY);

  // The certificate carries the new key's CKA_PUBLIC_KEY_INFO, so it matches a key pair on the
  // token.
  std::vector<uint8_t> der = CertificateFor(Attr(s, hPub, CKA_PUBLIC_KEY_INFO), "Cert Holder");
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BYTE otherId[] = {0x43};
  // Creates a token certificate object with a one-byte ID and the given DER. No label is supplied.
  auto create = [&](CK_BYTE* withId, const std::vector<uint8_t>& value, CK_OBJECT_HANDLE* h) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cert, sizeof cert},
                        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_ID, withId, 1},
                        {CKA_VALUE, (void*)value.data(), value.size()}};
    return f->C_CreateObject(s, t, 5, h);
  };
  CK_OBJECT_HANDLE hCert = 0;
  // An ID that is not its key's, and a certificate of no key on the token.
  EXPECT_EQ(create(otherId, der, &hCert), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(create(id, CertificateFor(m.EcPublicKey(), "Stranger"), &hCert),
            CKR_TEMPLATE_INCONSISTENT);
  ASSERT_EQ(create(id, der, &hCert), CKR_OK);
  EXPECT_EQ(Attr(s, hCert, CKA_ID), std::vector<uint8_t>(id, id + 1));
  // The label is taken from the certificate's CN.
  EXPECT_EQ(Text(s, hCert, CKA_LABEL), "Cert Holder");
  // 0x22 >> 4 is 2 and 0x22 & 0x0F is 2; these are the two arguments of CertificateFid used to
  // find the certificate's file in the image.
  const CK_BYTE ref = 0x22;  // container 2, signature key (an EC key never decrypts)
  const softcard::TokenImage im = Image();
  const auto* ef =
      im.FindEF(softcard::kFidContainerDF, softcard::CertificateFid(ref >> 4, ref & 0x0F));
  ASSERT_NE(ef, nullptr);
  // The file must hold exactly the DER given to C_CreateObject.
  EXPECT_EQ(ef->data, der);

  // The public half goes only with its private key; with that the
  // certificate goes and the container is free.
  EXPECT_EQ(f->C_DestroyObject(s, hPub), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(f->C_DestroyObject(s, hPriv), CKR_OK);
  // The public key and the certificate with ID 0x42 are gone along with the private key.
  EXPECT_TRUE(Find(s, {{CKA_ID, id, 1}}).empty());
  // Back to the two containers of the start. The generation below then succeeds in the freed
  // container.
  EXPECT_EQ(ContainersInUse(), 2);
  EXPECT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 1, &hPub, &hPriv), CKR_OK);
}

// hash is 0 for PKCS#1 v1.5. That selects no OAEP parameters and skips the OAEP settings on the
// OpenSSL side. padding is the OpenSSL constant matching the mechanism.
struct DecryptCase {
  const char* what;
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE hash;  // OAEP
  int padding;
};

TEST_F(TokenTest, ExchangeKeyDecryptsInTheChipWhatOpenSslEncryptedToItsCertificate) {
  CK_SESSION_HANDLE s = Open();
  // The RSA public key comes from the token's certificate, so OpenSSL encrypts to the key pair the
  // token holds.
  PkeyPtr rsa = CertificateKey(m.Certificate());
  ASSERT_TRUE(rsa);
  const CK_OBJECT_HANDLE key = Key(s, CKO_PRIVATE_KEY, CKK_RSA);
  const std::string message = "session key 0123456789abcdef";
  const DecryptCase cases[] = {
      {"PKCS#1 v1.5", CKM_RSA_PKCS, 0, RSA_PKCS1_PADDING},
      {"OAEP SHA-1", CKM_RSA_PKCS_OAEP, CKM_SHA_1, RSA_PKCS1_OAEP_PADDING},
      {"OAEP SHA-256", CKM_RSA_PKCS_OAEP, CKM_SHA256, RSA_PKCS1_OAEP_PADDING}};
  for (const DecryptCase& c : cases) {
    SCOPED_TRACE(c.what);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding);
    // For the PKCS#1 v1.5 case md is picked but never used.
    const EVP_MD* md = c.hash == CKM_SHA256 ? EVP_sha256() : EVP_sha1();
    if (c.hash) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    }
    std::vector<uint8_t> cipher(256);
    size_t n = cipher.size();
    ASSERT_EQ(
        EVP_PKEY_encrypt(ctx, cipher.data(), &n,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_PKEY_CTX_free(ctx);
    CK_RSA_PKCS_OAEP_PARAMS oaep = {c.hash, c.hash == CKM_SHA256 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA1,
                                    CKZ_DATA_SPECIFIED, nullptr, 0};
    // Parameters are passed only for OAEP. PKCS#1 v1.5 gets a null parameter pointer and length 0.
    CK_MECHANISM mech = {c.mechanism, c.hash ? &oaep : nullptr, c.hash ? sizeof oaep : 0};
    ASSERT_EQ(f->C_DecryptInit(s, &mech, key), CKR_OK);
    CK_BYTE plain[256];
    CK_ULONG length = 0;
    ASSERT_EQ(f->C_Decrypt(s, cipher.data(), 256, nullptr, &length), CKR_OK);  // a length query
    // The length query answers with the upper bound of 256, not the plaintext size.
    EXPECT_EQ(length, 256u);
    length = 4;  // too small for the answer: the operation stays
    ASSERT_EQ(f->C_Decrypt(s, cipher.data(), 256, plain, &length), CKR_BUFFER_TOO_SMALL);
    // After CKR_BUFFER_TOO_SMALL the exact plaintext length comes back: 28 bytes for this message.
    // The same operation is then completed with that length.
    EXPECT_EQ(length, message.size());
    ASSERT_EQ(f->C_Decrypt(s, cipher.data(), 256, plain, &length), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), length), message);

    // A changed ciphertext fails in the chip, a short one before it.
    cipher[100] ^= 0x01;
    length = sizeof plain;
    // A C_Decrypt that fails with anything but CKR_BUFFER_TOO_SMALL ends the operation, so
    // DecryptInit runs again before each attempt.
    ASSERT_EQ(f->C_DecryptInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(f->C_Decrypt(s, cipher.data(), 256, plain, &length), CKR_ENCRYPTED_DATA_INVALID);
    ASSERT_EQ(f->C_DecryptInit(s, &mech, key), CKR_OK);
    // 255 bytes is one short of the 256 used above and must be refused with
    // CKR_ENCRYPTED_DATA_LEN_RANGE.
    EXPECT_EQ(f->C_Decrypt(s, cipher.data(), 255, plain, &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  // OAEP the chip does not do, and a key that is not for decryption.
  CK_RSA_PKCS_OAEP_PARAMS sha384 = {CKM_SHA384, CKG_MGF1_SHA384, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM bad = {CKM_RSA_PKCS_OAEP, &sha384, sizeof sha384};
  // OAEP with SHA-384 is refused already at init.
  EXPECT_EQ(f->C_DecryptInit(s, &bad, key), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // An RSA mechanism with the EC private key is refused as the wrong key type.
  EXPECT_EQ(f->C_DecryptInit(s, &pkcs, Key(s, CKO_PRIVATE_KEY, CKK_EC)), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(TokenTest, VerifyAndDigestAgreeWithOpenSslAndRandomComesFromTheChip) {
  CK_SESSION_HANDLE s = Open();
  const std::string message = "Pay 100 to Bob";
  // PSS with SHA-256 as both hash and MGF1 hash, and a 32-byte salt.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    CK_MECHANISM mechanism;
    CK_KEY_TYPE keyType;
  } const cases[] = {{{CKM_SHA256_RSA_PKCS, nullptr, 0}, CKK_RSA},
                     {{CKM_SHA1_RSA_PKCS, nullptr, 0}, CKK_RSA},
                     {{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, CKK_RSA},
                     {{CKM_ECDSA_SHA256, nullptr, 0}, CKK_EC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism.mechanism);
    CK_MECHANISM mech = c.mechanism;
    // Signing uses the token's private key of the case's type. Verification below uses the
    // matching public key object through the module.
    ASSERT_EQ(f->C_SignInit(s, &mech, Key(s, CKO_PRIVATE_KEY, c.keyType)), CKR_OK);
    CK_BYTE sig[256];
    // n enters as the buffer size, 256, and leaves as the signature length.
    CK_ULONG n = sizeof sig;
    ASSERT_EQ(f->C_Sign(s, (CK_BYTE_PTR)message.data(), message.size(), sig, &n), CKR_OK);
    const CK_OBJECT_HANDLE pub = Key(s, CKO_PUBLIC_KEY, c.keyType);
    ASSERT_EQ(f->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(f->C_Verify(s, (CK_BYTE_PTR)message.data(), message.size(), sig, n), CKR_OK);
    // Flips one bit in the middle byte. The multi-part Update/Final path must then report
    // CKR_SIGNATURE_INVALID, after single-part C_Verify accepted the intact signature.
    sig[n / 2] ^= 0x40;
    ASSERT_EQ(f->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(f->C_VerifyUpdate(s, (CK_BYTE_PTR)message.data(), message.size()), CKR_OK);
    EXPECT_EQ(f->C_VerifyFinal(s, sig, n), CKR_SIGNATURE_INVALID);
  }

  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &sha256), CKR_OK);
  CK_BYTE digest[32];
  CK_ULONG n = sizeof digest;
  ASSERT_EQ(f->C_Digest(s, (CK_BYTE_PTR)message.data(), message.size(), digest, &n), CKR_OK);
  // The digest is compared as raw bytes with OpenSSL's SHA-256 of the same message.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), n), Digest(EVP_sha256(), message));

  std::vector<CK_BYTE> a(300), b(300);
  ASSERT_EQ(f->C_GenerateRandom(s, a.data(), 300), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(s, b.data(), 300), CKR_OK);
  // Two 300-byte draws must differ.
  EXPECT_NE(a, b);
  CK_BYTE seed[8] = {};
  // Seeding must be refused with CKR_RANDOM_SEED_NOT_SUPPORTED.
  EXPECT_EQ(f->C_SeedRandom(s, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
}

}  // namespace
