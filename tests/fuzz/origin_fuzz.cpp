// Bytes -> the [WebBridge] AllowedOrigins list and the origin a browser
// reports: normalising never yields a form that normalises differently, and
// an origin is allowed only when its normal form is on the list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "origin_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the list; the rest: the origin asking.
  const size_t cut = input.find('\n');
  const std::string_view list = input.substr(0, cut);
  const std::string_view origin =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  for (bool slash : {false, true}) {
    if (const auto n = opalgate::bridge::NormalizeOrigin(origin, slash)) {
      if (opalgate::bridge::NormalizeOrigin(*n) != *n) std::abort();  // one normal form
    }
  }
  for (bool localHttp : {false, true}) {
    const opalgate::bridge::OriginPolicy policy(list, localHttp);
    for (const std::string& entry : policy.Origins()) {
      if (opalgate::bridge::NormalizeOrigin(entry) != entry) std::abort();
      if (!policy.Allows(entry)) std::abort();
      if (!localHttp && entry.rfind("https://", 0) != 0) std::abort();
    }
    if (policy.Allows(origin)) {
      const auto n = opalgate::bridge::NormalizeOrigin(origin);
      if (!n) std::abort();
      bool listed = false;
      for (const std::string& entry : policy.Origins()) listed = listed || entry == *n;
      if (!listed) std::abort();
    }
  }
  return 0;
}
