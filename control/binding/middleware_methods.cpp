// Methods that do nothing but bind (or not) the vendor libraries.
#include "binding.h"
#include "chopalgate.h"

HRESULT CHOpalgate::Initialize(LONG* plRetVal) {
  const bool bound = opalgate::EnsureMiddleware();
  if (plRetVal) *plRetVal = bound ? 0 : 1;
  return S_OK;
}

HRESULT CHOpalgate::Finalize(LONG* plRetVal) {
  if (plRetVal) *plRetVal = 0;
  return S_OK;
}
