// Which web origins may call the control through the bridge, from the
// [WebBridge] section of the bank package's RUControl.ini.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pin_guard.h"

namespace opalgate::bridge {

// "scheme://host[:port]" with scheme and host in lower case and the scheme's
// default port left out (https://X:443 is https://x), for http and https
// only; nullopt for anything else, including a path, a query, user
// information or an empty port. `trailingSlash` also takes one final "/",
// as people write it in a settings file.
std::optional<std::string> NormalizeOrigin(std::string_view text, bool trailingSlash = false);

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // `list` separated by ';' or ','. Only https entries count, and with
  // `allowLocalHttp` also http entries of 127.0.0.1 and localhost (any port);
  // other entries are ignored.
  OriginPolicy(std::string_view list, bool allowLocalHttp);

  // Whether a page of `origin` may call; the origin must be well-formed.
  bool Allows(std::string_view origin) const;
  // The entries that count, normalised.
  const std::vector<std::string>& Origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

struct BridgeSettings {
  std::string allowedOrigins;
  bool allowLocalHttp = false;
  std::string logFile;
  PinGuardSettings pins;  // PinDelay, PinDelayMax, PinKeepAttempts

  OriginPolicy Policy() const { return OriginPolicy(allowedOrigins, allowLocalHttp); }
};

// The [WebBridge] keys of `iniPath`; a missing file or key gives the default.
BridgeSettings ReadBridgeSettings(const std::string& iniPath);

// Where the bridge's settings are: <sysconfdir>/opalgate/opalgate-bridge.ini
// when it exists, else the control's settings of this machine: its
// <sysconfdir>/opalgate/RUControl.ini, else the RUControl.ini of the bank
// package installed on this machine (the system folder, program files, the
// provider's realPath: the control's search for `modulePath`'s tag, without
// the control's own folder); with none, where the package of that tag will be
// installed.
std::string SettingsPathForModule(const std::string& modulePath);

}  // namespace opalgate::bridge
