/*
 * Fakes the middleware's container-list and certificate-read entries from one global CertFake that
 * tests edit through Certs(). InstallCertFake resets that global and points the middleware table
 * at these functions, so it has to run before a test fills Certs(). readCspCtrl packs containers
 * into fixed slots of the caller's buffer, and readCert logs each request and copies out the DER
 * for the requested key spec.
 */
#include "cert_fake.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "fake_middleware.h"
#include "middleware_table.h"

namespace {

CertFake g_fake;

void put32(uint8_t* p, uint32_t v) {
  // Writes v lowest byte first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

VRESULT readCspCtrl(BXHANDLE, const char*, uint8_t* buffer, uint32_t* length) {
  // Each of these conditions fails the whole list read with the same error result.
  if (g_fake.listFails || !buffer || !length || *length < CSPCTRL_BUFFER_SIZE) return 0x88000037u;
  // Containers past CSPCTRL_SLOT_COUNT are left out, and slots past the last container keep
  // whatever the caller's buffer held.
  for (size_t i = 0; i < g_fake.containers.size() && i < CSPCTRL_SLOT_COUNT; ++i) {
    const FakeContainer& c = g_fake.containers[i];
    uint8_t* slot = buffer + CSPCTRL_HEADER_SIZE + i * CSPCTRL_SLOT_SIZE;
    put32(slot + CSPCTRL_OFF_KEYFLAGS, c.keyFlags);
    put32(slot + CSPCTRL_OFF_EXCH_CERT, c.exchangeCert);
    put32(slot + CSPCTRL_OFF_SIGN_CERT, c.signatureCert);
    put32(slot + CSPCTRL_OFF_INUSE, c.inUse);
    std::memcpy(slot + CSPCTRL_OFF_NAME, c.name.c_str(), c.name.size() + 1);
  }
  return VR_OK;
}

VRESULT readCert(BXHANDLE, const char*, const char* container, uint32_t keySpec, uint8_t* buffer,
                 uint32_t* length) {
  // The request is logged before any lookup, so failed reads appear in readCerts as well.
  g_fake.readCerts.push_back(std::string(container) + "/" + std::to_string(keySpec));
  for (const FakeContainer& c : g_fake.containers) {
    if (c.name != container || c.unreadable) continue;
    // Key spec 1 selects the exchange certificate; every other spec selects the signature one.
    const std::vector<uint8_t>& der = keySpec == 1 ? c.exchangeDer : c.signatureDer;
    // An empty certificate fails, as does one larger than the caller's buffer; on success *length
    // becomes the DER size.
    if (der.empty() || der.size() > *length) return 0x88000037u;
    std::memcpy(buffer, der.data(), der.size());
    *length = static_cast<uint32_t>(der.size());
    return VR_OK;
  }
  return 0x88000037u;
}

VRESULT twoRsa(uint32_t* v) {
  *v = g_fake.twoRsa;
  return VR_OK;
}
VRESULT expiredDays(uint32_t* v) {
  *v = g_fake.expiredDays;
  return VR_OK;
}
VRESULT certInfoLen(uint32_t* v) {
  *v = g_fake.certInfoLen;
  return VR_OK;
}

}  // namespace

CertFake& Certs() { return g_fake; }

void InstallCertFake() {
  InstallFakeMiddleware();
  // Resetting first keeps one test's containers and flags from reaching the next.
  g_fake = CertFake{};
  Mw().HC_ReadCSPCtrl = &readCspCtrl;
  Mw().HC_ReadCert = &readCert;
  Mw().HRGetTwoRSAType = &twoRsa;
  Mw().HRGetCertExpiredDays = &expiredDays;
  Mw().HRGetRegCertInfoLen = &certInfoLen;
}

std::vector<uint8_t> ReadDer(const std::string& name) {
  // A file that cannot be opened yields an empty vector.
  std::ifstream in(std::string(KS_CERT_DATA_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
