// The token's key containers as HC_ReadCSPCtrl lists them: three fixed
// records after a 28-byte header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ContainerRecord {
  uint32_t keyFlags = 0;       // bit 0 exchange key pair, bit 1 signature key pair
  uint32_t exchangeCert = 0;   // non-zero: exchange certificate stored
  uint32_t signatureCert = 0;  // non-zero: signature certificate stored
  uint32_t inUse = 0;          // non-zero: the record describes a container
  std::string name;
};

// Record `index` (0..2) of a filled list buffer of CSPCTRL_BUFFER_SIZE bytes.
// The name stops at its NUL or at the end of the record.
ContainerRecord ReadContainerRecord(const std::vector<uint8_t>& list, size_t index);

// Reads the container list of `device`; nullopt when the buffer cannot be
// had or the middleware refuses.
std::optional<std::vector<uint8_t>> ReadContainerList(const std::string& device);

// Key specification of a container's certificate: 1 (exchange) when bit 0 of
// the key flags is set, 2 (signature) when bit 1 is set (2 when both are),
// 0 when neither is.
uint32_t KeySpecFor(uint32_t keyFlags);
