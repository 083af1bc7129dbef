// Bytes -> the manager's INI wrapper (CIni::ReadString) over a file: every
// buffer size stays within bounds and is terminated, and a value that fits is
// the same as the one read with room to spare.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "INI/ini.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ks_fuzz::WriteScratch("Kestrand.ini", data, size).string();
  CIni ini(path.c_str());
  // The names the manager asks for, and a name taken from the input.
  std::string own(reinterpret_cast<const char*>(data), std::min<size_t>(size, 8));
  own.resize(std::strlen(own.c_str()));
  const char* sections[] = {"Module", "Setting", own.c_str()};
  const char* keys[] = {"Rel", "BXC", own.c_str()};
  for (const char* section : sections)
    for (const char* key : keys) {
      std::vector<char> roomy(1 << 16, 'x');
      const size_t full = ini.ReadString(section, key, roomy.data(), roomy.size(), "def");
      if (full >= roomy.size() || roomy[full] != '\0') std::abort();
      for (size_t capacity : {1u, 2u, 5u, 64u}) {
        std::vector<char> out(capacity + 1, 'x');
        const size_t n = ini.ReadString(section, key, out.data(), capacity, "def");
        if (out[capacity] != 'x') std::abort();  // never past the buffer
        if (n > capacity) std::abort();
        if (n < capacity && (out[n] != '\0' || std::memcmp(out.data(), roomy.data(), n + 1) != 0))
          std::abort();
        if (n == capacity &&
            (out[capacity - 1] != '\0' || std::memcmp(out.data(), roomy.data(), capacity - 1) != 0))
          std::abort();
      }
    }
  return 0;
}
