// Name texts: CertNameToStrA and CertGetNameStringA(SIMPLE_DISPLAY).
// We walk the name's own DER rather than OpenSSL's X509_NAME entries so that
// RDN grouping, value types and non-string values come out byte-exact.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>
#include <vector>

#include "cert_der.h"
#include "platform/cert.h"

namespace plat::cert {
namespace {

using der::Tlv;

struct Attr {
  std::string oid;
  Tlv value;
};
using Rdn = std::vector<Attr>;

bool ParseName(const uint8_t* data, size_t len, std::vector<Rdn>& out) {
  if (!data) return false;
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  Tlv seq;
  if (!der::ReadTlv(p, end, seq) || !seq.Is(0x00, true, 16) || p != end) return false;
  const uint8_t* r = seq.content;
  const uint8_t* rEnd = seq.content + seq.len;
  while (r < rEnd) {
    Tlv set;
    if (!der::ReadTlv(r, rEnd, set) || !set.Is(0x00, true, 17)) return false;
    Rdn rdn;
    const uint8_t* a = set.content;
    const uint8_t* aEnd = set.content + set.len;
    while (a < aEnd) {
      Tlv atv, type, value;
      if (!der::ReadTlv(a, aEnd, atv) || !atv.Is(0x00, true, 16)) return false;
      const uint8_t* v = atv.content;
      const uint8_t* vEnd = atv.content + atv.len;
      if (!der::ReadTlv(v, vEnd, type) || !type.Is(0x00, false, 6)) return false;
      if (!der::ReadTlv(v, vEnd, value) || v != vEnd) return false;
      auto oid = der::OidToText(type.content, type.len);
      if (!oid) return false;
      rdn.push_back(Attr{std::move(*oid), value});
    }
    out.push_back(std::move(rdn));
  }
  return true;
}

void AppendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

bool ValidScalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// UTF-8 to code points; each byte of a broken sequence becomes U+FFFD, as
// the conversion to UTF-16 did on Windows. False when any sequence was broken.
bool DecodeUtf8(const uint8_t* s, size_t n, std::u32string& out) {
  bool wellFormed = true;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    size_t need = 0;
    char32_t c = 0, min = 0;
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      need = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      need = 3, c = b & 0x07, min = 0x10000;
    } else {
      out += kReplacement;
      wellFormed = false;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      c = (c << 6) | (s[i + k] & 0x3F);
    if (k <= need || c < min || !ValidScalar(c)) {
      out += kReplacement;
      wellFormed = false;
      ++i;
      continue;
    }
    out += c;
    i += need + 1;
  }
  return wellFormed;
}

enum class ValueKind { Bytes, T61, Utf8, Bmp, Universal, Binary };

ValueKind KindOf(const Tlv& v) {
  if (v.cls != 0x00 || v.constructed) return ValueKind::Binary;
  switch (v.number) {
    case 18:  // NumericString
    case 19:  // PrintableString
    case 21:  // VideotexString
    case 22:  // IA5String
    case 25:  // GraphicString
    case 26:  // VisibleString
    case 27:  // GeneralString
      return ValueKind::Bytes;
    case 20:  // T61String
      return ValueKind::T61;
    case 12:
      return ValueKind::Utf8;
    case 30:
      return ValueKind::Bmp;
    case 28:
      return ValueKind::Universal;
    default:
      return ValueKind::Binary;
  }
}

// The characters of a string value. 8-bit types widen byte by byte, exactly
// as CryptoAPI widens them before the conversion to the ANSI code page.
// A T61String is the exception: CryptoAPI's name decoder reads it as UTF-8
// first and widens it byte by byte only when that fails, because issuers put
// UTF-8 into T61String fields ("caf\xC3\xA9" is "café", "caf\xE9" too).
std::u32string Characters(const Tlv& v, ValueKind kind) {
  std::u32string out;
  const uint8_t* s = v.content;
  switch (kind) {
    case ValueKind::T61:
      if (DecodeUtf8(s, v.len, out)) break;
      out.clear();
      [[fallthrough]];
    case ValueKind::Bytes:
      for (size_t i = 0; i < v.len; ++i) out += s[i];
      break;
    case ValueKind::Utf8:
      DecodeUtf8(s, v.len, out);
      break;
    case ValueKind::Bmp:
      // UTF-16 big-endian; an odd last byte is ignored.
      for (size_t i = 0; i + 1 < v.len; i += 2) {
        char32_t c = static_cast<char32_t>((s[i] << 8) | s[i + 1]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < v.len) {
          const char32_t lo = static_cast<char32_t>((s[i + 2] << 8) | s[i + 3]);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out += 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
            continue;
          }
        }
        out += ValidScalar(c) ? c : kReplacement;
      }
      break;
    case ValueKind::Universal:
      for (size_t i = 0; i + 3 < v.len; i += 4) {
        const char32_t c = (static_cast<char32_t>(s[i]) << 24) |
                           (static_cast<char32_t>(s[i + 1]) << 16) |
                           (static_cast<char32_t>(s[i + 2]) << 8) | s[i + 3];
        out += ValidScalar(c) ? c : kReplacement;
      }
      break;
    case ValueKind::Binary:
      break;
  }
  return out;
}

std::string HexUpper(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
  return s;
}

bool IsSpace(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool ForcesQuotes(char32_t c) {
  switch (c) {
    case ',':
    case '+':
    case '=':
    case '"':
    case '<':
    case '>':
    case '#':
    case ';':
    case '\n':
      return true;
    default:
      return false;
  }
}

// A value as a name string shows it: non-string types as '#' and the hex of
// their whole DER, strings quoted where a reader could misparse them.
std::string ValueText(const Tlv& v, bool quote) {
  const ValueKind kind = KindOf(v);
  if (kind == ValueKind::Binary) return std::string(1, '#').append(HexUpper(v.start, v.total));
  const std::u32string chars = Characters(v, kind);
  bool quoted = false;
  if (quote) {
    quoted = chars.empty() || IsSpace(chars.front()) || IsSpace(chars.back());
    for (char32_t c : chars) quoted = quoted || ForcesQuotes(c);
  }
  std::string out;
  out.reserve(chars.size() + 2);
  if (quoted) out += '"';
  for (char32_t c : chars) {
    AppendUtf8(out, c);
    if (quoted && c == '"') out += '"';
  }
  if (quoted) out += '"';
  return out;
}

struct KeyName {
  std::string_view oid;
  std::string_view name;
};

// The X.500 short names CertNameToStr prints; any other type prints as
// "OID." and its dotted form.
constexpr std::array<KeyName, 20> kKeyNames{{
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.6", "C"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.4", "SN"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.13", "Description"},
    {"2.5.4.18", "POBox"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.24", "X21Address"},
    {"2.5.4.46", "dnQualifier"},
}};

std::string KeyFor(const std::string& oid, NameStrType type) {
  if (type == NameStrType::Oid) return oid;
  for (const auto& k : kKeyNames)
    if (k.oid == oid) return std::string(k.name);
  return std::string("OID.").append(oid);
}

const Attr* FindAttr(const std::vector<Rdn>& rdns, std::string_view oid) {
  for (const auto& rdn : rdns)
    for (const auto& a : rdn)
      if (a.oid == oid) return &a;
  return nullptr;
}

// The alternative-name fallback of the simple display name: first rfc822
// entry, else the first entry when it is a text (DNS name or URL); other
// entry types have no text form here and give "".
std::optional<std::string> AltNameText(const Certificate& cert, NameSide side) {
  static constexpr const char* kSubjectAlt[] = {"2.5.29.17", "2.5.29.7"};
  static constexpr const char* kIssuerAlt[] = {"2.5.29.18", "2.5.29.8"};
  const auto& oids = side == NameSide::Subject ? kSubjectAlt : kIssuerAlt;
  const X509_EXTENSION* ext = nullptr;
  for (const char* oidText : oids) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oidText, 1);
    if (!obj) continue;
    const int idx = X509_get_ext_by_OBJ(cert.get(), obj, -1);
    ASN1_OBJECT_free(obj);
    if (idx >= 0) {
      ext = X509_get_ext(cert.get(), idx);
      break;
    }
  }
  if (!ext) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  if (!data) return std::nullopt;
  const uint8_t* p = ASN1_STRING_get0_data(data);
  const uint8_t* end = p + ASN1_STRING_length(data);
  Tlv seq;
  if (!der::ReadTlv(p, end, seq) || !seq.Is(0x00, true, 16)) return std::nullopt;
  std::vector<Tlv> entries;
  const uint8_t* q = seq.content;
  const uint8_t* qEnd = seq.content + seq.len;
  while (q < qEnd) {
    Tlv e;
    if (!der::ReadTlv(q, qEnd, e)) return std::nullopt;
    entries.push_back(e);
  }
  auto text = [](const Tlv& e) {
    std::string s;
    for (size_t i = 0; i < e.len; ++i) AppendUtf8(s, e.content[i]);  // IA5, widened
    return s;
  };
  for (const auto& e : entries)
    if (e.Is(0x80, false, 1)) return text(e);  // rfc822Name
  if (entries.empty()) return std::nullopt;
  const Tlv& first = entries.front();
  if (first.Is(0x80, false, 2) || first.Is(0x80, false, 6)) return text(first);  // dNSName, URI
  return std::string();
}

}  // namespace

std::string NameToStr(const uint8_t* nameDer, size_t len, NameStrType type) {
  std::vector<Rdn> rdns;
  if (!ParseName(nameDer, len, rdns)) return std::string();
  std::string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += ", ";
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      if (j) out += " + ";
      const Attr& a = rdns[i][j];
      if (type != NameStrType::Simple) {
        out += KeyFor(a.oid, type);
        out += '=';
      }
      out += ValueText(a.value, true);
    }
  }
  return out;
}

std::string NameToStr(const X509_NAME* name, NameStrType type) {
  if (!name) return std::string();
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) return std::string();
  return NameToStr(der, len, type);
}

std::string NameToStr(const Certificate& cert, NameSide side, NameStrType type) {
  const auto der = side == NameSide::Subject ? cert.SubjectDer() : cert.IssuerDer();
  return NameToStr(der.data(), der.size(), type);
}

std::string SimpleDisplayName(const Certificate& cert, NameSide side) {
  const auto der = side == NameSide::Subject ? cert.SubjectDer() : cert.IssuerDer();
  std::vector<Rdn> rdns;
  if (ParseName(der.data(), der.size(), rdns)) {
    // Priority by attribute type, not by position in the name.
    for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"})
      if (const Attr* a = FindAttr(rdns, oid)) return ValueText(a->value, false);
  }
  return AltNameText(cert, side).value_or(std::string());
}

}  // namespace plat::cert
