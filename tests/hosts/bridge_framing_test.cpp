// The bridge's frames: a native-endian 32-bit length, then UTF-8 JSON, fed to
// the decoder in whatever pieces a pipe delivers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace {

using opalgate::bridge::EncodeFrame;
using opalgate::bridge::Frame;
using opalgate::bridge::FrameDecoder;
using Kind = opalgate::bridge::Frame::Kind;

std::string header(uint32_t length) {
  std::string h(4, '\0');
  std::memcpy(h.data(), &length, 4);
  return h;
}

std::vector<Frame> decodeAll(const std::string& input, std::vector<size_t> cuts,
                             bool finish = true) {
  FrameDecoder d;
  std::vector<Frame> frames;
  size_t at = 0;
  cuts.push_back(input.size());
  for (size_t cut : cuts) {
    d.Feed(std::string_view(input).substr(at, cut - at), &frames);
    at = cut;
  }
  if (finish)
    if (auto f = d.Finish()) frames.push_back(*f);
  return frames;
}

TEST(BridgeFraming, LengthIsLittleEndianOnThisMachine) {
  // x86-64 is little-endian; the browser writes the length the same way.
  EXPECT_EQ(EncodeFrame("{}"), std::string("\x02\x00\x00\x00{}", 6));
  EXPECT_EQ(EncodeFrame(std::string(300, 'a')).substr(0, 4), std::string("\x2c\x01\x00\x00", 4));
  EXPECT_EQ(EncodeFrame(std::string(65537, 'a')), "");  // above the limit: nothing to send
  EXPECT_EQ(EncodeFrame(std::string(65536, 'a')).size(), 65540u);
}

// Two frames split at every byte position, and at every pair of positions,
// come out whole and in order.
TEST(BridgeFraming, SplitReadsAtEveryBoundary) {
  const std::string a = R"({"type":"hello","version":1})", b = "{\"x\":\"\xc3\xa9\xe4\xb8\xad\"}";
  const std::string input = EncodeFrame(a) + EncodeFrame(b);
  for (size_t i = 0; i <= input.size(); ++i) {
    for (size_t j = i; j <= input.size(); ++j) {
      auto frames = decodeAll(input, {i, j});
      ASSERT_EQ(frames.size(), 2u) << i << "," << j;
      EXPECT_EQ(frames[0].kind, Kind::Message);
      EXPECT_EQ(frames[0].body, a);
      EXPECT_EQ(frames[1].body, b);
    }
  }
  // One byte at a time.
  std::vector<size_t> every;
  for (size_t i = 1; i < input.size(); ++i) every.push_back(i);
  auto frames = decodeAll(input, every);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body, b);
}

TEST(BridgeFraming, OversizedFrameIsSkippedAndTheNextOneReads) {
  const std::string big = header(65537) + std::string(65537, '{');
  const std::string input = EncodeFrame("[1]") + big + EncodeFrame("") + EncodeFrame("[2]");
  for (std::vector<size_t> cuts :
       {std::vector<size_t>{}, {9}, {10, 20}, {7 + 4 + 65536, 7 + 4 + 65537}}) {
    auto frames = decodeAll(input, cuts);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].body, "[1]");
    EXPECT_EQ(frames[1].kind, Kind::Oversized);
    EXPECT_EQ(frames[1].length, 65537u);
    EXPECT_EQ(frames[2].kind, Kind::Message);  // an empty body is a frame too
    EXPECT_EQ(frames[2].body, "");
    EXPECT_EQ(frames[3].body, "[2]");
  }
  // A huge announced length is skipped without being read whole.
  auto frames = decodeAll(header(0xFFFFFFFFu) + "abc", {});
  ASSERT_EQ(frames.size(), 1u);  // the missing rest is not reported twice
  EXPECT_EQ(frames[0].kind, Kind::Oversized);
}

TEST(BridgeFraming, TruncatedInputIsReportedAtTheEnd) {
  const std::string whole = EncodeFrame("[1]");
  for (const std::string& tail : {std::string("\x05"), header(5), header(5) + "[1,"}) {
    FrameDecoder d;
    std::vector<Frame> frames;
    d.Feed(whole + tail, &frames);
    ASSERT_EQ(frames.size(), 1u);
    auto end = d.Finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::Truncated);
    EXPECT_FALSE(d.Finish());  // reported once
  }
  FrameDecoder d;
  std::vector<Frame> frames;
  d.Feed(whole, &frames);
  EXPECT_FALSE(d.Finish());
}

// Byte sequences checked with Python's strict UTF-8 decoder
// (bytes.decode("utf-8")): valid ones decode, invalid ones raise.
TEST(BridgeFraming, BodiesMustBeUtf8) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"\"caf\xc3\xa9\"", true},
      {"\"\xf0\x9f\x98\x80\"", true},   // U+1F600
      {"\"\xf4\x8f\xbf\xbf\"", true},   // U+10FFFF
      {"\"\xef\xbf\xbd\"", true},       // U+FFFD
      {"\"\xc3\"", false},              // cut short
      {"\"\xc0\xaf\"", false},          // overlong '/'
      {"\"\xe0\x80\xaf\"", false},      // overlong '/'
      {"\"\xf0\x80\x80\xaf\"", false},  // overlong '/'
      {"\"\xed\xa0\x80\"", false},      // surrogate U+D800
      {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xff\"", false},
      {"\"\x80\"", false},  // a lone continuation byte
      {"\"\xe4\xb8\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto frames = decodeAll(EncodeFrame(c.bytes) + EncodeFrame("[]"), {});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, c.valid ? Kind::Message : Kind::BadUtf8);
    EXPECT_EQ(frames[1].body, "[]");  // the next frame is unaffected
  }
}

}  // namespace
