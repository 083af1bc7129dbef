/*
 * Shows a fixed-size list of tokens, one row per TokenChoiceRow, and lets the holder pick one.
 * Each row keeps its reader name's raw bytes under a private item role. OnOK reads that role back
 * into chosen_ and accepts, or shows a notice and leaves the dialog open when no row is selected.
 * QtDialogPort answers DialogPort's token choice with this dialog and hands its other prompts to
 * the Qt helpers. QtDialogPortIfAvailable hands out the one shared port only on a QApplication's
 * own thread.
 */
#include "showkey_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

#include "dialog_text.h"
#include "dialog_units.h"
#include "page_origin.h"
#include "qt_dialogs.h"

namespace {

// The reader name is stored on column 0 under this role as bytes, so the chosen value is the row's
// original bytes and not the displayed text after UTF-8 decoding.
constexpr int kReaderRole = Qt::UserRole + 1;

QString fromAnsi(const std::string& s) {
  // The explicit length keeps embedded NUL bytes; the bytes are decoded as UTF-8.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The Chinese texts are the template's; the language data serves both.
QString text(const char* key, const char* chinese) {
  return QString::fromStdString(opalgate::DialogText("ShowkeyDlg", key, chinese));
}

}  // namespace

CShowkeyDlg::CShowkeyDlg(std::vector<opalgate::TokenChoiceRow> rows, QWidget* parent, Notice notice)
    : QDialog(parent), rows_(std::move(rows)), notice_(std::move(notice)) {
  // A caller may pass its own Notice; without one, a modal information box owned by this dialog is
  // used.
  if (!notice_) {
    notice_ = [this](const QString& text, const QString& caption) {
      QMessageBox::information(this, caption, text, QMessageBox::Ok);
    };
  }
  QFont font(QStringLiteral("MS Shell Dlg"));
  font.setPointSize(8);
  setFont(font);
  const opalgate::DialogUnits du(font);
  // 245 by 108 dialog units are converted to pixels through the font's metrics, so the size
  // follows the font.
  setFixedSize(du.toPixels(245, 108));

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("IDC_LIST"));  // control 208
  // No text stands beside the list; the dialog's question names it.
  list_->setAccessibleName(text("CAPTION", "请选择KEY"));
  list_->setGeometry(du.toPixels(11, 11, 223, 68));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);  // full-row selection
  list_->setColumnCount(3);
  list_->setHeaderLabels({text("IDS_COL_LABEL", "Label"), text("IDS_COL_NAME", "名称"),
                          text("IDS_COL_SERIAL", "序列号")});
  // These section widths are plain pixels, not dialog units: 80 + 130 + 121 = 331.
  list_->header()->resizeSection(0, 80);
  list_->header()->resizeSection(1, 130);
  list_->header()->resizeSection(2, 121);
  for (const auto& row : rows_) {
    auto* item = new QTreeWidgetItem(
        list_, {fromAnsi(row.label), fromAnsi(row.readerName), fromAnsi(row.keySerial)});
    item->setData(0, kReaderRole, QByteArray::fromStdString(row.readerName));
  }

  ok_ = new QPushButton(text("IDOK", "确定"), this);
  ok_->setGeometry(du.toPixels(67, 85, 50, 14));
  ok_->setDefault(true);
  cancel_ = new QPushButton(text("IDCANCEL", "取消"), this);
  cancel_->setGeometry(du.toPixels(140, 84, 50, 14));
  // OK goes through OnOK so a missing selection can keep the dialog open; Cancel rejects at once
  // and leaves chosen_ empty.
  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  setWindowTitle(QString::fromStdString(
      opalgate::TitleWithOrigin(text("CAPTION", "请选择KEY").toStdString())));
}

void CShowkeyDlg::OnOK() {
  QTreeWidgetItem* item = list_->currentItem();
  // currentItem can stay set after its row has been deselected, so both conditions are needed
  // before a row counts as chosen.
  if (!item || !item->isSelected()) {
    notice_(text("CAPTION", "请选择KEY"), text("IDS_NOTICE_CAPTION", "提示"));
    return;
  }
  chosen_ = item->data(0, kReaderRole).toByteArray().toStdString();
  accept();
}

namespace opalgate {
namespace {

class QtDialogPort final : public DialogPort {
 public:
  std::optional<std::string> ChooseToken(const std::vector<TokenChoiceRow>& rows) override {
    CShowkeyDlg dialog(rows);
    // An accepted dialog that produced an empty reader name is treated as a cancel.
    if (ExecDialog(dialog) != QDialog::Accepted || dialog.ChosenReader().empty())
      return std::nullopt;
    return dialog.ChosenReader();
  }
  void MessageBox(const std::string& text, const std::string& caption) override {
    // With no parent the box has no owner window; the caption gets the page origin added.
    QMessageBox::information(nullptr, fromAnsi(TitleWithOrigin(caption)), fromAnsi(text),
                             QMessageBox::Ok);
  }
  bool EnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block) override {
    return QtEnterPin(minLength, maxLength, block);
  }
  std::optional<size_t> SelectCertificate(const std::vector<const plat::cert::Certificate*>& store,
                                          const CertificateFilter& filter) override {
    return QtSelectCertificate(store, filter);
  }
  bool EnterWebPin(const WebPinRequest& request, SecurePinBlock& block) override {
    return QtEnterWebPin(request, block);
  }
  void CloseDialogs() override { CloseOpenDialogs(); }
};

}  // namespace

DialogPort* QtDialogPortIfAvailable() {
  // Widgets live on the application's GUI thread only.
  QCoreApplication* app = QCoreApplication::instance();
  // No widgets can be made without a QApplication, or from any other thread, so nullptr is
  // returned in both cases.
  if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread())
    return nullptr;
  // The port is built once, on the first call that passes the check, and every later call returns
  // that same object.
  static QtDialogPort port;
  return &port;
}

}  // namespace opalgate
