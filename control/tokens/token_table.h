// The module-wide table of inserted tokens: one record per token with its
// device fields and its decoded certificates, rebuilt only after a device
// change, plus the shared checks the methods make before they touch a token.
//
// Threads: page threads call the methods; the reader module calls the two
// device-change callbacks on a thread of its own. The module lock (recursive)
// guards the current flag and the callbacks' publishing work. The record
// lock, which the callbacks never take, lets one thread at a time rebuild or
// read the records, so a callback never waits for a rebuild.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert_store.h"

namespace opalgate {

struct EntryPoints;

inline constexpr int kTokenRecordCount = 8;      // records the table holds
inline constexpr int kMaxAcceptedTokens = 10;    // present tokens one rebuild takes on
inline constexpr uint32_t kTokenPresent = 0x20;  // BXGetDevState: a token is inserted
inline constexpr size_t kReaderNameMax = 127;    // characters of a reader name a record keeps

struct TokenRecord {
  std::string hardwareSerial;  // 8 bytes from HWGetSerial as 16 upper-case hex digits
  std::string keySerial;       // HC_GetSerial: the token ID pages pass
  int32_t userPinRetries = 0;  // HC_GetUserPinRetryNum; refreshed by the PIN methods
  std::string readerName;      // identifies the token in every middleware call
  std::string label;           // HC_ReadLabel
  int32_t pressKeyType = 0;    // HC_GetPressKeyType; 0 when not exported
  TokenCertStore certs;
};

class TokenTable {
 public:
  static TokenTable& Instance();

  // Held by a method while it rebuilds or reads the records; recursive, so a
  // method may call another method of the control through its interface.
  std::unique_lock<std::recursive_mutex> LockRecords() {
    return std::unique_lock<std::recursive_mutex>(recordLock_);
  }
  std::recursive_mutex& ModuleLock() { return moduleLock_; }

  // Rebuilds unless the table is current. Callers treat a failure as leave
  // to go on with the table unchanged.
  bool RebuildTokenTable();
  // RebuildTokenTable succeeded and listed no token.
  bool RebuildFoundNoToken() { return RebuildTokenTable() && count_ == 0; }

  // Under the module lock: the next call rebuilds.
  void MarkTableStale();
  bool IsCurrent();

  // Read under LockRecords().
  int Count() const { return count_; }
  TokenRecord& Record(int i) { return records_[static_cast<size_t>(i)]; }
  // The first record whose reader name / key serial equals the text byte for byte.
  std::optional<int> FindRecordByReader(std::string_view reader) const;
  std::optional<int> FindRecordByKeySerial(std::string_view serial) const;

  // Withdraws every published certificate, then publishes again those of
  // every listed token except the one in `reader`.
  void WithdrawAndRepublish(const char* reader);

  // How many rebuilds have listed the readers since the module was loaded.
  uint64_t ListingCount() const { return listings_.load(std::memory_order_relaxed); }
  // How many times the table has been marked stale.
  uint64_t StaleMarkCount() const { return staleMarks_.load(std::memory_order_relaxed); }

  // Empties the table and marks it stale (tests and benchmarks start clean).
  void ResetForTesting();

 private:
  TokenTable() = default;
  // A stable copy of a reader name for the reader module to hand back to the
  // callbacks; names are kept until the module is unloaded.
  const char* intern(std::string_view name);
  void publish(const EntryPoints& api, const char* reader);

  std::recursive_mutex moduleLock_;
  bool current_ = false;  // guarded by moduleLock_
  // Reader names of the listed tokens as the callbacks see them; guarded by
  // moduleLock_ so a callback never reads the records a rebuild is writing.
  std::vector<std::string> publishedReaders_;
  std::deque<std::string> internedNames_;  // guarded by moduleLock_

  std::recursive_mutex recordLock_;
  int count_ = 0;
  std::array<TokenRecord, kTokenRecordCount> records_;
  std::atomic<uint64_t> listings_{0};
  std::atomic<uint64_t> staleMarks_{0};
};

// The device part of a record, then its certificates; false leaves the token
// out of the table.
bool FillTokenRecord(const EntryPoints& api, const char* reader, TokenRecord& record);

// Whether this deployment owns the token in `reader` (product code check of
// the middleware; admitted when the middleware has no such check).
bool OwnershipFilterAdmits(const EntryPoints& api, const char* reader);

// Device-change callbacks registered for every reader; `context` is the
// reader name. Both answer 0.
uint32_t OnControlTokenInserted(void* context);
uint32_t OnControlTokenRemoved(void* context);

// False with last-error 1001 when the middleware cannot be bound, false with
// 1002 when a rebuild lists no token; true otherwise.
bool CheckTokenPresent();

// True when exactly one token is listed or the rebuild failed; else false
// with `code` "101" (no middleware), "102" (no token) or "104" (several).
bool CheckSingleToken(std::string& code);

// "0" stands for the selected token (fails when none is selected); any other
// text is the reader name itself.
bool ResolveReaderName(std::string_view argument, const std::string& selectedToken,
                       std::string& name);

}  // namespace opalgate
