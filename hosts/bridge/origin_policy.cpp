#include "origin_policy.h"

#include <algorithm>
#include <filesystem>

#include "bank_package.h"
#include "csp_location.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace opalgate::bridge {

namespace {

// Room for a long list of origins.
constexpr size_t kMaxSettingBytes = 65536;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; }

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> NormalizeOrigin(std::string_view text, bool trailingSlash) {
  if (trailingSlash && !text.empty() && text.back() == '/') text.remove_suffix(1);
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(lower(c));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);

  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      c = lower(c);
      if (!isIpv6Char(c)) return std::nullopt;
      host.push_back(c);
    }
    host = "[" + host + "]";
    rest.remove_prefix(close + 1);
  } else {
    while (!rest.empty() && rest.front() != ':') {
      const char c = lower(rest.front());
      // Anything else ('/', '@', '?', '#', spaces, non-ASCII) means a path,
      // user information or a host that is not in the form browsers report.
      if (!isHostChar(c)) return std::nullopt;
      host.push_back(c);
      rest.remove_prefix(1);
    }
    if (host.empty()) return std::nullopt;
  }

  std::string origin = scheme + "://" + host;
  if (rest.empty()) return origin;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), isDigit))
    return std::nullopt;
  const unsigned port = static_cast<unsigned>(std::stoul(std::string(rest)));
  if (port > 65535) return std::nullopt;
  if ((scheme == "https" && port == 443) || (scheme == "http" && port == 80)) return origin;
  return origin + ":" + std::to_string(port);
}

OriginPolicy::OriginPolicy(std::string_view list, bool allowLocalHttp) {
  while (!list.empty()) {
    const size_t end = list.find_first_of(";,");
    const std::string_view entry = trim(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    std::optional<std::string> origin = NormalizeOrigin(entry, true);
    if (!origin) continue;
    bool counts = origin->rfind("https://", 0) == 0;
    if (!counts && allowLocalHttp) {
      for (const char* local : {"http://127.0.0.1", "http://localhost"}) {
        const std::string_view l(local);
        if (origin->rfind(l, 0) == 0 && (origin->size() == l.size() || (*origin)[l.size()] == ':'))
          counts = true;
      }
    }
    if (counts && std::find(origins_.begin(), origins_.end(), *origin) == origins_.end())
      origins_.push_back(std::move(*origin));
  }
}

bool OriginPolicy::Allows(std::string_view origin) const {
  std::optional<std::string> normal = NormalizeOrigin(origin);
  return normal && std::find(origins_.begin(), origins_.end(), *normal) != origins_.end();
}

BridgeSettings ReadBridgeSettings(const std::string& iniPath) {
  BridgeSettings s;
  std::string buffer(kMaxSettingBytes, '\0');
  uint32_t n = plat::GetProfileString("WebBridge", "AllowedOrigins", "", buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), iniPath);
  s.allowedOrigins.assign(buffer.data(), n);
  s.allowLocalHttp = plat::GetProfileInt("WebBridge", "AllowLocalHttp", 0, iniPath) != 0;
  n = plat::GetProfileString("WebBridge", "LogFile", "", buffer.data(),
                             static_cast<uint32_t>(buffer.size()), iniPath);
  s.logFile.assign(buffer.data(), n);
  const PinGuardSettings defaults;
  const auto number = [&](const char* key, int64_t def) {
    return static_cast<int64_t>(static_cast<int32_t>(
        plat::GetProfileInt("WebBridge", key, static_cast<int32_t>(def), iniPath)));
  };
  s.pins.delayMs = number("PinDelay", defaults.delayMs);
  s.pins.delayMaxMs = number("PinDelayMax", defaults.delayMaxMs);
  s.pins.keepAttempts = static_cast<int>(number("PinKeepAttempts", defaults.keepAttempts));
  s.pins = s.pins.Sane();
  return s;
}

std::string SettingsPathForModule(const std::string& modulePath) {
  // A machine installed from packages keeps the bridge's settings apart from
  // the control's, which hold secrets: readable by every user whose browser
  // starts the bridge.
  std::error_code machineEc;
  const std::filesystem::path machine = plat::SysConfDir() / "opalgate" / "opalgate-bridge.ini";
  if (std::filesystem::exists(std::filesystem::symlink_status(machine, machineEc)))
    return machine.string();
  // The allowed origins are the machine's, as an administrator set them in
  // the installed bank package: the control's own search for the package
  // without its first step, beside the control. A control loaded from a
  // build folder binds the modules there, but that folder is no machine's
  // package, and a page must not be allowed by what sits beside a program.
  const ControlNames names =
      ControlNames::FromPath(std::filesystem::path(modulePath).filename().string());
  std::string ini = RUControlIniPath(names);
  if (!ini.empty()) return ini;
  // No package yet: where the installed one will have it.
  return (package::PackageFolder(names.shortTag) / ("RUCSP" + names.shortTag) / "RUControl.ini")
      .string();
}

}  // namespace opalgate::bridge
