// Qt implementations of the ports.
#pragma once

#include <QObject>
#include <QSize>
#include <functional>
#include <map>

#include "ports.h"

class QTimer;

// QMessageBox; a system-modal box stays on top of every window.
class QtMessageBoxes : public IMessageBoxes {
 public:
  MbAnswer Show(const MessageBoxRequest& request) override;
};

// Numbered timers on QTimer; `onTimer` runs on the owner's thread.
class QtTimerHost : public QObject, public ITimerHost {
 public:
  explicit QtTimerHost(std::function<void(int)> onTimer, QObject* parent = nullptr);
  ~QtTimerHost() override;
  void StartTimer(int id, int periodMs) override;
  void StopTimer(int id) override;
  bool IsRunning(int id) const;

 private:
  std::function<void(int)> onTimer_;
  std::map<int, QTimer*> timers_;
};

// Pixels of a dialog-unit size for the dialog font ("Arial", 9 points), as
// Windows converts dialog templates.
QSize DialogUnitsToPixels(int x, int y);
