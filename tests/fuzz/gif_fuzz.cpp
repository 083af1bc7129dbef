// GIF bytes -> header, frame count, every frame and its single-frame GIF.
#include <cstddef>
#include <cstdint>

#include "gif_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  opalgate::GifFrames gif;
  if (!gif.Parse(data, size)) return 0;
  const int count = gif.CountFrames();
  const auto frames = gif.Frames();
  if (static_cast<size_t>(count) != frames.size()) __builtin_trap();
  for (const auto& frame : frames) {
    const auto single = gif.SingleFrameGif(frame);
    // Header, global table, the frame's blocks and the trailer, nothing more.
    if (single.size() != gif.FirstBlock() + frame.length + 1 || single.back() != 0x3B)
      __builtin_trap();
  }
  return 0;
}
