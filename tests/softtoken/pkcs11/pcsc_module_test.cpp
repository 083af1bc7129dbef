// The module over the PC/SC path: tokenctl's image with keys presented by
// ks-vicc through the test's own pcscd, with no reader folder holding it, so
// every APDU goes reader library -> pcscd -> vpcd -> ks-vicc.
#include <dlfcn.h>
#include <openssl/ecdsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>

#include "../../common/outside_loaders.h"
#include "pcsc_test_support.h"
#include "pkcs11_fixture.h"

namespace {

using p11test::kPin;
using p11test::Machine;
namespace fs = std::filesystem;

std::string Trimmed(const unsigned char* padded, size_t size) {
  std::string s(reinterpret_cast<const char*>(padded), size);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// PKCS#11 gives ECDSA as r || s; OpenSSL verifies the DER form.
std::string EcdsaDer(const std::string& raw) {
  const size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(p, static_cast<int>(half), nullptr),
                 BN_bin2bn(p + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

class PcscModuleTest : public kspcsc::PcscTest {
 protected:
  static void SetUpTestSuite() {
    // The images first: the machine sets its own KS_ROOT, which the PC/SC
    // root then replaces, so its reader folder is never seen by the module.
    Machine::Get();
    PcscTest::SetUpTestSuite();
  }

  void SetUp() override {
    PcscTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::copy_file(Machine::Get().keysImage, image_, fs::copy_options::overwrite_existing);
    p11test::LoadModule(f);
  }
  void TearDown() override {
    if (f) f->C_Finalize(nullptr);
    PcscTest::TearDown();
  }

  std::vector<CK_SLOT_ID> Slots(CK_BBOOL tokenPresent) {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(tokenPresent, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f->C_GetSlotList(tokenPresent, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }
  std::string Description(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(f->C_GetSlotInfo(slot, &info), CKR_OK);
    return Trimmed(info.slotDescription, sizeof info.slotDescription);
  }
  CK_OBJECT_HANDLE PrivateKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(n, 1u);
    return h;
  }

  CK_FUNCTION_LIST_PTR f = nullptr;
};

TEST_F(PcscModuleTest, SignsThroughPcscdAndTheTokenGoesWhenTheCardIsPulled) {
  InsertCard();
  ASSERT_TRUE(fs::is_empty(root_ / "readers"));  // only pcscd's reader holds the token

  // Exactly one slot has a token, and it is vpcd's reader.
  const std::vector<CK_SLOT_ID> present = Slots(CK_TRUE);
  ASSERT_EQ(present.size(), 1u);
  const CK_SLOT_ID slot = present[0];
  EXPECT_EQ(Description(slot), kspcsc::Pcscd::Reader());
  CK_TOKEN_INFO token{};
  ASSERT_EQ(f->C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_EQ(Trimmed(token.label, sizeof token.label), "T1");

  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);

  p11test::PkeyPtr rsa = p11test::CertificateKey(Machine::Get().Certificate());
  p11test::PkeyPtr ec = p11test::PublicKey(Machine::Get().EcPublicKey());
  ASSERT_TRUE(rsa && ec);
  const CK_OBJECT_HANDLE rsaKey = PrivateKey(s, CKK_RSA), ecKey = PrivateKey(s, CKK_EC);
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* name;
    CK_MECHANISM mechanism;
    EVP_PKEY* key;
    bool pss;
  };
  const Case cases[] = {
      {"SHA256-RSA-PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, rsa.get(), false},
      {"SHA256-RSA-PKCS-PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, rsa.get(), true},
      {"ECDSA-SHA256", {CKM_ECDSA_SHA256, nullptr, 0}, ec.get(), false},
  };
  const std::string message = "Pay 100 to Bob over PC/SC";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isEc = c.key == ec.get();
    CK_MECHANISM mechanism = c.mechanism;
    ASSERT_EQ(f->C_SignInit(s, &mechanism, isEc ? ecKey : rsaKey), CKR_OK);
    unsigned char sig[512];
    CK_ULONG n = sizeof sig;
    ASSERT_EQ(f->C_Sign(s, (CK_BYTE_PTR)message.data(), message.size(), sig, &n), CKR_OK);
    std::string signature(reinterpret_cast<char*>(sig), n);
    EXPECT_EQ(n, isEc ? 64u : 256u);
    if (isEc) signature = EcdsaDer(signature);
    EXPECT_TRUE(p11test::Verifies(c.key, EVP_sha256(), c.pss, message, signature));
    // A flipped bit must fail, so the verdict above is not vacuous.
    signature[signature.size() / 2] ^= 0x01;
    EXPECT_FALSE(p11test::Verifies(c.key, EVP_sha256(), c.pss, message, signature));
  }

  // ks-vicc stops: the slot stays, its token is gone, and the session's key
  // no longer signs.
  RemoveCard();
  ASSERT_TRUE(
      kspcsc::WaitFor([&] { return f->C_GetTokenInfo(slot, &token) == CKR_TOKEN_NOT_PRESENT; }));
  const std::vector<CK_SLOT_ID> all = Slots(CK_FALSE);
  EXPECT_NE(std::find(all.begin(), all.end(), slot), all.end());
  EXPECT_TRUE(Slots(CK_TRUE).empty());
  CK_SLOT_INFO info{};
  ASSERT_EQ(f->C_GetSlotInfo(slot, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const CK_RV rv = f->C_SignInit(s, &mechanism, rsaKey);
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
}

// Other programs on the same token: one that only looks, one that logs in
// and out (its logout resets the card). The login here holds through both,
// as PKCS#11 says a session stays in the user state until C_Logout.
TEST_F(PcscModuleTest, ALoginHoldsWhileOtherProgramsUseTheToken) {
  KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();  // pkcs11-tool loads the module too
  InsertCard();
  const std::vector<CK_SLOT_ID> present = Slots(CK_TRUE);
  ASSERT_EQ(present.size(), 1u);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(present[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);
  const CK_OBJECT_HANDLE key = PrivateKey(s, CKK_EC);
  p11test::PkeyPtr ec = p11test::PublicKey(Machine::Get().EcPublicKey());
  const std::vector<std::vector<std::string>> others = {
      {"--list-slots"}, {"--list-objects"}, {"--login", "--pin", kPin, "--list-objects"}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.back());
    for (int round = 0; round < 2; ++round) {
      p11test::Result r = Machine::Get().Tool(other);
      ASSERT_EQ(r.code, 0) << r.out;
      CK_SESSION_INFO info{};
      ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
      EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
      CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
      ASSERT_EQ(f->C_SignInit(s, &mechanism, key), CKR_OK);
      const std::string message = "still logged in";
      unsigned char sig[64];
      CK_ULONG n = sizeof sig;
      ASSERT_EQ(f->C_Sign(s, (CK_BYTE_PTR)message.data(), message.size(), sig, &n), CKR_OK);
      EXPECT_TRUE(p11test::Verifies(ec.get(), EVP_sha256(), false, message,
                                    EcdsaDer(std::string(reinterpret_cast<char*>(sig), n))));
    }
  }
}

}  // namespace
