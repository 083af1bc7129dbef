// Small ports the logic owns; Qt implements them, tests plug in scripted ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

enum class MbIcon { None, Information, Question, Warning, Error };
enum class MbButtons { Ok, YesNo };
enum class MbAnswer { Ok, Yes, No };

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  MbIcon icon = MbIcon::None;
  MbButtons buttons = MbButtons::Ok;
  bool systemModal = false;  // stays above every window until answered
  // Asked while the box shows: once false, the box closes unanswered (a
  // reminder whose token has gone). Empty: the box waits for its answer.
  std::function<bool()> stillWanted;
  // The window the box belongs to: it stays above that window. None: the
  // box has no owner.
  QWidget* owner = nullptr;
};

// Every message box of Kestrand goes through here.
class IMessageBoxes {
 public:
  virtual ~IMessageBoxes() = default;
  virtual MbAnswer Show(const MessageBoxRequest& request) = 0;
};

IMessageBoxes& MessageBoxes();
// Installs another implementation (tests); null restores the Qt one.
void SetMessageBoxes(IMessageBoxes* boxes);

// Numbered timers of one window, as SetTimer/KillTimer have them: starting a
// running identifier restarts it with the new period.
class ITimerHost {
 public:
  virtual ~ITimerHost() = default;
  virtual void StartTimer(int id, int periodMs) = 0;
  virtual void StopTimer(int id) = 0;
};

// The design's fixed waits (200 ms in the device callbacks). Tests make it
// return at once.
void WaitMs(unsigned ms);
