/*
 * Keeps the PIN gate of the running call in one mutex-guarded pointer. PinGateScope sets it for a
 * call, PinComparison reads it to take the token's PIN lock and ask the host, and Answered or
 * SoKeyCompared report the token's result.
 */
#include "pin_gate.h"

#include <mutex>
#include <string>
#include <utility>

#include "binding.h"
#include "vendor/middleware.h"

namespace opalgate {
namespace {

std::mutex gateMutex;
IHostPinGate* currentGate = nullptr;

IHostPinGate* CurrentGate() {
  std::lock_guard<std::mutex> lock(gateMutex);
  return currentGate;
}

bool refused(VRESULT rc) { return rc == VR_PIN_INCORRECT || rc == VR_PIN_LOCKED; }

}  // namespace

// Each scope restores the gate it replaced, so nested scopes must end in reverse order.
PinGateScope::PinGateScope(IHostPinGate* gate) {
  std::lock_guard<std::mutex> lock(gateMutex);
  previous_ = currentGate;
  currentGate = gate;
}

PinGateScope::~PinGateScope() {
  std::lock_guard<std::mutex> lock(gateMutex);
  currentGate = previous_;
}

// Without a gate, allowed_ stays true and no lock is taken. With a gate, every early return leaves
// the comparison refused.
PinComparison::PinComparison(const char* reader, uint8_t kinds) : gate_(CurrentGate()) {
  if (!gate_) return;
  allowed_ = false;
  const EntryPoints& api = Api();
  char serial[HC_SERIAL_SIZE] = {};
  if (!reader || !api.HC_GetSerial || !api.HC_GetUserPinRetryNum ||
      api.HC_GetSerial(nullptr, reader, serial) != VR_OK)
    return;
  // Ends the serial even if the token filled the whole buffer.
  serial[HC_SERIAL_SIZE - 1] = '\0';
  auto lock = plat::TokenPinLock::Acquire(serial);
  if (!lock) return;
  // The lock lives as long as this object, covering both the comparison and Answered.
  lock_.emplace(std::move(*lock));
  // Read under the lock: no other page's comparison can spend it meanwhile.
  uint32_t left = 0;
  if (api.HC_GetUserPinRetryNum(nullptr, reader, &left) != VR_OK) return;
  BSTR keySerial = com::BstrFromUtf8(serial);
  allowed_ = gate_->MayComparePin(keySerial, kinds, static_cast<LONG>(left)) == S_OK;
  SysFreeString(keySerial);
}

// Only the answers that say how a comparison went are told: other failures
// may not have compared at all.
static void tell(IHostPinGate* gate, VRESULT rc) {
  // 0 tells the host the PIN matched, 1 that the token refused it.
  if (rc == VR_OK)
    gate->PinCompared(0);
  else if (refused(rc))
    gate->PinCompared(1);
}

void PinComparison::Answered(VRESULT rc) {
  if (gate_ && allowed_) tell(gate_, rc);
}

void SoKeyCompared(VRESULT rc) {
  if (IHostPinGate* gate = CurrentGate()) tell(gate, rc);
}

}  // namespace opalgate
