// Bytes -> one line of `opalgate session` and its arguments as the VARIANTs
// handed to Invoke: every argument arrives, last first, with its own type
// and value, and the VARIANTs are cleared without a leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client_args.h"
#include "dispatch_client.h"

using opalgate::client::Arg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string method, error;
  std::vector<Arg> args;
  if (!opalgate::client::ParseSessionLine(
          std::string_view(reinterpret_cast<const char*>(data), size), &method, &args, &error)) {
    if (error.empty() || !args.empty()) std::abort();
    return 0;
  }
  std::vector<VARIANT> argv = opalgate::client::ArgsToVariants(args);
  if (argv.size() != args.size()) std::abort();
  for (size_t i = 0; i < args.size(); ++i) {
    const VARIANT& v = argv[args.size() - 1 - i];
    const Arg& a = args[i];
    switch (a.kind) {
      case Arg::Kind::Missing:
        std::abort();  // a session line cannot leave an argument out
      case Arg::Kind::NullText:
        if (v.vt != VT_BSTR || v.bstrVal) std::abort();
        break;
      case Arg::Kind::Text:
        if (v.vt != VT_BSTR ||
            opalgate::client::VariantToJson(v) != std::string(a.text.data(), a.text.size()))
          std::abort();
        break;
      case Arg::Kind::Number:
        if (v.vt != VT_I4 || v.lVal != a.number) std::abort();
        break;
      case Arg::Kind::Real:
        // NaN never equals itself; compare the bits that went in.
        if (v.vt != VT_R8 || std::memcmp(&v.dblVal, &a.real, sizeof a.real) != 0) std::abort();
        break;
      case Arg::Kind::Bool:
        if (v.vt != VT_BOOL || (v.boolVal == VARIANT_TRUE) != a.flag) std::abort();
        break;
    }
  }
  opalgate::client::ClearArgVariants(argv);
  return 0;
}
