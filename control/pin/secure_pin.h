// The PIN as the control's PIN dialog keeps it: never in clear. Each typed
// character is stored XOR-ed with a byte of a 32-byte pad, and the middleware
// receives the masked characters together with the pad in the secure PIN
// block, so the clear PIN exists only inside the middleware.
//
// SecurePinText is the edit field's bookkeeping without a window: the edit
// reports what the window shows after each change (the newly typed
// characters in clear, "*" for the old ones) and its caret, and the model
// takes the new characters in and tells the edit to show stars again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/secure.h"
#include "vendor/middleware.h"

namespace opalgate {

// The 580-byte block HC_VerifyUserPinSec reads (little-endian): the count,
// the masked characters, the pad, 32 zero bytes. Wiped when freed.
class SecurePinBlock {
 public:
  static constexpr size_t kSize = SECPIN_BLOCK_SIZE;

  SecurePinBlock() { bytes_.fill(0); }
  ~SecurePinBlock() { Wipe(); }
  SecurePinBlock(const SecurePinBlock&) = delete;
  SecurePinBlock& operator=(const SecurePinBlock&) = delete;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  // The character count at offset 0.
  uint32_t Count() const;
  void Wipe() { plat::SecureZero(bytes_.data(), bytes_.size()); }

 private:
  std::array<uint8_t, kSize> bytes_;
};

class SecurePinText {
 public:
  static constexpr size_t kPadSize = SECPIN_PAD_SIZE;
  // The most characters the block can carry; the field never stores more.
  static constexpr size_t kCapacity = SECPIN_CHARS_MAX;
  using Pad = std::array<uint8_t, kPadSize>;

  // `maxLength`: the upper bound of the PIN length range; typed characters
  // beyond it are dropped. The pad comes from the system's CSPRNG.
  explicit SecurePinText(size_t maxLength);
  // With a known pad (tests check the masking against it).
  SecurePinText(const Pad& pad, size_t maxLength);
  ~SecurePinText();
  SecurePinText(const SecurePinText&) = delete;
  SecurePinText& operator=(const SecurePinText&) = delete;

  // What the window shows after a step: `length` stars, caret at `caret`.
  struct Display {
    size_t length = 0;
    size_t caret = 0;
  };

  // The edit's update notification: `windowText` is what the window holds
  // now (one byte per character; a character the PIN cannot hold arrives as
  // 0x00) and `caret` the start of its selection. Answers false when the
  // length did not change (nothing to do). Otherwise the stored characters
  // follow the change and `display` says what to show instead: a deletion
  // removes characters at the caret, new characters are appended or inserted
  // before the caret. A change the model cannot take (caret out of place,
  // a character outside printable ASCII, more than kCapacity characters)
  // stores nothing and shows the previous stars again.
  bool TextUpdated(std::string_view windowText, size_t caret, Display* display);

  // Shift+Home or Shift+End: every stored character is wiped.
  void Clear();
  // Whether a typed character reaches the field: backspace (8) always,
  // anything else only while fewer than `maxLength` characters are stored.
  bool AcceptsCharacter(uint32_t ch) const;

  size_t Count() const { return count_; }
  // True from the first change of the text on.
  bool Changed() const { return changed_; }
  // The length the window showed after the last step.
  size_t DisplayedLength() const { return displayed_; }

  // Fills the secure PIN block: count, masked characters, pad.
  void BuildBlock(SecurePinBlock& block) const;
  // The stored (masked) character at `index` (tests).
  uint8_t MaskedAt(size_t index) const { return chars_[index]; }
  // The characters in clear, for tests only; the caller's buffer is wiped
  // when freed.
  plat::SecureString ClearTextForTesting() const;

 private:
  void mask(size_t from, size_t to);  // XOR [from, to) with the pad by position (its own inverse)

  Pad pad_{};
  std::array<uint8_t, kCapacity> chars_{};  // masked characters; [count_, end) zero
  size_t count_ = 0;
  size_t maxLength_ = 0;
  size_t displayed_ = 0;
  bool changed_ = false;
};

}  // namespace opalgate
