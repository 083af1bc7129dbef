#include "frame_codec.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/secure.h"

namespace opalgate::bridge {

void FrameDecoder::Feed(std::string_view bytes, std::vector<Frame>* frames) {
  while (!bytes.empty()) {
    if (skipping_ > 0) {
      const size_t n = std::min<size_t>(skipping_, bytes.size());
      skipping_ -= static_cast<uint32_t>(n);
      bytes.remove_prefix(n);
      continue;
    }
    if (!inBody_) {
      const size_t n = std::min<size_t>(4 - header_.size(), bytes.size());
      header_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (header_.size() < 4) break;
      std::memcpy(&length_, header_.data(), 4);  // native byte order, as the browser writes it
      header_.clear();
      if (length_ > kMaxMessageBytes) {
        // Skipped without being kept, so a huge length cannot make us allocate.
        frames->push_back({Frame::Kind::Oversized, {}, length_});
        skipping_ = length_;
        continue;
      }
      inBody_ = true;
      body_.clear();
      body_.reserve(length_);
    }
    const size_t n = std::min<size_t>(length_ - body_.size(), bytes.size());
    body_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (body_.size() < length_) break;
    inBody_ = false;
    if (plat::IsValidUtf8(body_))
      frames->push_back({Frame::Kind::Message, std::move(body_), length_});
    else
      frames->push_back({Frame::Kind::BadUtf8, {}, length_});
    wipeBody();
  }
}

std::optional<Frame> FrameDecoder::Finish() {
  // An oversized frame was already reported; the rest of it missing adds nothing.
  const bool inside = !header_.empty() || inBody_;
  const uint32_t length = inBody_ ? length_ : 0;
  header_.clear();
  wipeBody();
  inBody_ = false;
  skipping_ = 0;
  if (!inside) return std::nullopt;
  return Frame{Frame::Kind::Truncated, {}, length};
}

void FrameDecoder::wipeBody() {
  // A message may carry a PIN; what is left of it here is nobody's now.
  plat::SecureZero(body_.data(), body_.size());
  body_.clear();
}

std::string EncodeFrame(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return {};
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame(4 + body.size(), '\0');
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

}  // namespace opalgate::bridge
