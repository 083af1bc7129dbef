// DES in ECB mode on whole 8-byte blocks, from libcrypto: single DES (8-byte
// key), two-key triple DES (16-byte key, third key = first) and three-key
// triple DES (24-byte key), encrypting or decrypting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace opalgate {

inline constexpr int kDesEncrypt = 0;
inline constexpr int kDesDecrypt = 1;
// A length that is not a whole number of blocks, another key length or
// another mode.
inline constexpr uint32_t kDesBadArgument = 0x88000001;
// libcrypto could not run the cipher.
inline constexpr uint32_t kDesFailed = 0x88000002;

// 0, or one of the codes above. `out` (length bytes) may be `in`.
uint32_t DesEcb(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length,
                uint8_t* out, int mode);

}  // namespace opalgate
