// The card side of vpcd's socket protocol, without the socket: one message
// in, at most one message out. Messages are vpcd's payloads (the 2-byte
// length is the caller's business): a single byte is a control message
// (0 power off, 1 power on, 2 reset, 4 ATR request), anything longer an APDU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vendor/reader.h"

namespace vicc {

enum class Protocol { T1, T0 };

class Card {
 public:
  Card(std::string imagePath, Protocol protocol);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // The answer to send back, if the message wants one.
  std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& message);

  const std::vector<uint8_t>& Atr() const { return atr_; }

 private:
  std::vector<uint8_t> apdu(const std::vector<uint8_t>& command);
  std::vector<uint8_t> toChip(const std::vector<uint8_t>& command, uint16_t& sw);
  std::vector<uint8_t> t0(const std::vector<uint8_t>& command);
  void powerCycle();

  std::string imagePath_;
  Protocol protocol_;
  std::vector<uint8_t> atr_;
  BXHANDLE chip_ = nullptr;
  // T=0: answer bytes the reader still has to fetch with GET RESPONSE, and
  // the status word that ends them.
  std::vector<uint8_t> pending_;
  uint16_t pendingSw_ = 0;
};

}  // namespace vicc
