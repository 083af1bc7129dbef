// The watch that the main window's timer 1226 ticks: the bank sites count
// the browser's processes with it. The frame owns the timer, the bank sites
// implement the watch, and the composition root hands one to the other.
#pragma once

#include <cstdint>

class IBrowserWatch {
 public:
  virtual ~IBrowserWatch() = default;
  // One tick. Returns how long (ms) the following ticks can provably do
  // nothing, so they are skipped, or a negative value once the watch has
  // nothing left to do.
  virtual int64_t Tick() = 0;
};
