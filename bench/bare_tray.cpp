// The reference the whole-program figures are measured against: a bare Qt
// tray application, an icon in the tray and a 1 s timer, nothing else.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::darkBlue);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [] {});
  tick.start(1000);
  return QApplication::exec();
}
