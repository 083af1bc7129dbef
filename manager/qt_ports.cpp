/*
 * Wraps Qt for message boxes, numbered timers and dialog-unit sizing. `Show` builds a
 * `QMessageBox` from the request, keeps it above any visible stay-on-top window, and blocks in
 * `exec`. `MessageBoxes` returns whatever `SetMessageBoxes` installed, else the Qt box.
 * `QtTimerHost` keeps one reusable `QTimer` per id and reports each timeout to a single callback.
 */
#include "qt_ports.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include "platform/qt/dialog_units.h"

MbAnswer QtMessageBoxes::Show(const MessageBoxRequest& r) {
  QMessageBox box(r.owner);
  box.setWindowTitle(QString::fromUtf8(r.caption.c_str()));
  box.setText(QString::fromUtf8(r.text.c_str()));
  switch (r.icon) {
    case MbIcon::Information:
      box.setIcon(QMessageBox::Information);
      break;
    case MbIcon::Question:
      box.setIcon(QMessageBox::Question);
      break;
    case MbIcon::Warning:
      box.setIcon(QMessageBox::Warning);
      break;
    case MbIcon::Error:
      box.setIcon(QMessageBox::Critical);
      break;
    case MbIcon::None:
      break;
  }
  if (r.buttons == MbButtons::YesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  // A box opened while a window of ours stays on top (the on-screen
  // keyboard above all) would open beneath it, its text and buttons covered.
  bool aboveOthers = r.systemModal;
  // Any visible stay-on-top window makes the box stay on top too, even when the request is not
  // system-modal.
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint)) aboveOthers = true;
  }
  if (r.systemModal) box.setWindowModality(Qt::ApplicationModal);
  if (aboveOthers) box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  // A box about something that may go away closes when it has gone.
  QTimer poll;
  if (r.stillWanted) {
    // Captures by reference are sound only because `exec` blocks below until the box closes. Every
    // 250 ms the callback is asked, and the box closes as `No` once it says false.
    QObject::connect(&poll, &QTimer::timeout, &box, [&box, &r] {
      if (!r.stillWanted()) box.done(QMessageBox::No);
    });
    poll.start(250);
  }
  const int answer = box.exec();
  // Any answer but Yes, including closing the box or the poll, reads as No.
  if (r.buttons == MbButtons::YesNo)
    return answer == QMessageBox::Yes ? MbAnswer::Yes : MbAnswer::No;
  return MbAnswer::Ok;
}

namespace {
QtMessageBoxes g_qtBoxes;
IMessageBoxes* g_boxes = nullptr;
}  // namespace

// Passing null to `SetMessageBoxes` restores the Qt boxes.
IMessageBoxes& MessageBoxes() { return g_boxes ? *g_boxes : g_qtBoxes; }
void SetMessageBoxes(IMessageBoxes* boxes) { g_boxes = boxes; }

QtTimerHost::QtTimerHost(std::function<void(int)> onTimer, QObject* parent)
    : QObject(parent), onTimer_(std::move(onTimer)) {}

QtTimerHost::~QtTimerHost() = default;

void QtTimerHost::StartTimer(int id, int periodMs) {
  // `operator[]` inserts a null pointer for a new id, so the first start creates a timer owned by
  // this host. Later starts restart that timer with the new period.
  QTimer*& t = timers_[id];
  if (!t) {
    t = new QTimer(this);
    t->setTimerType(Qt::PreciseTimer);
    connect(t, &QTimer::timeout, this, [this, id] { onTimer_(id); });
  }
  t->start(periodMs);
}

void QtTimerHost::StopTimer(int id) {
  auto it = timers_.find(id);
  if (it != timers_.end() && it->second) it->second->stop();
}

bool QtTimerHost::IsRunning(int id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second && it->second->isActive();
}

QSize DialogUnitsToPixels(int x, int y) {
  QFont font("Arial");
  font.setPointSize(9);
  return plat::DialogUnits(font).toPixels(x, y);
}
