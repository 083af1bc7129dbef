// GIF files for the tests, made byte by byte: a 4-colour global table and
// images whose LZW data restarts with a clear code every two pixels, so the
// code size stays at 3 bits and any decoder reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gif_test {

using Bytes = std::vector<uint8_t>;

// Palette indices of the global table.
enum Color : uint8_t { kBlack = 0, kRed = 1, kGreen = 2, kBlue = 3 };

struct Span {
  size_t offset = 0;
  size_t length = 0;
};

class GifBuilder {
 public:
  GifBuilder(int width, int height) {
    append("GIF89a");
    u16(width);
    u16(height);
    b.push_back(0x81);  // global table of 4 entries
    b.push_back(0);     // background index
    b.push_back(0);     // aspect
    const uint8_t table[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    b.insert(b.end(), table, table + 12);
  }

  Span Gce(int delay, int disposal) {
    const size_t at = b.size();
    const uint8_t block[] = {0x21,
                             0xF9,
                             0x04,
                             static_cast<uint8_t>((disposal & 7) << 2),
                             static_cast<uint8_t>(delay & 0xFF),
                             static_cast<uint8_t>(delay >> 8),
                             0,
                             0};
    b.insert(b.end(), block, block + sizeof block);
    return {at, b.size() - at};
  }
  Span Comment(const std::string& text) {
    const size_t at = b.size();
    b.push_back(0x21);
    b.push_back(0xFE);
    subBlocks(Bytes(text.begin(), text.end()));
    return {at, b.size() - at};
  }
  Span Application() {
    const size_t at = b.size();
    b.push_back(0x21);
    b.push_back(0xFF);
    b.push_back(0x0B);
    append("NETSCAPE2.0");
    subBlocks({0x01, 0x00, 0x00});
    return {at, b.size() - at};
  }
  Span PlainText(const std::string& text) {
    const size_t at = b.size();
    const uint8_t head[] = {0x21, 0x01, 0x0C, 0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0};
    b.insert(b.end(), head, head + sizeof head);
    subBlocks(Bytes(text.begin(), text.end()));
    return {at, b.size() - at};
  }
  // An image of one colour; with `localTable` it carries its own 4-entry
  // table whose entry `color` is white.
  Span Image(int left, int top, int width, int height, Color color, bool localTable = false) {
    const size_t at = b.size();
    b.push_back(0x2C);
    u16(left);
    u16(top);
    u16(width);
    u16(height);
    b.push_back(localTable ? 0x81 : 0x00);
    if (localTable) {
      for (int i = 0; i < 4; ++i) {
        const uint8_t v = i == color ? 255 : 0;
        b.push_back(v);
        b.push_back(v);
        b.push_back(v);
      }
    }
    b.push_back(2);  // minimum code size
    subBlocks(lzw(static_cast<size_t>(width) * static_cast<size_t>(height), color));
    return {at, b.size() - at};
  }
  void Trailer() { b.push_back(0x3B); }
  void Raw(const Bytes& raw) { b.insert(b.end(), raw.begin(), raw.end()); }

  const Bytes& bytes() const { return b; }
  // What GifFrames::SingleFrameGif must give for a frame spanning `first`
  // through `last`.
  Bytes SingleFrame(Span first, Span last) const {
    Bytes out;
    out.reserve(13 + 12 + last.offset + last.length - first.offset + 1);
    for (size_t i = 0; i < 13 + 12; ++i) out.push_back(b[i]);
    for (size_t i = first.offset; i < last.offset + last.length; ++i) out.push_back(b[i]);
    out.push_back(0x3B);
    return out;
  }

 private:
  // Byte by byte: g++ 12 misreads the range insert into an empty vector here.
  void append(const std::string& s) {
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
  }
  void u16(int v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  void subBlocks(const Bytes& data) {
    size_t i = 0;
    while (i < data.size()) {
      const size_t n = std::min<size_t>(255, data.size() - i);
      b.push_back(static_cast<uint8_t>(n));
      b.insert(b.end(), data.begin() + static_cast<long>(i),
               data.begin() + static_cast<long>(i + n));
      i += n;
    }
    b.push_back(0);
  }
  static Bytes lzw(size_t pixels, uint8_t color) {
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < pixels; ++i) {
      if (i % 2 == 0) codes.push_back(4);  // clear
      codes.push_back(color);
    }
    codes.push_back(5);  // end of information
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t c : codes) {
      acc |= static_cast<uint32_t>(c) << bits;
      bits += 3;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc & 0xFF));
    return out;
  }
  Bytes b;
};

}  // namespace gif_test
