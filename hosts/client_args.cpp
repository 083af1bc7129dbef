/*
 * Picks the control module path, turns a page's JSON values into call arguments, zeroes the
 * strings of parsed JSON, and parses session lines. ParseSessionLine keeps its parsed document in
 * a WipedJson, so every string in it is zeroed when the function returns, on errors too.
 */
#include "client_args.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/module.h"
#include "platform/secure.h"

namespace opalgate::client {

namespace fs = std::filesystem;

std::string DefaultModulePath() {
  // The environment variable wins only when it is set and non-empty.
  if (const char* v = std::getenv("OPALGATE_MODULE"); v && *v) return v;
  fs::path dir = fs::path(plat::ExecutablePath()).parent_path();
  fs::path beside = dir / "Opalgate20961.so";
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as absent and falls through to
  // the installed path.
  if (fs::exists(beside, ec)) return beside.string();
  // The installed layout: the control's folder relative to bin/, as configured.
  return (dir / KS_CONTROL_DIR_FROM_BIN / "Opalgate20961.so").lexically_normal().string();
}

std::optional<Arg> ArgFromJson(const nlohmann::ordered_json& value) {
  if (value.is_null()) return Arg::NullText();
  if (value.is_string()) return Arg::Text(value.get_ref<const std::string&>());
  // Unsigned first: a huge unsigned value read as int64 would wrap into range.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    // 3000000000 exceeds INT32_MAX and becomes the real 3e9.
    if (n <= static_cast<uint64_t>(INT32_MAX)) return Arg::Number(static_cast<int32_t>(n));
    return Arg::Real(static_cast<double>(n));
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    // Signed integers outside 32 bits fall through to the real case below.
    if (n >= INT32_MIN && n <= INT32_MAX) return Arg::Number(static_cast<int32_t>(n));
  }
  if (value.is_number()) return Arg::Real(value.get<double>());
  if (value.is_boolean()) return Arg::Bool(value.get<bool>());
  return std::nullopt;
}

// Recurses into arrays and objects; for objects only the values are visited, not the keys.
void WipedJson::Wipe(nlohmann::ordered_json& j) {
  if (j.is_string()) {
    std::string& s = j.get_ref<std::string&>();
    plat::SecureZero(s.data(), s.size());
  } else if (j.is_structured()) {
    for (nlohmann::ordered_json& child : j) Wipe(child);
  }
}

bool ParseSessionLine(std::string_view line, std::string* method, std::vector<Arg>* args,
                      std::string* error) {
  args->clear();
  // With exceptions off, malformed input yields a discarded value instead of throwing.
  WipedJson request{nlohmann::ordered_json::parse(line, nullptr, false)};
  const nlohmann::ordered_json& r = request.doc;
  if (r.is_discarded() || !r.is_array() || r.empty() || !r[0].is_string()) {
    *error = "expected a JSON array [\"METHOD\", arg, ...]";
    return false;
  }
  for (size_t i = 1; i < r.size(); ++i) {
    std::optional<Arg> a = ArgFromJson(r[i]);
    if (!a) {
      // On failure the list is emptied so no partial arguments remain, and the error names only
      // the argument's position.
      args->clear();
      *error = "argument " + std::to_string(i) + " must be a string, a number, true, false or null";
      return false;
    }
    args->push_back(std::move(*a));
  }
  *method = r[0].get<std::string>();
  return true;
}

}  // namespace opalgate::client
