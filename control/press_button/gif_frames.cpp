/*
 * Walks a GIF held in the caller's buffer without copying it. Parse reads the logical screen and
 * the global colour table size and remembers where the first block begins. ExtractNext then steps
 * from block to block, skipping application and comment extensions, to find each frame.
 * CountFrames, Frames and SingleFrameGif all start from that first block, so Parse must succeed
 * first and the buffer must outlive the object; every length is checked against the end of the
 * data, and a truncated or unknown block ends the walk.
 */
#include "gif_frames.h"

namespace opalgate {
namespace {

constexpr size_t kHeaderSize = 13;

// The low three bits give the entry count as a power of two, each entry three bytes: bits 0x07
// give 3 * 256 = 768 bytes, bits 0 give 3 * 2 = 6.
size_t colorTableSize(uint8_t packed) { return 3u * (2u << (packed & 0x07)); }

}  // namespace

bool GifFrames::Parse(const uint8_t* data, size_t length) {
  *this = GifFrames();
  if (!data || length < kHeaderSize || data[0] != 'G' || data[1] != 'I' || data[2] != 'F')
    return false;
  data_ = data;
  length_ = length;
  width_ = static_cast<int>(u16(6));
  height_ = static_cast<int>(u16(8));
  // Bit 0x80 of the packed byte marks a global colour table.
  if (data[10] & 0x80) globalTable_ = colorTableSize(data[10]);
  firstBlock_ = kHeaderSize + globalTable_;
  // Example: packed byte 0x87 needs 13 + 768 = 781 bytes; a shorter buffer resets every field and
  // fails.
  if (firstBlock_ > length) {
    *this = GifFrames();
    return false;
  }
  return true;
}

GifFrames::Kind GifFrames::kindAt(size_t o) const {
  if (o >= length_) return Kind::Other;
  if (data_[o] == 0x2C) return Kind::Image;
  if (data_[o] == 0x3B) return Kind::Trailer;
  if (data_[o] != 0x21 || o + 1 >= length_) return Kind::Other;
  switch (data_[o + 1]) {
    case 0x01:
      return Kind::PlainText;
    case 0xF9:
      return Kind::GraphicControl;
    case 0xFE:
      return Kind::Comment;
    case 0xFF:
      return Kind::Application;
    default:
      return Kind::Other;
  }
}

// Sums sub-blocks, each a size byte followed by that many bytes, through the zero-size terminator.
// Returns 0 when the chain runs past the end, so 0 never stands for a valid length.
size_t GifFrames::subBlocksLength(size_t o) const {
  size_t n = 0;
  for (;;) {
    if (o + n >= length_) return 0;
    const size_t size = data_[o + n];
    n += size + 1;
    if (size == 0) return n;
  }
}

size_t GifFrames::blockLength(size_t o, Kind kind) const {
  size_t fixed = 0;
  switch (kind) {
    case Kind::GraphicControl:
      fixed = 8;
      break;
    case Kind::Trailer:
      fixed = 1;
      break;
    case Kind::Comment:
      fixed = 2;
      break;
    case Kind::Application:
      fixed = 14;
      break;
    case Kind::PlainText:
      fixed = 15;
      break;
    case Kind::Image:
      if (o + 10 > length_) return 0;
      // The image descriptor is 10 bytes, then an optional local colour table, then the LZW
      // minimum code size byte that precedes the data sub-blocks.
      fixed = 10 + ((data_[o + 9] & 0x80) ? colorTableSize(data_[o + 9]) : 0) + 1;
      break;
    case Kind::Other:
      return 0;
  }
  if (o + fixed > length_) return 0;
  // These two blocks have no sub-block chain after their fixed part.
  if (kind == Kind::GraphicControl || kind == Kind::Trailer) return fixed;
  const size_t chain = subBlocksLength(o + fixed);
  return chain == 0 ? 0 : fixed + chain;
}

bool GifFrames::ExtractNext(size_t& offset, GifFrameInfo& frame) const {
  if (!data_) return false;
  size_t o = offset;
  frame = GifFrameInfo();
  // Application and comment extensions carry no frame data; they are stepped over both before and
  // after a graphic control extension.
  auto skipExtensions = [&] {
    for (Kind k = kindAt(o); k == Kind::Application || k == Kind::Comment; k = kindAt(o)) {
      const size_t n = blockLength(o, k);
      if (n == 0) return false;
      o += n;
    }
    return true;
  };
  if (!skipExtensions()) return false;
  frame.offset = o;
  Kind kind = kindAt(o);
  if (kind == Kind::GraphicControl) {
    if (blockLength(o, kind) == 0) return false;
    // Disposal is bits 2-4 of the extension's packed byte, and the delay is the little-endian word
    // after it.
    frame.disposal = (data_[o + 3] >> 2) & 0x07;
    frame.delay = static_cast<int>(u16(o + 4));
    o += 8;
    if (!skipExtensions()) return false;
    kind = kindAt(o);
  }
  if (kind != Kind::Image && kind != Kind::PlainText) return false;
  const size_t n = blockLength(o, kind);
  if (n == 0) return false;
  if (kind == Kind::Image) {
    frame.left = static_cast<int>(u16(o + 1));
    frame.top = static_cast<int>(u16(o + 3));
    frame.width = static_cast<int>(u16(o + 5));
    frame.height = static_cast<int>(u16(o + 7));
  } else {
    frame.plainText = true;
  }
  o += n;
  // The length runs from the graphic control extension, if any, through the image data, including
  // any extensions skipped between them.
  frame.length = o - frame.offset;
  offset = o;
  return true;
}

int GifFrames::CountFrames() const {
  int count = 0;
  size_t offset = firstBlock_;
  GifFrameInfo frame;
  while (ExtractNext(offset, frame)) ++count;
  return count;
}

std::vector<GifFrameInfo> GifFrames::Frames() const {
  std::vector<GifFrameInfo> frames;
  size_t offset = firstBlock_;
  GifFrameInfo frame;
  while (ExtractNext(offset, frame)) frames.push_back(frame);
  return frames;
}

std::vector<uint8_t> GifFrames::SingleFrameGif(const GifFrameInfo& frame) const {
  std::vector<uint8_t> out;
  // An empty result means the frame does not lie inside the data after the header.
  if (!data_ || frame.offset + frame.length > length_ || frame.offset < firstBlock_) return out;
  // The output is the header and global table, then the frame's blocks, then the trailer byte
  // 0x3B.
  out.reserve(firstBlock_ + frame.length + 1);
  out.insert(out.end(), data_, data_ + firstBlock_);
  out.insert(out.end(), data_ + frame.offset, data_ + frame.offset + frame.length);
  out.push_back(0x3B);
  return out;
}

}  // namespace opalgate
