// Calling the Opalgate control the way a browser does: load the module by
// path, get its class factory through DllGetClassObject, create one object,
// and call methods by name through IDispatch::GetIDsOfNames and Invoke only.
// Shared by the command-line host and the web bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com/com.h"
#include "platform/module.h"
#include "platform/secure.h"

namespace opalgate::client {

// One argument as a page passes it. A script engine hands a whole number
// within 32 bits over as VT_I4, any other number as VT_R8 and true/false as
// VT_BOOL; Invoke then converts each to its parameter's type.
struct Arg {
  enum class Kind { Missing, NullText, Text, Number, Real, Bool };
  Kind kind = Kind::Missing;
  plat::SecureString text;  // Text (UTF-8); may be a PIN
  int32_t number = 0;       // Number
  double real = 0;          // Real
  bool flag = false;        // Bool

  static Arg Missing() { return {}; }
  static Arg NullText() { return {Kind::NullText, {}, 0}; }
  static Arg Text(std::string_view t) {
    return {Kind::Text, plat::SecureString(t.data(), t.size()), 0};
  }
  static Arg Number(int32_t n) { return {Kind::Number, {}, n}; }
  static Arg Real(double d) { return {Kind::Real, {}, 0, d}; }
  static Arg Bool(bool b) { return {Kind::Bool, {}, 0, 0, b}; }
};

struct CallResult {
  // The method's own result code: Invoke's answer, or the code a method
  // failure carried out in the exception record (DISP_E_EXCEPTION).
  HRESULT hr = S_OK;
  HRESULT invokeHr = S_OK;  // what Invoke itself answered
  UINT argErr = 0;          // the argument Invoke blamed, for a conversion error
  bool hasResult = false;
  nlohmann::ordered_json result;  // number, text, array (empty elements null)
};

// "S_OK", "S_FALSE" or "0x8000FFFF".
std::string FormatHResult(HRESULT hr);
// A VARIANT as JSON: I4 a number, BSTR a string (null BSTR ""), an array of
// VARIANT an array, empty null.
nlohmann::ordered_json VariantToJson(const VARIANT& v);

// The arguments as Invoke takes them, last first: Missing as VT_ERROR
// DISP_E_PARAMNOTFOUND, NullText a null BSTR, Text a BSTR, Number VT_I4.
std::vector<VARIANT> ArgsToVariants(const std::vector<Arg>& args);
// Wipes the texts (they may be PINs) and clears every VARIANT.
void ClearArgVariants(std::vector<VARIANT>& argv);

class ControlInstance {
 public:
  // Loads the module and creates one object. On failure answers nothing and
  // says why in `error`.
  static std::optional<ControlInstance> Create(const std::string& modulePath, std::string* error);

  ControlInstance(ControlInstance&&) noexcept;
  ControlInstance& operator=(ControlInstance&&) = delete;
  ControlInstance(const ControlInstance&) = delete;
  ControlInstance& operator=(const ControlInstance&) = delete;
  ~ControlInstance();

  IDispatch* Dispatch() const { return dispatch_; }

  // GetIDsOfNames + Invoke (DISPATCH_METHOD). Arguments go in reverse order;
  // Missing becomes VT_ERROR DISP_E_PARAMNOTFOUND, NullText a null BSTR.
  CallResult Call(std::string_view method, const std::vector<Arg>& args) const;

 private:
  ControlInstance(plat::Module module, IDispatch* dispatch)
      : module_(std::move(module)), dispatch_(dispatch) {}
  plat::Module module_;
  IDispatch* dispatch_ = nullptr;
};

// Calls the module's DllRegisterServer or DllUnregisterServer, as regsvr32 does.
HRESULT RegisterModule(const std::string& modulePath, bool unregister, std::string* error);

}  // namespace opalgate::client
