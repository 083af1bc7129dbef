/*
 * Keeps one shared table of inserted tokens and the certificates they publish. RebuildTokenTable
 * asks the reader module for its reader list and keeps each reader whose token is present and
 * passes the ownership check. It publishes that token's certificates, fills a record for at most
 * eight of them, and registers the two device-change callbacks for every reader it visits. The
 * callbacks run on the module's thread and take only the module lock. They publish or withdraw
 * certificates and mark the table stale, so the next page call rebuilds. The shared checks below
 * rebuild under the record lock before they read the count.
 */
#include "token_table.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "binding.h"
#include "last_error.h"

namespace opalgate {

TokenTable& TokenTable::Instance() {
  // Never destroyed: the reader module may call back while the process ends.
  static TokenTable* table = new TokenTable();
  return *table;
}

void TokenTable::MarkTableStale() {
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  current_ = false;
  staleMarks_.fetch_add(1, std::memory_order_relaxed);
}

bool TokenTable::IsCurrent() {
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  return current_;
}

// A linear search means a reader seen again gets back the pointer it had before, so repeated
// rebuilds do not grow the list. The deque's emplace_back leaves earlier strings where they are,
// so pointers already handed to the reader module stay valid.
const char* TokenTable::intern(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  for (const std::string& known : internedNames_)
    if (known == name) return known.c_str();
  internedNames_.emplace_back(name);
  return internedNames_.back().c_str();
}

// The registered-certificate info length is read first and passed on to CSPLoadCertToIE; the
// counts that call returns are not used.
void TokenTable::publish(const EntryPoints& api, const char* reader) {
  uint32_t infoLength = 0;
  if (api.HRGetRegCertInfoLen) api.HRGetRegCertInfoLen(&infoLength);
  if (!api.CSPLoadCertToIE) return;
  uint32_t published = 0, exchange = 0, signature = 0;
  api.CSPLoadCertToIE(reader, &published, &exchange, &signature, nullptr, &infoLength);
}

// With a null reader, every listed reader is published again.
void TokenTable::WithdrawAndRepublish(const char* reader) {
  const EntryPoints& api = Api();
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  if (api.CSPUnAllIECert) api.CSPUnAllIECert();
  for (const std::string& other : publishedReaders_)
    if (!reader || other != reader) publish(api, other.c_str());
}

std::optional<int> TokenTable::FindRecordByReader(std::string_view reader) const {
  for (int i = 0; i < count_; ++i)
    if (records_[static_cast<size_t>(i)].readerName == reader) return i;
  return std::nullopt;
}

std::optional<int> TokenTable::FindRecordByKeySerial(std::string_view serial) const {
  for (int i = 0; i < count_; ++i)
    if (records_[static_cast<size_t>(i)].keySerial == serial) return i;
  return std::nullopt;
}

// Takes the record lock before the module lock, the same order RebuildTokenTable uses; staleMarks_
// is not counted here.
void TokenTable::ResetForTesting() {
  auto records = LockRecords();
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  for (TokenRecord& r : records_) r = TokenRecord{};
  count_ = 0;
  current_ = false;
  publishedReaders_.clear();
}

bool TokenTable::RebuildTokenTable() {
  auto records = LockRecords();
  {
    std::lock_guard<std::recursive_mutex> lock(moduleLock_);
    // A current table answers true without asking the reader module.
    if (current_) return true;
    // Set before the work: a device change reported meanwhile clears it
    // again, and the next call rebuilds.
    current_ = true;
  }
  listings_.fetch_add(1, std::memory_order_relaxed);
  const EntryPoints& api = Api();
  // Returning false from here on leaves current_ set, so later calls answer true with the table
  // unchanged until a device change marks it stale. Failures before the records are cleared leave
  // records and publishedReaders_ as they were.
  if (!api.BXListReaders || !api.BXGetDevState) return false;

  uint32_t size = 0, readerCount = 0;
  // The first call, with no buffer, only asks for the size of the name list.
  if (api.BXListReaders(nullptr, &size, &readerCount) != VR_OK) return false;
  // Two extra zeroed bytes keep room for both terminators even when the module fills all of
  // `size`.
  std::unique_ptr<char[]> names(new (std::nothrow) char[size + 2]());
  if (!names) return false;
  uint32_t filled = size;
  if (api.BXListReaders(names.get(), &filled, &readerCount) != VR_OK) return false;
  // Whatever the module wrote, the list ends with an empty name.
  const size_t end = filled < size ? filled : size;
  names[end] = '\0';
  names[end + 1] = '\0';

  // Records past the new count keep their old fields but cannot be reached through Count().
  for (int i = 0; i < count_; ++i) records_[static_cast<size_t>(i)].certs.certificates.clear();
  count_ = 0;
  std::vector<std::string> listed;

  bool ok = true;
  int accepted = 0;
  // The names are NUL-separated and an empty name ends the list. At most 10 present tokens are
  // taken, and strnlen never reads past end.
  for (size_t at = 0; at < end && names[at] != '\0' && accepted < kMaxAcceptedTokens;) {
    const char* name = &names[at];
    const size_t length = strnlen(name, end - at);
    at += length + 1;

    uint32_t state = 0;
    // A failed state read stops the listing but keeps the readers taken so far, and ok stays true.
    if (api.BXGetDevState(name, &state) != VR_OK) break;
    if ((state & kTokenPresent) && OwnershipFilterAdmits(api, name)) {
      publish(api, name);
      // The table holds 8 tokens; a ninth or tenth present token is
      // published like the others but not listed, and never written past
      // the table.
      if (count_ < kTokenRecordCount) {
        TokenRecord record;
        // A token whose record cannot be filled is still published and still counts toward the
        // ten, but it gets no record.
        if (FillTokenRecord(api, name, record)) {
          records_[static_cast<size_t>(count_++)] = std::move(record);
          listed.push_back(records_[static_cast<size_t>(count_ - 1)].readerName);
        }
      }
      ++accepted;
    }
    // Callbacks are registered for every reader visited, including empty or unadmitted ones, so a
    // later insertion there is reported. The interned copy outlives this buffer; const_cast only
    // meets the callback API's char* parameter.
    if (!api.BXSetDevChgFunc ||
        api.BXSetDevChgFunc(name, OnControlTokenInserted, OnControlTokenRemoved,
                            const_cast<char*>(intern(name)), 0) != VR_OK) {
      ok = false;
      break;
    }
  }

  // The names the callbacks republish are swapped in only at the end, even after a break.
  std::lock_guard<std::recursive_mutex> lock(moduleLock_);
  publishedReaders_ = std::move(listed);
  return ok;
}

bool OwnershipFilterAdmits(const EntryPoints& api, const char* reader) {
  if (!api.PCODE_IsCheck || !api.PCODE_Compare) return true;
  uint32_t active = 0;
  api.PCODE_IsCheck(&active);
  // When the check is inactive, every token is admitted.
  if (active == 0) return true;
  char buffer[256] = {};
  // A reader name longer than 255 characters is compared truncated.
  std::strncpy(buffer, reader, sizeof buffer - 1);
  uint32_t matches = 0;
  api.PCODE_Compare(buffer, &matches);
  return matches != 0;
}

bool FillTokenRecord(const EntryPoints& api, const char* reader, TokenRecord& record) {
  // A reader name keeps at most 127 characters in its record; a longer one
  // could never be found again, so such a token is left out.
  if (std::strlen(reader) > kReaderNameMax) return false;
  record.readerName = reader;

  uint32_t state = 0;
  // The state must equal kTokenPresent exactly. For example, 0x21 passes the rebuild's bit test
  // but is left out here.
  if (api.BXGetDevState(reader, &state) != VR_OK || state != kTokenPresent) return false;

  if (!api.HC_ReadLabel) return false;
  char label[129] = {};
  // The capacity goes in as 128; the 129th byte stays a terminator whatever length comes back.
  uint32_t labelLength = 128;
  if (api.HC_ReadLabel(nullptr, reader, label, &labelLength) != VR_OK) return false;
  label[128] = '\0';
  record.label = label;

  record.pressKeyType = 0;
  if (api.HC_GetPressKeyType) api.HC_GetPressKeyType(reader, &record.pressKeyType);

  uint32_t retries = 0;
  if (api.HC_GetUserPinRetryNum(nullptr, reader, &retries) != VR_OK) return false;
  record.userPinRetries = static_cast<int32_t>(retries);

  // Checked before connecting, so no handle is opened that would need releasing.
  if (!api.BXConnectDev || !api.HWGetSerial) return false;
  BXHANDLE handle = nullptr;
  if (api.BXConnectDev(reader, &handle) != VR_OK || !handle) return false;
  if (api.BXBeginTransaction) api.BXBeginTransaction(handle);

  // Through the handle we hold: a call that opened the reader itself would
  // wait for our own transaction.
  char serial[65] = {};
  // The serial's result is not checked: a failed read leaves an empty key serial.
  api.HC_GetSerial(handle, reader, serial);
  serial[64] = '\0';
  record.keySerial = serial;

  uint8_t hw[8] = {};
  const bool serialRead = api.HWGetSerial(handle, hw) == VR_OK;
  // The transaction is ended and the device disconnected before the hardware serial's result is
  // looked at, so the handle is released on both paths.
  if (api.BXEndTransaction) api.BXEndTransaction(handle);
  api.BXDisconnectDev(handle);
  if (!serialRead) return false;
  char hex[17] = {};
  // Each byte becomes two digits; each snprintf's NUL is overwritten by the next pair. For
  // example, 0A 1B … gives "0A1B…".
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hw[i]);
  record.hardwareSerial = hex;

  // The certificates are scanned last; a failure here drops the whole token.
  return ScanTokenCertificates(api, reader, record.certs);
}

uint32_t OnControlTokenInserted(void* context) {
  const char* reader = static_cast<const char*>(context);
  TokenTable& table = TokenTable::Instance();
  std::lock_guard<std::recursive_mutex> lock(table.ModuleLock());
  const EntryPoints& api = Api();
  // The inserted token's certificates are published at once, without a rebuild, so they are
  // available before any page asks.
  if (reader) {
    uint32_t infoLength = 0;
    if (api.HRGetRegCertInfoLen) api.HRGetRegCertInfoLen(&infoLength);
    uint32_t a = 0, b = 0, c = 0;
    if (api.CSPLoadCertToIE) api.CSPLoadCertToIE(reader, &a, &b, &c, nullptr, &infoLength);
  }
  table.MarkTableStale();
  return 0;
}

uint32_t OnControlTokenRemoved(void* context) {
  const char* reader = static_cast<const char*>(context);
  TokenTable& table = TokenTable::Instance();
  std::lock_guard<std::recursive_mutex> lock(table.ModuleLock());
  // The removed reader's certificates go with all the others, and the remaining listed readers are
  // published again.
  table.WithdrawAndRepublish(reader);
  table.MarkTableStale();
  return 0;
}

bool CheckTokenPresent() {
  if (!EnsureMiddleware()) return false;  // 1001 set by the binding
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // A failed rebuild counts as a token present.
  if (table.RebuildFoundNoToken()) {
    SetLastErrorCode(kErrNoToken);
    return false;
  }
  return true;
}

bool CheckSingleToken(std::string& code) {
  if (!EnsureMiddleware()) {
    code = "101";
    return false;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!table.RebuildTokenTable()) return true;
  if (table.Count() == 0) {
    code = "102";
    return false;
  }
  if (table.Count() > 1) {
    code = "104";
    return false;
  }
  return true;
}

bool ResolveReaderName(std::string_view argument, const std::string& selectedToken,
                       std::string& name) {
  // Only the exact text "0" means the selected token; any other text, even empty, is taken as the
  // reader name.
  if (argument == "0") {
    if (selectedToken.empty()) return false;
    name = selectedToken;
    return true;
  }
  name = argument;
  return true;
}

}  // namespace opalgate
