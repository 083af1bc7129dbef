// The PIN field's model: what the edit stores for each change of its window
// text, always masked by position, and the block the middleware reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secure_pin.h"

namespace {

using opalgate::SecurePinBlock;
using opalgate::SecurePinText;

// pad[i] = 0xA0 + i: the masked bytes below are worked out by hand from it.
SecurePinText::Pad knownPad() {
  SecurePinText::Pad pad{};
  // The cast keeps only the low byte, so the pattern stays within uint8_t for any pad length;
  // every expected masked value in these tests is this byte XOR the clear character.
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(0xA0 + i);
  return pad;
}

// Every stored character is its clear character XOR the pad byte of its position.
void expectMaskedByPosition(const SecurePinText& field, const std::string& clear) {
  const auto pad = knownPad();
  // ASSERT rather than EXPECT, so a wrong count stops the check before MaskedAt is read at
  // positions the field does not hold.
  ASSERT_EQ(field.Count(), clear.size());
  // The pad repeats once positions run past its length: with a 32-byte pad, position 33 would be
  // masked with pad[1].
  for (size_t i = 0; i < clear.size(); ++i)
    EXPECT_EQ(field.MaskedAt(i), static_cast<uint8_t>(clear[i]) ^ pad[i % pad.size()])
        << "position " << i;
}

// One row per TextUpdated call. In the window text, stars stand for characters already stored and
// clear characters are the new input.
struct Step {
  const char* what;
  std::string window;  // the window text after the user's edit
  size_t caret;
  // The value TextUpdated returns. The Display output is checked only when this is true.
  bool acted;          // the length changed
  std::string stored;  // the characters in clear afterwards
  // The caret the field reports back in Display, which can differ from the caret that was passed
  // in.
  size_t caretAfter;
};

TEST(SecurePinTextTest, EditingSteps) {
  // Each row starts from the previous row's state. For example, "*x**" with caret 2 after "123":
  // the length grew by one and ends at the caret, so the 'x' goes in at position 1, giving "1x23".
  // Then "***" with caret 1 removes position 1. The "\0" row and the "xy" row with caret 1 store
  // nothing new but still return true, so the window is redrawn with the old count.
  const std::vector<Step> steps = {
      {"first character", "1", 1, true, "1", 1},
      {"appended", "*2", 2, true, "12", 2},
      {"appended", "**3", 3, true, "123", 3},
      {"inserted in the middle", "*x**", 2, true, "1x23", 2},
      {"same length: nothing happens", "****", 3, false, "1x23", 2},
      {"backspace after x", "***", 1, true, "123", 1},
      {"delete at the start", "**", 0, true, "23", 0},
      {"two pasted at the start", "ab**", 2, true, "ab23", 2},
      {"two deleted at the caret", "**", 1, true, "a3", 1},
      {"two appended at once", "**cd", 4, true, "a3cd", 4},
      {"inserted before the last", "***Z*", 4, true, "a3cZd", 4},
      {"a character the PIN cannot hold", std::string("****\0*", 6), 5, true, "a3cZd", 4},
      {"caret before the new characters", "*****xy", 1, true, "a3cZd", 0},
      {"deletion past the end", "****", 5, true, "a3cZd", 5},
  };
  // 16 is the length cap; it does not bind here, because no row stores more than 5 characters.
  SecurePinText field(knownPad(), 16);
  EXPECT_FALSE(field.Changed());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Both fields start at 99, so a call that acts must overwrite both.
    SecurePinText::Display shown{99, 99};
    EXPECT_EQ(field.TextUpdated(s.window, s.caret, &shown), s.acted);
    EXPECT_EQ(field.ClearTextForTesting(), plat::SecureString(s.stored));
    expectMaskedByPosition(field, s.stored);
    if (s.acted) {
      EXPECT_EQ(shown.length, s.stored.size());  // one star per stored character
      EXPECT_EQ(shown.caret, s.caretAfter);
    }
    // Holds even on the row that returns false, where the window shows four stars but the field
    // keeps four characters.
    EXPECT_EQ(field.DisplayedLength(), s.stored.size());
  }
  EXPECT_TRUE(field.Changed());
}

TEST(SecurePinTextTest, InsertAndDeleteBeyondThePadRemaskEveryCharacter) {
  SecurePinText field(knownPad(), 100);
  std::string clear;
  for (int i = 0; i < 40; ++i) {
    const char c = static_cast<char>('A' + i % 26);
    clear.push_back(c);
    // Each call appends one clear character after the stars, with the caret at the end, so 40
    // characters go past the pad's length.
    field.TextUpdated(std::string(clear.size() - 1, '*') + c, clear.size(), nullptr);
  }
  expectMaskedByPosition(field, clear);
  // One inserted at the front moves all 40 by one position.
  field.TextUpdated("#" + std::string(40, '*'), 1, nullptr);
  clear.insert(clear.begin(), '#');
  expectMaskedByPosition(field, clear);
  // Three deleted in the middle move the tail back.
  field.TextUpdated(std::string(38, '*'), 10, nullptr);
  clear.erase(10, 3);
  expectMaskedByPosition(field, clear);
  EXPECT_EQ(field.ClearTextForTesting(), plat::SecureString(clear));
}

TEST(SecurePinTextTest, ClearWipesEveryCharacter) {
  SecurePinText field(knownPad(), 16);
  field.TextUpdated("secret", 6, nullptr);
  field.Clear();
  EXPECT_EQ(field.Count(), 0u);
  EXPECT_EQ(field.DisplayedLength(), 0u);
  // The six slots that held "secret" must read zero after Clear, not just fall outside Count.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(field.MaskedAt(i), 0) << i;
  // Typing again starts from an empty field.
  field.TextUpdated("x", 1, nullptr);
  EXPECT_EQ(field.ClearTextForTesting(), plat::SecureString("x"));
}

TEST(SecurePinTextTest, LengthCapDropsCharactersButNotBackspace) {
  SecurePinText field(knownPad(), 4);
  field.TextUpdated("1234", 4, nullptr);
  // At the cap of 4, a new character is refused, but 8 (backspace) is still accepted so the user
  // can shorten the PIN.
  EXPECT_FALSE(field.AcceptsCharacter('5'));
  EXPECT_TRUE(field.AcceptsCharacter(8));
  field.TextUpdated("***", 3, nullptr);
  EXPECT_TRUE(field.AcceptsCharacter('5'));
}

TEST(SecurePinTextTest, NeverStoresMoreThanTheBlockHolds) {
  // 1000 is above kCapacity, so the block's capacity is the limit this test reaches.
  SecurePinText field(knownPad(), 1000);
  const std::string full(SecurePinText::kCapacity, 'p');
  ASSERT_TRUE(field.TextUpdated(full, full.size(), nullptr));
  EXPECT_EQ(field.Count(), SecurePinText::kCapacity);
  SecurePinText::Display shown;
  // The extra 'q' still makes the call return true, and shown.length tells the window to draw
  // kCapacity stars, so the dropped character disappears from view.
  EXPECT_TRUE(
      field.TextUpdated(std::string(SecurePinText::kCapacity, '*') + "q", full.size() + 1, &shown));
  EXPECT_EQ(field.Count(), SecurePinText::kCapacity);
  EXPECT_EQ(shown.length, SecurePinText::kCapacity);
}

TEST(SecurePinBlockTest, LayoutOfTheBlock) {
  SecurePinText field(knownPad(), 16);
  field.TextUpdated("123", 3, nullptr);
  SecurePinBlock block;
  field.BuildBlock(block);
  const uint8_t* b = block.data();
  // n = 3, little-endian.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(block.Count(), 3u);
  // '1' ^ A0, '2' ^ A1, '3' ^ A2.
  EXPECT_EQ(std::vector<uint8_t>(b + 4, b + 7), (std::vector<uint8_t>{0x91, 0x93, 0x91}));
  // Unused masked slots run up to 516, so 512 bytes follow the 4-byte count.
  for (size_t i = 7; i < 516; ++i) ASSERT_EQ(b[i], 0) << i;
  // The pad sits at 516 to 547, copied as is: 0xA0 + i.
  for (size_t i = 0; i < 32; ++i) ASSERT_EQ(b[516 + i], 0xA0 + i) << i;
  for (size_t i = 548; i < 580; ++i) ASSERT_EQ(b[i], 0) << i;
  block.Wipe();
  // Wipe zeroes every byte of the block, the count and the pad included.
  for (size_t i = 0; i < SecurePinBlock::kSize; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(SecurePinBlockTest, EachFieldDrawsItsOwnPad) {
  // Without a pad argument, each field draws its own pad. Two fields must differ, and a pad must
  // not be all zero.
  SecurePinText first(16), second(16);
  SecurePinBlock a, b;
  first.BuildBlock(a);
  second.BuildBlock(b);
  const std::vector<uint8_t> padA(a.data() + 516, a.data() + 548),
      padB(b.data() + 516, b.data() + 548);
  EXPECT_NE(padA, padB);
  EXPECT_NE(padA, std::vector<uint8_t>(32, 0));
}

}  // namespace
