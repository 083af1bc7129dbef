// Behaviour of the on-screen keyboard as the holder uses it: shuffled digits,
// latches, Caps, Esc, the policy, dragging and the window menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "digit_shuffle.h"
#include "key_button.h"
#include "key_stroke.h"
#include "key_table.h"
#include "soft_keyboard.h"
#include "soft_keyboard_dlg.h"

using namespace kestrand;

namespace {

// One key event as the receiving widget saw it; the defaulted == lets whole event sequences be
// compared.
struct RecordedKey {
  QEvent::Type type;
  int key;
  Qt::KeyboardModifiers modifiers;
  QString text;
  bool operator==(const RecordedKey&) const = default;
};

// GoogleTest finds PrintTo by argument-dependent lookup to print a mismatched RecordedKey, with
// key and modifiers in hex.
void PrintTo(const RecordedKey& k, std::ostream* os) {
  *os << (k.type == QEvent::KeyPress ? "press " : "release ") << std::hex << "key=0x" << k.key
      << " mods=0x" << k.modifiers.toInt() << " text=\"" << k.text.toStdString() << "\"";
}

// Stands in for a PIN field that wants to see every key event.
class KeyRecorder : public QWidget {
 public:
  std::vector<RecordedKey> keys;

 protected:
  bool event(QEvent* e) override {
    // Key events are recorded and reported as handled, so they go no further; every other event
    // takes QWidget's normal path.
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      auto* k = static_cast<QKeyEvent*>(e);
      keys.push_back({k->type(), k->key(), k->modifiers(), k->text()});
      return true;
    }
    return QWidget::event(e);
  }
};

// The keyboard keeps process-wide state, so SetUp and TearDown both reset it and replace its
// services.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSoftKeyboardState();
    // The first service answers each read of the keyboard policy; the second answers text lookups
    // and returns the key name itself while text_ is unset.
    SetKeyboardServices({[this] { return nextMode(); },
                         [this](const char* section, const char* key) {
                           return text_ ? text_(section, key) : std::string(key);
                         }});
    window_ = std::make_unique<QWidget>();
    field_ = new QLineEdit(window_.get());
    field_->setEchoMode(QLineEdit::Password);
    window_->show();
    field_->setFocus();
    // Keys typed on the keyboard go to the password field unless a test sets another return
    // window.
    SetReturnFocusWindow(field_);
  }
  void TearDown() override {
    ResetSoftKeyboardState();
    SetKeyboardServices({});
    // Pending events and deferred deletions run before the field's window is destroyed, so a
    // keyboard closed during the test is gone first.
    flush();
    window_.reset();
  }

  static void flush() {
    QCoreApplication::processEvents();
    // deleteLater objects are not deleted by processEvents here, so DeferredDelete events are sent
    // explicitly; this is what destroys a closed keyboard window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Scripted modes are used up one per policy read, then mode_ answers every later read; {2, 1}
  // makes the second read return 1.
  uint32_t nextMode() {
    if (!scriptedModes_.empty()) {
      const uint32_t m = scriptedModes_.front();
      scriptedModes_.pop_front();
      return m;
    }
    return mode_;
  }
  // Sets the policy, asks for the keyboard and returns its window, or null when the policy opens
  // nothing.
  CSoftKeyboardDlg* open(uint32_t mode) {
    mode_ = mode;
    ShowSoftKeyboard();
    return SoftKeyboardWindow();
  }
  static KeyButton* key(uint32_t control) {
    CSoftKeyboardDlg* dlg = SoftKeyboardWindow();
    return dlg ? dlg->keyButton(control) : nullptr;
  }
  // The ASSERT only leaves this helper; processEvents lets a click's queued effects reach the
  // field before the caller checks it.
  static void press(uint32_t control) {
    KeyButton* k = key(control);
    ASSERT_NE(k, nullptr) << control;
    QTest::mouseClick(k, Qt::LeftButton);
    QCoreApplication::processEvents();
  }
  // The digit captions in shuffle order.
  static std::string digitsShown() {
    std::string shown;
    for (uint32_t control : kDigitControls) shown += key(control)->text().toStdString();
    return shown;
  }
  // Returns 0 when no digit key shows that digit.
  static uint32_t keyShowing(char digit) {
    for (uint32_t control : kDigitControls)
      if (key(control)->text() == QString(QChar(digit))) return control;
    return 0;
  }
  static uint32_t keyCaptioned(const QString& caption) {
    for (KeyButton* k : SoftKeyboardWindow()->findChildren<KeyButton*>())
      if (k->text() == caption) return k->control();
    return 0;
  }
  static uint32_t letterKey(char letter) { return keyCaptioned(QString(QChar(letter))); }
  // The key's second pixel row: grey when drawn pressed in, white when raised.
  static QColor innerTopPixel(uint32_t control) {
    // grab renders the key off screen; the pixel is taken from the middle of its second row.
    const QImage image = key(control)->grab().toImage();
    return image.pixelColor(image.width() / 2, 1);
  }

  // Policy 2 opens the full keyboard and 1 the numeric pad.
  uint32_t mode_ = 2;
  std::deque<uint32_t> scriptedModes_;
  std::function<std::string(const char*, const char*)> text_;
  std::unique_ptr<QWidget> window_;
  QLineEdit* field_ = nullptr;
};

TEST_F(KeyboardTest, EveryOpeningShowsEachDigitOnceAndTypesTheDigitShown) {
  for (uint32_t mode : {1u, 2u}) {
    for (int opening = 0; opening < 5; ++opening) {
      ASSERT_NE(open(mode), nullptr);
      const std::string shown = digitsShown();
      EXPECT_EQ(std::set<char>(shown.begin(), shown.end()).size(), 10u) << shown;
      for (char c : shown) EXPECT_TRUE(c >= '0' && c <= '9') << shown;

      field_->clear();
      // Pressing the digit controls in the same order must type exactly the captions shown, so
      // each key sends the digit it displays.
      for (uint32_t control : kDigitControls) press(control);
      EXPECT_EQ(field_->text().toStdString(), shown) << "mode " << mode;
      // Esc closes the keyboard and flush destroys it, so each pass opens a new window with a new
      // shuffle.
      press(kKeyEsc);
      flush();
    }
  }
}

TEST_F(KeyboardTest, EachOpeningDrawsANewOrder) {
  // A clock-seeded order repeats within a second (at most 30 distinct
  // orders); a secure one almost never repeats in 50 draws.
  std::set<std::string> orders;
  std::set<char> zeroKeyDigits;
  for (int opening = 0; opening < 50; ++opening) {
    ASSERT_NE(open(opening % 2 ? 1 : 2), nullptr);
    orders.insert(digitsShown());
    // The digit on the first digit key; more than one value across openings rules out that key
    // having a fixed digit.
    zeroKeyDigits.insert(digitsShown()[0]);
    CloseSoftKeyboard();
    flush();
  }
  // At least 45 distinct orders out of 50 openings.
  EXPECT_GE(orders.size(), 45u);
  EXPECT_GT(zeroKeyDigits.size(), 1u);
}

TEST(DigitShuffleTest, DrawsWithoutModuloBiasAndFailsClosed) {
  // 0xFFFFFFFF lies above the last multiple of 10 and must be drawn again.
  std::deque<uint32_t> script{0xFFFFFFFFu, 4294967289u, 0xFFFFFFFAu, 7u};
  // The scripted source refuses when empty or when asked for anything but 4 bytes, so UniformBelow
  // must draw one uint32_t at a time.
  RandomBytesFn scripted = [&](void* buf, std::size_t len) {
    if (script.empty() || len != sizeof(uint32_t)) return false;
    const uint32_t v = script.front();
    script.pop_front();
    std::memcpy(buf, &v, sizeof v);
    return true;
  };
  uint32_t value = 0;
  // For n = 10 the largest multiple of 10 not above 2^32 is 4294967290, so only 0..4294967289 are
  // accepted. 0xFFFFFFFF is drawn again, and 4294967289 % 10 gives 9.
  ASSERT_TRUE(UniformBelow(10, scripted, value));
  EXPECT_EQ(value, 9u);  // 4294967289 is the last accepted value
  ASSERT_TRUE(UniformBelow(10, scripted, value));
  EXPECT_EQ(value, 7u);  // 0xFFFFFFFA rejected
  // The script is empty now, the source fails and UniformBelow reports failure rather than a
  // value.
  EXPECT_FALSE(UniformBelow(10, scripted, value));

  ResetKeyTable();
  const auto before = KeyTable();
  RandomBytesFn failing = [](void*, std::size_t) { return false; };
  // A failing source leaves every code in the table as it was.
  EXPECT_FALSE(ShuffleDigitCodes(KeyTable(), failing));
  for (std::size_t i = 0; i < kKeyCount; ++i) EXPECT_EQ(KeyTable()[i].code, before[i].code);

  // The real source keeps the ten codes a permutation of the digits.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(ShuffleDigitCodes(KeyTable()));
    std::set<uint8_t> codes;
    for (uint32_t control : kDigitControls) codes.insert(FindKeyEntry(control)->code);
    EXPECT_EQ(codes, (std::set<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  }
  ResetKeyTable();
}

TEST_F(KeyboardTest, ShiftLatchWrapsTheNextKeyAndIsReleasedAfterIt) {
  KeyRecorder recorder;
  recorder.show();
  // The recorder replaces the password field so every press and release can be checked in order.
  SetReturnFocusWindow(&recorder);
  ASSERT_NE(open(2), nullptr);

  press(kKeyShift);
  EXPECT_TRUE(SoftKeyboardLatches().shift);
  EXPECT_FALSE(KeyboardTypedFlag()) << "a latch delivers nothing";
  EXPECT_EQ(innerTopPixel(kKeyShift), QColor(128, 128, 128)) << "drawn latched";
  EXPECT_TRUE(recorder.keys.empty());

  const uint32_t seven = keyShowing('7');
  ASSERT_NE(seven, 0u);
  press(seven);
  // Worked trace: with Shift latched, the key showing 7 sends Key_Ampersand "&" under the US
  // layout, wrapped in a Shift press before and a Shift release after, and the final release
  // carries no modifier.
  const std::vector<RecordedKey> expected{
      {QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, ""},
      {QEvent::KeyPress, Qt::Key_Ampersand, Qt::ShiftModifier, "&"},
      {QEvent::KeyRelease, Qt::Key_Ampersand, Qt::ShiftModifier, "&"},
      {QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, ""},
  };
  EXPECT_EQ(recorder.keys, expected);
  EXPECT_TRUE(KeyboardTypedFlag());
  EXPECT_FALSE(SoftKeyboardLatches().shift);
  EXPECT_EQ(innerTopPixel(kKeyShift), QColor(Qt::white)) << "drawn released";

  // Ctrl and Alt latch together and come up in the order Shift, Ctrl, Alt.
  recorder.keys.clear();
  // Alt is latched before Ctrl, yet Ctrl goes down first, each event carries the modifiers held so
  // far, and they come up again one at a time.
  press(kKeyAlt);
  press(kKeyCtrl);
  press(letterKey('Q'));
  const std::vector<RecordedKey> chord{
      {QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, ""},
      {QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, ""},
      {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, ""},
      {QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, ""},
      {QEvent::KeyRelease, Qt::Key_Control, Qt::AltModifier, ""},
      {QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, ""},
  };
  EXPECT_EQ(recorder.keys, chord);
  EXPECT_FALSE(SoftKeyboardLatches().ctrl);
  EXPECT_FALSE(SoftKeyboardLatches().alt);
  // The recorder is a local that dies at the end of the test, so it stops being the return window
  // first.
  SetReturnFocusWindow(nullptr);
}

TEST_F(KeyboardTest, LatchesSurviveACloseAndReopen) {
  ASSERT_NE(open(2), nullptr);
  press(kKeyShift);
  // Esc closes the window but leaves the Shift latch set, so after reopening it is still drawn
  // pressed and 'Z' is typed in upper case.
  press(kKeyEsc);
  flush();
  ASSERT_NE(open(2), nullptr);
  EXPECT_TRUE(SoftKeyboardLatches().shift);
  EXPECT_EQ(innerTopPixel(kKeyShift), QColor(128, 128, 128));
  press(letterKey('Z'));
  EXPECT_EQ(field_->text(), "Z");
}

TEST_F(KeyboardTest, CapsIsAnOrdinaryKeyThatTogglesLetterCase) {
  ASSERT_NE(open(2), nullptr);
  const uint32_t caps = keyCaptioned("Caps");
  ASSERT_NE(caps, 0u);

  // Trace: 'a' before Caps, 'A' after it, '3' unchanged by Caps, and Shift with Caps gives 'a', so
  // the field reads "aA3a".
  press(letterKey('A'));
  press(caps);
  EXPECT_TRUE(SoftKeyboardCapsLock());
  EXPECT_TRUE(KeyboardTypedFlag());
  EXPECT_EQ(innerTopPixel(caps), QColor(Qt::white)) << "Caps is never drawn latched";
  press(letterKey('A'));
  press(keyShowing('3'));
  press(kKeyShift);
  press(letterKey('A'));  // Shift inverts Caps Lock for letters
  EXPECT_EQ(field_->text(), "aA3a");

  // Shift + Caps: the latch comes up after Caps as after any key.
  press(kKeyShift);
  // Caps turns Caps Lock off again and the Shift latch comes up with it, so the next letter is a
  // plain 'a'.
  press(caps);
  EXPECT_FALSE(SoftKeyboardLatches().shift);
  EXPECT_FALSE(SoftKeyboardCapsLock());
  press(letterKey('A'));
  EXPECT_EQ(field_->text(), "aA3aa");
}

TEST(KeyStrokeTest, ReadsVirtualKeysWithTheUsLayout) {
  // Caps affects letters only, so 0x30 stays "0" and shifted 0x31 gives "!". Shift+Tab becomes
  // Backtab, while F12, Down and Ctrl+A carry no text.
  const Qt::KeyboardModifiers none, shift(Qt::ShiftModifier), ctrl(Qt::ControlModifier);
  const struct {
    uint8_t code;
    Qt::KeyboardModifiers modifiers;
    bool caps;
    int key;
    const char* text;
  } cases[] = {
      {0x41, none, false, Qt::Key_A, "a"},
      {0x41, shift, false, Qt::Key_A, "A"},
      {0x41, none, true, Qt::Key_A, "A"},
      {0x41, shift, true, Qt::Key_A, "a"},
      {0x31, shift, true, Qt::Key_Exclam, "!"},
      {0x30, none, true, Qt::Key_0, "0"},
      {0xC0, shift, false, Qt::Key_AsciiTilde, "~"},
      {0xDC, none, false, Qt::Key_Backslash, "\\"},
      {0xDE, shift, false, Qt::Key_QuoteDbl, "\""},
      {0xBF, shift, false, Qt::Key_Question, "?"},
      {0x20, none, false, Qt::Key_Space, " "},
      {0x0D, none, false, Qt::Key_Return, "\r"},
      {0x09, shift, false, Qt::Key_Backtab, "\t"},
      {0x08, none, false, Qt::Key_Backspace, "\b"},
      {0x7B, none, false, Qt::Key_F12, ""},
      {0x28, none, false, Qt::Key_Down, ""},
      {0x41, ctrl, false, Qt::Key_A, ""},
  };
  for (const auto& c : cases) {
    const KeyStroke stroke = TranslateVirtualKey(c.code, c.modifiers, c.caps);
    EXPECT_EQ(stroke.key, c.key) << int(c.code);
    EXPECT_EQ(stroke.text, QString::fromLatin1(c.text)) << int(c.code);
  }
}

TEST_F(KeyboardTest, EscClosesAndTheNextOpeningReshuffles) {
  QPointer<CSoftKeyboardDlg> first = open(2);
  ASSERT_NE(first, nullptr);
  const std::string before = digitsShown();
  press(kKeyEsc);
  // The keyboard pointer clears at once, but the window object lives until the deferred delete,
  // which QPointer shows becoming null.
  EXPECT_EQ(SoftKeyboardWindow(), nullptr);
  EXPECT_FALSE(SoftKeyboardShown());
  EXPECT_FALSE(KeyboardTypedFlag()) << "Esc delivers nothing";
  flush();
  EXPECT_TRUE(first.isNull()) << "the window is destroyed";

  // A new window with a new order (a repeat has odds of 1 in 3 628 800).
  CSoftKeyboardDlg* second = open(2);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(digitsShown(), before);
}

TEST_F(KeyboardTest, OnlyPolicyOneOrTwoOpensAKeyboard) {
  // Policies 0, 3 and 0xFFFFFFFF open no window.
  for (uint32_t mode : {0u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(open(mode), nullptr) << mode;
    EXPECT_FALSE(SoftKeyboardShown()) << mode;
  }
  // Nothing was left half-open: policy 1 now opens the pad.
  CSoftKeyboardDlg* dlg = open(1);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->kind(), CSoftKeyboardDlg::Kind::NumericPad);
}

TEST_F(KeyboardTest, ShowingAgainKeepsTheOpenKeyboardAndLayout) {
  CSoftKeyboardDlg* dlg = open(2);
  ASSERT_NE(dlg, nullptr);
  const std::string shown = digitsShown();
  // The open window is returned again and the digits keep their order: no reshuffle.
  EXPECT_EQ(open(1), dlg) << "a second PIN field gets the same keyboard";
  EXPECT_EQ(digitsShown(), shown);
}

TEST_F(KeyboardTest, KeysAreSubclassedByThePolicyReadAtInitialisation) {
  // Opened as the full keyboard, but the policy reads 1 when it initialises:
  // only Esc, Enter and the digits paint and act as keyboard keys; the rest
  // stay plain buttons whose clicks still reach the field.
  scriptedModes_ = {2, 1};
  CSoftKeyboardDlg* dlg = open(2);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->kind(), CSoftKeyboardDlg::Kind::Full);
  for (uint32_t control : kDigitControls) EXPECT_TRUE(key(control)->isSubclassed()) << control;
  EXPECT_TRUE(key(kKeyEsc)->isSubclassed());
  EXPECT_TRUE(key(kKeyEnter)->isSubclassed());
  EXPECT_FALSE(key(kKeyShift)->isSubclassed());
  const uint32_t q = letterKey('Q');
  EXPECT_FALSE(key(q)->isSubclassed());
  press(q);
  EXPECT_EQ(field_->text(), "q");
  // A plain key still takes no focus, so the field keeps it.
  EXPECT_TRUE(key(q)->focusPolicy() == Qt::NoFocus);
  CloseSoftKeyboard();
  flush();

  // The script is used up, so this opening reads policy 2 throughout and every key is subclassed.
  dlg = open(2);
  for (KeyButton* k : dlg->findChildren<KeyButton*>())
    EXPECT_TRUE(k->isSubclassed()) << k->control();
}

TEST_F(KeyboardTest, EnterOnThePadReachesTheFieldAsReturn) {
  int returns = 0;
  // returnPressed counts each Return that reaches the QLineEdit.
  QObject::connect(field_, &QLineEdit::returnPressed, [&] { ++returns; });
  ASSERT_NE(open(1), nullptr);
  press(keyShowing('5'));
  press(kKeyEnter);
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(field_->text(), "5");
}

TEST_F(KeyboardTest, APressReleasedOffTheKeyStillActs) {
  // The key holds the mouse from press to release, as a captured key does.
  ASSERT_NE(open(1), nullptr);
  KeyButton* k = key(keyShowing('4'));
  // Pressed inside at (3, 3) and released outside at (-20, -20), the key still types its '4' and
  // is drawn raised again.
  QTest::mousePress(k, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(k->showsPressed());
  QTest::mouseRelease(k, Qt::LeftButton, {}, QPoint(-20, -20));
  QCoreApplication::processEvents();
  EXPECT_FALSE(k->showsPressed());
  EXPECT_EQ(field_->text(), "4");
}

TEST_F(KeyboardTest, AGoneReturnFieldIsHarmless) {
  ASSERT_NE(open(2), nullptr);
  // Destroying the field's window clears ReturnFocusWindow, and a later press still sets the typed
  // flag.
  window_.reset();
  field_ = nullptr;
  EXPECT_EQ(ReturnFocusWindow(), nullptr);
  press(keyShowing('1'));
  EXPECT_TRUE(KeyboardTypedFlag());
}

TEST_F(KeyboardTest, DraggingTheBackgroundMovesTheKeyboard) {
  CSoftKeyboardDlg* dlg = open(1);
  ASSERT_NE(dlg, nullptr);
  const QPoint start = dlg->pos();
  const QPoint local(1, 1);  // the margin left of the Esc key
  // A null childAt means the press lands on the dialog itself, not on a key.
  ASSERT_EQ(dlg->childAt(local), nullptr);
  const QPoint global = dlg->mapToGlobal(local);

  QMouseEvent down(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(dlg, &down);
  // The move reports the left button held, so the window follows the global movement of (40, 25).
  QMouseEvent move(QEvent::MouseMove, local + QPoint(40, 25), global + QPoint(40, 25), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(dlg, &move);
  QMouseEvent up(QEvent::MouseButtonRelease, local + QPoint(40, 25), global + QPoint(40, 25),
                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(dlg, &up);
  EXPECT_EQ(dlg->pos(), start + QPoint(40, 25));

  // Without the left button, movement moves nothing.
  QMouseEvent hover(QEvent::MouseMove, local, global + QPoint(90, 90), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  // The buttons field is NoButton, so this movement is ignored even though it is large.
  QCoreApplication::sendEvent(dlg, &hover);
  EXPECT_EQ(dlg->pos(), start + QPoint(40, 25));
}

TEST_F(KeyboardTest, WindowMenuTakesItsTextsFromTheLanguageData) {
  const struct {
    bool haveTexts;
    QStringList expected;
  } cases[] = {
      {true, {"还原(&R)", "移动(&M)", "最小化(&N)", "", "关闭(&C)"}},
      // a gap in the language data comes back as the key: never shown
      {false, {"&Restore", "&Move", "Mi&nimize", "", "&Close"}},
  };
  for (const auto& c : cases) {
    // Every lookup must use the "SoftKeyboard" section; without texts the key name comes back and
    // the menu falls back to its English captions.
    text_ = [&c](const char* section, const char* key) -> std::string {
      EXPECT_STREQ(section, "SoftKeyboard");
      if (!c.haveTexts) return key;
      const std::string k = key;
      if (k == "IDS_SC_RESTORE") return "还原(&R)";
      if (k == "IDS_SC_MOVE") return "移动(&M)";
      if (k == "IDS_SC_MINIMIZE") return "最小化(&N)";
      if (k == "IDS_SC_CLOSE") return "关闭(&C)";
      return key;
    };
    CSoftKeyboardDlg* dlg = open(1);
    ASSERT_NE(dlg, nullptr);
    QStringList shown;
    bool restoreEnabled = true;
    // The right-button press opens the menu in its own event loop, which blocks mousePress. The
    // zero timer fires inside that loop, records the texts and closes the menu so the press can
    // return.
    QTimer::singleShot(0, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions()) shown << a->text();
        // Action 0 is Restore.
        restoreEnabled = menu->actions().value(0)->isEnabled();
        menu->close();
      }
    });
    QTest::mousePress(dlg, Qt::RightButton, {}, QPoint(1, 1));
    EXPECT_EQ(shown, c.expected);
    EXPECT_FALSE(restoreEnabled) << "a normal window cannot be restored";
    CloseSoftKeyboard();
    flush();
  }
}

TEST_F(KeyboardTest, SystemCommandsMinimiseRestoreAndClose) {
  CSoftKeyboardDlg* dlg = open(2);
  ASSERT_NE(dlg, nullptr);
  // Minimize and Restore keep the keyboard registered as shown; only Close clears it.
  dlg->OnSysCommand(CSoftKeyboardDlg::SysCommand::Minimize);
  EXPECT_TRUE(dlg->isMinimized());
  dlg->OnSysCommand(CSoftKeyboardDlg::SysCommand::Restore);
  EXPECT_FALSE(dlg->isMinimized());
  EXPECT_TRUE(SoftKeyboardShown());

  dlg->OnSysCommand(CSoftKeyboardDlg::SysCommand::Close);
  EXPECT_EQ(SoftKeyboardWindow(), nullptr);
  EXPECT_FALSE(SoftKeyboardShown());
  flush();
  // After the window-menu Close and a flush, a new opening succeeds.
  EXPECT_NE(open(2), nullptr) << "closing by the window menu allows a new opening";
}

}  // namespace
