// What the hosts share around a call besides the call itself: where the
// control module is by default, and a page's JSON value as an argument.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch_client.h"

namespace opalgate::client {

// $OPALGATE_MODULE, else Opalgate20961.so beside the running program, else
// ../lib/opalgate/Opalgate20961.so from the program's folder (the installed
// layout).
std::string DefaultModulePath();

// A JSON value as the argument a page's script passes: a string is text,
// null a null BSTR, an integer within 32 bits a number (VT_I4), any other
// number a VT_R8, true/false a VT_BOOL. Both hosts hand every one of them to
// Invoke, which converts it to the parameter's type as VariantChangeType does
// and refuses what it refuses (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW). An
// array or an object has no such form: none.
std::optional<Arg> ArgFromJson(const nlohmann::ordered_json& value);

}  // namespace opalgate::client
