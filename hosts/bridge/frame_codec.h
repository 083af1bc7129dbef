// Native-messaging frames: a 32-bit length in the machine's byte order, then
// that many bytes of UTF-8 JSON. The browser writes them to our standard
// input in whatever pieces the pipe delivers, so the decoder is fed chunks
// and hands out whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opalgate::bridge {

// The largest message on every leg of the bridge.
inline constexpr size_t kMaxMessageBytes = 65536;

struct Frame {
  enum class Kind {
    Message,    // `body` holds a whole UTF-8 message
    Oversized,  // its length was above kMaxMessageBytes; the body was skipped
    BadUtf8,    // its body is not well-formed UTF-8
    Truncated,  // the input ended inside a frame
  };
  Kind kind = Kind::Message;
  std::string body;     // Message only
  uint32_t length = 0;  // the length the frame announced
};

class FrameDecoder {
 public:
  // Takes the next bytes of the input and appends every frame they complete.
  void Feed(std::string_view bytes, std::vector<Frame>* frames);
  // The input ended: a Truncated frame when it ended inside one.
  std::optional<Frame> Finish();

 private:
  void wipeBody();
  std::string header_;  // up to 4 bytes of the next length
  std::string body_;    // the body so far
  uint32_t length_ = 0;
  uint32_t skipping_ = 0;  // bytes of an oversized body still to skip
  bool inBody_ = false;
};

// One frame holding `body`; empty when the body is above kMaxMessageBytes.
std::string EncodeFrame(std::string_view body);

}  // namespace opalgate::bridge
