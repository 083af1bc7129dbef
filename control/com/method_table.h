// The method table of IHOpalgate: one row per method with its name, DISPID,
// vtable slot, parameters, the PINs it can make a token compare and the entry
// that calls it, made from opalgate_methods.def. GetIDsOfNames, Invoke, the
// registration of the interface, the hosts' listings and the bridge's PIN
// pacing all read this one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ihopalgate.h"

namespace opalgate {

enum class ArgType : uint8_t { Long, Bstr, Variant };

enum ParamFlags : uint8_t {
  kIn = 1,
  kOut = 2,
  kOptional = 4,  // an in-parameter the caller may leave out
  kRetval = 8,    // the out-parameter that becomes the call's result
};

struct ParamInfo {
  const char* name;
  ArgType type;
  uint8_t flags;
};

// Storage for one argument while a call is made.
union ArgSlot {
  LONG l;
  BSTR bstr;
  VARIANT v;
};

using MethodCall = HRESULT (*)(IHOpalgate* target, ArgSlot* args);

// The PINs a call can make a token compare (a call's `pins` is a mask).
enum PinKinds : uint8_t {
  kPinNone = 0,
  kPinUser = 1,         // the user PIN: from the page, the PIN dialog or a remembered login
  kPinSo = 2,           // the administrator key of the token's bank record
  kPinDefaultUser = 4,  // the deployment's default user PIN
  kPinInitialUser = 8,  // the user PIN InitKeyWithPin set on this object
};

struct MethodInfo {
  int slot;       // 1 = first method after IDispatch; 0 for a bridge call
  DISPID dispid;  // DISPID_UNKNOWN for a bridge call
  const char* name;
  const ParamInfo* params;  // in-parameters first, then the [out,retval] one
  size_t paramCount;
  uint8_t pins;     // PinKinds
  MethodCall call;  // null for a bridge call: the bridge answers it itself

  bool IsBridgeCall() const { return call == nullptr; }
  // Whether the token may compare a PIN during the call.
  bool ComparesPin() const { return pins != kPinNone; }

  std::span<const ParamInfo> Params() const { return {params, paramCount}; }
  size_t InputCount() const;
  size_t RequiredInputCount() const;
  // The [out,retval] parameter, or null for the two methods without a result.
  const ParamInfo* Retval() const;
};

// All 87 rows of the control in vtable order.
std::span<const MethodInfo> Methods();
// The web bridge's own calls, in the list's order.
std::span<const MethodInfo> BridgeCalls();
// Methods of the control only. Names compare case-insensitively, as script
// engines expect.
const MethodInfo* FindMethod(DISPID dispid);
const MethodInfo* FindMethod(std::u16string_view name);
const MethodInfo* FindMethod(std::string_view name);
// A method of the control or a bridge call, by name as above.
const MethodInfo* FindCall(std::string_view name);

const char* ArgTypeName(ArgType type);  // "long", "BSTR", "VARIANT"

// A numeric result slot is seeded with this value so that Invoke can tell
// whether the method wrote a result at all; no method produces it.
inline constexpr LONG kResultNotWritten = INT32_MIN;

// IDispatch::GetIDsOfNames over the table: the first name is the method, the
// others its parameters (their DISPIDs are their positions).
HRESULT DispGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* dispids);

// IDispatch::Invoke over the table, calling `target` through its vtable.
// Arguments arrive in reverse order; a missing optional argument (left out, or
// VT_ERROR DISP_E_PARAMNOTFOUND) reaches the method as a null BSTR or 0.
// Success codes of the method (S_OK, S_FALSE) are passed on; a failure code
// comes back as DISP_E_EXCEPTION with the code in `excepInfo->scode`.
// `result` receives the [out,retval] value when the method wrote one, else
// stays VT_EMPTY.
HRESULT DispInvoke(IHOpalgate* target, DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

}  // namespace opalgate
