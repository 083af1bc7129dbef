// A small registry: the keys and values the programs read and write
// (REG_SZ and REG_DWORD), kept as one text file per hive under RegistryDir().
//
// Hives and files:
//   HKEY_LOCAL_MACHINE  -> <RegistryDir>/HKLM.reg
//   HKEY_CURRENT_USER   -> <RegistryDir>/HKCU.reg
//   HKEY_CLASSES_ROOT   -> HKEY_LOCAL_MACHINE\SOFTWARE\Classes (machine-wide
//                          class registrations only; no per-user overlay)
// Each hive has a lock file beside it (<file>.lock): readers take a shared
// flock, writers an exclusive one for the whole read-modify-write, and every
// write replaces the file atomically (temporary file + rename), so two
// processes never lose each other's changes nor see half a file.
//
// Key paths keep their backslashes ("SOFTWARE\Microsoft\Cryptography"),
// compare case-insensitively (ASCII letters) and keep the case they were
// created with. One trailing backslash is ignored; an empty component ("a\\b",
// a leading '\') is invalid. The empty path is the hive's root key, which
// always exists. Value names compare the same way; "" is the default value.
//
// File format (UTF-8, one record per line, LF endings):
//   KSREG 1                              first line, identifies the format
//   K <TAB> path                         a key (its parents are listed too)
//   S <TAB> path <TAB> name <TAB> text   a REG_SZ value of that key
//   D <TAB> path <TAB> name <TAB> number a REG_DWORD value, decimal 0..4294967295
// In path, name and text, the bytes '%', TAB, LF and CR are written as %25,
// %09, %0A and %0D. Keys and values keep the order in which they were created.
// A file without the first line is not ours: it reads as empty and is never
// overwritten (writes then fail with IoError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

enum class RegStatus {
  Ok,
  NotFound,         // key or value does not exist
  HasSubkeys,       // DeleteKey on a key that still has subkeys
  WrongType,        // value exists with the other type
  InvalidArgument,  // malformed path, or the hive root where a key is needed
  IoError,          // the hive could not be read, locked or written
};

enum class RegType { String, Dword };

struct RegValue {
  std::string name;  // "" = the default value
  RegType type = RegType::String;
  std::string text;     // for String
  uint32_t number = 0;  // for Dword
};

// "HKEY_LOCAL_MACHINE"/"HKLM", "HKEY_CURRENT_USER"/"HKCU",
// "HKEY_CLASSES_ROOT"/"HKCR" (any case).
std::optional<Hive> HiveFromName(std::string_view name);

// A key of a hive. The object only names the key: every call reads the hive
// file afresh, so it sees other processes' writes, and fails with NotFound if
// the key was deleted meanwhile.
class RegKey {
 public:
  // Opens an existing key (RegOpenKeyEx).
  static std::optional<RegKey> Open(Hive hive, std::string_view path, RegStatus* status = nullptr);
  // Opens a key, creating it and any missing parents (RegCreateKeyEx).
  static std::optional<RegKey> Create(Hive hive, std::string_view path,
                                      RegStatus* status = nullptr);

  Hive hive() const { return hive_; }
  // The path as given to Open/Create, normalised (no trailing backslash).
  const std::string& path() const { return path_; }

  RegStatus GetString(std::string_view name, std::string* out) const;
  RegStatus GetDword(std::string_view name, uint32_t* out) const;
  // Creates or replaces a value (its type may change, as on Windows).
  RegStatus SetString(std::string_view name, std::string_view text) const;
  RegStatus SetDword(std::string_view name, uint32_t number) const;
  RegStatus DeleteValue(std::string_view name) const;

  // Names of the direct subkeys and the values, in creation order.
  RegStatus SubKeys(std::vector<std::string>* names) const;
  RegStatus Values(std::vector<RegValue>* values) const;

 private:
  RegKey(Hive hive, std::string path) : hive_(hive), path_(std::move(path)) {}
  Hive hive_;
  std::string path_;
};

bool RegKeyExists(Hive hive, std::string_view path);
// Deletes a key without subkeys, with its values (RegDeleteKey).
RegStatus RegDeleteKey(Hive hive, std::string_view path);
// Deletes a key with all its subkeys and values (RegDeleteTree).
RegStatus RegDeleteTree(Hive hive, std::string_view path);

}  // namespace plat
