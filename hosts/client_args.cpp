#include "client_args.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/module.h"

namespace opalgate::client {

namespace fs = std::filesystem;

std::string DefaultModulePath() {
  if (const char* v = std::getenv("OPALGATE_MODULE"); v && *v) return v;
  fs::path dir = fs::path(plat::ExecutablePath()).parent_path();
  fs::path beside = dir / "Opalgate20961.so";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside.string();
  return (dir.parent_path() / "lib" / "opalgate" / "Opalgate20961.so").string();
}

std::optional<Arg> ArgFromJson(const nlohmann::ordered_json& value) {
  if (value.is_null()) return Arg::NullText();
  if (value.is_string()) return Arg::Text(value.get_ref<const std::string&>());
  // Unsigned first: a huge unsigned value read as int64 would wrap into range.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(INT32_MAX)) return Arg::Number(static_cast<int32_t>(n));
    return Arg::Real(static_cast<double>(n));
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) return Arg::Number(static_cast<int32_t>(n));
  }
  if (value.is_number()) return Arg::Real(value.get<double>());
  if (value.is_boolean()) return Arg::Bool(value.get<bool>());
  return std::nullopt;
}

}  // namespace opalgate::client
