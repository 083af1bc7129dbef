// The module-wide last-error record: one per process, shared by every
// CHOpalgate object, so a page reads the code of the most recent failure in
// any of them; a page of a host that serves several pages has its own
// (PageErrorScope).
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

  void SetLastErrorCode(int32_t code) { slot().store(code, std::memory_order_relaxed); }
  int32_t GetLastErrorCode() const { return slot().load(std::memory_order_relaxed); }
  // The fixed message of `code`; 0 stands for the current code; a code
  // without a message gives "".
  std::string GetMessage(int32_t code) const;

 private:
  LastErrorRecord() = default;
  // The code of the page whose call runs on this thread (PageErrorScope),
  // else the process's.
  std::atomic<int32_t>& slot() const;
  // The messages are a constant table ordered by code, so the record owns
  // nothing that could outlive the module or be gone while a callback reads it.
  mutable std::atomic<int32_t> code_{0};
};

// While it lives, the calling thread's failures set and read `page` instead
// of the process's code (null: the process's). A host that serves several
// pages gives each its own, and the rule of the record (a success clears
// nothing) holds within each page.
class PageErrorScope {
 public:
  explicit PageErrorScope(std::atomic<int32_t>* page);
  ~PageErrorScope();
  PageErrorScope(const PageErrorScope&) = delete;
  PageErrorScope& operator=(const PageErrorScope&) = delete;

 private:
  std::atomic<int32_t>* previous_;
};

// Shorthands for the method bodies.
inline void SetLastErrorCode(int32_t code) { LastErrorRecord::Instance().SetLastErrorCode(code); }
inline int32_t GetLastErrorCode() { return LastErrorRecord::Instance().GetLastErrorCode(); }

}  // namespace opalgate
