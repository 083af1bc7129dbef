// BSTR: UTF-16 text preceded by its length in bytes (32 bits) and followed by
// a NUL character, as on Windows. A null BSTR is a valid empty string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/types.h"
#include "platform/secure.h"

BSTR SysAllocString(const OLECHAR* text);
// `text` may be null: the string is then `length` NUL characters.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes copied as they are (null `bytes`: zero-filled), then a NUL.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);
// Replaces *target by a copy of `text` (null: empty); `text` may point into
// *target. Answers FALSE_ and leaves *target as it was when memory runs out.
INT SysReAllocString(BSTR* target, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);

namespace com {

// Conversion between BSTR and the system code page (UTF-8, see
// platform/codepage.h: invalid sequences become U+FFFD).
// A new BSTR holding `utf8`; null only when memory runs out.
BSTR BstrFromUtf8(std::string_view utf8);
// The text of a BSTR (null gives "").
std::string Utf8FromBstr(BSTR s);
// A BSTR argument that may be a PIN, as a secret (null gives ""); no plain
// copy is left behind.
plat::SecureString SecretFromBstr(BSTR s);
// Fills an [out] BSTR with `utf8` (what the caller passed in is not ours to
// free); E_OUTOFMEMORY when it cannot be made.
HRESULT PutBstr(std::string_view utf8, BSTR* out);
inline std::u16string_view View(BSTR s) {
  return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}
// A BSTR carries its length, so it can hold U+0000; the C text a PIN or label
// becomes on its way to the token would end there and check a shorter one.
inline bool HasEmbeddedNul(BSTR s) { return View(s).find(u'\0') != std::u16string_view::npos; }

// Owner of one BSTR; frees it when it goes.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR adopt) : s_(adopt) {}
  explicit Bstr(std::string_view utf8) : s_(BstrFromUtf8(utf8)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) {
      SysFreeString(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~Bstr() { SysFreeString(s_); }

  BSTR get() const { return s_; }
  BSTR* out() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  BSTR release() { return std::exchange(s_, nullptr); }
  std::string utf8() const { return Utf8FromBstr(s_); }
  UINT length() const { return SysStringLen(s_); }

 private:
  BSTR s_ = nullptr;
};

}  // namespace com
