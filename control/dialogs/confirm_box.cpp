// The initialisation question as a Qt message box.
#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "confirm_port.h"

namespace opalgate {
namespace {

QString fromAnsi(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

class QtConfirmPort final : public ConfirmPort {
 public:
  bool Confirm(const std::string& text, const std::string& caption) override {
    QCoreApplication* app = QCoreApplication::instance();
    bool ok = false;
    auto ask = [&] {
      ok = QMessageBox::question(nullptr, fromAnsi(caption), fromAnsi(text),
                                 QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) == QMessageBox::Ok;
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

ConfirmPort* QtConfirmPortIfAvailable() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  static QtConfirmPort port;
  return &port;
}

}  // namespace opalgate
