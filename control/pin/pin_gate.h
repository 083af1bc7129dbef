// The embedding host's say over the PINs a page's call makes a token compare.
// A host that runs calls for web pages answers IHostPinGate through the
// object's site; around each comparison the control then holds the token's
// PIN lock (plat::TokenPinLock, by key serial, shared by every process),
// reads the attempts left, asks the host whether a page may spend one, and
// tells it the outcome. Hosts without that interface (the command line, the
// manager's own flows) are not asked and take no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "method_table.h"
#include "platform/com/com.h"
#include "platform/pin_lock.h"
#include "vendor/result_codes.h"

namespace opalgate {

// The gate of the call running now. Process-wide, as the requesting origin:
// a host runs one page's call at a time.
class PinGateScope {
 public:
  explicit PinGateScope(IHostPinGate* gate);
  ~PinGateScope();
  PinGateScope(const PinGateScope&) = delete;
  PinGateScope& operator=(const PinGateScope&) = delete;

 private:
  IHostPinGate* previous_;
};

// What a comparison the gate did not allow answers in place of the token:
// the PIN was never compared, as when the token could not be reached.
inline constexpr VRESULT kVrPinNotCompared = VR_TRANSPORT_ERROR;

// One comparison of the user PIN's counter (`kinds` among kPinUser,
// kPinDefaultUser, kPinInitialUser) on the token in `reader`.
class PinComparison {
 public:
  PinComparison(const char* reader, uint8_t kinds);
  // False: do not compare (the attempts are the holder's, or the token's
  // lock or count could not be had); the host has been told.
  bool Allowed() const { return allowed_; }
  // The token's answer to the comparison.
  void Answered(VRESULT rc);

 private:
  IHostPinGate* gate_ = nullptr;
  std::optional<plat::TokenPinLock> lock_;
  bool allowed_ = true;
};

// An administrator key comparison, which runs inside the token's own
// transaction and keeps its last tries itself: the host hears only how it went.
void SoKeyCompared(VRESULT rc);

}  // namespace opalgate
