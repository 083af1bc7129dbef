// The chip's key commands: signing only after a user VERIFY of the same
// session, each algorithm checked by OpenSSL, long answers by GET RESPONSE,
// generation, PIN change, and keys that neither a command nor the image file
// give away.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "card_test_util.h"
#include "softcard/key_store.h"

namespace {

using namespace cardtest;
using softcard::ChipAnswer;
using softcard::PkeyPtr;

// Keys are made once: RSA generation is slow.
EVP_PKEY* RsaKey() {
  // The PkeyPtr keeps the key for the whole run and callers only borrow the raw pointer; SetUp
  // seals this same key into container 0, so signatures from the chip can be checked against it.
  static PkeyPtr key = softcard::GenerateKey(softcard::KeyType::Rsa2048);
  return key.get();
}
EVP_PKEY* EcKey() {
  static PkeyPtr key = softcard::GenerateKey(softcard::KeyType::EcP256);
  return key.get();
}

// EVP_Digest writes the length into n, which is not read: SHA-256 always gives 32 bytes, and d is
// sized to that in advance.
std::vector<uint8_t> Sha256(const std::string& m) {
  std::vector<uint8_t> d(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// SHA-256 DigestInfo header (RFC 8017, 9.2 note 1).
std::vector<uint8_t> DigestInfo(const std::vector<uint8_t>& hash) {
  // The header is 19 bytes, so with a 32-byte hash the result is 51 bytes: the input PKCS#1 v1.5
  // signing expects.
  std::vector<uint8_t> v = Hex("3031300d060960864801650304020105000420");
  v.insert(v.end(), hash.begin(), hash.end());
  return v;
}

// SHA-256 is applied to message here, so callers pass the plain text. With pss the salt length is
// set to 32, the hash length. Any failed step makes the result false, and ctx is freed on every
// path; p belongs to ctx and is not freed on its own.
bool Verifies(EVP_PKEY* key, const std::string& message, const std::vector<uint8_t>& sig,
              bool pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* p = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &p, EVP_sha256(), nullptr, key) == 1;
  // p is only valid after a successful init, so the padding is only set when ok still holds.
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(p, 32) == 1;
  }
  ok =
      ok && EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// r ‖ s as DER, for OpenSSL's verifier.
std::vector<uint8_t> EcdsaDer(const std::vector<uint8_t>& raw) {
  // raw must hold at least 64 bytes: r in the first 32 and s in the next 32, both big-endian. set0
  // hands both BIGNUMs to sig, so freeing sig frees them.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates der itself; it is copied out and then released with
  // OPENSSL_free.
  const int n = i2d_ECDSA_SIG(sig, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Each test gets a fresh image. SetUp seals the RSA key into container 0 slot 0 and the EC key
// into container 1 slot 1 under a key derived from the user PIN, so the chip can only use them
// once that PIN is verified.
class ChipKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    im = MakeToken();
    softcard::SealKey seal;
    // The seal key depends on the image as well as the PIN, so it is derived from im after
    // MakeToken.
    ASSERT_TRUE(softcard::DeriveSealKey(im, reinterpret_cast<const uint8_t*>(kUserPin), 6, seal));
    ASSERT_TRUE(softcard::SealPrivateKey(RsaKey(), seal, false, im.containers[0].keys[0]));
    im.containers[1] = {true, 2, "C1", {}};
    ASSERT_TRUE(softcard::SealPrivateKey(EcKey(), seal, true, im.containers[1].keys[1]));
    // Keeps the chip's PIN hashing at the same cheap round count used for the test credentials.
    env.hashIterations = kIterations;
  }

  // Every command goes through the same im and session, so the verification, the chosen key and
  // any pending answer carry from one call to the next.
  ChipAnswer Send(const std::vector<uint8_t>& apdu) {
    return softcard::ProcessApdu(im, session, apdu.data(), apdu.size(), env);
  }
  ChipAnswer Send(const std::string& hex) { return Send(Hex(hex)); }
  ChipAnswer Verify(const std::string& pin) {
    // P2 01 names the user PIN. Lc is a single byte, so the PIN can be at most 255 bytes.
    std::vector<uint8_t> apdu = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())};
    apdu.insert(apdu.end(), pin.begin(), pin.end());
    return Send(apdu);
  }
  ChipAnswer Pso(const std::vector<uint8_t>& data) {
    // The trailing 00 is Le, asking for the whole signature.
    std::vector<uint8_t> apdu = {0x00, 0x2A, 0x9E, 0x9A, static_cast<uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.push_back(0x00);
    return Send(apdu);
  }

  softcard::TokenImage im;
  softcard::ChipSession session;
  softcard::ChipEnvironment env;
};

TEST_F(ChipKeysTest, SigningNeedsAUserVerifyInTheSameSession) {
  const std::string message = "transfer";
  const std::vector<uint8_t> di = DigestInfo(Sha256(message));
  EXPECT_EQ(Pso(di).sw, 0x6985);  // no key chosen yet
  EXPECT_EQ(Send("00 22 41 B6 06 84 01 01 80 01 02").sw, 0x9000);
  // A key is chosen but no PIN is verified yet, so the key stays unusable.
  EXPECT_EQ(Pso(di).sw, 0x6982);
  // A wrong PIN costs one of the three tries, which leaves 63C2.
  EXPECT_EQ(Verify("000000").sw, 0x63C2);
  EXPECT_EQ(Pso(di).sw, 0x6982);
  ASSERT_EQ(Verify(kUserPin).sw, 0x9000);
  ChipAnswer a = Pso(di);
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_TRUE(Verifies(RsaKey(), message, a.data, false));
  // Signing writes nothing to the token, so the image needs no saving.
  EXPECT_FALSE(a.imageChanged);
  // A new connection starts unverified.
  session.Forget();
  // After Forget the key is chosen again, so any refusal comes only from the missing VERIFY.
  EXPECT_EQ(Send("00 22 41 B6 06 84 01 01 80 01 02").sw, 0x9000);
  EXPECT_EQ(Pso(di).sw, 0x6982);
}

TEST_F(ChipKeysTest, AlgorithmsAndTheirRefusals) {
  ASSERT_EQ(Verify(kUserPin).sw, 0x9000);
  const std::string message = "pay";
  const std::vector<uint8_t> hash = Sha256(message);
  struct Case {
    const char* name;
    std::string mse;
    uint16_t mseSw;
    std::vector<uint8_t> data;
    uint16_t sw;
    // In the MSE data, tag 84 gives the key reference and tag 80 the algorithm; either tag may
    // come first.
    enum { None, Rsa, RsaPss, Ec } check;
  } const cases[] = {
      {"PKCS#1 DigestInfo", "00 22 41 B6 06 84 01 01 80 01 02", 0x9000, DigestInfo(hash), 0x9000,
       Case::Rsa},
      {"PKCS#1 needs a DigestInfo", "00 22 41 B6 06 84 01 01 80 01 02", 0x9000, hash, 0x6A80,
       Case::None},
      {"PSS SHA-256, tags swapped", "00 22 41 B6 06 80 01 11 84 01 01", 0x9000, hash, 0x9000,
       Case::RsaPss},
      {"PSS wants the hash length", "00 22 41 B6 06 84 01 01 80 01 11", 0x9000, DigestInfo(hash),
       0x6A80, Case::None},
      {"ECDSA", "00 22 41 B6 06 84 01 12 80 01 20", 0x9000, hash, 0x9000, Case::Ec},
      {"ECDSA is not for RSA keys", "00 22 41 B6 06 84 01 01 80 01 20", 0x6A80, hash, 0x6985,
       Case::None},
      {"RSA is not for EC keys", "00 22 41 B6 06 84 01 12 80 01 02", 0x6A80, hash, 0x6985,
       Case::None},
      {"unknown algorithm", "00 22 41 B6 06 84 01 01 80 01 77", 0x6A80, hash, 0x6985, Case::None},
      {"no such key", "00 22 41 B6 06 84 01 22 80 01 02", 0x6A88, hash, 0x6985, Case::None},
      {"other P1/P2", "00 22 41 A4 06 84 01 01 80 01 02", 0x6A86, hash, 0x6985, Case::None},
      {"algorithm missing", "00 22 41 B6 03 84 01 01", 0x6A80, hash, 0x6985, Case::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases whose MSE is refused expect 6985 from PSO, even though an earlier case left a key
    // chosen: a refused MSE must leave no key chosen.
    EXPECT_EQ(Send(c.mse).sw, c.mseSw);
    ChipAnswer a = Pso(c.data);
    EXPECT_EQ(a.sw, c.sw);
    if (c.check == Case::Rsa) {
      EXPECT_TRUE(Verifies(RsaKey(), message, a.data, false));
    }
    if (c.check == Case::RsaPss) {
      EXPECT_TRUE(Verifies(RsaKey(), message, a.data, true));
    }
    if (c.check == Case::Ec) {
      // For P-256 the chip answers with r ‖ s, 32 bytes each, which EcdsaDer turns into DER for
      // OpenSSL.
      ASSERT_EQ(a.data.size(), 64u);
      EXPECT_TRUE(Verifies(EcKey(), message, EcdsaDer(a.data), false));
    }
  }
  // INTERNAL AUTHENTICATE pads whatever it is given; RSA keys only.
  std::vector<uint8_t> ia = Hex("00 88 00 01 20");
  // Lc 20 carries exactly the 32 hash bytes, with no DigestInfo around them.
  ia.insert(ia.end(), hash.begin(), hash.end());
  ChipAnswer raw = Send(ia);
  ASSERT_EQ(raw.sw, 0x9000);
  // Recovering with the public key undoes only the PKCS#1 padding. Equality with hash therefore
  // shows the chip signed the bytes exactly as sent. 256 bytes is the size of an RSA-2048 modulus.
  std::vector<uint8_t> recovered(256);
  size_t n = recovered.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(RsaKey(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, raw.data.data(), raw.data.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  recovered.resize(n);
  EXPECT_EQ(recovered, hash);
  // ia[3] is P2, the key reference; 12 names the EC key, which this command refuses.
  ia[3] = 0x12;
  EXPECT_EQ(Send(ia).sw, 0x6985);
}

TEST_F(ChipKeysTest, LongAnswersComeByGetResponseAndAnyOtherCommandDropsThem) {
  // This is the DER public key of RSA key 01, which for RSA-2048 is longer than one 256-byte
  // answer.
  const std::vector<uint8_t>& spki = im.containers[0].keys[0].publicKey;
  ASSERT_GT(spki.size(), 256u);
  ChipAnswer first = Send("00 46 81 01 00");
  // The first answer carries 256 bytes, and the status gives the rest: a 294-byte key leaves 38,
  // so 6126.
  EXPECT_EQ(first.sw, 0x6100 | (spki.size() - 256));
  std::vector<uint8_t> all = first.data;
  ChipAnswer rest = Send("00 C0 00 00 00");
  EXPECT_EQ(rest.sw, 0x9000);
  all.insert(all.end(), rest.data.begin(), rest.data.end());
  EXPECT_EQ(all, spki);
  // A fresh read leaves a remainder pending again. The GET DATA after it must drop that remainder,
  // so the GET RESPONSE that follows gets 6985.
  EXPECT_EQ(Send("00 46 81 01 00").sw & 0xFF00, 0x6100);
  EXPECT_EQ(Send("80 CA 00 0B 00").sw, 0x9000);
  EXPECT_EQ(Send("00 C0 00 00 00").sw, 0x6985);
  EXPECT_EQ(Send("00 46 81 21 00").sw, 0x6A88);  // empty container
}

TEST_F(ChipKeysTest, GenerationMakesAKeyOnlyThePinHolderCanUse) {
  // The data is 10 followed by the name "new1" (Lc 05 = 1 + 4). It is refused until the user PIN
  // is verified.
  EXPECT_EQ(Send("00 46 00 21 05 10 6E 65 77 31 00").sw, 0x6982);
  ASSERT_EQ(Verify(kUserPin).sw, 0x9000);
  EXPECT_EQ(Send("00 46 00 21 01 10 00").sw, 0x6A80);  // a new container needs a name
  EXPECT_EQ(Send("00 46 00 23 05 10 6E 65 77 31 00").sw, 0x6A86);
  EXPECT_EQ(Send("00 46 00 21 05 7F 6E 65 77 31 00").sw, 0x6A80);
  ChipAnswer made = Send("00 46 00 21 05 10 6E 65 77 31 00");
  ASSERT_EQ(made.sw, 0x9000);
  EXPECT_TRUE(made.imageChanged);
  EXPECT_TRUE(im.containers[2].inUse);
  EXPECT_EQ(im.containers[2].name, "new1");
  EXPECT_EQ(im.containers[2].keyFlags, 1);
  EXPECT_TRUE(im.containers[2].keys[0].local);
  // Reading the public key back yields the same bytes that generation returned.
  EXPECT_EQ(Send("00 46 81 21 00").data, made.data);
  // Generating over a key with a certificate drops the certificate.
  ASSERT_NE(im.FindEF(softcard::kFidContainerDF, softcard::CertificateFid(0, 1)), nullptr);
  const uint32_t freeBefore = im.freeSize;
  // Container 0 holds the 300-byte certificate MakeToken stored. Generating key 01 again removes
  // it and gives those bytes back to freeSize.
  ASSERT_EQ(Send("00 46 00 01 01 10 00").sw, 0x9000);
  EXPECT_EQ(im.FindEF(softcard::kFidContainerDF, softcard::CertificateFid(0, 1)), nullptr);
  EXPECT_EQ(im.freeSize, freeBefore + 300);
  // Key 21 is the one generated above; it accepts ECDSA (20), which the earlier cases refuse for
  // RSA keys.
  EXPECT_EQ(Send("00 22 41 B6 06 84 01 21 80 01 20").sw, 0x9000);
  EXPECT_EQ(Pso(Sha256("x")).sw, 0x9000);
}

TEST_F(ChipKeysTest, ANewPinSealsTheKeysAgain) {
  // CHANGE REFERENCE DATA 123456 -> 654321
  ASSERT_EQ(Send("00 24 00 01 0E 06 31 32 33 34 35 36 06 36 35 34 33 32 31").sw, 0x9000);
  // Lc 0E above is 1 + 6 + 1 + 6: each PIN preceded by its length.
  softcard::SealKey oldSeal, newSeal;
  softcard::DeriveSealKey(im, reinterpret_cast<const uint8_t*>(kUserPin), 6, oldSeal);
  softcard::DeriveSealKey(im, reinterpret_cast<const uint8_t*>("654321"), 6, newSeal);
  // The chip resealed the key under the new PIN, so the old seal key no longer opens it.
  EXPECT_FALSE(softcard::UnsealPrivateKey(im.containers[0].keys[0], oldSeal));
  EXPECT_TRUE(softcard::UnsealPrivateKey(im.containers[0].keys[0], newSeal));
  session.Forget();
  ASSERT_EQ(Verify("654321").sw, 0x9000);
  // Key 12 sits in container 1, so signing with it shows that container was resealed as well.
  EXPECT_EQ(Send("00 22 41 B6 06 84 01 12 80 01 20").sw, 0x9000);
  EXPECT_EQ(Pso(Sha256("after")).sw, 0x9000);
}

TEST_F(ChipKeysTest, TheImageKeepsKeysSealedAndOldImagesStillLoad) {
  const std::string text = softcard::SerializeImage(im);
  // A 32-byte run taken from the middle of the RSA key's PKCS#8 encoding, as hex, would appear in
  // the text if the key were stored unsealed.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(RsaKey());
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  // Any 32-byte run of the private key in the clear would show in the text.
  const std::string clear = softcard::ToHex(der + n / 2, 32);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EXPECT_EQ(text.find(clear), std::string::npos);
  // The round trip must keep the sealed blob, the public key and the local flag.
  auto back = softcard::ParseImage(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->containers[0].keys[0].sealed, im.containers[0].keys[0].sealed);
  EXPECT_EQ(back->containers[1].keys[1].publicKey, im.containers[1].keys[1].publicKey);
  EXPECT_TRUE(back->containers[1].keys[1].local);

  // An image written before the chip had keys: no "keys" in its containers.
  nlohmann::json body = nlohmann::json::parse(text.substr(text.find('\n') + 1));
  // The first line of text is a header; the JSON body follows it. Dropping "keys" from every
  // container imitates an image from before keys existed.
  for (auto& c : body["containers"]) c.erase("keys");
  // The header carries the SHA-256 of exactly these body bytes, so the body is dumped first and
  // then hashed.
  const std::string old = body.dump(1);
  unsigned char digest[32];
  unsigned int dn = 0;
  EVP_Digest(old.data(), old.size(), digest, &dn, EVP_sha256(), nullptr);
  auto loaded =
      softcard::ParseImage("KSTOKEN 1 " + softcard::ToHex(digest, dn) + "\n" + old + "\n");
  ASSERT_TRUE(loaded);
  // Containers without "keys" still load, with their keys marked not present.
  EXPECT_FALSE(loaded->containers[0].keys[0].present);
  EXPECT_EQ(loaded->containers[0].name, "C0");
}

}  // namespace

namespace {

// The VmFlags of the mapping that holds `address` (/proc/self/smaps).
std::string MappingFlags(const void* address) {
  // The result is the "VmFlags:" line of the mapping that holds address, or an empty string if
  // none is found.
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    // Only a mapping header has "from-to " before its first space. Each header resets inside, so
    // the first VmFlags line after the matching header is the one returned.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 &&
        line.find(' ') != std::string::npos && line.find('-') < line.find(' ')) {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST_F(ChipKeysTest, TheKeyDerivedFromThePinLivesInPagesLeftOutOfCoreDumps) {
  ASSERT_EQ(Verify(kUserPin).sw, 0x9000);
  ASSERT_FALSE(session.sealKey.empty());
  // In Linux smaps, "dd" marks a mapping that core dumps leave out.
  EXPECT_NE(MappingFlags(session.sealKey.data()).find(" dd"), std::string::npos);
}

// The key's public part encrypts. For OAEP, both the label hash and MGF1 use SHA-256, and the chip
// must use the same. 512 bytes is more than an RSA-2048 ciphertext needs.
std::vector<uint8_t> Encrypt(EVP_PKEY* key, const std::string& plain, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  }
  std::vector<uint8_t> out(512);
  size_t n = out.size();
  EVP_PKEY_encrypt(ctx, out.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()),
                   plain.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

// PSO: DECIPHER of a ciphertext longer than one command: a chain (CLA 10)
// whose last part (CLA 00) holds the rest.
TEST_F(ChipKeysTest, ExchangeKeysDecipherChainedCiphertextsAfterAUserVerify) {
  const std::string secret = "content key";
  // A 00 byte goes before the 256-byte ciphertext, giving 257 bytes. 200 go in the chained CLA 10
  // part; the last part carries 57 and Le 00. With breakIt, a GET CHALLENGE is sent between the
  // two parts.
  auto chain = [&](const std::vector<uint8_t>& cipher, bool breakIt = false) {
    std::vector<uint8_t> data = {0x00};
    data.insert(data.end(), cipher.begin(), cipher.end());
    std::vector<uint8_t> first = {0x10, 0x2A, 0x80, 0x86, 200};
    first.insert(first.end(), data.begin(), data.begin() + 200);
    EXPECT_EQ(Send(first).sw, 0x9000);
    if (breakIt) Send("00 84 00 00 08");
    std::vector<uint8_t> last = {0x00, 0x2A, 0x80, 0x86, static_cast<uint8_t>(data.size() - 200)};
    last.insert(last.end(), data.begin() + 200, data.end());
    last.push_back(0x00);
    return Send(last);
  };
  const std::vector<uint8_t> pkcs1 = Encrypt(RsaKey(), secret, RSA_PKCS1_PADDING);
  EXPECT_EQ(chain(pkcs1).sw, 0x6985);  // no key chosen
  // Only an exchange key (key spec 1) deciphers, with the algorithms it knows.
  EXPECT_EQ(Send("00 22 41 B8 06 84 01 12 80 01 0A").sw, 0x6A80);
  // Algorithm 02 is only for signing, so a key chosen for deciphering refuses it; 0A is the PKCS#1
  // decipher that follows.
  EXPECT_EQ(Send("00 22 41 B8 06 84 01 01 80 01 02").sw, 0x6A80);
  ASSERT_EQ(Send("00 22 41 B8 06 84 01 01 80 01 0A").sw, 0x9000);
  EXPECT_EQ(chain(pkcs1).sw, 0x6982);
  ASSERT_EQ(Verify(kUserPin).sw, 0x9000);
  // The MSE is repeated after VERIFY, so the next chain starts with the key chosen.
  ASSERT_EQ(Send("00 22 41 B8 06 84 01 01 80 01 0A").sw, 0x9000);
  ChipAnswer a = chain(pkcs1);
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), secret);
  // Another command between the parts breaks the chain.
  EXPECT_NE(chain(pkcs1, true).sw, 0x9000);
  // A signature cannot be asked of a key chosen for deciphering.
  EXPECT_EQ(Pso(DigestInfo(Sha256("x"))).sw, 0x6985);

  // 0C selects OAEP for the same exchange key.
  ASSERT_EQ(Send("00 22 41 B8 06 84 01 01 80 01 0C").sw, 0x9000);
  std::vector<uint8_t> oaep = Encrypt(RsaKey(), secret, RSA_PKCS1_OAEP_PADDING);
  a = chain(oaep);
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), secret);
  // A single flipped ciphertext bit makes OAEP decoding fail, so the chip answers 6A80 instead of
  // a plaintext.
  oaep[50] ^= 1;
  EXPECT_EQ(chain(oaep).sw, 0x6A80);
}

}  // namespace
