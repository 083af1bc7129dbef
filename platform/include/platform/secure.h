// Buffers for secrets (PINs, keys) that are wiped when freed, and the
// system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace plat {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void SecureZero(void* data, size_t size) noexcept;

// Blocks for secrets: pages of their own, left out of core dumps
// (MADV_DONTDUMP), wiped before they go back. SecureAllocate throws
// std::bad_alloc when no memory is left.
void* SecureAllocate(size_t size);
void SecureFree(void* data, size_t size) noexcept;

// The process's own core dumps are switched off and other processes of the
// user may not read its memory (PR_SET_DUMPABLE 0, RLIMIT_CORE 0). Programs
// that hold PINs call it first thing in main; false when a step failed.
bool DisableCoreDumps() noexcept;

// Allocator that wipes every block before handing it back.
template <class T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <class U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(SecureAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { SecureFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureStringBase = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

// A string for secrets. Short strings live inside the object itself (the
// small-string buffer), which no allocator sees, so the destructor wipes that
// buffer as well as the heap block.
class SecureString : public SecureStringBase {
 public:
  using SecureStringBase::SecureStringBase;
  SecureString() = default;
  SecureString(const SecureStringBase& s) : SecureStringBase(s) {}
  SecureString(SecureStringBase&& s) noexcept : SecureStringBase(std::move(s)) {}
  SecureString(const SecureString&) = default;
  SecureString(SecureString&&) noexcept = default;
  SecureString& operator=(const SecureString&) = default;
  SecureString& operator=(SecureString&&) noexcept = default;
  using SecureStringBase::operator=;
  ~SecureString() { Wipe(); }

  // Zeros the content and empties the string, keeping the object usable.
  void Wipe() noexcept {
    SecureZero(data(), capacity());
    clear();
    shrink_to_fit();                     // hands a heap block back (wiped by the allocator)
    SecureZero(data(), capacity() + 1);  // whole small-string buffer
  }
};

using SecureBytes = std::vector<uint8_t, SecureAllocator<uint8_t>>;

// Fills `data` from the kernel's CSPRNG (getrandom). There is no weaker
// fallback: if the kernel cannot deliver, the process aborts.
void RandomBytes(void* data, size_t size);

// A uniformly distributed number in [0, n) without modulo bias; 0 when n is 0.
uint32_t RandomBelow(uint32_t n);

}  // namespace plat
