// Layout of the two keyboards: dialog-unit conversion, the key table and
// where a keyboard opens.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QScreen>
#include <set>

#include "accessible_names.h"
#include "dialog_units.h"
#include "key_button.h"
#include "key_table.h"
#include "soft_keyboard.h"
#include "soft_keyboard_dlg.h"

using namespace kestrand;

namespace {

// Doubling the point size must grow both base units, and the vertical unit is larger than the
// horizontal one.
TEST(DialogUnitsTest, BaseUnitsGrowWithTheFont) {
  QFont small = KeyboardDialogFont();
  QFont large = small;
  large.setPointSize(small.pointSize() * 2);
  const DialogUnits a(small), b(large);
  EXPECT_GT(a.baseX(), 0);
  EXPECT_GT(a.baseY(), a.baseX());
  EXPECT_GT(b.baseX(), a.baseX());
  EXPECT_GT(b.baseY(), a.baseY());
}

TEST(KeyboardPositionTest, FollowsThePlacementRule) {
  struct Case {
    QRect desktop;
    QSize keyboard;
    bool numeric;
    QPoint expected;
  } cases[] = {
      // (1024-377)/2 = 323, + 0.85*377 = 643.45; (768-117)/2 = 325
      {QRect(0, 0, 1024, 768), QSize(377, 117), false, QPoint(643, 325)},
      // (1024-90)/2 = 467, + 2*90
      {QRect(0, 0, 1024, 768), QSize(90, 128), true, QPoint(647, 320)},
      // odd remainders halve toward zero: (801-90)/2 = 355, (601-128)/2 = 236
      {QRect(0, 0, 801, 601), QSize(90, 128), true, QPoint(535, 236)},
      // a screen left of the primary: -1280 + 451 + 320.45 = -508.55 -> -508
      {QRect(-1280, 0, 1280, 1024), QSize(377, 117), false, QPoint(-508, 453)},
      // a keyboard taller than the screen: (100-117)/2 = -8, not -9
      {QRect(0, 0, 1024, 100), QSize(377, 117), false, QPoint(643, -8)},
      // offset desktop: 100 + (500-200)/2 = 250, + 0.85*200 = 420; 50 + (300-100)/2
      {QRect(100, 50, 500, 300), QSize(200, 100), false, QPoint(420, 150)},
  };
  // x is the desktop left plus half the spare width, plus 0.85 of the keyboard width for the full
  // keyboard or twice its width for the pad. y is the desktop top plus half the spare height. Both
  // halving and the fractional add truncate toward zero.
  for (const Case& c : cases)
    EXPECT_EQ(KeyboardPosition(c.desktop, c.keyboard, c.numeric), c.expected)
        << c.desktop.x() << "," << c.desktop.width() << " numeric=" << c.numeric;
}

// The keyboard opens clear of the window whose field it types into: below
// it, else above, else beside it; where the design's place covers nothing
// it stays there.
TEST(KeyboardPositionTest, KeepsClearOfTheFieldsWindow) {
  // Moved keyboards sit 8 pixels past the window edge: below at 100+500+8 = 608, above at
  // 200-8-130 = 62, right at 200+364+8 = 572, left at 500-8-440 = 52. The other coordinate keeps
  // the wanted value.
  const QRect desk(0, 0, 1024, 768);
  const QSize kb(440, 130);
  struct Case {
    const char* what;
    QRect window;
    QPoint wanted, expected;
  } cases[] = {
      {"covers nothing", QRect(0, 0, 300, 200), QPoint(500, 325), QPoint(500, 325)},
      {"below the window", QRect(330, 100, 364, 500), QPoint(500, 319), QPoint(500, 608)},
      {"above it when below is no room", QRect(330, 200, 364, 560), QPoint(500, 319),
       QPoint(500, 62)},
      {"right of it, kept on the desktop", QRect(200, 0, 364, 768), QPoint(400, 319),
       QPoint(572, 319)},
      {"left of it", QRect(500, 0, 524, 768), QPoint(600, 319), QPoint(52, 319)},
  };
  for (const Case& c : cases) {
    const QPoint at = KeyboardPositionClearOf(desk, kb, c.wanted, c.window);
    EXPECT_EQ(at, c.expected) << c.what;
    // Only a moved keyboard must miss the window; every case must stay inside the desktop.
    if (c.expected != c.wanted) {
      EXPECT_FALSE(QRect(at, kb).intersects(c.window)) << c.what;
    }
    EXPECT_TRUE(desk.contains(QRect(at, kb))) << c.what;
  }
}

// Rows written from the keyboard layout itself, not taken from the code.
struct FullKeyRow {
  const char* caption;  // as shown ("&&" shows one ampersand); null for digit keys
  uint32_t control;     // 0 where any number will do
  uint8_t code;
  // Position and width in dialog units; every full-keyboard key is checked as 11 units high.
  int x, y, cx;
};

// A sample of keys across every row. A zero control skips the control check, and the null-caption
// rows are digit keys, whose captions vary with the shuffle.
const FullKeyRow kSpotRows[] = {
    {"Esc", 1020, 0x1B, 0, 0, 17},      {"F1", 0, 0x70, 19, 0, 14},
    {"F12", 0, 0x7B, 185, 0, 14},       {"Pause", 0, 0x13, 200, 0, 25},
    {"Ins", 0, 0x2D, 227, 0, 23},       {"~ `", 0, 0xC0, 0, 12, 14},
    {nullptr, 123, 0, 15, 12, 14},      {nullptr, 1216, 0, 76, 12, 14},
    {nullptr, 129, 0, 122, 12, 14},     {nullptr, 131, 0, 153, 12, 14},
    {"_ -", 0, 0xBD, 169, 12, 14},      {"Bspc", 0, 0x08, 200, 12, 25},
    {"Tab", 0, 0x09, 0, 24, 20},        {"Q", 0, 0x51, 22, 24, 14},
    {"{ [", 0, 0xDB, 172, 24, 14},      {"| \\", 0, 0xDC, 203, 24, 14},
    {"PgUp", 0, 0x21, 227, 24, 23},     {"Caps", 0, 0x14, 0, 36, 28},
    {"L", 0, 0x4C, 149, 36, 14},        {"\" '", 0, 0xDE, 179, 36, 14},
    {"Enter", 1062, 0x0D, 194, 36, 31}, {"PgDn", 0, 0x22, 227, 36, 23},
    {"Shift", 1064, 0x10, 0, 48, 36},   {"M", 0, 0x4D, 127, 48, 14},
    {"? /", 0, 0xBF, 172, 48, 14},      {"^", 0, 0x26, 195, 48, 14},
    {"Home", 0, 0x24, 227, 48, 23},     {"Ctrl", 1079, 0x11, 0, 60, 19},
    {"Wnd", 0, 0x5B, 21, 60, 19},       {"Alt", 1081, 0x12, 42, 60, 19},
    {"", 0, 0x20, 63, 60, 91},          {"Menu", 0, 0x5D, 156, 60, 21},
    {"<", 0, 0x25, 179, 60, 14},        {"v", 0, 0x28, 195, 60, 14},
    {">", 0, 0x27, 211, 60, 14},        {"End", 0, 0x23, 227, 60, 23},
};

class KeyboardLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSoftKeyboardState();
    // No text service is given, so only the policy answers.
    SetKeyboardServices({[this] { return mode_; }, {}});
    field_.show();
    SetReturnFocusWindow(&field_);
  }
  void TearDown() override {
    ResetSoftKeyboardState();
    SetKeyboardServices({});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  CSoftKeyboardDlg* open(uint32_t mode) {
    mode_ = mode;
    ShowSoftKeyboard();
    return SoftKeyboardWindow();
  }
  // The key of the full keyboard at a position given in dialog units.
  KeyButton* keyAt(CSoftKeyboardDlg* dlg, const QRect& pixels) {
    // Matches by exact pixel geometry, so a key whose toPixels rounding differs is not found.
    for (KeyButton* key : dlg->findChildren<KeyButton*>())
      if (key->geometry() == pixels) return key;
    return nullptr;
  }

  uint32_t mode_ = 2;
  QLineEdit field_;
};

TEST_F(KeyboardLayoutTest, FullKeyboardHasTheEightyOneKeysOfItsTable) {
  CSoftKeyboardDlg* dlg = open(2);
  ASSERT_NE(dlg, nullptr);
  const DialogUnits units(KeyboardDialogFont());
  // The full keyboard measures 251 by 72 dialog units.
  EXPECT_EQ(dlg->size(), units.toPixels(251, 72));
  EXPECT_EQ(dlg->findChildren<KeyButton*>().size(), 81);

  std::set<uint32_t> controls;
  for (const KeyEntry& e : KeyTable()) controls.insert(e.control);
  // The 81 buttons match a table of 81 distinct control numbers.
  EXPECT_EQ(controls.size(), 81u) << "one control number per key";

  for (const FullKeyRow& row : kSpotRows) {
    const QRect pixels = units.toPixels(row.x, row.y, row.cx, 11);
    KeyButton* key = keyAt(dlg, pixels);
    ASSERT_NE(key, nullptr) << row.x << "," << row.y;
    if (row.control != 0) {
      EXPECT_EQ(key->control(), row.control);
    }
    const KeyEntry* entry = FindKeyEntry(key->control());
    ASSERT_NE(entry, nullptr);
    if (row.caption) {
      EXPECT_EQ(key->text(), QString::fromUtf8(row.caption));
      EXPECT_EQ(entry->code, row.code) << row.caption;
    } else {
      // a digit key shows the digit it sends
      EXPECT_EQ(key->text(), QString(QChar(entry->code)));
    }
  }
}

// Every key of both keyboards is read out by a screen reader as it shows.
TEST_F(KeyboardLayoutTest, EveryKeyHasANameAScreenReaderSpeaks) {
  for (uint32_t mode : {1u, 2u}) {
    CSoftKeyboardDlg* dlg = open(mode);
    ASSERT_NE(dlg, nullptr);
    // UnnamedControls lists the controls without a spoken name, so an empty list passes.
    EXPECT_EQ(kstest::UnnamedControls(dlg), std::vector<std::string>{}) << mode;
    CloseSoftKeyboard();
    // The closed window is deleted before the next mode opens its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(KeyboardLayoutTest, NumericPadIsAThreeByFourGrid) {
  CSoftKeyboardDlg* dlg = open(1);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->kind(), CSoftKeyboardDlg::Kind::NumericPad);
  const DialogUnits units(KeyboardDialogFont());
  EXPECT_EQ(dlg->size(), units.toPixels(60, 79));
  // Three columns at x 2, 21, 40 and four rows at y 2, 21, 40, 59: 18-unit keys with a 1-unit gap,
  // Esc top left and OK bottom right.
  const struct {
    uint32_t control;
    int x, y;
  } grid[] = {
      {1020, 2, 2}, {124, 21, 2},  {125, 40, 2},  {126, 2, 21}, {1216, 21, 21}, {127, 40, 21},
      {128, 2, 40}, {129, 21, 40}, {130, 40, 40}, {131, 2, 59}, {123, 21, 59},  {1062, 40, 59},
  };
  EXPECT_EQ(dlg->findChildren<KeyButton*>().size(), 12);
  for (const auto& cell : grid) {
    KeyButton* key = dlg->keyButton(cell.control);
    ASSERT_NE(key, nullptr) << cell.control;
    EXPECT_EQ(key->geometry(), units.toPixels(cell.x, cell.y, 18, 18)) << cell.control;
    EXPECT_TRUE(key->isSubclassed()) << cell.control;
  }
  EXPECT_EQ(dlg->keyButton(1020)->text(), "Esc");
  EXPECT_EQ(dlg->keyButton(1062)->text(), "OK");
  // The pad's OK key sends the same 0x0D code as Enter.
  EXPECT_EQ(FindKeyEntry(1062)->code, 0x0D);
}

TEST_F(KeyboardLayoutTest, OpensAtThePlacementOfItsScreen) {
  for (uint32_t mode : {1u, 2u}) {
    CSoftKeyboardDlg* dlg = open(mode);
    ASSERT_NE(dlg, nullptr);
    const QRect screen = field_.screen()->geometry();
    // The position is checked against the placement rule for the field's screen.
    EXPECT_EQ(dlg->pos(), KeyboardPosition(screen, dlg->size(), mode == 1)) << mode;
    // Caption-less, topmost, without owner and never taking the focus.
    EXPECT_EQ(dlg->parentWidget(), nullptr);
    const Qt::WindowFlags flags = dlg->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    // No deferred delete runs here; TearDown destroys the last window.
    CloseSoftKeyboard();
  }
}

}  // namespace
