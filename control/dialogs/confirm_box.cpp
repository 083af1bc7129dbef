// The initialisation question as a Qt message box.
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QThread>
#include <algorithm>

#include "confirm_port.h"
#include "qt_dialogs.h"

namespace opalgate {
namespace {

QString fromAnsi(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

class QtConfirmPort final : public ConfirmPort {
 public:
  bool Confirm(const std::string& text, const std::string& caption) override {
    QCoreApplication* app = QCoreApplication::instance();
    bool ok = false;
    auto ask = [&] {
      QMessageBox box(QMessageBox::Question, fromAnsi(caption), fromAnsi(text),
                      QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      WidenForTitle(box);
      ok = box.exec() == QMessageBox::Ok;
    };
    // Widgets live on the GUI thread; a page on another thread waits for the answer.
    if (QThread::currentThread() == app->thread())
      ask();
    else
      QMetaObject::invokeMethod(app, ask, Qt::BlockingQueuedConnection);
    return ok;
  }
};

}  // namespace

void WidenForTitle(QMessageBox& box) {
  // The caption names the asking page ("提示 - https://bank.example:8443"); a
  // box only as wide as its short text has the window manager cut that name
  // off. A message box sizes itself to its contents when shown, so the room
  // is held by a spacer across its grid, never wider than the screen allows.
  // The allowance covers the title bar's icon and buttons.
  // Title bars commonly draw in bold.
  constexpr int kTitleBarAllowance = 120;
  QFont titleFont = box.font();
  titleFont.setBold(true);
  int wanted = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarAllowance;
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid || wanted <= 0) return;
  grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                grid->rowCount(), 0, 1, grid->columnCount());
}

ConfirmPort* QtConfirmPortIfAvailable() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  static QtConfirmPort port;
  return &port;
}

}  // namespace opalgate
