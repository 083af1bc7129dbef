/*
 * Builds the control's method table by reading opalgate_methods.def several times, each time with
 * different row macros: first the parameter arrays, then the method rows with their call entries,
 * then compile-time checks, then the bridge-call rows. Each call entry is a Thunk that unpacks an
 * array of ArgSlot into the member's parameters through Arg. The lookups scan the rows in order
 * and fold only ASCII letters, and DispGetIDsOfNames resolves a method's name and then its
 * parameters' names against the same rows.
 */
#include "method_table.h"

#include <string>
#include <utility>

namespace opalgate {
namespace {

// How each C++ parameter type of IHOpalgate reads its slot.
template <typename T>
struct Arg;
// An input type reads its value from the slot, while an out type (below) hands the method a
// pointer into the slot so the result stays there for the caller.
template <>
struct Arg<LONG> {
  static constexpr ArgType type = ArgType::Long;
  static constexpr bool out = false;
  static LONG Get(ArgSlot& s) { return s.l; }
};
template <>
struct Arg<BSTR> {
  static constexpr ArgType type = ArgType::Bstr;
  static constexpr bool out = false;
  static BSTR Get(ArgSlot& s) { return s.bstr; }
};
template <>
struct Arg<LONG*> {
  static constexpr ArgType type = ArgType::Long;
  static constexpr bool out = true;
  static LONG* Get(ArgSlot& s) { return &s.l; }
};
template <>
struct Arg<BSTR*> {
  static constexpr ArgType type = ArgType::Bstr;
  static constexpr bool out = true;
  static BSTR* Get(ArgSlot& s) { return &s.bstr; }
};
template <>
struct Arg<VARIANT*> {
  static constexpr ArgType type = ArgType::Variant;
  static constexpr bool out = true;
  static VARIANT* Get(ArgSlot& s) { return &s.v; }
};

// Calls one member of IHOpalgate with the arguments laid out in slots, and
// lets the compiler check a row's parameter list against the member.
template <auto Member>
struct Thunk;
// This partial specialization takes the parameter types A... from the member pointer's own type,
// so nothing is listed twice.
template <typename... A, HRESULT (IHOpalgate::*Member)(A...)>
struct Thunk<Member> {
  static HRESULT Call(IHOpalgate* target, ArgSlot* args) {
    return CallWith(target, args, std::index_sequence_for<A...>{});
  }
  template <size_t... I>
  static HRESULT CallWith(IHOpalgate* target, ArgSlot* args, std::index_sequence<I...>) {
    // Parameter i reads args[i], so slots follow the declared order; for a member (BSTR, LONG*)
    // this passes args[0].bstr and &args[1].l.
    return (target->*Member)(Arg<A>::Get(args[I])...);
  }
  template <size_t N>
  static constexpr bool Matches(const ParamInfo (&params)[N]) {
    // OG_IN and OG_OPT both count as not out, so a row fails here only on the count, on a type, or
    // on out-ness.
    if (N != sizeof...(A)) return false;
    constexpr ArgType types[] = {Arg<A>::type...};
    constexpr bool outs[] = {Arg<A>::out...};
    for (size_t i = 0; i < N; ++i) {
      if (params[i].type != types[i]) return false;
      if (((params[i].flags & kOut) != 0) != outs[i]) return false;
    }
    return true;
  }
};

// Each row of the list: its parameters, the row itself and the check that
// the row's parameters agree with the member it calls.
#define OG_PARAMETER_INFO(kind, cpp, name) \
  ParamInfo { #name, Arg < cpp> ::type, OG_CAT(kFlags, kind) }
// The kind token is pasted onto kFlags, so OG_OPT(BSTR, pbX) becomes ParamInfo{"pbX",
// ArgType::Bstr, 5}.
constexpr uint8_t kFlagsIN = kIn;
constexpr uint8_t kFlagsOPT = kIn | kOptional;
constexpr uint8_t kFlagsRET = kOut | kRetval;

// Bridge calls get a parameter array too; the 0, 0 passed for them are never read in this pass.
#define OPALGATE_METHOD(slot, dispid, name, pins, ...) \
  constexpr ParamInfo k##name[] = {OG_EACH(OG_PARAMETER_INFO, OG_COMMA, __VA_ARGS__)};
#define OPALGATE_BRIDGE_CALL(name, pins, ...) OPALGATE_METHOD(0, 0, name, pins, __VA_ARGS__)
#include "opalgate_methods.def"

constexpr MethodInfo kMethods[] = {
#define OPALGATE_METHOD(slot, dispid, name, pins, ...) \
  {slot, dispid, #name, k##name, std::size(k##name), pins, &Thunk<&IHOpalgate::name>::Call},
#include "opalgate_methods.def"
};

// A row whose parameters disagree with its IHOpalgate member stops the build here.
#define OPALGATE_METHOD(slot, dispid, name, pins, ...) \
  static_assert(Thunk<&IHOpalgate::name>::Matches(k##name));
#include "opalgate_methods.def"

// A bridge call has no member to call; its parameters still have to be ones
// a page can pass.
constexpr MethodInfo kNoBridgeCall{};
// An array cannot have zero elements, so a dummy row leads and BridgeCalls drops it with
// subspan(1).
constexpr MethodInfo kBridgeCalls[] = {
    kNoBridgeCall,  // keeps the array valid while the list has no bridge call
#define OPALGATE_METHOD(slot, dispid, name, pins, ...)
#define OPALGATE_BRIDGE_CALL(name, pins, ...) \
  {0, DISPID_UNKNOWN, #name, k##name, std::size(k##name), pins, nullptr},
#include "opalgate_methods.def"
};

// Only A–Z are folded, by adding 32, and everything else must match exactly; the unsigned char
// cast keeps bytes of 0x80 and above from sign-extending.
bool equalsIgnoreCase(std::string_view ascii, std::u16string_view name) {
  if (ascii.size() != name.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    char16_t a = static_cast<unsigned char>(ascii[i]);
    char16_t b = name[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// With parameters IN, OPT, RET, this gives 2 and RequiredInputCount gives 1.
size_t MethodInfo::InputCount() const {
  size_t n = 0;
  for (const ParamInfo& p : Params()) n += (p.flags & kIn) ? 1 : 0;
  return n;
}

size_t MethodInfo::RequiredInputCount() const {
  size_t n = 0;
  for (const ParamInfo& p : Params()) n += ((p.flags & kIn) && !(p.flags & kOptional)) ? 1 : 0;
  return n;
}

const ParamInfo* MethodInfo::Retval() const {
  for (const ParamInfo& p : Params())
    if (p.flags & kRetval) return &p;
  return nullptr;
}

std::span<const MethodInfo> Methods() { return kMethods; }

std::span<const MethodInfo> BridgeCalls() { return std::span(kBridgeCalls).subspan(1); }

const MethodInfo* FindMethod(DISPID dispid) {
  for (const MethodInfo& m : kMethods)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

const MethodInfo* FindMethod(std::u16string_view name) {
  for (const MethodInfo& m : kMethods)
    if (equalsIgnoreCase(m.name, name)) return &m;
  return nullptr;
}

const MethodInfo* FindMethod(std::string_view name) {
  // Each byte is widened to its own char16_t; there is no UTF-8 decoding.
  std::u16string wide(name.begin(), name.end());
  for (char16_t c : wide)
    if (c > 0x7F) return nullptr;  // every method name is ASCII
  return FindMethod(std::u16string_view(wide));
}

// A control method wins over a bridge call of the same name.
const MethodInfo* FindCall(std::string_view name) {
  if (const MethodInfo* m = FindMethod(name)) return m;
  for (const MethodInfo& m : BridgeCalls())
    if (equalsIgnoreCase(m.name, std::u16string(name.begin(), name.end()))) return &m;
  return nullptr;
}

const char* ArgTypeName(ArgType type) {
  switch (type) {
    case ArgType::Long:
      return "long";
    case ArgType::Bstr:
      return "BSTR";
    case ArgType::Variant:
      return "VARIANT";
  }
  // Reached only for a value outside the enum.
  return "?";
}

HRESULT DispGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* dispids) {
  // IDispatch callers must pass IID_NULL.
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !dispids || count == 0) return E_INVALIDARG;
  // Every entry is preset, so any name left unresolved reads DISPID_UNKNOWN.
  for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
  const MethodInfo* m = names[0] ? FindMethod(std::u16string_view(names[0])) : nullptr;
  if (!m) return DISP_E_UNKNOWNNAME;
  dispids[0] = m->dispid;
  HRESULT hr = S_OK;
  // A parameter's DISPID is its index among all parameters, retval included: {"M", "pbCN"} with
  // pbCN first gives {M's dispid, 0}. One unknown name does not stop the others from being
  // resolved.
  for (UINT i = 1; i < count; ++i) {
    std::u16string_view name = names[i] ? std::u16string_view(names[i]) : std::u16string_view();
    auto params = m->Params();
    for (size_t p = 0; p < params.size(); ++p)
      if (equalsIgnoreCase(params[p].name, name)) dispids[i] = static_cast<DISPID>(p);
    if (dispids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

}  // namespace opalgate
