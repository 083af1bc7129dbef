// The module-wide last-error record: one per process, shared by every
// CHOpalgate object, so a page reads the code of the most recent failure in
// any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace opalgate {

enum LastErrorCode : int32_t {
  kErrToolNotInstalled = 1001,
  kErrNoToken = 1002,
  kErrNoCertInToken = 1003,
  kErrUserPinWrong = 1004,
  kErrUserPinLocked = 1005,
  kErrSoPinWrong = 1006,
  kErrSoPinLocked = 1007,
  kErrUserCancel = 1008,
  kErrInputParameter = 1009,
  kErrInitialization = 1010,
};

class LastErrorRecord {
 public:
  // The process's record, created on first use and kept while the module is loaded.
  static LastErrorRecord& Instance();

  void SetLastErrorCode(int32_t code) { code_.store(code, std::memory_order_relaxed); }
  int32_t GetLastErrorCode() const { return code_.load(std::memory_order_relaxed); }
  // The fixed message of `code`; 0 stands for the current code; a code
  // without a message gives "".
  std::string GetMessage(int32_t code) const;

 private:
  LastErrorRecord() = default;
  // The messages are a constant table ordered by code, so the record owns
  // nothing that could outlive the module or be gone while a callback reads it.
  std::atomic<int32_t> code_{0};
};

// Shorthands for the method bodies.
inline void SetLastErrorCode(int32_t code) { LastErrorRecord::Instance().SetLastErrorCode(code); }
inline int32_t GetLastErrorCode() { return LastErrorRecord::Instance().GetLastErrorCode(); }

}  // namespace opalgate
