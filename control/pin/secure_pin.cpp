#include "secure_pin.h"

#include <algorithm>
#include <cstring>

namespace opalgate {

namespace {

constexpr uint32_t kBackspace = 8;

bool pinCharacter(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

void putLe32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint32_t SecurePinBlock::Count() const {
  const uint8_t* p = bytes_.data() + SECPIN_OFF_COUNT;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The pad only has to be unknown to anyone who reads the process's memory
// or the block later, so it comes from the kernel's CSPRNG rather than from
// the C library's predictable generator.
SecurePinText::SecurePinText(size_t maxLength) : maxLength_(maxLength) {
  plat::RandomBytes(pad_.data(), pad_.size());
}

SecurePinText::SecurePinText(const Pad& pad, size_t maxLength) : pad_(pad), maxLength_(maxLength) {}

SecurePinText::~SecurePinText() {
  Clear();
  plat::SecureZero(pad_.data(), pad_.size());
}

void SecurePinText::mask(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) chars_[i] ^= pad_[i % kPadSize];
}

bool SecurePinText::TextUpdated(std::string_view windowText, size_t caret, Display* display) {
  const size_t length = windowText.size();
  if (length == displayed_) return false;
  changed_ = true;

  // What to show when the change cannot be taken in: the stars as they were.
  auto refuse = [&](size_t where) {
    displayed_ = count_;
    if (display) *display = {count_, std::min(where, count_)};
    return true;
  };

  if (length < count_) {
    const size_t gone = count_ - length;
    if (caret > length) return refuse(caret);
    // Backspace leaves the caret before the removed character, Delete at it:
    // either way the removed characters start at the caret.
    plat::SecureZero(chars_.data() + caret, gone);
    // Later characters move down; each is re-masked for its new position.
    mask(caret + gone, count_);
    std::memmove(chars_.data() + caret, chars_.data() + caret + gone, count_ - caret - gone);
    plat::SecureZero(chars_.data() + length, gone);
    count_ = length;
    mask(caret, count_);
  } else if (length > count_) {
    const size_t added = length - count_;
    if (caret < added || caret > length || length > kCapacity)
      return refuse(caret >= added ? caret - added : 0);
    const std::string_view typed = windowText.substr(caret - added, added);
    if (!std::all_of(typed.begin(), typed.end(),
                     [](char c) { return pinCharacter(static_cast<uint8_t>(c)); }))
      return refuse(caret - added);
    const size_t at = caret - added;
    if (at == count_) {
      // Appended: each new character is masked for its own position.
      std::memcpy(chars_.data() + count_, typed.data(), added);
      mask(count_, length);
    } else {
      // Inserted inside: unmask everything, make room, mask again by the
      // new positions.
      mask(0, count_);
      std::memmove(chars_.data() + at + added, chars_.data() + at, count_ - at);
      std::memcpy(chars_.data() + at, typed.data(), added);
      mask(0, length);
    }
    count_ = length;
  }
  displayed_ = count_;
  if (display) *display = {count_, std::min(caret, count_)};
  return true;
}

void SecurePinText::Clear() {
  plat::SecureZero(chars_.data(), chars_.size());
  count_ = 0;
  displayed_ = 0;
}

bool SecurePinText::AcceptsCharacter(uint32_t ch) const {
  return ch == kBackspace || count_ < maxLength_;
}

void SecurePinText::BuildBlock(SecurePinBlock& block) const {
  block.Wipe();
  uint8_t* b = block.data();
  putLe32(b + SECPIN_OFF_COUNT, static_cast<uint32_t>(count_));
  std::memcpy(b + SECPIN_OFF_CHARS, chars_.data(), count_);
  std::memcpy(b + SECPIN_OFF_PAD, pad_.data(), pad_.size());
}

plat::SecureString SecurePinText::ClearTextForTesting() const {
  plat::SecureString text;
  text.reserve(count_);
  for (size_t i = 0; i < count_; ++i)
    text.push_back(static_cast<char>(chars_[i] ^ pad_[i % kPadSize]));
  return text;
}

}  // namespace opalgate
