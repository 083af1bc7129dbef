// Bytes -> what the control reads back from a token through the middleware:
// the bank record, the container table with its certificates, and the PIN
// tag. A middleware answer of any content (and any claimed length) keeps
// every reading inside its buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding.h"
#include "cert_store.h"
#include "init_service.h"
#include "pin_tag.h"

namespace {

// The answers the fake middleware gives, for this input.
struct Answers {
  std::vector<uint8_t> table, certificate, file;
  uint32_t claimedExtra = 0;  // added to the length the module reports
  VRESULT fileResult = VR_OK;
} g;

VRESULT answer(const std::vector<uint8_t>& bytes, uint8_t* buffer, uint32_t* length) {
  const uint32_t room = *length;
  const size_t n = std::min<size_t>(bytes.size(), room);
  if (n) std::memcpy(buffer, bytes.data(), n);
  *length = static_cast<uint32_t>(bytes.size()) + g.claimedExtra;  // may overstate
  return VR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> record =
      in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  g.claimedExtra = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 0;
  g.fileResult = in.ConsumeBool() ? VR_OK : in.ConsumeIntegral<uint32_t>();
  g.file = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  // The container records sit at the start of each slot: the input fills
  // those, the rest of the table stays zero (or is cut short).
  g.table.assign(in.ConsumeBool() ? CSPCTRL_BUFFER_SIZE
                                  : in.ConsumeIntegralInRange<size_t>(0, CSPCTRL_BUFFER_SIZE),
                 0);
  for (uint32_t i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
    const std::vector<uint8_t> slot =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    const size_t at = CSPCTRL_HEADER_SIZE + static_cast<size_t>(i) * CSPCTRL_SLOT_SIZE;
    if (!slot.empty() && at < g.table.size())
      std::memcpy(g.table.data() + at, slot.data(), std::min(slot.size(), g.table.size() - at));
  }
  g.certificate = in.ConsumeRemainingBytes<uint8_t>();

  // The bank record as the initialisation reads it.
  opalgate::BankRecord bank;
  if (opalgate::SplitBankRecord(record.data(), record.size(), bank)) {
    if (bank.bytes.size() > record.size()) std::abort();
  }

  opalgate::EntryPoints api{};
  api.HC_ReadFile = [](BXHANDLE, const char*, uint32_t, uint32_t, const char*, uint8_t* buffer,
                       uint32_t* length, uint8_t* retries) -> VRESULT {
    if (retries) *retries = 0;
    if (g.fileResult != VR_OK) return g.fileResult;
    return answer(g.file, buffer, length);
  };
  api.HC_ReadCSPCtrl = [](BXHANDLE, const char*, uint8_t* buffer, uint32_t* length) -> VRESULT {
    return answer(g.table, buffer, length);
  };
  api.HC_ReadCert = [](BXHANDLE, const char*, const char*, uint32_t, uint8_t* buffer,
                       uint32_t* length) -> VRESULT {
    return answer(g.certificate, buffer, length);
  };

  const uint32_t tag = opalgate::ReadPinTag(api, "Reader 0");
  if (g.fileResult == VR_OK && tag > 0xFF) std::abort();

  opalgate::TokenCertStore store;
  if (!opalgate::ScanTokenCertificates(api, "Reader 0", store)) std::abort();
  if (store.dnListLength != static_cast<int32_t>(store.dnList.size())) std::abort();
  if (store.commonNames.size() != static_cast<size_t>(store.certCount)) std::abort();
  return 0;
}
