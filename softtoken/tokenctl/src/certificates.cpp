#include "certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

namespace tokenctl {

using nlohmann::json;

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Attribute names as people write them in distinguished names.
std::string attributeName(const std::string& type) {
  std::string upper;
  for (char c : type)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "E" || upper == "EMAIL" || upper == "EMAILADDRESS") return "emailAddress";
  if (upper == "S" || upper == "ST") return "ST";
  if (upper == "STREET") return "street";
  if (upper == "SERIALNUMBER") return "serialNumber";
  if (upper == "T" || upper == "TITLE") return "title";
  if (upper == "G" || upper == "GN" || upper == "GIVENNAME") return "GN";
  if (upper == "SN" || upper == "SURNAME") return "SN";
  return upper;  // CN, O, OU, C, L, DC
}

// "CN=Alice,O=Bank\, Ltd,C=CN" in the order written; "\" escapes the next character.
NamePtr parseName(const std::string& text, std::string& error) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      current.push_back(text[++i]);
    } else if (text[i] == ',') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  parts.push_back(current);
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) {
      error = "distinguished name part without '=': \"" + trim(part) + "\"";
      return nullptr;
    }
    const std::string type = attributeName(trim(part.substr(0, eq)));
    const std::string value = trim(part.substr(eq + 1));
    if (value.empty()) {
      error = "empty value for " + type + " in \"" + text + "\"";
      return nullptr;
    }
    if (OBJ_txt2nid(type.c_str()) == NID_undef ||
        X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      error = "cannot use " + type + "=" + value + " in a distinguished name";
      return nullptr;
    }
  }
  return name;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

KeyPtr makeKey(bool ec, unsigned bits) {
  return ec ? KeyPtr(EVP_EC_gen("P-256")) : KeyPtr(EVP_RSA_gen(bits));
}

// "keyType" and "keyBits" of a request; false with `error` set when wrong.
bool keyParameters(const json& request, bool& ec, unsigned& bits, std::string& error) {
  ec = false;
  bits = 2048;
  if (request.contains("keyType")) {
    const json& t = request["keyType"];
    if (!t.is_string() || (t != "rsa" && t != "ec-p256")) {
      error = "keyType must be \"rsa\" or \"ec-p256\"";
      return false;
    }
    ec = t == "ec-p256";
  }
  if (request.contains("keyBits")) {
    if (ec || !request["keyBits"].is_number_unsigned() ||
        request["keyBits"].get<uint64_t>() < 1024 || request["keyBits"].get<uint64_t>() > 4096) {
      error =
          ec ? "keyBits belongs to RSA keys only" : "keyBits must be a number from 1024 to 4096";
      return false;
    }
    bits = request["keyBits"].get<unsigned>();
  }
  return true;
}

bool setSerial(X509* cert, const std::string& hex, std::string& error) {
  BIGNUM* raw = nullptr;
  if (hex.empty()) {
    uint8_t random[8];
    if (RAND_bytes(random, sizeof random) != 1) return false;
    random[0] &= 0x7F;
    random[0] |= 0x01;
    raw = BN_bin2bn(random, sizeof random, nullptr);
  } else {
    if (hex.size() > 40 || BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size())) {
      BN_free(raw);
      error = "serialHex must be 1 to 40 hex digits";
      return false;
    }
  }
  BnPtr bn(raw);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  if (!serial) return false;
  const bool ok = X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

std::optional<std::vector<uint8_t>> toDer(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return std::nullopt;
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0,
                                 XN_FLAG_RFC2253 & ~XN_FLAG_DN_REV & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

std::optional<int64_t> ParseIsoTime(const std::string& text) {
  int y, mo, d, h = 0, mi = 0, s = 0, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) {
    return std::nullopt;
  }
  size_t pos = 10;
  long offsetSeconds = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &consumed) != 3 ||
        consumed != 8) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < text.size()) {
      const std::string zone = text.substr(pos);
      int zh, zm;
      if (zone == "Z") {
      } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 &&
                 std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) == 2) {
        offsetSeconds = (zh * 3600L + zm * 60L) * (zone[0] == '+' ? 1 : -1);
      } else {
        return std::nullopt;
      }
    }
  }
  if (y < 1950 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 ||
      h < 0 || mi < 0 || s < 0) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const time_t t = timegm(&tm);
  if (tm.tm_mday != d) return std::nullopt;  // 2027-02-30 rolled over
  return static_cast<int64_t>(t) - offsetSeconds;
}

softcard::PkeyPtr MakeKeyPair(const json& request, std::string& error) {
  bool ec = false;
  unsigned bits = 2048;
  if (!keyParameters(request, ec, bits, error)) return nullptr;
  softcard::PkeyPtr key(makeKey(ec, bits).release());
  if (!key) error = "key generation failed";
  return key;
}

softcard::PkeyPtr PemToPrivateKey(const std::string& pem, std::string& error) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No pass-phrase callback: an encrypted key is refused, never prompted for.
  softcard::PkeyPtr key(
      bio ? PEM_read_bio_PrivateKey(
                bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
          : nullptr);
  if (!key) {
    error = "keyPem is not an unencrypted PEM private key";
    return nullptr;
  }
  if (!softcard::HoldableKey(key.get())) {
    error = "keyPem: the chip holds RSA keys of 1024 to 4096 bits and EC P-256 keys only";
    return nullptr;
  }
  return key;
}

bool KeyMatchesCertificate(EVP_PKEY* key, const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert && key && X509_check_private_key(cert.get(), key) == 1;
}

std::optional<std::vector<uint8_t>> GenerateCertificate(const json& request, unsigned keySpec,
                                                        std::string& error,
                                                        softcard::PkeyPtr* keyOut) {
  static const char* const known[] = {"subject", "notBefore", "notAfter", "serialHex",
                                      "keyType", "keyBits",   "issuer"};
  for (auto it = request.begin(); it != request.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) {
      error = "unknown certificate field \"" + it.key() + "\"";
      return std::nullopt;
    }
  }
  auto textField = [&](const char* key, std::string& out) {
    if (!request.contains(key)) return true;
    if (!request[key].is_string()) {
      error = std::string("certificate field ") + key + " must be a text";
      return false;
    }
    out = request[key].get<std::string>();
    return true;
  };
  std::string subject, notBefore, notAfter, serialHex, issuerName;
  if (!textField("subject", subject) || !textField("notBefore", notBefore) ||
      !textField("notAfter", notAfter) || !textField("serialHex", serialHex) ||
      !textField("issuer", issuerName)) {
    return std::nullopt;
  }
  if (subject.empty()) {
    error = "certificate request needs a subject";
    return std::nullopt;
  }
  bool ec = false;
  unsigned bits = 2048;
  if (!keyParameters(request, ec, bits, error)) return std::nullopt;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t from = now - 86400, to = now + 365 * 86400;
  if (!notBefore.empty()) {
    auto t = ParseIsoTime(notBefore);
    if (!t) {
      error = "notBefore is not an ISO-8601 date: \"" + notBefore + "\"";
      return std::nullopt;
    }
    from = *t;
  }
  if (!notAfter.empty()) {
    auto t = ParseIsoTime(notAfter);
    if (!t) {
      error = "notAfter is not an ISO-8601 date: \"" + notAfter + "\"";
      return std::nullopt;
    }
    to = *t;
  }
  if (to < from) {
    error = "notAfter lies before notBefore";
    return std::nullopt;
  }
  NamePtr subjectName = parseName(subject, error);
  if (!subjectName) return std::nullopt;
  NamePtr issuerNamePtr;
  if (!issuerName.empty()) {
    issuerNamePtr = parseName(issuerName, error);
    if (!issuerNamePtr) return std::nullopt;
  }

  KeyPtr key = makeKey(ec, bits);
  KeyPtr caKey = issuerNamePtr ? makeKey(ec, bits) : nullptr;
  CertPtr cert(X509_new());
  CertPtr caCert(issuerNamePtr ? X509_new() : nullptr);
  if (!key || !cert || (issuerNamePtr && (!caKey || !caCert))) {
    error = "key generation failed";
    return std::nullopt;
  }
  // The throw-away CA: self-signed, valid around the leaf, then forgotten.
  if (caCert) {
    if (X509_set_version(caCert.get(), 2) != 1 || !setSerial(caCert.get(), "", error) ||
        X509_set_subject_name(caCert.get(), issuerNamePtr.get()) != 1 ||
        X509_set_issuer_name(caCert.get(), issuerNamePtr.get()) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(caCert.get()), static_cast<time_t>(from)) ||
        !ASN1_TIME_set(X509_getm_notAfter(caCert.get()), static_cast<time_t>(to)) ||
        X509_set_pubkey(caCert.get(), caKey.get()) != 1 ||
        !addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        X509_sign(caCert.get(), caKey.get(), EVP_sha256()) <= 0) {
      if (error.empty()) error = "cannot make the issuing certificate";
      return std::nullopt;
    }
  }
  X509* issuer = caCert ? caCert.get() : cert.get();
  const char* usage = keySpec == 2 ? "critical,digitalSignature,nonRepudiation"
                                   : "critical,digitalSignature,keyEncipherment";
  if (X509_set_version(cert.get(), 2) != 1 || !setSerial(cert.get(), serialHex, error) ||
      X509_set_subject_name(cert.get(), subjectName.get()) != 1 ||
      X509_set_issuer_name(cert.get(), caCert ? issuerNamePtr.get() : subjectName.get()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(from)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(to)) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !addExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE") ||
      !addExtension(cert.get(), issuer, NID_key_usage, usage) ||
      X509_sign(cert.get(), caCert ? caKey.get() : key.get(), EVP_sha256()) <= 0) {
    if (error.empty()) error = "cannot make the certificate";
    return std::nullopt;
  }
  auto der = toDer(cert.get());
  if (!der) error = "cannot encode the certificate";
  if (der && keyOut) keyOut->reset(key.release());
  return der;
}

std::optional<std::vector<uint8_t>> PemToDer(const std::string& pem, std::string& error) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    error = "pem is not a PEM certificate";
    return std::nullopt;
  }
  auto der = toDer(cert.get());
  if (!der) error = "cannot encode the certificate";
  return der;
}

std::string DescribePublicKey(const std::vector<uint8_t>& spki) {
  const unsigned char* p = spki.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return "unknown";
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
    return "RSA " + std::to_string(EVP_PKEY_get_bits(key.get()));
  }
  if (softcard::KeyTypeOf(key.get()) == softcard::KeyType::EcP256) return "EC P-256";
  return "unknown";
}

json DescribeCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return json::object();
  json j;
  j["subject"] = nameText(X509_get_subject_name(cert.get()));
  j["issuer"] = nameText(X509_get_issuer_name(cert.get()));
  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    if (hex) {
      j["serialHex"] = hex;
      OPENSSL_free(hex);
    }
  }
  j["notBefore"] = timeText(X509_get0_notBefore(cert.get()));
  j["notAfter"] = timeText(X509_get0_notAfter(cert.get()));
  return j;
}

}  // namespace tokenctl
