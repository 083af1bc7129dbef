// A token's key containers and certificates as the middleware would report
// them, for the certificate page and the expiry notice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeContainer {
  uint32_t keyFlags = 0;
  uint32_t exchangeCert = 0;
  uint32_t signatureCert = 0;
  uint32_t inUse = 1;
  std::string name;
  std::vector<uint8_t> exchangeDer;   // what HC_ReadCert gives for key spec 1
  std::vector<uint8_t> signatureDer;  // ... for key spec 2
  bool unreadable = false;            // HC_ReadCert fails
};

struct CertFake {
  std::vector<FakeContainer> containers;  // records 0, 1, 2
  bool listFails = false;
  uint32_t twoRsa = 1;
  uint32_t expiredDays = 30;
  uint32_t certInfoLen = 1024;
  std::vector<std::string> readCerts;  // "container/keySpec" per HC_ReadCert
};

CertFake& Certs();
// Installs the fake middleware with the container and certificate entries.
void InstallCertFake();
std::vector<uint8_t> ReadDer(const std::string& name);  // from the test data folder
