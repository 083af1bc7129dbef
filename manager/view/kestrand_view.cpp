#include "kestrand_view.h"

#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bxcsp_sheet.h"
#include "change_pin_page.h"
#include "device_changes.h"
#include "middleware_table.h"
#include "page_support.h"
#include "pin_check_record.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/secure.h"
#include "soft_keyboard.h"
#include "startup_values.h"

namespace {

constexpr const char* kSection = "KestrandView";
constexpr uint32_t kNoApp = 0x40000000u;  // the query or the label read failed
constexpr uint32_t kPinApps = 0x5u;       // bit 0 certificate, bit 2 other PIN application
constexpr uint32_t kCertApp = 0x1u;
constexpr uint32_t kMaxTokens = 10;

// At most size-1 bytes, never ending inside a UTF-8 sequence.
std::string cut(const std::string& s, size_t size) {
  if (s.size() < size) return s;
  size_t n = size - 1;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void copyNotice(char (&field)[128], const char* key) {
  const std::string text = cut(LngText(kSection, key), sizeof field);
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size());
}

}  // namespace

CKestrandView::CKestrandView(QWidget* parent, std::unique_ptr<CPropertyPage> certPage,
                             std::unique_ptr<CPropertyPage> webSetPage)
    : QWidget(parent), certPage_(std::move(certPage)), webPage_(std::move(webSetPage)) {
  setFont(pages::DialogFont());
  const kestrand::DialogUnits u(pages::DialogFont());
  group_ = new QGroupBox(this);
  group_->setGeometry(u.toPixels(8, 2, 196, 26));
  group_->setObjectName(QStringLiteral("ctl1026"));
  // The selector sits in the group box, at its place on the form, so that
  // screen readers take the group title as its label: a combo box's own name
  // is the entry it shows.
  list_ = new QComboBox(group_);
  // A drop-down list: the template's height is that of the open list.
  const QRect listRect = u.toPixels(21, 11, 131, 59).translated(-group_->pos());
  list_->setGeometry(listRect.x(), listRect.y(), listRect.width(), u.toPixelsY(12));
  list_->setMaxVisibleItems(std::max(1, listRect.height() / std::max(1, u.toPixelsY(8))));
  list_->setEditable(false);
  list_->setObjectName(QStringLiteral("ctl1003"));
  refresh_ = new QPushButton(this);
  refresh_->setGeometry(u.toPixels(158, 11, 40, 12));
  // A raised button: the design's flat one reads as plain text.
  refresh_->setFlat(false);
  refresh_->setObjectName(QStringLiteral("ctl1013"));
  connect(refresh_, &QPushButton::clicked, this, [this] { OnRefreshButton(); });
  // Only a choice the holder makes counts as a selection change.
  connect(list_, &QComboBox::activated, this, [this](int) { OnSelectDevice(); });

  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  CurrentDeviceRecord& rec = CurrentDevice();
  copyNotice(rec.noticeContactFirst, "IDS_CONTACT_FIRST");
  copyNotice(rec.noticeOtherApp, "IDS_OTHER_APP");
  copyNotice(rec.noticeRefresh, "IDS_REFRESH");
  rec.deviceCount = 0;
}

CKestrandView::~CKestrandView() {
  if (window() != this) window()->removeEventFilter(this);
  sheet_.reset();
}

bool CKestrandView::Create() {
  const kestrand::DialogUnits u(pages::DialogFont());
  sheet_ = std::make_unique<CBXCSPSheet>(QStringLiteral("BXCSPSheet"), this);
  pinPage_ = std::make_unique<CChangePINPage>();
  pinPage_->SetTitle(pages::Text(kSection, "IDS_TABTITLE_PIN"));
  if (certPage_) certPage_->SetTitle(pages::Text(kSection, "IDS_TABTITLE_CERTMGR"));
  if (webPage_) webPage_->SetTitle(pages::Text(kSection, "IDS_TABTITLE_WEBSET"));
  deviceInfo_.SetTitle(pages::Text(kSection, "IDS_TABTITLE_DEVINFO"));
  sheet_->AddPageOnce(&deviceInfo_, CBXCSPSheet::SLOT_DEVINFO);

  // One sheet size for every page set: the largest page.
  QSize largest = deviceInfo_.size().expandedTo(pinPage_->size());
  if (certPage_) largest = largest.expandedTo(certPage_->size());
  if (webPage_) largest = largest.expandedTo(webPage_->size());
  sheet_->FitPages(largest);
  sheet_->move(0, 60);
  sheet_->show();

  // The form holds its template and the sheet exactly.
  const QSize form = u.toPixels(211, 230).expandedTo(
      QSize(sheet_->geometry().right() + 1, sheet_->geometry().bottom() + 1));
  setFixedSize(form);
  return true;
}

void CKestrandView::OnInitialUpdate() {
  QWidget* frame = window();
  if (frame != this) {
    frame->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    // The on-screen keyboard goes whenever the window is hidden.
    frame->installEventFilter(this);
  }

  char selOne[2048] = {};
  char safeDev[2048] = {};
  std::snprintf(selOne, sizeof selOne, "%s", LngText(kSection, "IDS_SEL_ONE").c_str());
  std::snprintf(safeDev, sizeof safeDev, "%s", LngText(kSection, "IDS_SAFE_DEV").c_str());
  char groupText[2048 * 2 + 64] = {};
  std::snprintf(groupText, sizeof groupText, "%s %s %s", selOne, ProductName(), safeDev);
  group_->setTitle(QString::fromUtf8(cut(groupText, 128).c_str()));
  refresh_->setText(pages::Text(kSection, "IDS_BUTTON_DEV_REFRESH"));

  if (FillDeviceList() != VR_OK) return;
  uint32_t count = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    count = CurrentDevice().deviceCount;
  }
  if (count != 0) {
    list_->setCurrentIndex(0);
    SetCurrentDeviceName(ReaderAt(0).toUtf8().left(63).constData());
    OnSelectDevice();
  }

  emit PagesSettled();
  if (frame != this) {
    if (QScreen* screen = frame->screen() ? frame->screen() : QGuiApplication::primaryScreen()) {
      const QRect desk = screen->geometry();
      frame->move(desk.left() + (desk.width() - frame->width()) / 2,
                  desk.top() + (desk.height() - frame->height()) / 2);
    }
  }
}

void CKestrandView::addSorted(const QString& name) {
  // A sorted list orders without regard to case, as the system list does.
  int at = 0;
  while (at < list_->count() && QString::compare(ReaderAt(at), name, Qt::CaseInsensitive) <= 0) {
    ++at;
  }
  // Shown with the token's label, so tokens in look-alike readers can be
  // told apart; the entry still stands for its reader.
  const std::string label = TokenInReader(name.toUtf8().toStdString()).label;
  const QString shown =
      label.empty() ? name : name + QStringLiteral(" \u2014 ") + QString::fromUtf8(label.c_str());
  list_->insertItem(at, shown, name);
}

QString CKestrandView::ReaderAt(int index) const { return list_->itemData(index).toString(); }

int CKestrandView::IndexOfReader(const QString& reader) const { return list_->findData(reader); }

uint32_t CKestrandView::FillDeviceList() {
  const MiddlewareTable& mw = Mw();
  list_->clear();
  uint32_t count = 0;
  uint32_t error = VR_OK;
  const std::string readers = ReaderListCopy();
  const char* end = readers.data() + readers.size();
  for (const char* name = readers.data(); name < end && *name; name += std::strlen(name) + 1) {
    if (count == kMaxTokens) {
      error = VR_BUFFER_TOO_SMALL;  // too many tokens
      break;
    }
    uint32_t state = 0;
    const VRESULT rc = mw.BXGetDevState(name, &state);
    if (rc != VR_OK) {
      error = rc;
      break;
    }
    if (state != BX_STATE_PRESENT) continue;
    uint32_t active = 0;
    mw.PCODE_IsCheck(&active);
    if (active) {
      uint32_t matches = 0;
      if (mw.PCODE_Compare(name, &matches) != VR_OK || !matches) continue;
    }
    addSorted(QString::fromUtf8(name));
    ++count;
  }
  if (error != VR_OK) {
    char text[2048] = {};
    std::snprintf(text, sizeof text, "%s", LngText(kSection, "IDS_RETRY_DEV").c_str());
    pages::Box(text, MbIcon::Question);
    return error;
  }
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  CurrentDevice().deviceCount = count;
  return VR_OK;
}

void CKestrandView::RefreshDevices() {
  pages::WaitCursor wait;
  if (FillDeviceList() != VR_OK) return;
  uint32_t count = 0;
  std::string current;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    count = CurrentDevice().deviceCount;
    current = CurrentDevice().deviceName;
  }
  if (count != 0) {
    if (list_->count() == 1) {
      list_->setCurrentIndex(0);
    } else {
      int found = -1;
      for (int i = 0; i < list_->count() && found < 0; ++i) {
        if (ReaderAt(i).toUtf8().toStdString() == current) found = i;
      }
      // No match: nothing selected, and the current name is kept.
      list_->setCurrentIndex(found);
    }
  }
  OnSelectDevice();
}

void CKestrandView::OnRefreshButton() {
  RefreshDevices();
  Mw().CSPUnAllIECert();
  for (int i = 0; i < list_->count(); ++i) {
    const QByteArray name = ReaderAt(i).toUtf8().left(63);
    ProcessInsertion(name.constData());
  }
}

void CKestrandView::ShowPinPage(const std::string& reader) {
  const int at = IndexOfReader(QString::fromUtf8(reader.c_str()));
  if (!reader.empty() && at < 0) return;  // not listed: no other token's page
  if (at >= 0 && at != list_->currentIndex()) {
    list_->setCurrentIndex(at);
    OnSelectDevice();
  }
  if (sheet_ && pinPage_ && sheet_->indexOf(pinPage_.get()) >= 0)
    sheet_->ActivatePage(pinPage_.get());
}

bool CKestrandView::mayVerifyDefaultPin(const std::string& name, const char* serial,
                                        bool& pinChanged) {
  // Each failed VERIFY costs the holder an attempt, so the automatic check
  // runs at most once per token ever (its serial is kept in the user's
  // configuration, written before the VERIFY), only on a token that says
  // its PIN is still the initial one (the PIN tag, which Kestrand and the
  // control write after a change), and only while the attempt counter is
  // full: a token whose counter the holder has drawn on never loses another
  // attempt to it. The middleware names no maximum, so "full" is the highest
  // count seen on this token and at least kStandardUserPinTries.
  // A tag saying "changed" reports the non-default PIN without a VERIFY,
  // once.
  const MiddlewareTable& mw = Mw();
  pinChanged = false;
  if (!serial[0] || pin_check::CheckDone(serial)) return false;
  uint32_t retries = 0;
  const bool counted = mw.HC_GetUserPinRetryNum(0, name.c_str(), &retries) == VR_OK;
  const uint32_t full = std::max(pin_check::HighestCounterSeen(serial), kStandardUserPinTries);
  if (counted) pin_check::RememberCounter(serial, retries);
  uint8_t tag[255] = {};
  uint32_t length = sizeof tag;
  uint8_t left = 0;
  if (mw.HC_ReadFile(0, name.c_str(), 0, 0, nullptr, tag, &length, &left) != VR_OK || length == 0) {
    return false;
  }
  if (tag[0] == 0x01 || tag[0] == '1') {
    pinChanged = pin_check::MarkCheckDone(serial);
    return false;
  }
  if (tag[0] != 0x00 && tag[0] != '0') return false;
  if (!counted || retries < full) return false;
  return pin_check::MarkCheckDone(serial);
}

void CKestrandView::OnSelectDevice() {
  const MiddlewareTable& mw = Mw();
  if (list_->currentIndex() >= 0) {
    SetCurrentDeviceName(ReaderAt(list_->currentIndex()).toUtf8().left(63).constData());
  }
  std::string name;
  uint32_t before = 0, deviceCount = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDeviceRecord& rec = CurrentDevice();
    name = rec.deviceName;
    before = rec.appFlags;
    rec.previousAppFlags = before;
    deviceCount = rec.deviceCount;
  }

  uint32_t flags = 0;
  if (mw.HC_GetHWApp(0, name.c_str(), &flags) != VR_OK) flags = kNoApp;

  char serial[17] = {};
  if (mw.HC_GetSerial(0, name.c_str(), serial) != VR_OK) std::memset(serial, 0, sizeof serial);
  serial[sizeof serial - 1] = 0;

  char label[34] = {};
  bool labelRead = false;
  bool verifyMessage = false;
  // Attempts left after a check that spent one; -1: none was spent.
  int spentLeaves = -1;
  if (flags & kPinApps) {
    uint32_t length = sizeof label;
    if (mw.HC_ReadLabel(0, name.c_str(), label, &length) == VR_OK) {
      labelRead = true;
    } else {
      flags = kNoApp;
    }
    label[sizeof label - 1] = 0;

    uint32_t pinMode = 0;
    mw.HRGetPinModeEx(&pinMode);
    if (pinMode != 0) {
      bool pinChanged = false;
      if (mayVerifyDefaultPin(name, serial, pinChanged)) {
        char pin[128] = {};
        uint32_t pinLength = sizeof pin - 1;
        mw.HRGetDefaultUserPin(pin, &pinLength);
        pin[sizeof pin - 1] = 0;
        if (pin[0] != 0) {
          uint8_t left = 0;
          const VRESULT rc = mw.HC_VerifyUserPin(0, name.c_str(), pin, &left);
          if (rc != VR_OK) {
            verifyMessage = true;
            // The PIN is not the initial one: no reminder may say it is.
            pin_check::MarkDefaultRefused(serial);
            if (rc == VR_PIN_INCORRECT) spentLeaves = left;
            if (rc == VR_PIN_LOCKED) spentLeaves = 0;
          }
        }
        plat::SecureZero(pin, sizeof pin);
      } else if (pinChanged) {
        verifyMessage = true;
      }
    }
  }

  uint32_t retries = 0, freeSize = 0, totalSize = 0;
  int32_t type = 4;
  if (mw.HC_GetUserPinRetryNum(0, name.c_str(), &retries) != VR_OK) retries = 0;
  if (mw.HC_GetFreeSize(0, name.c_str(), &freeSize) != VR_OK) freeSize = 0;
  if (mw.HC_GetTotalSize(0, name.c_str(), &totalSize) != VR_OK) totalSize = 0;
  if (freeSize > totalSize) totalSize = 0;
  if (mw.HC_GetDevType(0, name.c_str(), &type) != VR_OK) type = 4;

  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDeviceRecord& rec = CurrentDevice();
    rec.appFlags = flags;
    // A label not read from this token is not shown as its label.
    if (labelRead) {
      std::memcpy(rec.label, label, sizeof label);
    } else {
      std::memset(rec.label, 0, sizeof rec.label);
    }
    std::memcpy(rec.serial, serial, sizeof serial);
    rec.userPinRetries = static_cast<int32_t>(retries);
    rec.freeSize = freeSize;
    rec.totalSize = totalSize;
    rec.deviceType = type;
  }
  if (verifyMessage) {
    char text[2048] = {};
    std::snprintf(text, sizeof text, "%s", LngText(kSection, "KESTRAND_VERIFYPIN_ERR").c_str());
    // The holder is told that the check cost an attempt, and what is left.
    if (spentLeaves >= 0) {
      std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "\n%s%d",
                    LngText(kSection, "IDS_ATTEMPT_SPENT").c_str(), spentLeaves);
    }
    pages::Box(text, MbIcon::Question);
  }

  adjustPages(flags, before, deviceCount);

  if (CPropertyPage* page = sheet_ ? sheet_->GetActivePage() : nullptr) {
    if (page != &deviceInfo_ || deviceInfo_.HasWindow()) page->OnSetActive();
  }
}

void CKestrandView::adjustPages(uint32_t now, uint32_t before, uint32_t deviceCount) {
  if (!sheet_) return;
  const bool pinNow = now & kPinApps, pinBefore = before & kPinApps;
  const bool certNow = now & kCertApp, certBefore = before & kCertApp;
  const auto several = [this] { return sheet_->GetPageCount() > 1; };

  if (deviceCount == 0) {
    if (sheet_->GetActiveIndex() != 0 && deviceInfo_.HasWindow()) sheet_->SetActivePage(0);
    if (certBefore && !certNow && several()) {
      sheet_->RemovePageOnce(certPage_.get(), CBXCSPSheet::SLOT_CERT);
      sheet_->RemovePageOnce(webPage_.get(), CBXCSPSheet::SLOT_WEBSET);
    }
    if (pinBefore && !pinNow && several())
      sheet_->RemovePageOnce(pinPage_.get(), CBXCSPSheet::SLOT_PIN);
  } else if (pinNow) {
    if (!pinBefore) sheet_->AddPageOnce(pinPage_.get(), CBXCSPSheet::SLOT_PIN);
    if (certNow && !certBefore) {
      sheet_->AddPageOnce(certPage_.get(), CBXCSPSheet::SLOT_CERT);
      sheet_->AddPageOnce(webPage_.get(), CBXCSPSheet::SLOT_WEBSET);
    }
    if (!certNow && certBefore && several()) {
      sheet_->RemovePageOnce(certPage_.get(), CBXCSPSheet::SLOT_CERT);
      sheet_->RemovePageOnce(webPage_.get(), CBXCSPSheet::SLOT_WEBSET);
    }
    int last = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      last = CurrentDevice().lastActivePage;
    }
    sheet_->SetActivePage(last);
  } else if (several()) {
    if (sheet_->GetActiveIndex() != 0 && deviceInfo_.HasWindow()) sheet_->SetActivePage(0);
    for (int i = sheet_->GetPageCount() - 1; i >= 1; --i) sheet_->RemovePageAt(i);
  }
}

bool CKestrandView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && event->type() == QEvent::Hide) kestrand::CloseSoftKeyboard();
  return QWidget::eventFilter(watched, event);
}
