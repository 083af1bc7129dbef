// The chip's command processor: one APDU in, data and a status word out,
// applied to a token image held in memory. Files, locking and handles are the
// transport's business (transport.h); this part never touches the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "softcard/key_store.h"
#include "softcard/token_image.h"
#include "vendor/status_words.h"

namespace softcard {

// What the chip remembers between commands of one connection and forgets when
// it is closed: the current DF and EF, which credentials were verified, the
// last challenge, and the command waiting for the button.
struct ChipSession {
  uint16_t currentDF = 0;  // 0: the MF itself
  bool efSelected = false;
  uint16_t currentEF = 0;
  bool userVerified = false;
  bool soVerified = false;
  bool adminVerified = false;
  // The image the verifications above were made on (see imageBinding).
  std::array<uint8_t, 32> verifiedOn{};
  std::vector<uint8_t> challenge;
  bool inTransaction = false;
  // One press confirms the rest of a transaction, so a flow such as
  // "administrator VERIFY, SO VERIFY, DELETE" asks for the button once.
  bool buttonConfirmed = false;
  std::vector<uint8_t> pendingCommand;  // command answered with 6954/6955
  int64_t waitStartMs = 0;
  // Keys: the sealing key from the last good user VERIFY, the key and
  // algorithm chosen by MSE:SET, and answer bytes left for GET RESPONSE.
  SealKey sealKey;
  bool securityEnvironmentSet = false;
  uint8_t seKeyRef = 0;
  uint8_t seAlgorithm = 0;
  std::vector<uint8_t> pendingAnswer;
  // MSE:SET chose its key for PSO: DECIPHER (template B8), not for a
  // signature; the ciphertext parts of a command chain (CLA 10) so far.
  bool seDecipher = false;
  std::vector<uint8_t> chain;

  ~ChipSession();
  void Forget();  // drops selections, verifications and the challenge
};

// The outside world as the chip sees it; tests inject their own clock and
// button.
struct ChipEnvironment {
  std::function<int64_t()> nowMs;                     // monotonic enough for the auto press
  std::function<bool()> takeButtonPress;              // true once per press, then cleared
  std::function<void(uint8_t*, size_t)> randomBytes;  // GET CHALLENGE; default OpenSSL
  uint32_t hashIterations = 0;  // PBKDF2 rounds for PINs set by FORMAT; 0: scrypt
  // Writes the image out before a secret is compared, so the spent try is on
  // disk whatever happens next; false refuses the comparison. Empty: the chip
  // only counts in memory (tests, fuzzing).
  std::function<bool(const TokenImage&)> storeBeforeCompare;
};

struct ChipAnswer {
  std::vector<uint8_t> data;
  uint16_t sw = SW_SUCCESS;
  bool imageChanged = false;  // the image must be written back
  bool storeFailed = false;   // a try could not be stored: nothing was compared
};

ChipAnswer ProcessApdu(TokenImage& image, ChipSession& session, const uint8_t* command,
                       size_t length, const ChipEnvironment& environment);

// Wall-clock milliseconds: the default clock of the transport (the wait can
// span processes, so a per-process monotonic clock would not do).
int64_t WallClockMs();

// Replaces the transport's clock (tests); an empty function restores the wall clock.
void SetTransportClock(std::function<int64_t()> clock);

// How long the transport waits for another holder of a token's lock before
// it answers VR_TRANSPORT_ERROR ("token busy"). Tests shorten it; a negative
// value restores the default.
inline constexpr int64_t kDefaultLockWaitMs = 10000;
void SetTransportLockWait(int64_t milliseconds);

}  // namespace softcard
