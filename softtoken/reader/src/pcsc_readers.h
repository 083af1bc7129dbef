// The PC/SC side of the reader module: the readers that pcscd serves, their
// presence, change notifications from a thread waiting in
// SCardGetStatusChange, and card connections. pcscd missing or stopped is not
// an error: its readers are simply absent until it (re)starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vendor/reader.h"

namespace ksreader {

// One connection to a card in a PC/SC reader (its own PC/SC context, so a
// blocking call on one connection never holds up another).
class PcscCard {
 public:
  virtual ~PcscCard() = default;  // ends an open transaction, resets and disconnects
  virtual VRESULT Begin() = 0;
  virtual VRESULT End() = 0;
  // Carries one APDU; T=0 answers 61xx (GET RESPONSE) and 6Cxx (wrong Le)
  // are resolved here, so callers see the data and status word a T=1 card
  // would give.
  virtual VRESULT Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                           uint32_t* responseLength, uint16_t* sw) = 0;
};

// The readers pcscd lists now, in its order; empty without pcscd.
std::vector<std::string> PcscListReaders();
// Whether a card is in `reader`; nullopt when pcscd does not know the reader.
std::optional<bool> PcscCardPresent(const std::string& reader);
VRESULT PcscConnect(const std::string& reader, std::unique_ptr<PcscCard>& card);

// Change callbacks of PC/SC readers. A registration outlives the reader: when
// the reader is unplugged its token counts as removed, and when it comes back
// (or pcscd restarts) its token is reported again.
VRESULT PcscRegister(const std::string& reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                     void* context);
void PcscUnregister(const std::string& reader);
// Called (on the monitor thread, outside any lock) when pcscd gains a reader.
void PcscOnReaderAdded(std::function<void()> notify);
// Starts watching (for PcscOnReaderAdded) without any registered reader.
void PcscWatch();
void PcscStop();

}  // namespace ksreader
