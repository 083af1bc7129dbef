// The module through pkcs11-tool (opensc) and, for what a command-line tool
// cannot time, loaded in-process with dlopen.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <future>
#include <thread>

#include "outside_loaders.h"
#include "pkcs11_fixture.h"

namespace {

using namespace p11test;

class Pkcs11ToolTest : public ::testing::Test {
 protected:
  // Every test in this fixture drives outside programs, so the skip check runs before each one.
  void SetUp() override { KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US(); }
  Machine& m = Machine::Get();
};

// Returns the text after the first "ID:" that follows the first occurrence of `after`, without its
// leading spaces and up to the end of that line, or empty when either is missing; for example
// "Private Key Object; RSA ... ID:   0e11\n" gives "0e11".
std::string Id(const std::string& listing, const std::string& after) {
  const size_t at = listing.find(after);
  const size_t id = listing.find("ID:", at);
  if (at == std::string::npos || id == std::string::npos) return {};
  const size_t begin = listing.find_first_not_of(' ', id + 3);
  return listing.substr(begin, listing.find('\n', begin) - begin);
}

TEST_F(Pkcs11ToolTest, ListsReadersAsSlotsAndShowsPrivateKeysOnlyAfterLogin) {
  m.Insert(m.keysImage);
  Result slots = m.Tool({"--list-slots"});
  ASSERT_EQ(slots.code, 0) << slots.out;
  EXPECT_NE(slots.out.find("Slot 0 (0x0): R0"), std::string::npos) << slots.out;
  EXPECT_NE(slots.out.find("token label        : T1"), std::string::npos) << slots.out;
  // The expected serial is KS followed by the last ten digits of the hwSerial in keys.json.
  EXPECT_NE(slots.out.find("serial num         : KS0405060708"), std::string::npos) << slots.out;
  EXPECT_NE(slots.out.find("login required"), std::string::npos);
  EXPECT_NE(slots.out.find("token initialized"), std::string::npos);

  Result open = m.Tool({"--list-objects"});
  ASSERT_EQ(open.code, 0) << open.out;
  EXPECT_NE(open.out.find("Certificate Object; type = X.509 cert\n  label:      Alice Example"),
            std::string::npos)
      << open.out;
  // Without a login the listing must hold no private keys at all.
  EXPECT_EQ(open.out.find("Private Key Object"), std::string::npos) << open.out;

  Result all = m.Tool({"--login", "--pin", kPin, "--list-objects"});
  ASSERT_EQ(all.code, 0) << all.out;
  EXPECT_NE(all.out.find("Private Key Object; RSA"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Private Key Object; EC"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Access:     sensitive"), std::string::npos) << all.out;
  // The certificate and its keys share one ID; the key without one has its own.
  const std::string certId = Id(all.out, "Certificate Object");
  // 40 hex digits, a 20-byte ID.
  EXPECT_EQ(certId.size(), 40u);
  EXPECT_EQ(Id(all.out, "Private Key Object; RSA"), certId);
  EXPECT_NE(Id(all.out, "Private Key Object; EC"), certId);
}

// input chooses what goes into the tool's input file: the message itself for mechanisms that hash
// in the token, its digest for raw ECDSA and RSA-PKCS-PSS, or a DigestInfo plus the digest for
// RSA-PKCS; md is the hash OpenSSL verifies with, and extra is appended to the command.
struct MechanismCase {
  const char* mechanism;
  bool ec;
  enum Input { Message, Hash, DigestInfo256 } input;
  const EVP_MD* (*md)();
  bool pss;
  std::vector<std::string> extra;
};

TEST_F(Pkcs11ToolTest, EachMechanismSignsAndOpenSslVerifiesAgainstTheTokensPublicKey) {
  m.Insert(m.keysImage);
  Result list = m.Tool({"--login", "--pin", kPin, "--list-objects"});
  // The IDs come from the logged-in listing, since private keys are not listed without a login.
  const std::string rsaId = Id(list.out, "Private Key Object; RSA");
  const std::string ecId = Id(list.out, "Private Key Object; EC");
  PkeyPtr rsa = CertificateKey(m.Certificate());
  PkeyPtr ec = PublicKey(m.EcPublicKey());
  ASSERT_TRUE(rsa && ec);
  const std::string message = "Pay 100 to Bob";
  // For the ECDSA cases, --signature-format openssl makes the tool write the DER form that
  // Verifies parses.
  const std::vector<MechanismCase> cases = {
      {"RSA-PKCS", false, MechanismCase::DigestInfo256, EVP_sha256, false, {}},
      {"SHA256-RSA-PKCS", false, MechanismCase::Message, EVP_sha256, false, {}},
      {"SHA384-RSA-PKCS", false, MechanismCase::Message, EVP_sha384, false, {}},
      {"SHA512-RSA-PKCS", false, MechanismCase::Message, EVP_sha512, false, {}},
      {"RSA-PKCS-PSS",
       false,
       MechanismCase::Hash,
       EVP_sha256,
       true,
       {"--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len", "-1"}},
      {"SHA256-RSA-PKCS-PSS",
       false,
       MechanismCase::Message,
       EVP_sha256,
       true,
       {"--mgf", "MGF1-SHA256", "--salt-len", "-1"}},
      {"ECDSA", true, MechanismCase::Hash, EVP_sha256, false, {"--signature-format", "openssl"}},
      {"ECDSA-SHA256",
       true,
       MechanismCase::Message,
       EVP_sha256,
       false,
       {"--signature-format", "openssl"}},
  };
  for (const MechanismCase& c : cases) {
    SCOPED_TRACE(c.mechanism);
    std::string input = message;
    // The token signs the digest as given, while Verifies hashes the message itself, so both must
    // use c.md.
    if (c.input == MechanismCase::Hash) input = Digest(c.md(), message);
    if (c.input == MechanismCase::DigestInfo256) {
      // SHA-256 DigestInfo header (RFC 8017).
      const unsigned char header[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
      // RSA-PKCS pads and signs the bytes exactly as given, so the DigestInfo is built here: 19
      // header bytes plus 32 digest bytes make 51.
      input = std::string(reinterpret_cast<const char*>(header), sizeof header) +
              Digest(EVP_sha256(), message);
    }
    WriteAll(m.root / "in", input);
    std::vector<std::string> args = {"--login",
                                     "--pin",
                                     kPin,
                                     "--sign",
                                     "--mechanism",
                                     c.mechanism,
                                     "--id",
                                     c.ec ? ecId : rsaId,
                                     "--input-file",
                                     (m.root / "in").string(),
                                     "--output-file",
                                     (m.root / "sig").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = m.Tool(args);
    ASSERT_EQ(r.code, 0) << r.out;
    // Verification always uses the plain message, whatever form of input the tool signed.
    EXPECT_TRUE(
        Verifies(c.ec ? ec.get() : rsa.get(), c.md(), c.pss, message, ReadAll(m.root / "sig")));
  }
}

TEST_F(Pkcs11ToolTest, WrongPinCountsDownOnTheChipAndALockedPinIsReported) {
  m.Insert(m.smallImage);
  struct Step {
    const char* pin;
    const char* error;  // in pkcs11-tool's output; nullptr: success
    const char* flag;   // in the token flags afterwards
    const char* shown;  // tokenctl's count afterwards
  } const steps[] = {
      {"000000", "CKR_PIN_INCORRECT", "user PIN count low", "2 of 3 tries left"},
      {kPin, nullptr, "PIN initialized", "3 of 3 tries left"},  // a right PIN resets the count
      {"000000", "CKR_PIN_INCORRECT", "user PIN count low", "2 of 3 tries left"},
      {"000000", "CKR_PIN_INCORRECT", "final user PIN try", "1 of 3 tries left"},
      {"000000", "CKR_PIN_LOCKED", "user PIN locked", "0 of 3 tries left"},
      {kPin, "CKR_PIN_LOCKED", "user PIN locked", "0 of 3 tries left"},
  };
  // The steps run in order on one token, each relying on the count the one before left: a right
  // PIN restores 3 tries, three wrong ones then use them all, and after that even the right PIN is
  // refused.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.pin) + " -> " + (s.error ? s.error : "ok"));
    Result login = m.Tool({"--login", "--pin", s.pin, "--list-objects"});
    if (s.error) {
      EXPECT_NE(login.code, 0);
      EXPECT_NE(login.out.find(s.error), std::string::npos) << login.out;
    } else {
      EXPECT_EQ(login.code, 0) << login.out;
    }
    // The module's token flags and the chip's own count are both checked, so the two must agree
    // after every step.
    EXPECT_NE(m.Tool({"--list-slots"}).out.find(s.flag), std::string::npos);
    EXPECT_NE(m.Tokenctl({"show", "--reader", kReader}).out.find(s.shown), std::string::npos);
  }
}

TEST_F(Pkcs11ToolTest, TwoProcessesSignOnOneTokenAtOnce) {
  m.Insert(m.keysImage);
  Result list = m.Tool({"--login", "--pin", kPin, "--list-objects"});
  const std::string id = Id(list.out, "Private Key Object; RSA");
  PkeyPtr rsa = CertificateKey(m.Certificate());
  const std::string message = "two at once";
  WriteAll(m.root / "both", message);
  // Each thread runs four sign commands, each in its own process, writing to its own signature
  // file so the two never overwrite each other's output.
  auto signer = [&](int who) {
    int good = 0;
    for (int i = 0; i < 4; ++i) {
      const fs::path sig = m.root / ("sig-" + std::to_string(who));
      Result r =
          m.Tool({"--login", "--pin", kPin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id,
                  "--input-file", (m.root / "both").string(), "--output-file", sig.string()});
      if (r.code == 0 && Verifies(rsa.get(), EVP_sha256(), false, message, ReadAll(sig))) ++good;
    }
    return good;
  };
  // launch::async makes two real threads, so the two threads' processes overlap on the token.
  auto first = std::async(std::launch::async, signer, 1);
  auto second = std::async(std::launch::async, signer, 2);
  EXPECT_EQ(first.get(), 4);
  EXPECT_EQ(second.get(), 4);
  softcard::TokenImage im;
  EXPECT_EQ(softcard::LoadImageFile(m.ReaderImage(), im), softcard::LoadStatus::Ok);
  // Equal counts show that no concurrent login was counted as a wrong PIN.
  EXPECT_EQ(im.userPin.retries, im.userPin.maxRetries);
}

TEST_F(Pkcs11ToolTest, SoSetsANewUserPinOnALockedTokenWithoutKeysAndOnlyThere) {
  m.Insert(m.smallImage);
  // Three wrong PINs use up the small image's three tries and lock the user PIN.
  for (int i = 0; i < 3; ++i) m.Tool({"--login", "--pin", "000000", "--list-objects"});
  ASSERT_NE(m.Tool({"--list-slots"}).out.find("user PIN locked"), std::string::npos);
  auto initPin = [&](const char* soPin) {
    return m.Tool(
        {"--login", "--login-type", "so", "--so-pin", soPin, "--init-pin", "--new-pin", "246810"});
  };
  // Reloads the reader's image on every call, so two calls in one expression see the same state.
  auto soTries = [&] {
    softcard::TokenImage im;
    EXPECT_EQ(softcard::LoadImageFile(m.ReaderImage(), im), softcard::LoadStatus::Ok);
    return std::make_pair(im.soKey.retries, im.soKey.maxRetries);
  };
  // A wrong SO PIN costs an SO try and changes nothing.
  Result wrong = initPin("87654321");
  EXPECT_NE(wrong.code, 0);
  EXPECT_NE(wrong.out.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong.out;
  // One try fewer than the maximum.
  EXPECT_EQ(soTries().first + 1, soTries().second);
  Result right = initPin("12345678");
  ASSERT_EQ(right.code, 0) << right.out;
  // A right SO PIN restores the SO count to its maximum.
  EXPECT_EQ(soTries().first, soTries().second);
  EXPECT_EQ(m.Tool({"--login", "--pin", "246810", "--list-objects"}).code, 0);
  EXPECT_NE(m.Tool({"--list-slots"}).out.find("PIN initialized"), std::string::npos);

  // With keys sealed under the old PIN the chip keeps that PIN.
  m.Insert(m.keysImage);
  // The keys image has the same SO PIN, so this refusal comes from the sealed keys, not from the
  // PIN.
  Result kept = initPin("12345678");
  EXPECT_NE(kept.code, 0);
  EXPECT_NE(kept.out.find("(0x1b)"), std::string::npos) << kept.out;  // CKR_ACTION_PROHIBITED
  // The old user PIN still opens the token.
  EXPECT_EQ(m.Tool({"--login", "--pin", kPin, "--list-objects"}).code, 0);
}

TEST_F(Pkcs11ToolTest, DecryptsInTheChipAndVerifiesAndHashesInTheModule) {
  m.Insert(m.keysImage);
  Result list = m.Tool({"--login", "--pin", kPin, "--list-objects"});
  const std::string id = Id(list.out, "Private Key Object; RSA");
  const std::string d = m.root.string() + "/";
  const std::vector<uint8_t> certificate = m.Certificate();
  WriteAll(m.root / "holder.der", std::string(certificate.begin(), certificate.end()));
  // The holder's public key is written as PEM so that pkeyutl can encrypt with -pubin.
  ASSERT_EQ(p11test::Run({KS_OPENSSL, "x509", "-inform", "DER", "-in", d + "holder.der", "-pubkey",
                          "-noout", "-out", d + "holder.pub"},
                         m.root)
                .code,
            0);
  const std::string message = "key for the statement";
  WriteAll(m.root / "secret", message);
  struct Case {
    const char* mechanism;
    std::vector<std::string> encrypt, decrypt;
  } const cases[] = {
      {"RSA-PKCS", {"-pkeyopt", "rsa_padding_mode:pkcs1"}, {}},
      {"RSA-PKCS-OAEP",
       {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
        "rsa_mgf1_md:sha256"},
       {"--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"}},
      {"RSA-PKCS-OAEP",
       {"-pkeyopt", "rsa_padding_mode:oaep"},
       {"--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1"}},
  };
  for (const Case& c : cases) {
    // The two OAEP cases share a mechanism name, so the trace adds the hash from c.decrypt[1] to
    // tell them apart.
    SCOPED_TRACE(std::string(c.mechanism) + (c.decrypt.empty() ? "" : " " + c.decrypt[1]));
    std::vector<std::string> encrypt = {KS_OPENSSL, "pkeyutl",        "-encrypt", "-pubin",
                                        "-inkey",   d + "holder.pub", "-in",      d + "secret",
                                        "-out",     d + "cipher"};
    // The encryption options must match the decryption options; the last case names no hash, which
    // OpenSSL's OAEP takes as SHA-1, the hash the tool is then told to use.
    encrypt.insert(encrypt.end(), c.encrypt.begin(), c.encrypt.end());
    ASSERT_EQ(p11test::Run(encrypt, m.root).code, 0);
    std::vector<std::string> decrypt = {
        "--login", "--pin", kPin,           "--decrypt",  "--mechanism",   c.mechanism,
        "--id",    id,      "--input-file", d + "cipher", "--output-file", d + "plain"};
    decrypt.insert(decrypt.end(), c.decrypt.begin(), c.decrypt.end());
    Result r = m.Tool(decrypt);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(ReadAll(m.root / "plain"), message);
  }

  // A signature from the chip verifies in the module; a changed one does not.
  ASSERT_EQ(m.Tool({"--login", "--pin", kPin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id",
                    id, "--input-file", d + "secret", "--output-file", d + "sig"})
                .code,
            0);
  auto verify = [&] {
    return m.Tool({"--verify", "--mechanism", "SHA256-RSA-PKCS", "--id", id, "--input-file",
                   d + "secret", "--signature-file", d + "sig"});
  };
  Result good = verify();
  EXPECT_NE(good.out.find("Signature is valid"), std::string::npos) << good.out;
  std::string sig = ReadAll(m.root / "sig");
  // An RSA-2048 signature is 256 bytes long, so byte 10 is always in range.
  sig[10] ^= 0x01;
  WriteAll(m.root / "sig", sig);
  Result bad = verify();
  // Only the success text is checked here, not the exit code.
  EXPECT_EQ(bad.out.find("Signature is valid"), std::string::npos) << bad.out;

  Result hash = m.Tool({"--hash", "--mechanism", "SHA256", "--input-file", d + "secret",
                        "--output-file", d + "digest"});
  ASSERT_EQ(hash.code, 0) << hash.out;
  // Hashing runs in the module without a login, and its result is compared with OpenSSL's digest.
  EXPECT_EQ(ReadAll(m.root / "digest"), Digest(EVP_sha256(), message));
}

// The module loaded in this process, as a browser loads it.
class ModuleTest : public InProcessTest {
 protected:
  CK_SESSION_HANDLE LoggedIn() {
    CK_SESSION_HANDLE s = 0;
    // Slot 0 is R0, the only reader; without CKF_RW_SESSION the session is read-only.
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);
    return s;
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
  // Returns the slot reported by the event, 98 when the wait itself fails, or 97 on a timeout; the
  // tests expect 0, the slot of R0.
  CK_SLOT_ID WaitForEvent() {
    // The reader library reports through inotify; a lost event would hang
    // here, so the wait runs on its own thread with a generous bound.
    auto event = std::async(std::launch::async, [this] {
      CK_SLOT_ID slot = 99;
      return f->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK ? slot : 98;
    });
    if (event.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      f->C_Finalize(nullptr);  // wakes the waiter
      // f is cleared after a timeout so that TearDown does not finalise a second time.
      f = nullptr;
      return 97;
    }
    return event.get();
  }
};

TEST_F(ModuleTest, PrivateKeyAttributesKeepTheKeyInside) {
  CK_SESSION_HANDLE s = LoggedIn();
  CK_OBJECT_HANDLE key = PrivateKey(s, CKK_RSA);
  CK_BBOOL sign = 0, sensitive = 0, extractable = 1, always = 1;
  CK_ATTRIBUTE t[] = {{CKA_SIGN, &sign, 1},
                      {CKA_SENSITIVE, &sensitive, 1},
                      {CKA_EXTRACTABLE, &extractable, 1},
                      {CKA_ALWAYS_AUTHENTICATE, &always, 1}};
  ASSERT_EQ(f->C_GetAttributeValue(s, key, t, 4), CKR_OK);
  EXPECT_EQ(sign, CK_TRUE);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(extractable, CK_FALSE);
  EXPECT_EQ(always, CK_FALSE);
  unsigned char buffer[4096];
  CK_ATTRIBUTE secret = {CKA_PRIVATE_EXPONENT, buffer, sizeof buffer};
  EXPECT_EQ(f->C_GetAttributeValue(s, key, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  // A refused attribute must also have its length set to unavailable, not to some size.
  EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(ModuleTest, TokenPulledBeforeSignIsReportedAndTheImageStaysWhole) {
  CK_SESSION_HANDLE s = LoggedIn();
  CK_OBJECT_HANDLE key = PrivateKey(s, CKK_RSA);
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &mech, key), CKR_OK);
  // Pulled out: the image leaves the reader folder in one rename.
  const fs::path pulled = m.root / "pulled.img";
  // A rename within one file system is atomic, so the module sees the image either whole or gone,
  // never half copied.
  fs::rename(m.ReaderImage(), pulled);
  unsigned char data[] = "x", sig[512];
  CK_ULONG n = sizeof sig;
  const CK_RV rv = f->C_Sign(s, data, 1, sig, &n);
  // Either code is accepted for a token that has gone.
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
  EXPECT_EQ(WaitForEvent(), 0u);
  softcard::TokenImage im;
  // The pulled image still loads, so the interrupted sign left it intact.
  EXPECT_EQ(softcard::LoadImageFile(pulled, im), softcard::LoadStatus::Ok);

  // Put back: an insertion event, and a new session signs again.
  m.Insert(pulled);
  EXPECT_EQ(WaitForEvent(), 0u);
  CK_SESSION_INFO info;
  // The old session stays invalid after the token is put back; only a new session can sign.
  EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
  CK_SESSION_HANDLE again = LoggedIn();
  ASSERT_EQ(f->C_SignInit(again, &mech, PrivateKey(again, CKK_RSA)), CKR_OK);
  n = sizeof sig;
  EXPECT_EQ(f->C_Sign(again, data, 1, sig, &n), CKR_OK);
  // 256 bytes, one RSA-2048 signature.
  EXPECT_EQ(n, 256u);
}

TEST_F(ModuleTest, TokenPulledWhileAnotherThreadSignsNeverCrashes) {
  CK_SESSION_HANDLE s = LoggedIn();
  CK_OBJECT_HANDLE key = PrivateKey(s, CKK_EC);
  std::atomic<bool> stop{false};
  std::atomic<int> removed{0}, other{0};
  std::thread signer([&] {
    CK_MECHANISM mech = {CKM_ECDSA_SHA256, nullptr, 0};
    // The loop ends on the first removal code, or when stop is set once the deadline has passed.
    while (!stop) {
      unsigned char data[] = "abc", sig[64];
      CK_ULONG n = sizeof sig;
      CK_RV rv = f->C_SignInit(s, &mech, key);
      if (rv == CKR_OK) rv = f->C_Sign(s, data, 3, sig, &n);
      if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) {
        ++removed;
        break;
      }
      if (rv != CKR_OK) ++other;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it sign a few times
  const fs::path pulled = m.root / "pulled2.img";
  fs::rename(m.ReaderImage(), pulled);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!removed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  signer.join();
  // The thread breaks on its first removal code, so this is at most 1; other counts any other
  // failure, and there should be none.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(other, 0);
  softcard::TokenImage im;
  EXPECT_EQ(softcard::LoadImageFile(pulled, im), softcard::LoadStatus::Ok);
}

TEST_F(ModuleTest, GeneratedKeyPairSignsAndShowsUpAsObjects) {
  CK_SESSION_HANDLE s = 0;
  // A read-write session, unlike the read-only one that LoggedIn opens.
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 6), CKR_OK);
  CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  char label[] = "made here";
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
  CK_ATTRIBUTE priv[] = {{CKA_LABEL, label, sizeof label - 1}};
  CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 1, priv, 1, &hPub, &hPriv), CKR_OK);
  unsigned char point[80];
  CK_ATTRIBUTE ecPoint = {CKA_EC_POINT, point, sizeof point};
  ASSERT_EQ(f->C_GetAttributeValue(s, hPub, &ecPoint, 1), CKR_OK);
  EXPECT_EQ(ecPoint.ulValueLen, 67u);  // 04 41 04 x y
  char got[32] = {};
  CK_ATTRIBUTE name = {CKA_LABEL, got, sizeof got};
  ASSERT_EQ(f->C_GetAttributeValue(s, hPriv, &name, 1), CKR_OK);
  // The label comes back without a terminator, since it was stored as sizeof label - 1 bytes.
  EXPECT_EQ(std::string(got, name.ulValueLen), "made here");
  CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
  // CKM_ECDSA signs the 32 bytes as given, so any data of hash length will do.
  unsigned char hash[32] = {1, 2, 3}, sig[64];
  CK_ULONG n = sizeof sig;
  ASSERT_EQ(f->C_SignInit(s, &mech, hPriv), CKR_OK);
  EXPECT_EQ(f->C_Sign(s, hash, sizeof hash, sig, &n), CKR_OK);
  // r || s, 32 bytes each for P-256.
  EXPECT_EQ(n, 64u);
  // A size the chip does not make is refused before anything changes.
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE rsaPub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(f->C_GenerateKeyPair(s, &rsaGen, rsaPub, 1, nullptr, 0, &hPub, &hPriv),
            CKR_KEY_SIZE_RANGE);
}

}  // namespace
