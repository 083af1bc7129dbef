/*
 * Shows a modal list of certificates from a caller-supplied store and reports the store index of
 * the row chosen with OK. The constructor adds one row for each non-null certificate the filter
 * accepts, and tags it with its store position under kIndexRole, so skipped entries never shift
 * the index returned. OnOK reads that tag back into chosen_ and accepts. QtSelectCertificate runs
 * the dialog through ExecDialog, so CloseOpenDialogs can reject it. It returns nothing unless a
 * QApplication exists, the call is on its GUI thread and the dialog was accepted.
 */
#include "cert_picker_dlg.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "dialog_text.h"
#include "dialog_units.h"
#include "page_origin.h"
#include "platform/cert.h"
#include "qt_dialogs.h"

namespace {

// Role under which each row keeps its position in the store; it is set on column 0 only, and OnOK
// reads it from there.
constexpr int kIndexRole = Qt::UserRole + 1;

QString fromAnsi(const std::string& s) {
  // Decodes the bytes as UTF-8 despite the name; the explicit byte count means an embedded zero
  // byte does not end the text.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The Chinese texts are the template's; the language data serves both.
QString text(const char* key, const char* chinese) {
  return QString::fromStdString(opalgate::DialogText("CertPickerDlg", key, chinese));
}

// Fixed-width, zero-padded year-month-day in local time, e.g. year 2031, month 3 and day 5 give
// 2031-03-05.
QString dateText(time_t t) {
  const plat::cert::SystemTime st = plat::cert::LocalTime(t);
  return QStringLiteral("%1-%2-%3")
      .arg(st.year, 4, 10, QLatin1Char('0'))
      .arg(st.month, 2, 10, QLatin1Char('0'))
      .arg(st.day, 2, 10, QLatin1Char('0'));
}

}  // namespace

CCertPickerDlg::CCertPickerDlg(const std::vector<const plat::cert::Certificate*>& store,
                               const opalgate::CertificateFilter& filter, QWidget* parent)
    : QDialog(parent) {
  setFont(opalgate::DialogFont());
  setWindowTitle(
      QString::fromStdString(opalgate::TitleWithOrigin(text("CAPTION", "选择证书").toStdString())));

  auto* layout = new QVBoxLayout(this);
  auto* prompt = new QLabel(text("IDS_PROMPT", "选择要使用的证书。"), this);
  layout->addWidget(prompt);
  list_ = new QTreeWidget(this);
  // A screen reader names the list by its prompt (item views take no name
  // from a buddy).
  prompt->setBuddy(list_);
  list_->setAccessibleName(prompt->text());
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setColumnCount(3);
  list_->setHeaderLabels({text("IDS_ISSUED_TO", "颁发给"), text("IDS_ISSUER", "颁发者"),
                          text("IDS_EXPIRES", "截止日期")});
  // Loops over every store slot, so i stays the store index even when entries are skipped; e.g.
  // store {A, null, C} with a filter passing both gives rows A and C tagged 0 and 2.
  for (size_t i = 0; i < store.size(); ++i) {
    const plat::cert::Certificate* cert = store[i];
    // Null entries are never shown; an empty filter offers every non-null certificate.
    if (!cert || (filter && !filter(*cert))) continue;
    auto* item = new QTreeWidgetItem(
        list_, {fromAnsi(plat::cert::SimpleDisplayName(*cert)),
                fromAnsi(plat::cert::SimpleDisplayName(*cert, plat::cert::NameSide::Issuer)),
                dateText(cert->NotAfterUtc())});
    item->setData(0, kIndexRole, QVariant::fromValue<qulonglong>(i));
  }
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(list_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  ok_ = new QPushButton(text("IDOK", "确定"), this);
  ok_->setDefault(true);
  // OK starts disabled and then follows the selection through itemSelectionChanged, so a click on
  // it normally finds a selected row.
  ok_->setEnabled(false);
  cancel_ = new QPushButton(text("IDCANCEL", "取消"), this);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);

  connect(list_, &QTreeWidget::itemSelectionChanged, this,
          [this] { ok_->setEnabled(!list_->selectedItems().isEmpty()); });
  // A double-click takes the same path as OK, including the store-index lookup.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });
  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  const opalgate::DialogUnits du(font());
  // The size is given in dialog units of the dialog font and converted to pixels.
  resize(du.toPixels(300, 160));
}

void CCertPickerDlg::OnOK() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  // OnOK is public and can run with nothing selected; chosen_ then stays empty and the dialog
  // stays open.
  if (selected.isEmpty()) return;
  chosen_ = static_cast<size_t>(selected.front()->data(0, kIndexRole).toULongLong());
  accept();
}

namespace opalgate {

std::optional<size_t> QtSelectCertificate(const std::vector<const plat::cert::Certificate*>& store,
                                          const CertificateFilter& filter) {
  QCoreApplication* app = QCoreApplication::instance();
  // Widgets need a QApplication and its GUI thread. No application, a bare QCoreApplication or
  // another thread gives nullopt, which callers read as Cancel. The cast fails first on a null
  // app, so app->thread() is never reached then.
  if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread())
    return std::nullopt;
  CCertPickerDlg dialog(store, filter);
  // Cancel, a window close or a reject from CloseOpenDialogs all end as nullopt.
  if (ExecDialog(dialog) != QDialog::Accepted) return std::nullopt;
  return dialog.Chosen();
}

}  // namespace opalgate
