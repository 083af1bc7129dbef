// Counting, checking and selecting the inserted tokens.
#include "binding.h"
#include "chopalgate.h"
#include "dialog_port.h"
#include "last_error.h"
#include "token_table.h"

namespace og = ::opalgate;
using og::TokenTable;

namespace {

// GetDeviceCount and its aliases: nothing written when the middleware is
// missing, S_FALSE when a rebuild lists no token.
HRESULT countTokens(LONG* count) {
  if (!count) return S_FALSE;
  if (!og::EnsureMiddleware()) return S_OK;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // A failed rebuild still reports the table's previous count with S_OK. For example, a table that
  // held 2 tokens answers 2.
  const bool rebuilt = table.RebuildTokenTable();
  if (rebuilt && table.Count() == 0) return S_FALSE;
  *count = table.Count();
  return S_OK;
}

}  // namespace

HRESULT CHOpalgate::GetDeviceCount(LONG* pnCount) { return countTokens(pnCount); }
HRESULT CHOpalgate::listUsbkeyNumber(LONG* pnCount) { return countTokens(pnCount); }
HRESULT CHOpalgate::CheckToken(LONG* plKeyCount) { return countTokens(plKeyCount); }

HRESULT CHOpalgate::GetUsbkeyState(LONG* pnState) {
  if (!pnState) return S_FALSE;
  *pnState = 0;
  if (!og::EnsureMiddleware()) {
    *pnState = 1;
    return S_OK;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // Failed rebuild: the state stays 0. Otherwise it is 2 for no token, 3 for one, or 4 for
  // several.
  if (table.RebuildTokenTable()) *pnState = table.Count() == 0 ? 2 : table.Count() == 1 ? 3 : 4;
  return S_OK;
}

HRESULT CHOpalgate::opalgate(LONG* plState) {
  if (!plState) return S_FALSE;
  if (!og::EnsureMiddleware()) {
    *plState = -1;
    return S_OK;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // A failed rebuild leaves *plState unwritten.
  if (table.RebuildTokenTable()) *plState = table.Count() > 0 ? 1 : 0;
  return S_OK;
}

HRESULT CHOpalgate::CheckKeyWorkStatus(LONG* nRetVal) {
  if (!nRetVal) return S_FALSE;
  *nRetVal = og::CheckTokenPresent() ? 1 : -1;
  return S_OK;
}

HRESULT CHOpalgate::HWSelectKey(LONG* plState) {
  // Stays 1 with S_FALSE on every path unless a token is selected or chosen.
  LONG state = 1;
  HRESULT hr = S_FALSE;
  std::vector<og::TokenChoiceRow> rows;
  if (!og::EnsureMiddleware()) {
    // 1001 set by the binding
  } else {
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    const bool rebuilt = table.RebuildTokenTable();
    // A failed rebuild goes on with the table as it was. If that table is empty, the next branch
    // clears the selection and still answers S_OK.
    if (rebuilt && table.Count() <= 0) {
      og::SetLastErrorCode(og::kErrNoToken);
    } else if (table.Count() < 2) {
      selectedToken_ = table.Count() == 1 ? table.Record(0).readerName : std::string();
      state = 0;
      hr = S_OK;
    } else {
      // The dialog works on a copy, so no other page waits for the user.
      for (int i = 0; i < table.Count(); ++i) {
        const og::TokenRecord& r = table.Record(i);
        rows.push_back({r.label, r.readerName, r.keySerial});
      }
    }
  }
  // The record lock has been released here, so the dialog does not hold up other pages. If the
  // user cancels, the state stays 1 with S_FALSE and the previous selection is kept.
  if (!rows.empty()) {
    if (auto chosen = og::Dialogs().ChooseToken(rows)) {
      selectedToken_ = *chosen;
      state = 0;
      hr = S_OK;
    }
  }
  if (plState) *plState = state;
  return hr;
}

HRESULT CHOpalgate::OpenToken(LONG* plRetVal) {
  LONG state = 0;
  // *plRetVal is written only on failure.
  if (HWSelectKey(&state) != S_OK) {
    if (plRetVal) *plRetVal = -1;
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CHOpalgate::CloseToken(LONG* plRetVal) {
  LONG state = 0;
  // Closing only selects again: 0 and S_OK when a token is selected, -1 and S_FALSE otherwise.
  const bool selected = HWSelectKey(&state) == S_OK;
  if (plRetVal) *plRetVal = selected ? 0 : -1;
  return selected ? S_OK : S_FALSE;
}

HRESULT CHOpalgate::ResetPIN(LONG* plRet) { return CloseToken(plRet); }

HRESULT CHOpalgate::GetSlotCount(LONG* plCount) {
  if (!plCount) return S_FALSE;
  *plCount = 0;
  if (!og::EnsureMiddleware()) return S_OK;  // 1001 set by the binding
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // The rebuild's result is ignored; the table's current count is reported either way.
  table.RebuildTokenTable();
  *plCount = table.Count();
  return S_OK;
}
