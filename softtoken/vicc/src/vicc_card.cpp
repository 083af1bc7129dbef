#include "vicc_card.h"

#include <algorithm>

#include "softcard/transport.h"

namespace vicc {
namespace {

constexpr uint32_t kAnswerCapacity = 65536;

std::vector<uint8_t> withSw(std::vector<uint8_t> data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw & 0xFF));
  return data;
}

// Historical bytes "KS-TOKEN". T=1: TD1 81 / TD2 31 announce T=1 only, with
// IFSC FE and BWI/CWI 45, and the check byte T=1 requires. T=0: no interface
// bytes at all, T=0 implied.
std::vector<uint8_t> makeAtr(Protocol protocol) {
  static const uint8_t kHistory[] = {'K', 'S', '-', 'T', 'O', 'K', 'E', 'N'};
  constexpr uint8_t kCount = sizeof kHistory;
  std::vector<uint8_t> atr;
  atr.reserve(16);
  atr.push_back(0x3B);
  if (protocol == Protocol::T0) {
    atr.push_back(kCount);
    for (uint8_t b : kHistory) atr.push_back(b);
    return atr;
  }
  for (uint8_t b : {static_cast<uint8_t>(0x80 | kCount), uint8_t{0x81}, uint8_t{0x31},
                    uint8_t{0xFE}, uint8_t{0x45}}) {
    atr.push_back(b);
  }
  for (uint8_t b : kHistory) atr.push_back(b);
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

}  // namespace

Card::Card(std::string imagePath, Protocol protocol)
    : imagePath_(std::move(imagePath)), protocol_(protocol), atr_(makeAtr(protocol)) {}

Card::~Card() {
  if (chip_) KSC_Disconnect(chip_);
}

void Card::powerCycle() {
  // The chip forgets its session (selections, verified PINs) as a real one
  // does when it loses power or is reset.
  if (chip_) KSC_Disconnect(chip_);
  chip_ = nullptr;
  pending_.clear();
}

std::optional<std::vector<uint8_t>> Card::Handle(const std::vector<uint8_t>& message) {
  if (message.size() == 1) {
    switch (message[0]) {
      case 0:  // power off
      case 1:  // power on
      case 2:  // reset
        powerCycle();
        return std::nullopt;
      case 4:
        return atr_;
      default:
        return std::nullopt;  // unknown control message: ignored
    }
  }
  if (message.size() < 4) return withSw({}, SW_WRONG_LENGTH);
  return apdu(message);
}

// The chip's answer to one command, as data and status word.
std::vector<uint8_t> Card::toChip(const std::vector<uint8_t>& command, uint16_t& sw) {
  if (!chip_ && KSC_ConnectImage(imagePath_.c_str(), &chip_) != VR_OK) {
    chip_ = nullptr;
    sw = SW_NO_DIAGNOSIS;  // the image is gone or unreadable
    return {};
  }
  std::vector<uint8_t> data(kAnswerCapacity);
  uint32_t length = kAnswerCapacity;
  sw = 0;
  if (KSC_Transmit(chip_, command.data(), static_cast<uint32_t>(command.size()), data.data(),
                   &length, &sw) != VR_OK) {
    // Replaced by another token or unreadable: start again with the next
    // command, as after a reset.
    powerCycle();
    sw = SW_NO_DIAGNOSIS;
    return {};
  }
  data.resize(length);
  return data;
}

std::vector<uint8_t> Card::apdu(const std::vector<uint8_t>& command) {
  if (protocol_ == Protocol::T0) return t0(command);
  uint16_t sw = 0;
  std::vector<uint8_t> data = toChip(command, sw);
  return withSw(std::move(data), sw);
}

// A T=0 card. The chip's own answer is taken whole first: it chains a long
// answer itself (61xx, then its GET RESPONSE), and that chain belongs to
// this side, not to the reader's GET RESPONSE. Then T=0's rules: data of a
// case 2 command comes back directly only when P3 asked for exactly that
// many bytes (else 6Cxx says how many there are); any other answer with
// data, a long one included, waits for GET RESPONSE behind 61xx.
std::vector<uint8_t> Card::t0(const std::vector<uint8_t>& command) {
  auto more = [this]() {
    const size_t n = std::min<size_t>(pending_.size(), 256);
    return withSw({}, static_cast<uint16_t>(SW_MORE_DATA_BASE | (n == 256 ? 0 : n)));
  };
  if (command[1] == 0xC0 && command.size() == 5) {  // GET RESPONSE
    if (pending_.empty()) return withSw({}, SW_CONDITIONS_NOT_SATISFIED);
    const size_t want = command[4] == 0 ? 256 : command[4];
    const size_t n = std::min(want, pending_.size());
    std::vector<uint8_t> part(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (!pending_.empty()) {
      const std::vector<uint8_t> sw = more();
      part.insert(part.end(), sw.begin(), sw.end());
      return part;
    }
    return withSw(std::move(part), pendingSw_);
  }
  pending_.clear();
  uint16_t sw = 0;
  std::vector<uint8_t> data = toChip(command, sw);
  // Bounded: the chip's longest answer is a few kilobytes.
  for (int round = 0; (sw & 0xFF00) == SW_MORE_DATA_BASE && round < 256; ++round) {
    const std::vector<uint8_t> getResponse = {static_cast<uint8_t>(command[0] & 0x03), 0xC0, 0x00,
                                              0x00, static_cast<uint8_t>(sw & 0xFF)};
    const std::vector<uint8_t> part = toChip(getResponse, sw);
    data.insert(data.end(), part.begin(), part.end());
  }
  if (data.empty()) return withSw({}, sw);
  if (command.size() == 5) {
    const size_t le = command[4] == 0 ? 256 : command[4];
    if (data.size() == le) return withSw(std::move(data), sw);
    if (data.size() < 256) return withSw({}, static_cast<uint16_t>(SW_WRONG_LE_BASE | data.size()));
  }
  pending_ = std::move(data);
  pendingSw_ = sw;
  return more();
}

}  // namespace vicc
