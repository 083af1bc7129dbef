// Byte and text buffers for PINs, keys and every command that may carry one:
// the memory is wiped before it is released.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/secure.h"

namespace mw {

// The platform's secret blocks: wiped when freed and left out of core dumps.
template <class T>
using WipingAllocator = plat::SecureAllocator<T>;

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A short text lives inside the string object itself (small-string buffer),
// where the allocator never sees it, so the object is wiped as well.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(const char* s) {
    if (s) s_.assign(s);
  }
  SecureString(const char* s, std::size_t n) : s_(s, n) {}
  SecureString(const SecureString& o) : s_(o.s_) {}
  SecureString& operator=(const SecureString& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  ~SecureString() { clear(); }

  void clear() {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
  }
  void assign(const char* s, std::size_t n) {
    clear();
    s_.assign(s, n);
  }
  const char* data() const { return s_.data(); }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> s_;
};

}  // namespace mw
