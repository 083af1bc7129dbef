/*
 * Keeps a Windows-style registry in two text files, HKLM.reg and HKCU.reg under RegistryDir, with
 * HKEY_CLASSES_ROOT stored inside the HKLM file under SOFTWARE\Classes. Each file is a "KSREG 1"
 * header and then one tab-separated record per line: "K" for a key, "S" or "D" for a string or
 * number value, with %, tab, CR and LF written as %XX. RegKey holds only a hive and a normalised
 * path, so every call goes back to the file. Reads parse it without a lock, while changes go
 * through modifyHive, which locks, parses, edits in memory and replaces the file with
 * WriteFileAtomic. Key and value names compare without regard to ASCII case.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>

#include "platform/fileutil.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "KSREG 1";
constexpr std::string_view kClassesRoot = "SOFTWARE\\Classes";

bool sameName(std::string_view a, std::string_view b) { return EqualsIgnoreAsciiCase(a, b); }

// Callers check for the '\' right after the prefix themselves, so "A\Bc" is not taken as lying
// below "A\B".
bool startsWithName(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameName(s.substr(0, prefix.size()), prefix);
}

struct KeyRec {
  std::string path;
  std::vector<RegValue> values;
};

struct HiveData {
  std::vector<KeyRec> keys;  // creation order; parents before children

  // The search is linear and ignores case, so "Software\X" finds a key stored as "SOFTWARE\x".
  KeyRec* find(std::string_view path) {
    for (auto& k : keys) {
      if (sameName(k.path, path)) return &k;
    }
    return nullptr;
  }

  // The key and its missing parents; the root ("") is implicit.
  KeyRec* ensure(std::string_view path) {
    // Ensuring the part before the last backslash first keeps parents ahead of children:
    // ensure("A\B\C") on an empty hive adds "A", then "A\B", then "A\B\C".
    if (path.empty()) return nullptr;
    if (KeyRec* k = find(path)) return k;
    const size_t cut = path.rfind('\\');
    if (cut != std::string_view::npos) ensure(path.substr(0, cut));
    keys.push_back(KeyRec{std::string(path), {}});
    return &keys.back();
  }

  // An empty path stands for the root, which has subkeys whenever the hive holds any key at all.
  bool hasSubkeys(std::string_view path) const {
    for (const auto& k : keys) {
      if (path.empty() || (k.path.size() > path.size() && k.path[path.size()] == '\\' &&
                           startsWithName(k.path, path))) {
        return true;
      }
    }
    return false;
  }
};

struct Location {
  Hive fileHive;     // LocalMachine or CurrentUser
  std::string path;  // within that file
  bool userRoot;     // the caller named a hive root
};

// Normalises a caller's path; nullopt when it is malformed.
std::optional<std::string> normalise(std::string_view path) {
  // One trailing backslash is dropped, then any empty component makes the path malformed: "A\B\"
  // gives "A\B", "\" gives the root "", and "\A" or "A\\B" give nullopt.
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return std::string();
  size_t start = 0;
  for (;;) {
    size_t cut = path.find('\\', start);
    size_t len = (cut == std::string_view::npos ? path.size() : cut) - start;
    if (len == 0) return std::nullopt;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return std::string(path);
}

std::optional<Location> locate(Hive hive, std::string_view path) {
  auto norm = normalise(path);
  if (!norm) return std::nullopt;
  // userRoot is set whenever the caller's path is empty, even for HKEY_CLASSES_ROOT, whose file
  // path then becomes "SOFTWARE\Classes".
  Location loc{hive, *norm, norm->empty()};
  if (hive == Hive::ClassesRoot) {
    loc.fileHive = Hive::LocalMachine;
    // Example: "CLSID\X" under HKEY_CLASSES_ROOT is stored in the HKLM file as
    // "SOFTWARE\Classes\CLSID\X".
    loc.path = norm->empty() ? std::string(kClassesRoot) : std::string(kClassesRoot) + "\\" + *norm;
  }
  return loc;
}

fs::path hiveFile(Hive fileHive) {
  return RegistryDir() / (fileHive == Hive::CurrentUser ? "HKCU.reg" : "HKLM.reg");
}

// Only '%' itself and the three characters that would break the line-and-field format are escaped,
// and unescape reverses exactly this.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\t':
        out += "%09";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; any other '%' is kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// At least one field is always returned, so parseHive can read f[0] even on an empty line.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t cut = line.find('\t', start);
    if (cut == std::string_view::npos) {
      f.push_back(line.substr(start));
      return f;
    }
    f.push_back(line.substr(start, cut - start));
    start = cut + 1;
  }
}

void setValue(KeyRec& key, RegValue v) {
  for (auto& existing : key.values) {
    if (sameName(existing.name, v.name)) {
      v.name = existing.name;  // the first spelling stays, as on Windows
      existing = std::move(v);
      return;
    }
  }
  key.values.push_back(std::move(v));
}

// False when the text is not a hive file of ours.
bool parseHive(std::string_view text, HiveData* out) {
  // An empty file is a valid empty hive; otherwise the first line must equal kHeader exactly,
  // apart from an optional trailing '\r'.
  if (text.empty()) return true;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kHeader) return false;
      first = false;
      continue;
    }
    auto f = splitTabs(line);
    // Malformed records are skipped rather than failing the whole hive.
    if (f[0] == "K" && f.size() == 2) {
      // Paths go through normalise again, and S and D records create their key and its parents
      // even without a K record.
      auto p = normalise(unescape(f[1]));
      if (p && !p->empty()) out->ensure(*p);
    } else if ((f[0] == "S" || f[0] == "D") && f.size() == 4) {
      auto p = normalise(unescape(f[1]));
      if (!p) continue;
      RegValue v;
      v.name = unescape(f[2]);
      if (f[0] == "S") {
        v.type = RegType::String;
        v.text = unescape(f[3]);
      } else {
        v.type = RegType::Dword;
        // The number must fill the whole field, so "12x" or " 12" skips the record.
        auto r = std::from_chars(f[3].data(), f[3].data() + f[3].size(), v.number);
        if (r.ec != std::errc() || r.ptr != f[3].data() + f[3].size()) continue;
      }
      if (p->empty()) continue;  // the root holds no values here
      setValue(*out->ensure(*p), std::move(v));
    }
  }
  return true;
}

// Keys are written in vector order, so parents stay ahead of children after a round trip, and each
// key gets its K line, so keys without values survive.
std::string serialise(const HiveData& data) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& k : data.keys) {
    out += "K\t" + escape(k.path) + "\n";
    for (const auto& v : k.values) {
      if (v.type == RegType::String) {
        out += "S\t" + escape(k.path) + "\t" + escape(v.name) + "\t" + escape(v.text) + "\n";
      } else {
        out +=
            "D\t" + escape(k.path) + "\t" + escape(v.name) + "\t" + std::to_string(v.number) + "\n";
      }
    }
  }
  return out;
}

// Reads a hive without locking: writers replace the file by rename, so a
// reader always sees one whole version.
RegStatus readHive(Hive fileHive, HiveData* out) {
  const fs::path file = hiveFile(fileHive);
  std::error_code ec;
  // A missing file is an empty hive, not an error; only a failed existence check or read gives
  // IoError.
  if (!fs::exists(file, ec)) return ec ? RegStatus::IoError : RegStatus::Ok;
  auto text = ReadFile(file);
  if (!text) return RegStatus::IoError;
  // Readers see a foreign file as empty, while modifyHive refuses to edit one, so such a file is
  // never overwritten.
  if (!parseHive(*text, out)) *out = HiveData{};  // not ours: reads as empty
  return RegStatus::Ok;
}

// Holds an exclusive flock for its whole lifetime, waiting as long as it takes; EINTR is retried,
// and any other failure leaves held() false.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Read-modify-write of one hive under its exclusive lock. `edit` returns the
// status and sets `changed` when the hive must be written back.
RegStatus modifyHive(Hive fileHive, const std::function<RegStatus(HiveData&, bool&)>& edit) {
  const fs::path file = hiveFile(fileHive);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return RegStatus::IoError;
  // The lock sits on a separate "<hive>.lock" file because every write replaces the hive by
  // rename; a lock on the hive's own inode would not hold off a writer that opened the new file.
  FileLock lock(fs::path(file) += ".lock");
  if (!lock.held()) return RegStatus::IoError;

  HiveData data;
  if (fs::exists(file, ec)) {
    auto text = ReadFile(file);
    // Unlike readHive, an unreadable or foreign file aborts the edit here instead of being
    // replaced by a fresh hive.
    if (!text || !parseHive(*text, &data)) return RegStatus::IoError;
  } else if (ec) {
    return RegStatus::IoError;
  }
  bool changed = false;
  const RegStatus st = edit(data, changed);
  // Failed edits and edits that changed nothing both skip the write.
  if (st != RegStatus::Ok || !changed) return st;
  return WriteFileAtomic(file, serialise(data)) ? RegStatus::Ok : RegStatus::IoError;
}

void report(RegStatus* status, RegStatus value) {
  if (status) *status = value;
}

// Reads the key at `loc`; a missing hive-root key reads as an empty key.
RegStatus readKey(const Location& loc, KeyRec* out) {
  HiveData data;
  if (RegStatus st = readHive(loc.fileHive, &data); st != RegStatus::Ok) return st;
  // The file root always exists and carries no values.
  if (loc.path.empty()) {
    *out = KeyRec{};
    return RegStatus::Ok;
  }
  KeyRec* k = data.find(loc.path);
  if (!k) {
    // HKEY_CLASSES_ROOT always opens, even before anything was registered.
    if (!loc.userRoot) return RegStatus::NotFound;
    *out = KeyRec{loc.path, {}};
    return RegStatus::Ok;
  }
  *out = *k;
  return RegStatus::Ok;
}

RegStatus writeValue(Hive hive, const std::string& path, RegValue v) {
  auto loc = locate(hive, path);
  if (!loc) return RegStatus::InvalidArgument;
  // No key can hold values at a file root, so HKLM and HKCU roots refuse them.
  if (loc->path.empty()) return RegStatus::InvalidArgument;  // no values on a file root
  return modifyHive(loc->fileHive, [&](HiveData& d, bool& changed) {
    KeyRec* k = d.find(loc->path);
    if (!k) {
      // A missing key is created only for the HKEY_CLASSES_ROOT root; anywhere else, setting a
      // value never creates a key.
      if (!loc->userRoot) return RegStatus::NotFound;
      k = d.ensure(loc->path);
    }
    setValue(*k, std::move(v));
    changed = true;
    return RegStatus::Ok;
  });
}

const RegValue* findValue(const KeyRec& k, std::string_view name) {
  for (const auto& v : k.values) {
    if (sameName(v.name, name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::optional<Hive> HiveFromName(std::string_view name) {
  // Long and short names are accepted in any letter case, such as "hkcu" or "Hkey_Local_Machine".
  if (sameName(name, "HKEY_LOCAL_MACHINE") || sameName(name, "HKLM")) return Hive::LocalMachine;
  if (sameName(name, "HKEY_CURRENT_USER") || sameName(name, "HKCU")) return Hive::CurrentUser;
  if (sameName(name, "HKEY_CLASSES_ROOT") || sameName(name, "HKCR")) return Hive::ClassesRoot;
  return std::nullopt;
}

std::optional<RegKey> RegKey::Open(Hive hive, std::string_view path, RegStatus* status) {
  auto loc = locate(hive, path);
  if (!loc) {
    report(status, RegStatus::InvalidArgument);
    return std::nullopt;
  }
  KeyRec k;
  RegStatus st = readKey(*loc, &k);
  report(status, st);
  if (st != RegStatus::Ok) return std::nullopt;
  // The key keeps the caller's hive and normalised path, not the redirected location, and every
  // method runs locate on it again; because that path already passed normalise, the later *loc
  // dereferences never see nullopt.
  return RegKey(hive, *normalise(path));
}

std::optional<RegKey> RegKey::Create(Hive hive, std::string_view path, RegStatus* status) {
  auto loc = locate(hive, path);
  if (!loc) {
    report(status, RegStatus::InvalidArgument);
    return std::nullopt;
  }
  RegStatus st = RegStatus::Ok;
  // Hive roots always open, so Create on one writes nothing and just returns the key.
  if (!loc->userRoot) {
    st = modifyHive(loc->fileHive, [&](HiveData& d, bool& changed) {
      // An existing key leaves changed false, so creating it again does not rewrite the file.
      if (!d.find(loc->path)) {
        d.ensure(loc->path);
        changed = true;
      }
      return RegStatus::Ok;
    });
  }
  report(status, st);
  if (st != RegStatus::Ok) return std::nullopt;
  return RegKey(hive, *normalise(path));
}

RegStatus RegKey::GetString(std::string_view name, std::string* out) const {
  auto loc = locate(hive_, path_);
  KeyRec k;
  // Nothing is cached, so a key deleted since it was opened now gives NotFound.
  if (RegStatus st = readKey(*loc, &k); st != RegStatus::Ok) return st;
  const RegValue* v = findValue(k, name);
  if (!v) return RegStatus::NotFound;
  // A value of the other type gives WrongType, and out is left untouched on every non-Ok result.
  if (v->type != RegType::String) return RegStatus::WrongType;
  if (out) *out = v->text;
  return RegStatus::Ok;
}

RegStatus RegKey::GetDword(std::string_view name, uint32_t* out) const {
  auto loc = locate(hive_, path_);
  KeyRec k;
  if (RegStatus st = readKey(*loc, &k); st != RegStatus::Ok) return st;
  const RegValue* v = findValue(k, name);
  if (!v) return RegStatus::NotFound;
  if (v->type != RegType::Dword) return RegStatus::WrongType;
  if (out) *out = v->number;
  return RegStatus::Ok;
}

// A value with the same name is replaced whatever its old type, and the old spelling of the name
// is kept.
RegStatus RegKey::SetString(std::string_view name, std::string_view text) const {
  RegValue v;
  v.name = std::string(name);
  v.type = RegType::String;
  v.text = std::string(text);
  return writeValue(hive_, path_, std::move(v));
}

RegStatus RegKey::SetDword(std::string_view name, uint32_t number) const {
  RegValue v;
  v.name = std::string(name);
  v.type = RegType::Dword;
  v.number = number;
  return writeValue(hive_, path_, std::move(v));
}

RegStatus RegKey::DeleteValue(std::string_view name) const {
  auto loc = locate(hive_, path_);
  // File roots hold no values, so there is nothing to delete.
  if (loc->path.empty()) return RegStatus::NotFound;
  return modifyHive(loc->fileHive, [&](HiveData& d, bool& changed) {
    KeyRec* k = d.find(loc->path);
    if (!k) return RegStatus::NotFound;
    // setValue keeps names unique per key apart from case, so the first match is the only one.
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (sameName(it->name, name)) {
        k->values.erase(it);
        changed = true;
        return RegStatus::Ok;
      }
    }
    return RegStatus::NotFound;
  });
}

RegStatus RegKey::SubKeys(std::vector<std::string>* names) const {
  auto loc = locate(hive_, path_);
  HiveData data;
  if (RegStatus st = readHive(loc->fileHive, &data); st != RegStatus::Ok) return st;
  if (!loc->path.empty() && !data.find(loc->path) && !loc->userRoot) return RegStatus::NotFound;
  std::vector<std::string> out;
  // skip drops the parent path and its backslash, and only names without a further backslash are
  // direct children. Example: under "A", the keys "A\B" and "A\B\C" yield just "B", in creation
  // order; for the root, skip is 0 and top-level keys are listed.
  const size_t skip = loc->path.empty() ? 0 : loc->path.size() + 1;
  for (const auto& k : data.keys) {
    const bool below = loc->path.empty() ||
                       (k.path.size() > loc->path.size() && k.path[loc->path.size()] == '\\' &&
                        startsWithName(k.path, loc->path));
    if (!below) continue;
    const std::string_view rest = std::string_view(k.path).substr(skip);
    if (rest.find('\\') == std::string_view::npos) out.emplace_back(rest);
  }
  if (names) *names = std::move(out);
  return RegStatus::Ok;
}

RegStatus RegKey::Values(std::vector<RegValue>* values) const {
  auto loc = locate(hive_, path_);
  KeyRec k;
  if (RegStatus st = readKey(*loc, &k); st != RegStatus::Ok) return st;
  // Values come in stored order, which is the order of first setting, since setValue replaces in
  // place.
  if (values) *values = std::move(k.values);
  return RegStatus::Ok;
}

// Hive roots, the HKEY_CLASSES_ROOT root among them, always count as existing.
bool RegKeyExists(Hive hive, std::string_view path) { return RegKey::Open(hive, path).has_value(); }

namespace {

RegStatus deleteKey(Hive hive, std::string_view path, bool tree) {
  auto loc = locate(hive, path);
  // No hive root can be deleted, the HKEY_CLASSES_ROOT root included.
  if (!loc || loc->userRoot) return RegStatus::InvalidArgument;
  return modifyHive(loc->fileHive, [&](HiveData& d, bool& changed) {
    if (!d.find(loc->path)) return RegStatus::NotFound;
    if (!tree && d.hasSubkeys(loc->path)) return RegStatus::HasSubkeys;
    // One pass removes the key and every descendant; a non-tree delete gets here only when there
    // are no descendants.
    std::erase_if(d.keys, [&](const KeyRec& k) {
      return sameName(k.path, loc->path) ||
             (k.path.size() > loc->path.size() && k.path[loc->path.size()] == '\\' &&
              startsWithName(k.path, loc->path));
    });
    changed = true;
    return RegStatus::Ok;
  });
}

}  // namespace

// A key with subkeys gives HasSubkeys and is left unchanged.
RegStatus RegDeleteKey(Hive hive, std::string_view path) { return deleteKey(hive, path, false); }

RegStatus RegDeleteTree(Hive hive, std::string_view path) { return deleteKey(hive, path, true); }

}  // namespace plat
