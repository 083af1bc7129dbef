#include "about_dlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "middleware_table.h"
#include "msn_wnd.h"
#include "qt_ports.h"

namespace {

// The text of a key, cut as the fixed copy buffer of its control cuts it.
QString aboutText(const char* key, size_t bufferSize) {
  std::string s = LngText("AboutDlg", key);
  if (bufferSize && s.size() > bufferSize - 1) s.resize(bufferSize - 1);
  return QString::fromUtf8(s.c_str());
}

QRect du(int x, int y, int w, int h) {
  const QSize pos = DialogUnitsToPixels(x, y);
  const QSize size = DialogUnitsToPixels(w, h);
  return QRect(pos.width(), pos.height(), size.width(), size.height());
}

// `roomDu`: the height down to the next control. A wrapped text taller than
// the template's box (Chinese lines are taller than Latin ones) grows into
// that room rather than losing its last line; what still does not fit is
// the tooltip.
QLabel* makeLabel(QWidget* parent, QRect r, const QString& text, int roomDu) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(r);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int needed = l->heightForWidth(r.width());
  if (needed > r.height()) {
    const int room = DialogUnitsToPixels(0, roomDu).height();
    l->resize(r.width(), std::min(needed, room));
    if (needed > room) l->setToolTip(text);
  }
  return l;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  QFont font("Arial");
  font.setPointSize(9);
  setFont(font);
  setFixedSize(DialogUnitsToPixels(234, 115));
  setWindowTitle(aboutText("ABOUT_DLG_TITLE", 0));

  auto* icon = new QLabel(this);
  icon->setGeometry(du(2, 0, 20, 20));
  icon->setPixmap(
      KsPixmap(128).scaled(icon->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));

  addr_ = makeLabel(this, du(23, 3, 173, 16), aboutText("IDC_STATIC_ADDR", 1024), 22);
  name_ = makeLabel(this, du(25, 25, 120, 12), aboutText("IDC_STATIC_PRTANAME", 256), 19);
  email_ = makeLabel(this, du(25, 44, 120, 12), aboutText("IDC_STATIC_PRTAEMAIL", 256), 21);
  tel_ = makeLabel(this, du(25, 65, 120, 12), aboutText("IDC_STATIC_PRTATEL", 256), 18);
  url_ = makeLabel(this, du(23, 83, 209, 27), aboutText("IDC_STATIC_URL", 1024), 32);
  // Beyond the template: which version the holder runs (what support asks
  // first), right of the publisher lines.
  version_ = makeLabel(this, du(150, 25, 82, 12),
                       aboutText("IDS_VERSION", 256) + QCoreApplication::applicationVersion(), 19);
  ok_ = new QPushButton(aboutText("IDOK", 0), this);
  ok_->setGeometry(du(202, 1, 32, 14));
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

QLabel* CAboutDlg::Label(int controlId) const {
  switch (controlId) {
    case 1081:
      return addr_;
    case 1113:
      return name_;
    case 1114:
      return email_;
    case 1115:
      return tel_;
    case 1067:
      return url_;
    case IDC_VERSION:
      return version_;
    default:
      return nullptr;
  }
}
