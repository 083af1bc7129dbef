#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"
#include "platform/secure.h"

namespace {

// Largest byte length a BSTR may carry: the prefix holds 32 bits, and the
// block also needs the prefix and the terminator.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

// Allocates a BSTR of `bytes` bytes, zero-filled, with its prefix and a
// two-byte terminator.
BSTR allocBytes(size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  auto* block =
      static_cast<unsigned char*>(std::calloc(1, sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  return reinterpret_cast<BSTR>(block + sizeof(uint32_t));
}

unsigned char* blockOf(BSTR s) { return reinterpret_cast<unsigned char*>(s) - sizeof(uint32_t); }

size_t olestrLen(const OLECHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = olestrLen(text);
  if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  size_t bytes = size_t(length) * sizeof(OLECHAR);
  BSTR s = allocBytes(bytes);
  if (s && text) std::memcpy(s, text, bytes);
  return s;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
  BSTR s = allocBytes(length);
  if (s && bytes) std::memcpy(s, bytes, length);
  return s;
}

void SysFreeString(BSTR s) {
  if (s) std::free(blockOf(s));
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t prefix;
  std::memcpy(&prefix, blockOf(s), sizeof prefix);
  return prefix;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (!target) return FALSE_;
  // Copy first: `text` may live inside the string being replaced.
  BSTR fresh = SysAllocStringLen(text, length);
  if (!fresh) return FALSE_;
  SysFreeString(*target);
  *target = fresh;
  return TRUE_;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (!text) return SysReAllocStringLen(target, nullptr, 0);
  size_t n = olestrLen(text);
  if (n > kMaxBytes / sizeof(OLECHAR)) return FALSE_;
  return SysReAllocStringLen(target, text, static_cast<UINT>(n));
}

namespace com {

BSTR BstrFromUtf8(std::string_view utf8) {
  std::u16string wide = plat::Utf8ToUtf16(utf8);
  BSTR s = wide.size() > kMaxBytes / sizeof(OLECHAR)
               ? nullptr
               : SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  // The text may be a PIN: the converted copy goes, not just its block.
  plat::SecureZero(wide.data(), wide.size() * sizeof(char16_t));
  return s;
}

std::string Utf8FromBstr(BSTR s) { return plat::Utf16ToUtf8(View(s)); }

plat::SecureString SecretFromBstr(BSTR s) {
  std::string text = Utf8FromBstr(s);
  plat::SecureString secret(text.data(), text.size());
  plat::SecureZero(text.data(), text.size());
  return secret;
}

HRESULT PutBstr(std::string_view utf8, BSTR* out) {
  BSTR s = BstrFromUtf8(utf8);
  if (!s) return E_OUTOFMEMORY;
  *out = s;
  return S_OK;
}

}  // namespace com
