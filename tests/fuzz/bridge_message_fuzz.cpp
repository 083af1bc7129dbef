// Any bytes as the bridge's input: the frame decoder, fed in pieces the input
// itself chooses, hands out frames that are well-formed or reported, and
// every frame's text decodes to a message or a refusal with a reply that is
// itself a valid frame of JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_message.h"
#include "frame_codec.h"
#include "platform/codepage.h"

namespace bridge = opalgate::bridge;

namespace {

void checkReply(const std::string& reply) {
  if (bridge::EncodeFrame(reply).size() != reply.size() + 4) std::abort();
  if (nlohmann::json::parse(reply, nullptr, false).is_discarded()) std::abort();
}

void decode(const std::string& text) {
  const bridge::Message m = bridge::DecodeMessage(text);
  if (const auto* bad = std::get_if<bridge::BadMessage>(&m)) {
    checkReply(bridge::ErrorReply(bridge::errors::kBadMessage, bad->text, bad->conn, bad->id));
  } else if (const auto* call = std::get_if<bridge::CallMessage>(&m)) {
    if (!call->method || call->args.size() > call->method->InputCount() || call->conn <= 0)
      std::abort();
    opalgate::client::CallResult r;
    checkReply(bridge::ResultReply(call->conn, call->id, r));
  } else if (const auto* open = std::get_if<bridge::OpenMessage>(&m)) {
    if (open->conn <= 0) std::abort();
    checkReply(bridge::OpenedReply(open->conn));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The whole input as one message, as a frame's body would be.
  if (plat::IsValidUtf8(input)) decode(std::string(input));

  // The input as a stream, cut where its first byte says.
  const size_t step = size > 0 ? 1 + data[0] % 17 : 1;
  bridge::FrameDecoder decoder;
  std::vector<bridge::Frame> frames;
  for (size_t at = 0; at < size; at += step) decoder.Feed(input.substr(at, step), &frames);
  if (auto end = decoder.Finish()) frames.push_back(*end);
  for (const bridge::Frame& f : frames) {
    if (f.kind != bridge::Frame::Kind::Message) continue;
    if (f.body.size() != f.length || f.body.size() > bridge::kMaxMessageBytes ||
        !plat::IsValidUtf8(f.body))
      std::abort();
    decode(f.body);
  }
  return 0;
}
