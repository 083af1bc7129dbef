// Kestrand's two settings files: the manager INI (library names), beside the
// program or in the machine's configuration folder, and URLSet.ini (bank
// sites) in the user's configuration folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Builds the manager INI path. Stateless; made on the stack at start-up.
class CProfile {
 public:
  virtual ~CProfile() = default;
  // Writes the INI path of the running program into a zero-filled 260-byte
  // buffer: the file beside the program when there is one (a build tree, a
  // copy of the program), else the machine's <sysconfdir>/kestrand/kestrand.ini,
  // which an installed package keeps as a configuration file. Returns 0, or 1
  // when `buffer` is null.
  int GetIniPath(char* buffer);
  // The rule itself: the program path with its extension replaced by ".ini".
  // Only a dot in the file name counts; with none, ".ini" is appended, so
  // ~/.local/bin/kestrand gives ~/.local/bin/kestrand.ini.
  static std::string IniPathFor(const std::string& programPath);
};

// Reads text values of one INI file with a buffer that grows to fit.
class CIni {
 public:
  explicit CIni(const char* path = nullptr);
  ~CIni();
  CIni(const CIni&) = delete;
  CIni& operator=(const CIni&) = delete;

  void SetPath(const char* path);
  const char* Path() const { return path_; }

  // Reads section/key into `out` (capacity `size` characters). Returns the
  // value's length, or `size` when the value did not fit (then `out` holds
  // its first size-1 characters). Missing section or key: `def` (or empty).
  size_t ReadString(const char* section, const char* key, char* out, size_t size,
                    const char* def = nullptr) const;

 private:
  char* path_ = nullptr;
};

// URLSet.ini: the holder edits it, and an installed program's folder is not
// writable, so it lives in the user's configuration folder.
std::filesystem::path UrlSetIniPath();
// Creates URLSet.ini from the installed default when the user has none yet
// (all of it or nothing), and makes an empty one again from the default.
// Returns its path; `problem` receives a sentence for the holder when the
// file cannot be read, was empty, or could not be made.
std::filesystem::path EnsureUrlSetIni(std::string* problem = nullptr);
// Where the installed default is looked for: beside the program (the build
// tree), then <sysconfdir>/kestrand/URLSet.ini, which the administrator edits.
std::filesystem::path DefaultUrlSetIni();
// Integer value of URLSet.ini, default 0.
int UrlSetInt(const char* section, const char* key);
