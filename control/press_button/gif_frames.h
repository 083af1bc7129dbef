// The GIF block walk of the animated-picture control, with no window: the
// logical screen, frame counting, and the extraction of each frame into a
// GIF of its own (the file's header and global colour table, the frame's
// blocks, the trailer) that a still-picture decoder can read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace opalgate {

struct GifFrameInfo {
  size_t offset = 0;  // first byte of the frame's first block
  size_t length = 0;  // bytes through the end of its last block
  int left = 0, top = 0, width = 0, height = 0;
  int delay = -1;          // hundredths of a second; -1 without a graphic control extension
  int disposal = 0;        // 0-7, from the graphic control extension
  bool plainText = false;  // a plain-text extension: nothing a decoder can draw
};

class GifFrames {
 public:
  // Reads the header. False when the data does not start with "GIF" or is
  // too short for its header and global colour table.
  bool Parse(const uint8_t* data, size_t length);

  int ScreenWidth() const { return width_; }
  int ScreenHeight() const { return height_; }
  size_t GlobalColorTableSize() const { return globalTable_; }
  size_t FirstBlock() const { return firstBlock_; }

  // Frames the walk finds (a graphic control extension with what follows it,
  // an image without one, a plain-text extension).
  int CountFrames() const;
  // The next frame from `offset`, which moves past it; false when the
  // trailer, an unknown byte or the end of the data comes first.
  bool ExtractNext(size_t& offset, GifFrameInfo& frame) const;
  // Every frame from the first block until extraction fails.
  std::vector<GifFrameInfo> Frames() const;
  // A single-image GIF holding `frame`.
  std::vector<uint8_t> SingleFrameGif(const GifFrameInfo& frame) const;

 private:
  enum class Kind { PlainText, GraphicControl, Comment, Application, Image, Trailer, Other };
  Kind kindAt(size_t offset) const;
  // Length of the block at `offset`, 0 when it is not whole inside the data.
  size_t blockLength(size_t offset, Kind kind) const;
  size_t subBlocksLength(size_t offset) const;
  unsigned u16(size_t offset) const { return data_[offset] | (data_[offset + 1] << 8); }

  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  int width_ = 0, height_ = 0;
  size_t globalTable_ = 0;
  size_t firstBlock_ = 0;
};

}  // namespace opalgate
