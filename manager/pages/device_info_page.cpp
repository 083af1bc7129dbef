/*
 * Shows the selected token's details on the first page of the sheet and lets the holder rename it.
 * The constructor lays out the fields once, OnInitDialog fills the fixed captions on first
 * display, and OnSetActive rebuilds every value from a snapshot of the current device record each
 * time the page shows. The serial field prefers the chip identifier read through the reader
 * library and falls back to the record's serial. OnChangeLabel runs the label dialog, writes the
 * label through the middleware, refreshes the record under DeviceLock and then calls OnSetActive
 * to redraw.
 */
#include "device_info_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "change_label_dlg.h"
#include "current_device.h"
#include "device_changes.h"
#include "middleware_table.h"
#include "soft_keyboard.h"
#include "startup_values.h"
#include "value_field.h"

namespace {

constexpr const char* kSection = "DeviceInfoPage";

// All of this page's strings come from the DeviceInfoPage section, except the few read from other
// sections by name.
std::string text(const char* key) { return LngText(kSection, key); }

QString q(const std::string& s) { return QString::fromUtf8(s.c_str()); }

// Value fields are read-only and elide a value too wide for them, so long names still show their
// start and end.
QLineEdit* readOnlyEdit() { return new CValueField; }

QLabel* staticText() { return new QLabel; }

// "%d %s" of a byte count; 0 (unknown) shows nothing.
std::string sizeText(uint32_t bytes) {
  // A size of 0 leaves the field empty rather than showing "0" bytes.
  if (bytes == 0) return {};
  char buf[128] = {};
  // For example, 32768 gives "32768 " followed by the byte word; the buffer is zeroed and snprintf
  // truncates, so the result always ends.
  std::snprintf(buf, sizeof buf, "%u %s", bytes, text("IDS_BYTE").c_str());
  return buf;
}

}  // namespace

// Every rectangle is in dialog units; Place converts it to pixels and files the control under its
// number for Item() and GetDlgItem().
CDeviceInfoPage::CDeviceInfoPage(QWidget* parent) : CPropertyPage(243, 224, parent) {
  labelLine_ = Place(staticText(), IDC_LABEL_LINE, 20, 14, 113, 8);
  label_ = Place(readOnlyEdit(), IDC_LABEL, 136, 14, 93, 15);
  QLabel* type = Place(staticText(), IDC_TYPE_STATIC, 20, 42, 113, 8);
  type_ = Place(readOnlyEdit(), IDC_TYPE, 136, 43, 93, 14);
  QLabel* total = Place(staticText(), IDC_TOTAL_STATIC, 20, 70, 113, 8);
  total_ = Place(readOnlyEdit(), IDC_TOTAL, 136, 71, 93, 14);
  QLabel* free = Place(staticText(), IDC_FREE_STATIC, 20, 94, 113, 8);
  free_ = Place(readOnlyEdit(), IDC_FREE, 136, 95, 93, 14);
  QLabel* serial = Place(staticText(), IDC_SERIAL_STATIC, 20, 119, 113, 8);
  serial_ = Place(readOnlyEdit(), IDC_SERIAL, 136, 120, 93, 14);
  QLabel* keySerial = Place(staticText(), IDC_KEY_SERIAL_STATIC, 20, 144, 113, 8);
  keySerial_ = Place(readOnlyEdit(), IDC_KEY_SERIAL, 136, 145, 93, 14);
  noToken_ = Place(staticText(), IDC_NO_TOKEN, 20, 163, 210, 28);
  noToken_->setWordWrap(true);
  noToken_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Stays hidden until OnSetActive finds no device.
  noToken_->hide();
  // Screen readers name each field by the text beside it.
  labelLine_->setBuddy(label_);
  type->setBuddy(type_);
  total->setBuddy(total_);
  free->setBuddy(free_);
  serial->setBuddy(serial_);
  keySerial->setBuddy(keySerial_);
  change_ = Place(new QPushButton, IDC_CHANGE_LABEL, 35, 193, 60, 21);
  hide_ = Place(new QPushButton, IDOK_HIDE, 145, 193, 60, 21);
  connect(change_, &QPushButton::clicked, this, [this] { OnChangeLabel(); });
  connect(hide_, &QPushButton::clicked, this, [this] { OnOK(); });
}

CDeviceInfoPage::~CDeviceInfoPage() = default;

std::function<bool(CChangeLabelDlg&)>& CDeviceInfoPage::LabelDialogRunner() {
  // Kept in a function-local static: whatever is assigned to it runs the dialog for every later
  // OnChangeLabel.
  static std::function<bool(CChangeLabelDlg&)> runner = [](CChangeLabelDlg& dlg) {
    return dlg.exec() == QDialog::Accepted;
  };
  return runner;
}

bool CDeviceInfoPage::OnInitDialog() {
  labelLine_->setText(q(text("IDC_STATIC_DEV_FORMAT_OR_USERNAME")));
  Item<QLabel>(IDC_TOTAL_STATIC)->setText(q(text("IDC_TOTAL_STATIC")));
  Item<QLabel>(IDC_FREE_STATIC)->setText(q(text("IDC_STATIC_FREE_SIZE")));
  Item<QLabel>(IDC_SERIAL_STATIC)->setText(q(text("IDC_STATIC_DEV_SERIAL_NUM")));
  Item<QLabel>(IDC_TYPE_STATIC)->setText(q(text("IDC_TYPE_STATIC")));
  Item<QLabel>(IDC_KEY_SERIAL_STATIC)->setText(q(text("IDC_STATIC_KEY_SERIAL")));
  noToken_->setText(q(LngText("KestrandView", "IDS_NO_TOKEN")));
  // A deployment switches renaming off with "0" (or anything not a number).
  if (std::atoi(text("IDS_MVCHANGENAME").c_str()) == 0) {
    renameAllowed_ = false;
    change_->hide();
    // Disabled as well as hidden, and renameAllowed_ keeps OnSetActive from enabling it again.
    change_->setEnabled(false);
  }
  hide_->setText(q(text("IDS_HIDE")));
  return true;
}

std::string CDeviceInfoPage::ReadChipId() {
  const MiddlewareTable& mw = Mw();
  const std::string selected = CurrentDeviceName();
  uint32_t length = 0, count = 0;
  // The first call only asks for the list size; a size of 0 means no readers, so there is nothing
  // to read.
  if (mw.BXListReaders(nullptr, &length, &count) != VR_OK || length == 0) return {};
  // Two extra zero bytes make sure the list ends in an empty name even if the reported length
  // leaves out its final terminators.
  std::vector<char> list(length + 2, '\0');
  if (mw.BXListReaders(list.data(), &length, &count) != VR_OK) return {};

  // The identifier belongs to the selected token: with several tokens in,
  // the first present reader would show another token's chip.
  const char* chosen = nullptr;
  for (const char* name = list.data(); *name && name < list.data() + list.size();
       name += std::strlen(name) + 1) {
    uint32_t state = 0;
    // A failed state query on any reader met before the selected one abandons the whole read.
    if (mw.BXGetDevState(name, &state) != VR_OK) return {};
    if (state == BX_STATE_PRESENT && selected == name) {
      chosen = name;
      break;
    }
  }
  if (!chosen) return {};

  BXHANDLE device = 0;
  // From here on an empty result means the caller falls back to the record's serial; a failed
  // transaction leaves cid all zeros, which gives that empty result.
  if (mw.BXConnectDev(chosen, &device) != VR_OK) return {};
  uint8_t cid[256] = {};
  if (mw.BXBeginTransaction(device) == VR_OK) {
    // Room for the whole identifier and its terminator.
    uint32_t cidLength = sizeof cid - 1;
    mw.HWReadCID(device, cid, &cidLength);
    mw.BXEndTransaction(device);
  }
  mw.BXDisconnectDev(device);
  cid[sizeof cid - 1] = 0;
  return reinterpret_cast<const char*>(cid);
}

bool CDeviceInfoPage::OnSetActive() {
  // Runs OnInitDialog the first time, so the captions exist before any value is set.
  EnsureCreated();
  kestrand::CloseSoftKeyboard();
  pages::WaitCursor wait;

  // The record is copied under DeviceLock and the lock is released before the slow reader calls
  // below, which work on this copy.
  CurrentDeviceRecord rec;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    // This page is index 0 of the sheet.
    CurrentDevice().lastActivePage = 0;
    rec = CurrentDevice();
  }

  change_->setText(q(text("IDS_CHANGE_LABEL")));
  // All four text members are cleared so a value from the previous token never survives when the
  // new one lacks it.
  freeText_.clear();
  serialText_.clear();
  totalText_.clear();
  typeText_.clear();
  keySerial_->clear();
  // Empty fields alone would leave the holder guessing: say what to do.
  noToken_->setVisible(rec.deviceCount == 0);
  if (rec.deviceCount == 0) {
    change_->setEnabled(false);
    label_->clear();
    labelLine_->setText(q(text("IDC_STATIC_DEV_FORMAT_OR_USERNAME")));
    pushMembers();
    return true;
  }
  keySerial_->setText(
      QString::fromUtf8(rec.serial, static_cast<int>(strnlen(rec.serial, sizeof rec.serial))));
  keySerial_->setCursorPosition(0);

  bool canRename = false;
  // The flags choose what the label line says: 0, 0x40000000 and 0x80000000 each show one of the
  // record's notices with an empty label; any other value shows the label and allows renaming.
  switch (rec.appFlags) {
    case 0:
      labelLine_->setText(q(rec.noticeOtherApp));
      label_->clear();
      break;
    case 0x40000000u:
      labelLine_->setText(q(rec.noticeRefresh));
      label_->clear();
      break;
    case 0x80000000u:
      labelLine_->setText(q(rec.noticeContactFirst));
      label_->clear();
      break;
    default:
      labelLine_->setText(q(text("IDC_STATIC_DEV_FORMAT_OR_USERNAME")));
      label_->setText(
          QString::fromUtf8(rec.label, static_cast<int>(strnlen(rec.label, sizeof rec.label))));
      canRename = true;
      break;
  }
  // Renaming needs both a readable label and the deployment's permission from OnInitDialog.
  change_->setEnabled(canRename && renameAllowed_);

  const std::string cid = ReadChipId();
  // An identifier of 63 bytes or more, or none at all, falls back to the record's serial, read at
  // most to the end of its array.
  if (!cid.empty() && cid.size() < 63) {
    serialText_ = cid;
  } else {
    serialText_.assign(rec.serial, strnlen(rec.serial, sizeof rec.serial));
  }
  freeText_ = sizeText(rec.freeSize);
  totalText_ = sizeText(rec.totalSize);
  static const char* const kTypeKeys[] = {"IDS_OSTREL1000_TYPE", "IDS_OSTREL2000_TYPE",
                                          "IDS_OSTREL3000_TYPE"};
  // For example, type 2 gives the product name followed by the IDS_OSTREL2000_TYPE text; type 4
  // gives the unknown-type text, and any other type leaves the field empty.
  if (rec.deviceType >= 1 && rec.deviceType <= 3) {
    typeText_ = std::string(ProductName()) + text(kTypeKeys[rec.deviceType - 1]);
  } else if (rec.deviceType == 4) {
    typeText_ = text("IDS_UNKNOW_TYPE");
  }
  pushMembers();
  return true;
}

// Copies the four text members into their fields; the label and key serial fields are set directly
// by OnSetActive.
void CDeviceInfoPage::pushMembers() {
  free_->setText(q(freeText_));
  serial_->setText(q(serialText_));
  total_->setText(q(totalText_));
  type_->setText(q(typeText_));
  // A value longer than its field shows from its start, as an edit does.
  for (QLineEdit* e : {label_, type_, total_, free_, serial_}) e->setCursorPosition(0);
}

void CDeviceInfoPage::OnChangeLabel() {
  const MiddlewareTable& mw = Mw();
  const std::string name = CurrentDeviceName();
  uint32_t retries = 0;
  // The record's user-PIN attempt count is refreshed before the dialog opens and again after the
  // write, so it follows whatever the write did to it.
  if (mw.HC_GetUserPinRetryNum(0, name.c_str(), &retries) == VR_OK) {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice().userPinRetries = static_cast<int32_t>(retries);
  }

  std::unique_ptr<CChangeLabelDlg> dlg = std::make_unique<CChangeLabelDlg>(this);
  // Only an OK from the dialog writes anything; a cancel still goes through the refresh and redraw
  // below.
  if (LabelDialogRunner()(*dlg)) {
    pages::WaitCursor wait;
    uint8_t left = 0;
    const VRESULT rc =
        mw.HC_WriteLabel(0, name.c_str(), dlg->UserPin().c_str(), dlg->NewLabel().c_str(), &left);
    char msg[2048] = {};
    MbIcon icon = MbIcon::Warning;
    // Success shows no icon. A wrong PIN shows the attempts left, so with left = 2 the second line
    // reads the retry text, then "2", then the prompting text.
    if (rc == VR_OK) {
      std::snprintf(msg, sizeof msg, "%s %s %s %s", text("IDS_REVISE").c_str(), ProductName(),
                    text("IDS_NAME").c_str(), text("IDS_SUCCESS").c_str());
      icon = MbIcon::None;
    } else if (rc == VR_PIN_INCORRECT) {
      std::snprintf(msg, sizeof msg, "%s\n%s%u%s", text("IDS_USER_PIN_ERR").c_str(),
                    text("IDS_RETRYNUM").c_str(), static_cast<unsigned>(left),
                    LngText("ChangePINPage", "IDS_RETRYNUMPROMPTING").c_str());
    } else if (rc == VR_PIN_LOCKED) {
      std::snprintf(msg, sizeof msg, "%s %s %s", text("IDS_USER_PIN_ERR").c_str(), ProductName(),
                    text("IDS_TO_CONTACTOR").c_str());
    } else {
      std::snprintf(msg, sizeof msg, "%s %s %s %s", text("IDS_REVISE").c_str(), ProductName(),
                    text("IDS_NAME").c_str(), text("IDS_FAIL").c_str());
    }
    pages::Box(msg, icon);
  }
  // The dialog, which holds the typed PIN, is destroyed before the page is rebuilt.
  dlg.reset();

  if (mw.HC_GetUserPinRetryNum(0, name.c_str(), &retries) == VR_OK) {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice().userPinRetries = static_cast<int32_t>(retries);
  }
  // The label is read back only when these bits of the current application flags are set.
  if (CurrentAppFlags() & 0x5u) {
    char label[34] = {};
    uint32_t length = sizeof label;
    const VRESULT rc = mw.HC_ReadLabel(0, name.c_str(), label, &length);
    // The last of the 34 bytes is forced to zero, so the copied label always ends within the
    // buffer.
    label[sizeof label - 1] = 0;
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    if (rc == VR_OK) {
      std::memcpy(CurrentDevice().label, label, sizeof label);
      // Notices and the token list name it by its new label from now on.
      SetTokenLabel(name, label);
    } else {
      // A failed read makes the next OnSetActive show the refresh notice with an empty label and
      // disable renaming.
      CurrentDevice().appFlags = 0x40000000u;
    }
  }
  // Redraws the page from the updated record.
  OnSetActive();
}

void CDeviceInfoPage::OnOK() { pages::HideMainWindow(this); }
