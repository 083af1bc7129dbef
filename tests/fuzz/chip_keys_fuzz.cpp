// Command bytes -> the chip's key commands (MSE:SET, PSO, INTERNAL
// AUTHENTICATE, GENERATE / READ PUBLIC KEY, GET RESPONSE) on a chip holding an
// RSA and an EC key, with the user PIN verified first. Each command is one
// length byte and that many bytes; its first byte picks the instruction, so
// the fuzzer spends its time inside the key commands.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/rsa.h>

#include "softcard/chip.h"
#include "softcard/key_store.h"
#include "softcard/token_image.h"

namespace {

constexpr uint8_t kIns[] = {0x22, 0x2A, 0x88, 0x46, 0xC0, 0x20, 0x24};

softcard::TokenImage makeChip() {
  using namespace softcard;
  TokenImage im = TokenImage::Fresh();
  im.hwSerial = {1, 2, 3, 4, 5, 6, 7, 8};
  // One PBKDF2 round keeps the fuzzer fast; the hashing is not what is tested.
  im.userPin.Set(reinterpret_cast<const uint8_t*>("1234"), 4, 3, 1);
  SealKey seal;
  DeriveSealKey(im, reinterpret_cast<const uint8_t*>("1234"), 4, seal);
  // A small RSA key: signing cost is not what is tested either.
  PkeyPtr rsa(EVP_RSA_gen(1024));
  PkeyPtr ec = GenerateKey(KeyType::EcP256);
  im.containers[0] = {true, 1, "rsa", {}};
  SealPrivateKey(rsa.get(), seal, false, im.containers[0].keys[0]);
  im.containers[1] = {true, 2, "ec", {}};
  SealPrivateKey(ec.get(), seal, true, im.containers[1].keys[1]);
  im.dfs[kFidContainerDF].efs[CertificateFid(0, 1)] = {kAccessFree, kAccessUser,
                                                       std::vector<uint8_t>(300, 0x30)};
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const softcard::TokenImage pristine = makeChip();
  softcard::TokenImage im = pristine;
  softcard::ChipSession session;
  softcard::ChipEnvironment env;
  env.hashIterations = 1;
  const uint8_t verify[] = {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'};
  softcard::ProcessApdu(im, session, verify, sizeof verify, env);
  size_t pos = 0;
  while (pos < size) {
    const size_t n = data[pos++];
    const size_t take = n <= size - pos ? n : size - pos;
    std::vector<uint8_t> apdu(data + pos, data + pos + take);
    pos += take;
    if (apdu.size() >= 2) {
      apdu[1] = kIns[apdu[0] % sizeof kIns];
      apdu[0] = 0x00;
      // Only EC keys are generated here: RSA generation would stall the run.
      if (apdu[1] == 0x46 && apdu.size() >= 6 && apdu[2] == 0x00) apdu[5] = 0x10;
    }
    softcard::ProcessApdu(im, session, apdu.data(), apdu.size(), env);
  }
  for (const softcard::Container& c : im.containers) {
    for (const softcard::StoredKey& k : c.keys) {
      if (k.present && (k.publicKey.empty() || !c.inUse)) __builtin_trap();
    }
  }
  if (session.pendingAnswer.size() > 4096) __builtin_trap();
  if (im.userPin.retries > im.userPin.maxRetries) __builtin_trap();
  return 0;
}
