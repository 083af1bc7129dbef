// Numbered timers driven by a manual clock: Advance() fires every timer that
// falls due, in time order, as a window's message loop would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "ports.h"

class FakeTimerHost : public ITimerHost {
 public:
  std::function<void(int)> onTimer;

  void StartTimer(int id, int periodMs) override { timers_[id] = {periodMs, now_ + periodMs}; }
  void StopTimer(int id) override { timers_.erase(id); }
  bool Running(int id) const { return timers_.count(id) != 0; }
  int64_t Now() const { return now_; }

  void Advance(int64_t ms) {
    const int64_t end = now_ + ms;
    for (;;) {
      int id = 0;
      int64_t due = end + 1;
      for (const auto& [tid, t] : timers_) {
        if (t.due < due) due = t.due, id = tid;
      }
      if (due > end) break;
      now_ = due;
      timers_[id].due = due + timers_[id].period;
      if (onTimer) onTimer(id);
    }
    now_ = end;
  }

 private:
  struct Timer {
    int period;
    int64_t due;
  };
  std::map<int, Timer> timers_;
  int64_t now_ = 0;
};
