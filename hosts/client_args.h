// What the hosts share around a call besides the call itself: where the
// control module is by default, and a page's JSON value as an argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch_client.h"

namespace opalgate::client {

// $OPALGATE_MODULE, else Opalgate20961.so beside the running program, else
// the installed control (<libdir>/opalgate/Opalgate20961.so, found from the
// program's folder).
std::string DefaultModulePath();

// A JSON value as the argument a page's script passes: a string is text,
// null a null BSTR, an integer within 32 bits a number (VT_I4), any other
// number a VT_R8, true/false a VT_BOOL. Both hosts hand every one of them to
// Invoke, which converts it to the parameter's type as VariantChangeType does
// and refuses what it refuses (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW). An
// array or an object has no such form: none.
std::optional<Arg> ArgFromJson(const nlohmann::ordered_json& value);

// A parsed JSON document whose string values are zeroed before they are
// freed: a page's or a script's arguments may be PINs.
struct WipedJson {
  nlohmann::ordered_json doc;
  ~WipedJson() { Wipe(doc); }
  static void Wipe(nlohmann::ordered_json& j);
};

// One line of `opalgate session`: ["METHOD", arg, ...]. False with the
// reason in `error` (which never quotes an argument) when it is not that form.
bool ParseSessionLine(std::string_view line, std::string* method, std::vector<Arg>* args,
                      std::string* error);

}  // namespace opalgate::client
