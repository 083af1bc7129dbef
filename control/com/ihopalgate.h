// IHOpalgate: the control's one dispatch interface (dual, non-extensible).
// The methods stand in vtable order after the seven IUnknown/IDispatch
// entries, as opalgate_methods.def lists them; pages reach them by DISPID
// through the method table.
#pragma once

#include "method_list.h"
#include "platform/com/com.h"

struct IHOpalgate : IDispatch {
#define OPALGATE_METHOD(slot, dispid, name, pins, ...) \
  virtual HRESULT name(OG_PARAMETERS(__VA_ARGS__)) = 0;
#include "opalgate_methods.def"

 protected:
  ~IHOpalgate() = default;
};
