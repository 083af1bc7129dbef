#include "ini.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "../program_path.h"
#include "platform/fileutil.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace {

constexpr size_t kGrowStep = 512;
constexpr size_t kMaxPath = 260;

char* copyOf(const char* s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s);
  char* p = new char[n + 1];
  std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace

int CProfile::GetIniPath(char* buffer) {
  if (!buffer) return 1;
  std::string ini = IniPathFor(ProgramPath().string());
  std::error_code ec;
  if (!std::filesystem::exists(ini, ec))
    ini = (plat::SysConfDir() / "kestrand" / "kestrand.ini").string();
  const size_t n = std::min(ini.size(), kMaxPath - 1);
  std::memcpy(buffer, ini.data(), n);
  buffer[n] = '\0';
  return 0;
}

std::string CProfile::IniPathFor(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = programPath.rfind('.');
  // A dot at the very start of the file name marks a hidden file, not an
  // extension.
  if (dot != std::string::npos && dot > nameStart) return programPath.substr(0, dot) + ".ini";
  return programPath + ".ini";
}

CIni::CIni(const char* path) : path_(copyOf(path)) {}

CIni::~CIni() { delete[] path_; }

void CIni::SetPath(const char* path) {
  char* fresh = copyOf(path);
  delete[] path_;
  path_ = fresh;
}

size_t CIni::ReadString(const char* section, const char* key, char* out, size_t size,
                        const char* def) const {
  if (out && size > 0) out[0] = '\0';
  std::string value;
  if (section && key) {
    size_t capacity = kGrowStep;
    std::unique_ptr<char[]> buf;
    for (;;) {
      buf = std::make_unique<char[]>(capacity);
      const size_t got =
          plat::GetProfileString(section, key, def ? def : "", buf.get(),
                                 static_cast<uint32_t>(capacity), path_ ? path_ : "");
      // The profile call returns capacity-1 when it had to cut: grow and retry.
      if (got + 1 < capacity) {
        value.assign(buf.get(), got);
        break;
      }
      capacity += kGrowStep;
    }
  } else if (def) {
    value = def;
  }
  if (!out || size == 0) return value.empty() ? 0 : size;
  if (value.size() <= size - 1) {
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
    return value.size();
  }
  std::memcpy(out, value.data(), size - 1);
  out[size - 1] = '\0';
  return size;
}

std::filesystem::path UrlSetIniPath() { return plat::UserConfigDir() / "URLSet.ini"; }

std::filesystem::path DefaultUrlSetIni() {
  const std::filesystem::path dir = ProgramPath().parent_path();
  std::error_code ec;
  for (const std::filesystem::path& p :
       {dir / "URLSet.ini", plat::SysConfDir() / "kestrand" / "URLSet.ini"}) {
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

std::filesystem::path EnsureUrlSetIni(std::string* problem) {
  const std::filesystem::path target = UrlSetIniPath();
  auto report = [&](std::string text) {
    if (problem) *problem = std::move(text);
  };
  const std::filesystem::path def = DefaultUrlSetIni();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    const auto text = plat::ReadFile(target);
    if (!text) {
      report(target.string() +
             " cannot be read: the bank sites use their defaults until it is mended.");
      return target;
    }
    if (!text->empty() || def.empty()) return target;
    // Nobody saves an empty settings file: this is a copy cut short (a full
    // disk), made again from the installed default.
    const auto fresh = plat::ReadFile(def);
    if (fresh && !fresh->empty() && plat::WriteFileAtomic(target, *fresh))
      report(target.string() + " was empty; it was made again from " + def.string() + ".");
    else
      report(target.string() + " is empty and could not be made again from " + def.string() + ": " +
             std::strerror(errno));
    return target;
  }
  if (def.empty()) return target;  // the profile calls treat a missing file as all defaults
  const auto bytes = plat::ReadFile(def);
  if (!bytes) {
    report(def.string() + " cannot be read: the bank sites use their defaults.");
    return target;
  }
  std::filesystem::create_directories(target.parent_path(), ec);
  // The whole copy or none, so a full disk leaves nothing a later start
  // would take for the holder's file; one made meanwhile by another start is kept.
  if (!plat::CreateFileAtomic(target, *bytes) && errno != EEXIST)
    report(target.string() + " could not be made from " + def.string() + ": " +
           std::strerror(errno) + "; the bank sites use their defaults.");
  return target;
}

int UrlSetInt(const char* section, const char* key) {
  return static_cast<int>(plat::GetProfileInt(section, key, 0, UrlSetIniPath().string().c_str()));
}
