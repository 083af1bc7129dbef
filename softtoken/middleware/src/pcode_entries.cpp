// PCODE_ entries: the deployment accepts only tokens whose product code
// (GET DATA 07) is one of the configured codes (ProductCode, comma-separated)
// when ProductCodeCheck is non-zero.
#include "card.h"
#include "exports.h"
#include "settings.h"

using namespace mw;

namespace {

// Strips spaces and tabs at both ends. An all-blank text becomes empty, and PCODE_Compare skips
// empty entries.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

MW_EXPORT VRESULT PCODE_IsCheck(uint32_t* active) {
  if (!active) return VR_GENERIC_ERROR;
  return Guard([&] {
    *active = LoadSettings().productCodeCheck != 0 ? 1 : 0;
    return VR_OK;
  });
}

// *matches is left untouched on a reader or chip failure; it is cleared only after the product
// code has been read. The Session lives only inside the inner block.
MW_EXPORT VRESULT PCODE_Compare(const char* reader, uint32_t* matches) {
  if (!reader || !matches) return VR_GENERIC_ERROR;
  return Guard([&]() -> VRESULT {
    Settings settings = LoadSettings();
    std::string code;
    {
      Session s(nullptr, reader);
      if (s.status() != VR_OK) return s.status();
      VRESULT rc = GetDataText(s.handle(), kTagProductCode, code);
      if (rc != VR_OK) return rc;
    }
    *matches = 0;
    const std::string& list = settings.productCode;
    // Using at <= size lets a trailing empty entry be visited. For example, "A, B" yields "A" and
    // "B", and "A," yields "A" and "", which never matches. An empty list therefore never matches.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      std::string one = trim(list.substr(at, comma - at));
      if (!one.empty() && one == code) *matches = 1;
      at = comma + 1;
    }
    return VR_OK;
  });
}
