// Command bytes -> the chip's APDU processor. The input is a series of
// commands, each one length byte followed by that many bytes, sent to a chip
// held in memory (no image file), so every command path is reachable.
#include <cstddef>
#include <cstdint>

#include "softcard/chip.h"
#include "softcard/derive_card_key.h"
#include "softcard/token_image.h"

namespace {

softcard::TokenImage makeChip() {
  using namespace softcard;
  TokenImage im = TokenImage::Fresh();
  im.hwSerial = {1, 2, 3, 4, 5, 6, 7, 8};
  im.cosVersion = 0x43;
  im.pressKeyType = 3;
  im.encMac = true;
  im.totalSize = 4096;
  im.freeSize = 2048;
  // One PBKDF2 round keeps the fuzzer fast; the hashing is not what is tested.
  im.userPin.Set(reinterpret_cast<const uint8_t*>("1234"), 4, 3, 1);
  const uint8_t key[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  im.soKey.Set(key, 6, 3, 1);
  im.adminKey.Set(key, 6, 3, 1);
  im.dfs[kFidBankDF].efs[kFidBankRecord] = {kAccessAdmin, kAccessAdmin, {4, 0, 0, 0}};
  im.dfs[kFidMiddlewareDF].efs[kFidMiddlewareBase] = {kAccessFree, kAccessFree, {0x31, 0x00}};
  im.dfs[kFidContainerDF].efs[CertificateFid(0, 1)] = {kAccessFree, kAccessUser,
                                                       std::vector<uint8_t>(400, 0x30)};
  im.containers[0] = {true, 3, "c"};
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const softcard::TokenImage pristine = makeChip();
  softcard::TokenImage im = pristine;
  softcard::ChipSession session;
  int64_t now = 0;
  bool press = false;
  softcard::ChipEnvironment env;
  env.nowMs = [&now] { return now; };
  env.takeButtonPress = [&press] {
    const bool p = press;
    press = false;
    return p;
  };
  env.hashIterations = 1;
  env.randomBytes = [](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  };
  size_t pos = 0;
  while (pos < size) {
    const size_t n = data[pos++];
    const size_t take = n <= size - pos ? n : size - pos;
    // The length byte's top bit also flips the button and the transaction.
    press = (n & 0x80) != 0;
    session.inTransaction = (n & 0x40) != 0;
    im.button.required = (n & 0x20) != 0;
    now += 100;
    softcard::ProcessApdu(im, session, data + pos, take, env);
    pos += take;
  }
  // Whatever the commands did, the image keeps what its loader insists on
  // (the loader has its own target; a JSON round trip here would slow this one).
  for (const softcard::Credential* c : {&im.userPin, &im.soKey, &im.adminKey}) {
    if (c->retries > c->maxRetries) __builtin_trap();
  }
  for (const auto& [dfid, df] : im.dfs) {
    for (const auto& [fid, ef] : df.efs) {
      if (ef.data.size() > softcard::kMaxFileSize) __builtin_trap();
    }
  }
  if (!im.mfPresent && !im.dfs.empty()) __builtin_trap();
  if (im.label.size() > softcard::kLabelMax) __builtin_trap();
  return 0;
}
