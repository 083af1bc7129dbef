// DER bytes from outside -> every certificate text form we produce. The name
// walker also gets the raw input, so its DER reader is fuzzed directly too.
#include <cstddef>
#include <cstdint>

#include "platform/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plat::cert;
  for (auto type : {NameStrType::Simple, NameStrType::Oid, NameStrType::X500})
    (void)NameToStr(data, size, type);

  auto cert = Certificate::FromDer(data, size);
  if (!cert) return 0;
  for (auto type : {NameStrType::Simple, NameStrType::Oid, NameStrType::X500}) {
    (void)NameToStr(*cert, NameSide::Subject, type);
    (void)NameToStr(*cert, NameSide::Issuer, type);
    (void)NameToStr(cert->Subject(), type);
    (void)NameToStr(cert->Issuer(), type);
  }
  (void)SimpleDisplayName(*cert, NameSide::Subject);
  (void)SimpleDisplayName(*cert, NameSide::Issuer);
  (void)SerialHexDump(*cert);
  (void)SerialText(*cert);
  const auto key = cert->PublicKeyBytes();
  (void)HexLower(key.data(), key.size());
  (void)cert->SignatureAlgorithmOid();
  (void)cert->Version();
  for (time_t t : {cert->NotBeforeUtc(), cert->NotAfterUtc()}) {
    (void)LocalTime(t);
    if (auto ft = TimeToFileTime(t)) (void)FileTimeToSystemTime(*ft);
  }
  const auto& der = cert->Der();
  (void)Base64Encode(der.data(), der.size());
  return 0;
}
