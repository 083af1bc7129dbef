/*
 * Shows notices as a popup that slides up at the bottom right of the work area, or hands them to a
 * desktop notification service. CMsnWnd holds the text and a slide offset and moves through three
 * timer phases (slide in, hold, slide out) on an ITimerHost, its own when none is given. CMsnPopup
 * is the frameless widget it creates for each notice: it paints the owner's background, header and
 * body and reports mouse moves, leaves and clicks back to it. With a notice service, given or made
 * on Wayland, no widget is created. The file also supplies images, icons and the hand cursor by
 * id.
 */
#include "msn_wnd.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cstring>

#include "middleware_table.h"
#include "qt_ports.h"
#include "startup_values.h"

namespace {

// org.freedesktop.Notifications; each notice replaces the previous one.
class DBusNoticeService : public INoticeService {
 public:
  uint32_t Notify(uint32_t replacesId, const std::string& summary,
                  const std::string& body) override {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The arguments follow the Notify signature: application name, the id to replace (0 for a new
    // notice), icon name, summary, body, no actions, no hints, and an expiry of kHoldMs
    // milliseconds.
    call << QStringLiteral("Kestrand") << replacesId << QStringLiteral("kestrand")
         << QString::fromUtf8(summary.c_str()) << QString::fromUtf8(body.c_str()) << QStringList()
         << QVariantMap() << int(CMsnWnd::kHoldMs);
    // Blocks for at most 2000 ms; an invalid reply returns 0, so the next notice opens a new one
    // instead of replacing this one.
    QDBusReply<uint32_t> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.isValid() ? reply.value() : 0;
  }
};

const QString kNotificationService = QStringLiteral("org.freedesktop.Notifications");

// Wayland clients cannot set their own window position, so the sliding popup could not be placed
// there.
bool windowsCannotBePlaced() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

std::unique_ptr<INoticeService> MakeDesktopNoticeService() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return nullptr;
  QDBusConnectionInterface* dbus = bus.interface();
  // Registered now, or started by the bus on the first call.
  const QDBusReply<bool> running = dbus->isServiceRegistered(kNotificationService);
  const QDBusReply<QStringList> activatable = dbus->activatableServiceNames();
  if ((running.isValid() && running.value()) ||
      (activatable.isValid() && activatable.value().contains(kNotificationService)))
    return std::make_unique<DBusNoticeService>();
  return nullptr;
}

QPixmap KsPixmap(int id) {
  QString path;
  switch (id) {
    case 128:
      path = QStringLiteral(":/images/app_128_48.png");
      break;
    case 145:
      path = QStringLiteral(":/images/tray_145_32.png");
      break;
    case 146:
      path = QStringLiteral(":/images/popup_146.png");
      break;
    case 147:
      path = QStringLiteral(":/images/hand_147.png");
      break;
    default:
      break;
  }
  // Without the resource file a filled pixmap is made: the popup's size for 146, 32 by 32 for 147
  // and 48 by 48 otherwise.
  if (!path.isEmpty() && QFile::exists(path)) return QPixmap(path);
  // No artwork compiled in: a plain stand-in of the right size.
  const QSize size = id == 146 ? QSize(CMsnWnd::kWidth, CMsnWnd::kHeight)
                               : (id == 147 ? QSize(32, 32) : QSize(48, 48));
  QPixmap pm(size);
  pm.fill(id == 146 ? QColor(0xE8, 0xF1, 0xFA) : QColor(0x1F, 0x5F, 0x9F));
  return pm;
}

QIcon KsIcon(int id) {
  QIcon icon;
  const char* const* files = nullptr;
  static const char* const app[] = {":/images/app_128_16.png", ":/images/app_128_32.png",
                                    ":/images/app_128_48.png", ":/images/app_128_256.png", nullptr};
  static const char* const tray[] = {":/images/tray_145_16.png", ":/images/tray_145_22.png",
                                     ":/images/tray_145_32.png", nullptr};
  // Only 128 and 145 have size sets; each file present is added, and when none is, or for any
  // other id, the icon is built from KsPixmap.
  if (id == 128) files = app;
  if (id == 145) files = tray;
  for (; files && *files; ++files) {
    if (QFile::exists(QString::fromLatin1(*files))) icon.addFile(QString::fromLatin1(*files));
  }
  if (icon.isNull()) icon = QIcon(KsPixmap(id));
  return icon;
}

QCursor KsHandCursor() {
  // The hotspot is the tip of the index finger.
  return QCursor(KsPixmap(147), 9, 1);
}

CMsnPopup::CMsnPopup(CMsnWnd* owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      owner_(owner) {
  // Shown without activating and refusing focus, the popup leaves keyboard focus in the user's
  // window; it is not deleted on close because destroyWindow deletes it.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Tracking delivers moves without a pressed button, which is what marks the popup as hovered.
  setMouseTracking(true);
  setWindowTitle(QString::fromUtf8(MsnTitle()));
  setCursor(KsHandCursor());
  setAutoFillBackground(false);
}

void CMsnPopup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(rect(), owner_->Background());
  QFont font("Arial");
  font.setPointSize(9);
  p.setFont(font);
  p.setPen(QColor(0, 64, 128));
  p.drawText(QRect(30, 10, qMax(0, width() - 30), qMax(0, height() - 10)),
             Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(owner_->Header().c_str()));
  p.drawText(QRect(QPoint(5, 40), QPoint(width() - 5, height())),
             // Word-wrapped text starts at its top line: the vertical-centre
             // flag never applied to wrapped text, and the notice was laid out so.
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromUtf8(owner_->Body()));
}

void CMsnPopup::mouseMoveEvent(QMouseEvent*) { owner_->OnMouseMove(); }
void CMsnPopup::enterEvent(QEnterEvent*) { owner_->OnMouseMove(); }
void CMsnPopup::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) owner_->OnLButtonDown();
}
void CMsnPopup::leaveEvent(QEvent*) { owner_->OnMouseLeave(); }

CMsnWnd::CMsnWnd(ITimerHost* timers, INoticeService* notices) : notices_(notices) {
  if (timers) {
    timers_ = timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerHost>([this](int id) { OnTimer(id); });
    timers_ = ownTimers_.get();
  }
  // A service given by the caller wins; otherwise one is made only on Wayland.
  if (!notices_ && windowsCannotBePlaced()) {
    ownNotices_ = std::make_unique<DBusNoticeService>();
    notices_ = ownNotices_.get();
  }
  background_ = KsPixmap(146);
  header_ = std::string(ProductName()) + " " + LngText("MsnWnd", "IDS_HINT");
}

CMsnWnd::~CMsnWnd() { destroyWindow(); }

// Records the id so stopCurrentTimer can stop whichever phase is running.
void CMsnWnd::startTimer(int id, int ms) {
  timers_->StartTimer(id, ms);
  currentTimer_ = id;
}

void CMsnWnd::stopCurrentTimer() {
  if (currentTimer_) timers_->StopTimer(currentTimer_);
  currentTimer_ = 0;
}

// The pointer is cleared after deletion and wantShown_ is reset, so the next notice stays hidden
// until ShowWindow is called again.
void CMsnWnd::destroyWindow() {
  if (window_) delete window_.data();
  window_ = nullptr;
  wantShown_ = false;
}

QSize CMsnWnd::workArea() const {
  // A valid workArea_ overrides the screen; without a primary screen 800 by 600 is assumed.
  if (workArea_.isValid()) return workArea_;
  if (QScreen* s = QGuiApplication::primaryScreen()) return s->availableGeometry().size();
  return QSize(800, 600);
}

void CMsnWnd::ShowNotice(const std::string& text) {
  stopCurrentTimer();
  destroyWindow();
  // The text is taken only when it fits in body_ with its terminator.
  if (text.size() + 1 < sizeof body_) {
    std::memcpy(body_, text.c_str(), text.size() + 1);
  }
  offset_ = 0;
  hover_ = false;
  if (notices_) {
    // The service places and times the notice itself.
    lastNoticeId_ = notices_->Notify(lastNoticeId_, header_, body_);
    return;
  }
  // Each notice gets a new widget of zero size, and slide-in starts; it becomes visible only after
  // ShowWindow and the first step.
  window_ = new CMsnPopup(this);
  window_->setGeometry(0, 0, 0, 0);
  placed_ = QRect();
  startTimer(TIMER_SLIDE_IN, kTickMs);
}

void CMsnWnd::ShowWindow() {
  if (!window_) return;
  wantShown_ = true;
  // A window of no height cannot be mapped; it appears with the first step.
  if (placed_.height() > 0) window_->show();
}

// The rectangle is right-aligned with its top offset_ above the work area's bottom: with an
// 800-high work area and offset_ 40 the top is at y 760. During slide-out the height equals
// offset_, so the bottom edge stays on the work area's bottom as the popup shrinks.
void CMsnWnd::place(int height) {
  const QSize wa = workArea();
  placed_ = QRect(wa.width() - kWidth, wa.height() - offset_, kWidth, height);
  if (!window_) return;
  window_->setGeometry(placed_);
  if (wantShown_ && height > 0 && !window_->isVisible()) window_->show();
  window_->update();
}

void CMsnWnd::OnTimer(int id) {
  switch (id) {
    case TIMER_SLIDE_IN:
      // Slide-in rises by kStep each tick until offset_ passes 114, then the hold phase starts.
      if (offset_ > 114) {
        timers_->StopTimer(TIMER_SLIDE_IN);
        startTimer(TIMER_HOLD, kHoldMs);
      } else {
        offset_ += kStep;
        place(kHeight);
      }
      break;
    case TIMER_HOLD:
      timers_->StopTimer(TIMER_HOLD);
      startTimer(TIMER_SLIDE_OUT, kTickMs);
      break;
    case TIMER_SLIDE_OUT:
      // Slide-out shrinks by kStep each tick; once offset_ is below 2 the window is deleted and no
      // timer stays current.
      if (offset_ < 2) {
        timers_->StopTimer(TIMER_SLIDE_OUT);
        currentTimer_ = 0;
        destroyWindow();
      } else {
        offset_ -= kStep;
        place(offset_);
      }
      break;
    default:
      break;
  }
}

// Hovering stops whichever phase runs, so the notice stays put while the pointer is on it.
void CMsnWnd::OnMouseMove() {
  if (!window_) return;
  hover_ = true;
  stopCurrentTimer();
  window_->setCursor(KsHandCursor());
}

void CMsnWnd::OnMouseLeave() {
  // Only a hovered popup restarts the countdown: a hold of kLeaveHoldMs, then slide-out.
  if (hover_) {
    hover_ = false;
    startTimer(TIMER_HOLD, kLeaveHoldMs);
  }
  if (window_) window_->setCursor(Qt::ArrowCursor);
}

// A left click closes the notice at once, in any phase.
void CMsnWnd::OnLButtonDown() {
  stopCurrentTimer();
  destroyWindow();
}
