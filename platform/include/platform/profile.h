// Private profile (INI) files with the Windows reading and writing rules
// (GetPrivateProfileStringA / GetPrivateProfileIntA /
// WritePrivateProfileStringA), for the manager's settings files.
//
// Reading:
//  - Lines end at CR, LF or CRLF; each line is trimmed of 0x09-0x0D, 0x20 and
//    0x1A; blank lines are skipped. A UTF-8 byte-order mark is skipped.
//  - "[name]" opens a section; the name runs to the last ']' and is trimmed.
//    Lines before the first section are unreachable.
//  - "key = value": the key ends at the first '='. A line without '=' is a key
//    without a value (read as missing). Lines starting with ';' are comments
//    and never listed. There are no inline comments.
//  - Names compare case-insensitively (ASCII letters; other bytes exactly)
//    after trimming the caller's text. The first matching section, and the
//    first matching key in it, win.
//  - A value that starts and ends with the same quote (' or ") and is at least
//    two characters long loses that one pair. A value stops at a NUL byte.
//  - A missing, unreadable, empty or binary file reads as defaults.
//
// Writing keeps every untouched byte of the file (comments, blank lines,
// spacing, line endings, a BOM) and replaces the file atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// Copies one value (or, with a null section or key, a list) into `buffer`.
//  - section and key given: the value, or `def` (null = "", trailing spaces
//    removed) when the file, section or key is missing, the key has no '=',
//    or section or key is "". Cut to size-1 bytes if longer; returns the
//    number of bytes copied, without the terminating NUL.
//  - section null: all section names; key null: the keys (with '=') of the
//    first matching section. The list is NUL-separated and ends with an extra
//    NUL; returns its length without that final NUL. It fits only with one
//    byte to spare (as on Windows); otherwise the last name is cut so the
//    buffer ends with two NULs, and size-2 is returned. A missing file, or a missing or keyless
//    section, gives `def`.
//  - size 0 (or a null buffer) returns 0 and writes nothing.
uint32_t GetProfileString(const char* section, const char* key, const char* def, char* buffer,
                          uint32_t size, const std::string& file);

// Reads a value as an integer with the NT grammar {ws}[+|-][0x]{digits}:
// parsing stops at the first character that is not a digit (hex digits after
// "0x", lower-case x only), there is no overflow check (wraps modulo 2^32), a
// minus gives the two's complement, and no leading digit gives 0. A missing
// value, an empty value, or a null section or key gives `def`. Returned as
// the unsigned 32-bit value, like Windows' UINT (-1 becomes 4294967295).
uint32_t GetProfileInt(const char* section, const char* key, int32_t def, const std::string& file);

// Writes one value, creating the file if needed (its folder must exist).
//  - The first matching key's value is replaced in place; a new key goes
//    after the last entry of the first matching section; a new section goes
//    at the end of the file. New lines use the file's own line ending
//    (CRLF for a new file) and are written as "[section]" and "key=value".
//  - value null deletes the key (every copy of it in that section); key null
//    deletes the section (every section of that name), header and lines.
//    Both return true even when there was nothing to delete; on a missing
//    file they create an empty one, like Windows.
//  - Returns false, leaving the file as it was, when section is null or
//    blank, the file name is empty, the file exists but cannot be read, or it
//    cannot be replaced. It also refuses texts that would not read back as
//    written: CR or LF in any of the three, and a key that is blank, holds
//    '=' or starts with '[' or ';'.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& file);

// One reading of a profile file, for a caller that takes several values at
// once: the same rules and results as the functions above, the file read
// once when this is made.
class ProfileFile {
 public:
  explicit ProfileFile(const std::string& file);
  ~ProfileFile();
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;

  uint32_t GetString(const char* section, const char* key, const char* def, char* buffer,
                     uint32_t size) const;
  uint32_t GetInt(const char* section, const char* key, int32_t def) const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;  // null when the file could not be read
};

}  // namespace plat
