#include "change_pin_page.h"

#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>

#include "current_device.h"
#include "device_changes.h"
#include "middleware_table.h"
#include "page_support.h"
#include "soft_keyboard.h"
#include "startup_values.h"

namespace {

constexpr const char* kSection = "ChangePINPage";
constexpr int kPinMax = 128;
// What the grading call is given besides the text.
constexpr uint32_t kGradeReserved = 2000;

bool g_changeInProgress = false;

std::string text(const char* key) { return LngText(kSection, key); }
QString qtext(const char* key) { return pages::Text(kSection, key); }

QLineEdit* pinEdit() {
  auto* e = new QLineEdit;
  e->setEchoMode(QLineEdit::Password);
  e->setMaxLength(kPinMax);
  return e;
}

// Low 1-3, medium 4-5, high from 6 up (0 is refused before this).
const char* gradeKey(uint32_t grade, bool newPin) {
  if (grade <= 3) return newPin ? "MV_NEWPIN_LOW_PWSGRADE" : "MV_OLDPIN_LOW_PWSGRADE";
  if (grade <= 5) return newPin ? "MV_NEWPIN_MID_PWSGRADE" : "MV_OLDPIN_MID_PWSGRADE";
  return newPin ? "MV_NEWPIN_HIGH_PWSGRADE" : "MV_OLDPIN_HIGH_PWSGRADE";
}

void refreshRetryCount(const std::string& name) {
  uint32_t retries = 0;
  const VRESULT rc = Mw().HC_GetUserPinRetryNum(0, name.c_str(), &retries);
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  CurrentDevice().userPinRetries = rc == VR_OK ? static_cast<int32_t>(retries) : 0;
}

}  // namespace

bool CChangePINPage::ChangeInProgress() { return g_changeInProgress; }

CChangePINPage::CChangePINPage(QWidget* parent) : CPropertyPage(244, 215, parent) {
  QLabel* oldText = Place(new QLabel, IDC_OLD_STATIC, 26, 64, 86, 10);
  old_ = Place(pinEdit(), IDC_OLD_PIN, 117, 60, 93, 15);
  QLabel* newText = Place(new QLabel, IDC_NEW_STATIC, 26, 87, 86, 10);
  new_ = Place(pinEdit(), IDC_NEW_PIN, 117, 83, 93, 15);
  QLabel* confirmText = Place(new QLabel, IDC_CONFIRM_STATIC, 26, 112, 85, 10);
  confirm_ = Place(pinEdit(), IDC_CONFIRM_PIN, 117, 108, 93, 15);
  // Screen readers name each PIN field by its label.
  oldText->setBuddy(old_);
  newText->setBuddy(new_);
  confirmText->setBuddy(confirm_);
  attempts_ = Place(new QLabel, IDC_ATTEMPTS, 26, 30, 200, 24);
  attempts_->setWordWrap(true);
  attempts_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  oldGrade_ = Place(new QLabel, IDC_OLD_GRADE, 26, 135, 184, 9);
  newGrade_ = Place(new QLabel, IDC_NEW_GRADE, 26, 147, 191, 9);
  auto* tips = Place(new QLabel, IDC_TIPS, 7, 162, 230, 25);
  tips->setWordWrap(true);
  tips->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  change_ = Place(new QPushButton, IDC_CHANGE, 22, 189, 84, 21);
  hide_ = Place(new QPushButton, IDOK_HIDE, 145, 189, 60, 21);
  // Kept from the template; they play no part and are hidden at creation.
  Place(new QGroupBox, IDC_GROUP, 26, 20, 184, 30);
  Place(new QRadioButton, IDC_RADIO1, 36, 32, 80, 10);
  Place(new QRadioButton, IDC_RADIO2, 120, 32, 80, 10);

  for (QLineEdit* e : {old_, new_, confirm_}) {
    connect(e, &QLineEdit::textChanged, this, [this, e] { OnPinEditChanged(e); });
    e->installEventFilter(this);
  }
  change_->installEventFilter(this);
  hide_->installEventFilter(this);
  connect(change_, &QPushButton::clicked, this, [this] { OnChangePin(); });
  connect(hide_, &QPushButton::clicked, this, [this] { OnOK(); });
}

CChangePINPage::~CChangePINPage() = default;

bool CChangePINPage::OnInitDialog() {
  for (int id : {IDC_GROUP, IDC_RADIO1, IDC_RADIO2}) GetDlgItem(id)->hide();
  change_->setEnabled(false);
  hide_->setText(qtext("IDS_HIDE"));
  change_->setText(qtext("IDC_BUTTON_CHANGE_PIN"));
  Item<QLabel>(IDC_TIPS)->setText(qtext("IDS_TIPS_GRANGER"));
  return true;
}

QLabel* CChangePINPage::TipLine() const { return Item<QLabel>(IDC_TIPS); }

void CChangePINPage::ShowAttemptsLeft() {
  refreshRetryCount(CurrentDeviceName());
  int32_t left = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    left = CurrentDevice().userPinRetries;
  }
  // Before the last attempt the holder is warned, in red, rather than told a
  // bare count.
  if (left == 1) {
    attempts_->setText(QString::fromUtf8(LngText("MainFrm", "IDS_PIN_LAST_ATTEMPT").c_str()));
    attempts_->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
  } else {
    attempts_->setText(qtext("IDS_ATTEMPTS_LEFT") + QString::number(left));
    attempts_->setStyleSheet(QString());
  }
}

bool CChangePINPage::OnSetActive() {
  EnsureCreated();
  kestrand::CloseSoftKeyboard();
  pages::WaitCursor wait;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice().lastActivePage = 1;
  }
  Item<QLabel>(IDC_OLD_STATIC)->setText(qtext("IDS_OLD_USER_PIN"));
  Item<QLabel>(IDC_NEW_STATIC)->setText(qtext("IDS_NEW_USER_PIN"));
  Item<QLabel>(IDC_CONFIRM_STATIC)->setText(qtext("IDS_CONFIRM_NEW_USER_PIN"));
  emptyField(old_);
  emptyField(new_);
  emptyField(confirm_);
  change_->setText(qtext("IDS_CHANGE_USER_PIN"));
  // The tip speaks of what the keyboard of this mode can type.
  uint32_t mode = 0;
  Mw().HRGetSoftKeyBoardMode(&mode);
  Item<QLabel>(IDC_TIPS)->setText(qtext(mode == 1 ? "IDS_TIPS_NUMERIC" : "IDS_TIPS_GRANGER"));
  ShowAttemptsLeft();
  // Opened from its tab, the page is activated after the focus has already
  // moved into one of its fields, so that field's focus handler ran before
  // the close above: open the keyboard for it again.
  for (QLineEdit* e : {old_, new_, confirm_}) {
    if (e->hasFocus()) OnPinEditFocus(e);
  }
  // Opened for the first time (from its tab or a reminder), no field has
  // the focus yet: the caret goes into the current PIN once the page shows,
  // and the keyboard opens for it.
  QTimer::singleShot(0, this, [this] {
    if (!isVisible() || old_->hasFocus() || new_->hasFocus() || confirm_->hasFocus()) return;
    old_->setFocus(Qt::OtherFocusReason);
    OnPinEditFocus(old_);
  });
  return true;
}

void CChangePINPage::emptyField(QLineEdit* edit) {
  if (edit->text().isEmpty()) {
    OnPinEditChanged();
  } else {
    edit->clear();  // the change notification runs the pass
  }
}

void CChangePINPage::OnPinEditChanged(QLineEdit* typed) {
  const MiddlewareTable& mw = Mw();
  const pages::SecretText cur = pages::ReadSecret(old_);
  const pages::SecretText fresh = pages::ReadSecret(new_);
  const pages::SecretText again = pages::ReadSecret(confirm_);

  if (!g_changeInProgress) {
    // Keyboard policy: what the middleware wants typed on screen.
    uint32_t mode = 0;
    mw.HRGetSoftKeyBoardMode(&mode);
    QLineEdit* const fields[] = {old_, new_, confirm_};
    const pages::SecretText* const texts[] = {&cur, &fresh, &again};
    for (int i = 0; i < 3; ++i) {
      if (mode == 1 && mw.HRIsInputNumber(texts[i]->c_str()) == 1 &&
          !kestrand::KeyboardTypedFlag()) {
        pages::Box(text("MV_NUMFORMSKBM"), MbIcon::Warning);
        emptyField(fields[i]);
        return;
      }
      if (mode == 2 && !kestrand::KeyboardTypedFlag() && texts[i]->size() > 0) {
        pages::Box(text("MV_FULLFORMSKBM"), MbIcon::Warning);
        emptyField(fields[i]);
        return;
      }
    }

    // Grading.
    const uint32_t oldGrade = mw.HRGetPWSGrade(cur.c_str(), kGradeReserved);
    if (oldGrade == 0) {
      pages::Box(text("MV_ERROR_PWSGRADE"), MbIcon::Warning);
      emptyField(old_);
      return;
    }
    oldGrade_->setText(qtext(gradeKey(oldGrade, false)));
    const uint32_t newGrade = mw.HRGetPWSGrade(fresh.c_str(), kGradeReserved);
    if (newGrade == 0) {
      pages::Box(text("MV_ERROR_PWSGRADE"), MbIcon::Warning);
      emptyField(new_);
      return;
    }
    const uint32_t againGrade = mw.HRGetPWSGrade(again.c_str(), kGradeReserved);
    if (againGrade == 0) {
      pages::Box(text("MV_ERROR_PWSGRADE"), MbIcon::Warning);
      emptyField(confirm_);
      return;
    }
    // The line grades the field being typed: the new PIN, or its repetition
    // while that is typed (an empty repetition would grade a strong new PIN
    // "low").
    const bool confirmTyped = typed == confirm_ && again.size() > 0;
    newGrade_->setText(qtext(gradeKey(confirmTyped ? againGrade : newGrade, true)));
    kestrand::ClearKeyboardTypedFlag();
  }

  const auto inRange = [](const pages::SecretText& s) {
    return s.size() >= PinLenMin() && s.size() <= PinLenMax();
  };
  change_->setEnabled(inRange(cur) && inRange(fresh) && inRange(again));
}

void CChangePINPage::OnChangePin() {
  if (!change_->isEnabled()) return;
  const MiddlewareTable& mw = Mw();
  g_changeInProgress = true;
  const pages::SecretText cur = pages::ReadSecret(old_);
  const pages::SecretText fresh = pages::ReadSecret(new_);
  const pages::SecretText again = pages::ReadSecret(confirm_);
  const std::string name = CurrentDeviceName();

  if (!(fresh == again)) {
    pages::Box(text("IDS_NEW_PIN_NOT_EQUAL"), MbIcon::Warning);
    change_->setEnabled(false);
    emptyField(new_);
    emptyField(confirm_);
    new_->setFocus();
    g_changeInProgress = false;
    return;
  }

  refreshRetryCount(name);
  int32_t before = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    before = CurrentDevice().userPinRetries;
  }
  // One attempt left: a wrong current PIN would lock the token, so ask.
  if (before == 1 && pages::Box(text("IDS_LAST_ATTEMPT_CONFIRM"), MbIcon::Warning,
                                MbButtons::YesNo) != MbAnswer::Yes) {
    g_changeInProgress = false;
    return;
  }
  uint8_t left = 0;
  const VRESULT rc = mw.HC_ChangeUserPin(0, name.c_str(), cur.c_str(), fresh.c_str(), &left);
  bool refreshAgain = true;
  if (rc == VR_OK) {
    emptyField(old_);
    emptyField(new_);
    emptyField(confirm_);
    pages::Box(text("IDS_CHANGE_USER_PIN_SUCCESS"), MbIcon::None);
    // The PIN tag: 0x01 tells Kestrand and the control the PIN was changed.
    const uint8_t changed[1] = {0x01};
    uint8_t tagLeft = 0;
    if (mw.HC_WriteFile(0, name.c_str(), 0, 0, nullptr, changed, 1, &tagLeft) == VR_OK) {
      mw.MVRefreshCachedPin(ReaderListCopy().c_str());
    } else {
      refreshAgain = false;
    }
  } else if (rc == VR_PIN_INCORRECT) {
    char msg[2048] = {};
    std::snprintf(msg, sizeof msg, "%s\n%s%u%s", text("IDS_USER_PIN_ERR").c_str(),
                  text("IDS_RETRYNUM").c_str(), static_cast<unsigned>(left),
                  text("IDS_RETRYNUMPROMPTING").c_str());
    std::string shown = msg;
    if (left == 1) {
      shown += '\n';
      shown += LngText("MainFrm", "IDS_PIN_LAST_ATTEMPT");
    }
    pages::Box(shown, MbIcon::Warning);
    emptyField(old_);
    old_->setFocus();
  } else if (rc == VR_PIN_LOCKED) {
    char msg[2048] = {};
    std::snprintf(msg, sizeof msg, "%s %s", text("IDS_USER_PIN_LOCKED").c_str(),
                  text("IDS_TO_CONTACTOR").c_str());
    pages::Box(msg, MbIcon::Warning);
  } else {
    pages::Box(text("IDS_CHANGE_USER_PIN_FAIL"), MbIcon::Warning);
  }
  if (refreshAgain) refreshRetryCount(name);
  ShowAttemptsLeft();
  g_changeInProgress = false;
}

bool CChangePINPage::OnEnterKey(QWidget* from) {
  if (from == hide_) {
    OnOK();
    return true;
  }
  // The change button is the default: Enter presses it only when enabled.
  if (change_->isEnabled()) {
    change_->setFocus();
    OnChangePin();
  }
  return true;
}

void CChangePINPage::OnPinEditFocus(QLineEdit* edit) {
  static bool busy = false;
  if (busy) return;
  busy = true;
  kestrand::SetReturnFocusWindow(edit);
  kestrand::ShowSoftKeyboard();
  edit->setFocus();
  busy = false;
}

void CChangePINPage::OnOK() {
  pages::HideMainWindow(this);
  kestrand::CloseSoftKeyboard();
}

bool CChangePINPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
      return OnEnterKey(qobject_cast<QWidget*>(watched));
  } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress) {
    // A click on a field that has the focus already brings no focus event,
    // and with the keyboard closed the holder of mode 2 could not type.
    for (QLineEdit* e : {old_, new_, confirm_}) {
      if (watched == e) OnPinEditFocus(e);
    }
  }
  return CPropertyPage::eventFilter(watched, event);
}
