/*
 * Builds the virtual tokens and self-signed certificates that the middleware tests use.
 * MakeCertificate signs with one of two keys that are made once per process. BaseToken fills a
 * formatted image, and AddCertificate adds certificates to it. Insert writes the finished image
 * into a reader folder. Read loads it back after the middleware has changed it, and Remove deletes
 * it.
 */
#include "token_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <stdexcept>

#include "softcard/reader_folder.h"

namespace mwtest {

namespace {

constexpr uint32_t kIterations = 200;  // cheap PBKDF2 for test tokens

// Static locals, so each key is generated on first use and then shared by every certificate of the
// process; `big` picks RSA-2048, otherwise EC P-256.
EVP_PKEY* key(bool big) {
  static EVP_PKEY* small = EVP_EC_gen("P-256");
  static EVP_PKEY* large = EVP_RSA_gen(2048);
  return big ? large : small;
}

}  // namespace

// Subject and issuer are the same name, signed with the matching key, so the certificate is
// self-signed; it is valid from now for 365 days.
std::vector<uint8_t> MakeCertificate(const std::string& commonName, bool bigKey) {
  X509* x = X509_new();
  // Version value 2 encodes X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kestrand Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key(bigKey));
  X509_sign(x, key(bigKey), EVP_sha256());
  // First pass with a null pointer only returns the encoded length; the second pass writes into
  // the sized buffer.
  int n = i2d_X509(x, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

softcard::TokenImage BaseToken(const std::string& keySerial) {
  using namespace softcard;
  TokenImage im = TokenImage::Fresh();
  im.hwSerial = {0x4B, 0x53, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  im.keySerial = keySerial;
  im.cid = "KSCHIP2026";
  im.cosVersion = 0x42;
  im.pressKeyType = 1;
  im.productCode = "KS01";
  im.apps = 1;
  im.totalSize = 65536;
  im.freeSize = 30000;
  im.devType = 2;
  im.hwType = 5;
  im.label = "Holder";
  im.userPin.Set(reinterpret_cast<const uint8_t*>(kUserPin), 6, kUserTries, kIterations);
  im.soKey.Set(kSoKey.data(), kSoKey.size(), 3, kIterations);
  im.dfs[kFidBankDF].efs[kFidBankRecord] = {
      kAccessFree, kAccessAdmin, {9, 1, 'W', 2, 'S', 'O', 3, 1, 'U', 6}};
  return im;
}

void AddCertificate(softcard::TokenImage& im, unsigned slot, const std::string& name,
                    uint8_t keyFlags, unsigned keySpec, const std::vector<uint8_t>& der,
                    size_t padding) {
  using namespace softcard;
  // Flags are OR-ed in, so a second certificate for another keySpec in the same slot keeps the
  // earlier bits.
  im.containers[slot].inUse = true;
  im.containers[slot].keyFlags |= keyFlags;
  im.containers[slot].name = name;
  std::vector<uint8_t> data = der;
  // Padding appends zero bytes, making the stored file longer than the DER certificate inside it.
  data.resize(der.size() + padding, 0);
  im.dfs[kFidContainerDF].efs[CertificateFid(slot, keySpec)] = {kAccessFree, kAccessUser, data};
}

void Insert(const std::string& reader, const softcard::TokenImage& im) {
  // The folder must exist before SaveImageFile writes the image into it.
  std::filesystem::create_directories(softcard::ReaderFolder(reader));
  std::string error;
  if (!softcard::SaveImageFile(softcard::ReaderImagePath(reader), im, &error))
    throw std::runtime_error("cannot write token image: " + error);
}

void Remove(const std::string& reader) {
  std::filesystem::remove(softcard::ReaderImagePath(reader));
}

softcard::TokenImage Read(const std::string& reader) {
  softcard::TokenImage im;
  // Any load status other than Ok ends the test with an exception.
  if (softcard::LoadImageFile(softcard::ReaderImagePath(reader), im) != softcard::LoadStatus::Ok)
    throw std::runtime_error("cannot read token image");
  return im;
}

}  // namespace mwtest
