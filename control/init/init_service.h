// Key initialisation: the administrator authentication that precedes the
// erase (PreInitFormat), the shared erase-and-format flow (InitialiseToken)
// and its confirmed form with the table refresh (FormatToken).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "init_settings.h"
#include "platform/cardkey.h"
#include "platform/secure.h"

namespace opalgate {

struct EntryPoints;

inline constexpr size_t kBankRecordMax = 512;
inline constexpr size_t kBankWebMax = 255;
inline constexpr uint32_t kBankDF = 0x6F00;
inline constexpr uint32_t kBankRecordEF = 0x9122;
inline constexpr uint32_t kSoKeyReference = 0x6D;
inline constexpr uint32_t kMiddlewareDF = 0x5F00;
// Access of EF 9122 (read and write): the administrator or SO key.
inline constexpr uint32_t kBankRecordAccess = 0x3D;
// An initialisation verifies the SO key only while more than this many tries
// are left, so a wrong key never brings the counter down to its last attempt:
// that one is kept for the bank's own tools.
inline constexpr uint32_t kSoTriesKeptBack = 2;
inline constexpr uint32_t kDefaultSoRetries = 15;
inline constexpr uint32_t kDefaultUserRetries = 6;
// Why the erase of a press-key type 3 token made no try with the default
// user PIN: the token does not take it (its PIN tag says the holder changed
// the PIN, or it refused that PIN before), or a wrong one would leave no try.
inline constexpr uint32_t kEraseUserPinKnownWrong = 0xE0020015;
inline constexpr uint32_t kEraseLastTryKept = 0xE0020016;

// The erase question where the middleware's language data lacks it.
inline constexpr const char* kConfirmInitText = "确定要进行初始化吗？";
inline constexpr const char* kConfirmInitCaption = "提示";

// The bank record and its fields, as PreInitFormat hands them on.
struct BankRecord {
  std::string bankWeb;
  plat::SecureString soPin;
  uint32_t soRetries = 255;
  plat::SecureString userPin;
  uint32_t userRetries = 255;
  plat::SecureBytes bytes;  // the whole record; its size is the record length
};

// Splits a record (fixed format, first byte the total length). False when
// the fields do not fit the record or exceed the text limits.
bool SplitBankRecord(const uint8_t* record, size_t length, BankRecord& out);
// Builds the record of these fields; false when they exceed the text limits.
bool BuildBankRecord(std::string_view bankWeb, std::string_view soPin, uint32_t soRetries,
                     std::string_view userPin, uint32_t userRetries, BankRecord& out);

// The card key of `text`, accepting the seed texts of `settings`.
int DeriveCardKey(std::string_view text, const InitSettings& settings,
                  uint8_t key[plat::kCardKeySize]);

// Authenticates as administrator, reads (or builds) the bank record and
// erases the token's master file. 0, or the code of the step that failed.
// The SO key is not sent when the token refused it before in this process or
// when kSoTriesKeptBack or fewer tries are left; a token without a file tree
// is not erased and gets the record of the defaults.
uint32_t PreInitFormat(const EntryPoints& api, const InitSettings& settings, const char* reader,
                       BankRecord& record);

// Erases (press-key type 3 with encrypted-command support) or formats the
// token from its bank record. `erased` tells which path succeeded; `result`
// receives the failing code (kInitSettingMissing when a setting is absent).
// The format runs in the transaction of PreInitFormat's steps and puts the
// record back into EF 9122 (and middleware file 0x222); every wait for the
// button, the erase's too, shows the press-button dialog.
bool InitialiseToken(const EntryPoints& api, const InitSettings& settings, const char* reader,
                     bool* erased = nullptr, uint32_t* result = nullptr);

// Forgets the SO keys tokens refused in this process (tests).
void ForgetRefusedSoKeys();

// Asks first (declined: last-error 1008), then InitialiseToken with the
// bound middleware and the package's settings, then marks the token table
// stale and rebuilds it.
bool FormatToken(const std::string& reader);

}  // namespace opalgate
