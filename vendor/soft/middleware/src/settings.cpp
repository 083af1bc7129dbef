#include "settings.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mw {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool parseNumber(const std::string& v, uint32_t& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = std::strtoull(v.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || x > UINT32_MAX || v[0] == '-') return false;
  out = static_cast<uint32_t>(x);
  return true;
}

void apply(Settings& s, const std::string& key, const std::string& value) {
  struct Num {
    const char* name;
    uint32_t Settings::*field;
  };
  static const Num nums[] = {
      {"pinminlen", &Settings::pinMin},
      {"pinmaxlen", &Settings::pinMax},
      {"pinmode", &Settings::pinMode},
      {"msntype", &Settings::msnType},
      {"regcertinfolen", &Settings::regCertInfoLen},
      {"certexpireddays", &Settings::certExpiredDays},
      {"tworsatype", &Settings::twoRsaType},
      {"softkeyboardmode", &Settings::softKeyboardMode},
      {"verifypintime", &Settings::verifyPinTimeMs},
      {"productcodecheck", &Settings::productCodeCheck},
      {"buttonwaitms", &Settings::buttonWaitMs},
  };
  for (const Num& n : nums)
    if (key == n.name) {
      uint32_t x;
      if (parseNumber(value, x)) s.*n.field = x;
      return;
    }
  if (key == "usertitle") s.userTitle = value;
  else if (key == "hwname") s.hwName = value;
  else if (key == "msntitle") s.msnTitle = value;
  else if (key == "defaultuserpin") s.defaultUserPin.assign(value.data(), value.size());
  else if (key == "cspprovider") s.cspProvider = value;
  else if (key == "productcode") s.productCode = value;
  else if (key == "language") s.language = value;
}

}  // namespace

std::filesystem::path SettingsPath() {
  if (const char* v = std::getenv("KS_MIDDLEWARE_INI"); v && *v) return v;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SettingsPath), &info) == 0 || !info.dli_fname)
    return {};
  std::filesystem::path p(info.dli_fname);
  p.replace_extension(".ini");
  return p;
}

void ParseSettings(const std::string& text, Settings& s) {
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      inSection = close != std::string::npos && lower(trim(t.substr(1, close - 1))) == "middleware";
      continue;
    }
    if (!inSection) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(t.substr(0, eq)));
    std::string value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    apply(s, key, value);
    // The default user PIN passes through these copies.
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
    OPENSSL_cleanse(t.data(), t.size());
    OPENSSL_cleanse(line.data(), line.size());
  }
  if (!line.empty()) OPENSSL_cleanse(line.data(), line.size());
}

Settings LoadSettings() {
  Settings s;
  std::filesystem::path p = SettingsPath();
  if (p.empty()) return s;
  std::ifstream f(p, std::ios::binary);
  if (!f) return s;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.size() > (1u << 20)) text.resize(1u << 20);  // a settings file is small
  ParseSettings(text, s);
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  if (s.pinMin > s.pinMax) std::swap(s.pinMin, s.pinMax);
  return s;
}

}  // namespace mw
