// The two methods that expose the module-wide last-error record. Neither
// binds the middleware nor touches a token.
#include "chopalgate.h"
#include "last_error.h"

HRESULT CHOpalgate::getErrorCode(LONG* lErrorCode) {
  if (!lErrorCode) return S_FALSE;
  *lErrorCode = opalgate::GetLastErrorCode();
  return S_OK;
}

HRESULT CHOpalgate::GetLastErrorString(LONG nErrNum, BSTR* pbstrErrinfo) {
  if (!pbstrErrinfo) return S_FALSE;
  BSTR text = com::BstrFromUtf8(opalgate::LastErrorRecord::Instance().GetMessage(nErrNum));
  if (!text) return S_FALSE;
  *pbstrErrinfo = text;
  return S_OK;
}
