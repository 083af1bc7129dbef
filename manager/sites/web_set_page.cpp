#include "web_set_page.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <cstdio>

#include "INI/ini.h"
#include "middleware_table.h"
#include "page_support.h"
#include "platform/profile.h"
#include "site_list.h"
#include "soft_keyboard.h"

namespace {

constexpr const char* kSection = "WebSetPage";
constexpr const char* kFileSection = "Setting";

QString qtext(const char* key) { return QString::fromUtf8(LngText(kSection, key).c_str()); }

}  // namespace

CWebSetPage::CWebSetPage(std::string file, QWidget* parent)
    : CPropertyPage(244, 215, parent), file_(std::move(file)) {
  Place(new QGroupBox, IDC_GRP_SET, 8, 63, 233, 129);
  address_ = Place(new QLineEdit, IDC_URL_EDIT, 13, 80, 161, 12);
  address_->setAlignment(Qt::AlignCenter);
  auto* add = Place(new QPushButton, IDC_ADD_BTN, 182, 79, 46, 13);
  list_ = Place(new QListWidget, IDC_URL_LIST, 13, 97, 161, 34);
  auto* del = Place(new QPushButton, IDC_DELURL_BTN, 182, 116, 46, 13);
  check_ = Place(new QCheckBox, IDC_URL_CHECK, 11, 135, 213, 11);
  auto* set = Place(new QPushButton, IDC_SET_BTN, 182, 151, 46, 13);
  set->setDefault(true);
  auto* note = Place(new QLabel, IDC_STATIC_NOTE, 10, 167, 216, 21);
  note->setWordWrap(true);
  auto* hide = Place(new QPushButton, IDOK_HIDE, 92, 195, 59, 13);
  // The group box is drawn behind the controls it frames.
  GetDlgItem(IDC_GRP_SET)->lower();
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(del, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(check_, &QCheckBox::clicked, this, [this] { OnToggle(); });
  connect(set, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(hide, &QPushButton::clicked, this, [this] { OnOK(); });
}

CWebSetPage::~CWebSetPage() = default;

std::string CWebSetPage::file() const { return file_.empty() ? UrlSetIniPath().string() : file_; }

bool CWebSetPage::OnInitDialog() {
  Item<QGroupBox>(IDC_GRP_SET)->setTitle(qtext("IDC_STATIC_GRP_SET"));
  // Neither the address field nor the list has a label of its own: a screen
  // reader names the field by its purpose and the list by the group title.
  address_->setAccessibleName(qtext("IDS_URL_EDIT"));
  list_->setAccessibleName(qtext("IDC_STATIC_GRP_SET"));
  Item<QPushButton>(IDC_ADD_BTN)->setText(qtext("IDC_ADD_BTN"));
  Item<QPushButton>(IDC_DELURL_BTN)->setText(qtext("IDC_DELURL_BTN"));
  check_->setText(qtext("IDC_URL_CHECK"));
  Item<QPushButton>(IDC_SET_BTN)->setText(qtext("IDC_SET_BTN"));
  Item<QLabel>(IDC_STATIC_NOTE)->setText(qtext("IDC_STATIC_NOTE"));
  Item<QPushButton>(IDOK_HIDE)->setText(qtext("IDS_HIDE"));

  const std::string path = file();
  on_ = plat::GetProfileInt(kFileSection, "SetEvent", 0, path) != 0;
  for (const std::string& site : ReadSiteEntries(path))
    insertSorted(QString::fromUtf8(site.c_str()));
  check_->setChecked(on_);
  return true;
}

bool CWebSetPage::OnSetActive() {
  EnsureCreated();
  kestrand::CloseSoftKeyboard();
  return true;
}

void CWebSetPage::insertSorted(const QString& text) {
  // A sorted list box: letter case does not decide the order.
  int row = 0;
  while (row < list_->count() &&
         QString::compare(list_->item(row)->text(), text, Qt::CaseInsensitive) <= 0)
    ++row;
  list_->insertItem(row, text);
}

void CWebSetPage::OnAdd() {
  on_ = check_->isChecked();
  const QString text = address_->text();
  if (text.isEmpty()) {
    pages::Box(LngText(kSection, "WEBSET_URL_NULL"), MbIcon::None);
    return;
  }
  // An entry is opened in the browser: one that could never open (no
  // https://, a blank, a local path) is refused now, with the reason,
  // rather than saved to fail silently at every insertion.
  const std::string address = text.trimmed().toUtf8().toStdString();
  if (!text.trimmed().startsWith(QStringLiteral("https://"), Qt::CaseInsensitive) ||
      !IsOpenableAddress(address)) {
    pages::Box(LngText(kSection, "WEBSET_URL_NOT_HTTPS"), MbIcon::Warning);
    return;
  }
  insertSorted(QString::fromUtf8(address.c_str()));
  address_->clear();
}

void CWebSetPage::OnDelete() {
  QListWidgetItem* item = list_->currentItem();
  if (!item || !item->isSelected() || item->text().isEmpty()) return;
  delete list_->takeItem(list_->row(item));
}

void CWebSetPage::OnToggle() { on_ = !on_; }

bool CWebSetPage::save() {
  const std::string path = file();
  // The section is written from scratch: a null key deletes it whole.
  bool ok = plat::WriteProfileString(kFileSection, nullptr, nullptr, path);
  ok = ok && plat::WriteProfileString(kFileSection, "SetEvent", on_ ? "1" : "0", path);
  const int n = list_->count();
  if (n == 0 || !ok) return ok;
  ok = plat::WriteProfileString(kFileSection, "TotalNum", std::to_string(n).c_str(), path);
  for (int i = 0; ok && i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "URL%d", i);
    ok = plat::WriteProfileString(kFileSection, key, list_->item(i)->text().toUtf8().constData(),
                                  path);
  }
  return ok;
}

void CWebSetPage::OnSave() {
  // A file that could not be written is reported as such; the list stays on
  // the page so the holder can save again.
  pages::Box(LngText(kSection, save() ? "SET_SUCCESS" : "SET_FAILED"), MbIcon::None);
}

void CWebSetPage::OnOK() { pages::HideMainWindow(this); }
