/*
 * Maps the fixed error codes to their messages through a constant table searched by binary search,
 * and decides where a code is stored. A PageErrorScope points this thread's slot at a page's own
 * atomic; without one the record uses its process-wide code_. Scopes nest, each restoring the
 * pointer it found, so they must end in reverse order of creation.
 */
#include "last_error.h"

#include <algorithm>
#include <iterator>

namespace opalgate {
namespace {

struct Message {
  int32_t code;
  const char* text;
};

// Ordered by code.
constexpr Message kMessages[] = {
    {kErrToolNotInstalled, "The Tool Application not installed"},
    {kErrNoToken, "Nofound UKey"},
    {kErrNoCertInToken, "NO Cert In UKey"},
    {kErrUserPinWrong, "UKey USERPIN Error"},
    {kErrUserPinLocked, "UKey USERPIN Locked"},
    {kErrSoPinWrong, "UKey SOPIN Error"},
    {kErrSoPinLocked, "UKey SOPIN Locked"},
    {kErrUserCancel, "User Cancel"},
    {kErrInputParameter, "Input Parameter Error"},
    {kErrInitialization, "Initialization Error"},
};
// Lets the compiler reject a table out of order, since GetMessage's lower_bound relies on it being
// sorted.
static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

thread_local std::atomic<int32_t>* tPageCode = nullptr;

}  // namespace

PageErrorScope::PageErrorScope(std::atomic<int32_t>* page) : previous_(tPageCode) {
  tPageCode = page;
}

PageErrorScope::~PageErrorScope() { tPageCode = previous_; }

std::atomic<int32_t>& LastErrorRecord::slot() const { return tPageCode ? *tPageCode : code_; }

LastErrorRecord& LastErrorRecord::Instance() {
  // Trivially destructible: the reader module's callbacks may still set a
  // code while the process ends.
  static LastErrorRecord record;
  return record;
}

std::string LastErrorRecord::GetMessage(int32_t code) const {
  if (code == 0) code = GetLastErrorCode();
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Message& m, int32_t c) { return m.code < c; });
  // lower_bound lands on the first code not below the one asked for; codes such as 999 or 1011
  // find no equal entry and give an empty string.
  return it != std::end(kMessages) && it->code == code ? std::string(it->text) : std::string();
}

}  // namespace opalgate
