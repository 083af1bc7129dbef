/*
 * Reads and edits INI files made of [section] headers and key=value lines, with the Windows
 * conventions the comments below cite. load reads a whole file into an Ini, and parse splits it
 * into Line records holding byte offsets and views into that text, so nothing is copied. Readers
 * search those lines without regard to case, always in the first section of a given name.
 * WriteProfileString splices the original bytes around the recorded offsets and writes the result
 * through WriteFileAtomic. Untouched lines, comments, spacing and line endings therefore survive
 * byte for byte.
 */
#include "platform/profile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fileutil.h"
#include "platform/text.h"

namespace plat {

namespace {

// The blanks are the ASCII whitespace characters plus 0x1A (Ctrl-Z).
bool isBlank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x1A; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isBlank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// C callers see a value only up to its first NUL.
std::string_view cutAtNul(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

bool sameName(std::string_view a, std::string_view b) { return EqualsIgnoreAsciiCase(a, b); }

// One parsed line; every offset indexes Ini::text, and name and value view into it.
struct Line {
  enum Kind { Blank, Section, Entry };
  Kind kind = Blank;
  size_t start = 0;       // first byte of the line
  size_t rawEnd = 0;      // end of its content (before the line ending)
  size_t trimmedEnd = 0;  // end of its trimmed content
  size_t next = 0;        // first byte of the following line
  std::string_view name;  // section name or key
  bool comment = false;   // entry line starting with ';'
  bool hasValue = false;  // entry line with '='
  std::string_view value;
  size_t valueStart = 0;  // where the value's text begins (after '=' and blanks)
};

// Copying is deleted because its lines view into text, so a copy would point at the original's
// buffer.
struct Ini {
  Ini() = default;
  Ini(const Ini&) = delete;
  Ini& operator=(const Ini&) = delete;

  std::string text;
  size_t bodyStart = 0;  // after a UTF-8 BOM
  std::vector<Line> lines;
};

void parse(Ini& ini) {
  const std::string& t = ini.text;
  // The BOM is skipped for parsing but stays in text, so a rewrite keeps it.
  if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) ini.bodyStart = 3;
  size_t pos = ini.bodyStart;
  while (pos < t.size()) {
    Line ln;
    ln.start = pos;
    size_t end = t.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = t.size();
    ln.rawEnd = end;
    size_t next = end;
    if (next < t.size() && t[next] == '\r') ++next;
    // A line ends at "\r\n", a lone "\r" or a lone "\n", with "\r\n" as one break. Example:
    // "a\r\nb" gives a line with start 0, rawEnd 1 and next 3, then "b" with rawEnd and next both
    // 4, which marks an unterminated last line.
    if (next < t.size() && t[next] == '\n' && (next == end || t[end] == '\r')) ++next;
    ln.next = next;

    const std::string_view raw(t.data() + pos, end - pos);
    const std::string_view content = trim(raw);
    // For a blank line cBegin is the line's end, so trimmedEnd equals rawEnd.
    const size_t cBegin = content.empty() ? end : static_cast<size_t>(content.data() - t.data());
    ln.trimmedEnd = cBegin + content.size();
    if (content.empty()) {
      ln.kind = Line::Blank;
    } else if (content.front() == '[' && content.rfind(']') != std::string_view::npos &&
               content.rfind(']') > 0) {
      // Text after the last ']' is ignored, so "[ Main ] ;note" names section "Main"; "[]" is a
      // section with an empty name, which no lookup can match.
      ln.kind = Line::Section;
      ln.name = trim(content.substr(1, content.rfind(']') - 1));
    } else {
      ln.kind = Line::Entry;
      // Comment lines are still Entry lines with a name, so findKey can return one, but a written
      // key may not start with ';', so writes never match them.
      ln.comment = content.front() == ';';
      size_t eq = content.find('=');
      if (eq == std::string_view::npos) {
        // A line without '=' is a key with no value: lookups treat it as absent, but a write fills
        // it in.
        ln.name = content;
      } else {
        ln.hasValue = true;
        ln.name = trim(content.substr(0, eq));
        std::string_view v = content.substr(eq + 1);
        size_t after = cBegin + eq + 1;
        // The written value starts after '=' and its blanks, so an edit keeps
        // the spacing the file already had around '='.
        while (!v.empty() && isBlank(static_cast<unsigned char>(v.front()))) {
          v.remove_prefix(1);
          ++after;
        }
        ln.value = v;
        ln.valueStart = after;
      }
    }
    ini.lines.push_back(ln);
    pos = next;
  }
}

// Parses in place: the lines point into `ini.text`, so an Ini is never moved
// once parsed.
bool load(const std::string& file, Ini* ini) {
  if (file.empty()) return false;
  auto text = ReadFile(file);
  if (!text) return false;
  ini->text = std::move(*text);
  parse(*ini);
  return true;
}

// Index of the first section line named `name`, or npos.
size_t findSection(const Ini& ini, std::string_view name, size_t from = 0) {
  // Callers pass `from` to continue past an earlier match and reach further sections of the same
  // name.
  for (size_t i = from; i < ini.lines.size(); ++i) {
    if (ini.lines[i].kind == Line::Section && sameName(ini.lines[i].name, name)) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
size_t sectionEnd(const Ini& ini, size_t header) {
  size_t i = header + 1;
  while (i < ini.lines.size() && ini.lines[i].kind != Line::Section) ++i;
  return i;
}

// Only the section whose header is at `header` is searched, so a key in a later section of the
// same name is never seen.
size_t findKey(const Ini& ini, size_t header, std::string_view key) {
  const size_t end = sectionEnd(ini, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (ini.lines[i].kind == Line::Entry && sameName(ini.lines[i].name, key)) return i;
  }
  return std::string::npos;
}

std::string_view stripQuotes(std::string_view v) {
  // Quotes come off only when the same kind opens and closes: "\"a\"" gives a, while "'a\"" stays
  // as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The value of (section, key), quotes removed; nullopt when absent or valueless.
std::optional<std::string_view> lookup(const Ini& ini, std::string_view section,
                                       std::string_view key) {
  // Example: section " Main " and key "Port" match "[main]" and the line "port = \"80\"", giving
  // 80.
  section = trim(section);
  key = trim(key);
  if (section.empty() || key.empty()) return std::nullopt;
  size_t h = findSection(ini, section);
  if (h == std::string::npos) return std::nullopt;
  size_t k = findKey(ini, h, key);
  if (k == std::string::npos || !ini.lines[k].hasValue) return std::nullopt;
  return stripQuotes(cutAtNul(ini.lines[k].value));
}

// Needs a size of at least 1; it copies at most size - 1 bytes, always terminates, and returns the
// count, so "hello" in a 4-byte buffer gives "hel" and 3.
uint32_t copyValue(std::string_view s, char* buffer, uint32_t size) {
  const size_t n = std::min<size_t>(s.size(), size - 1);
  if (n) std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Only the default loses trailing spaces here; values from the file were already trimmed by parse.
std::string_view defaultText(const char* def) {
  std::string_view d = def ? def : "";
  while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
  return d;
}

// Each name is followed by a NUL, and one more NUL ends the list. Example: "ab" and "cd" join to
// six bytes; an 8-byte buffer takes them all and returns 6, while a 6-byte buffer gets "ab", NUL,
// "c", NUL, NUL and returns 4.
uint32_t copyList(const std::vector<std::string_view>& names, char* buffer, uint32_t size) {
  std::string joined;
  for (auto n : names) {
    joined.append(n);
    joined += '\0';
  }
  // Windows wants one byte to spare: a list that only just fits (final NUL
  // in the last byte) is treated as too small, as its section-name listing
  // shows (28 bytes of names and NULs in a 28-byte buffer returns 26).
  if (joined.size() + 2 <= size) {
    if (!joined.empty()) std::memcpy(buffer, joined.data(), joined.size());
    buffer[joined.size()] = '\0';
    buffer[joined.size() + 1] = '\0';
    return static_cast<uint32_t>(joined.size());
  }
  // Too small: cut the last name so that the buffer ends with two NULs.
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, joined.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

// The first line that has a break decides the break used for inserted lines; a file with no break
// at all gets "\r\n".
std::string_view eolOf(const Ini& ini) {
  for (const auto& ln : ini.lines) {
    if (ln.next == ln.rawEnd) continue;
    return std::string_view(ini.text).substr(ln.rawEnd, ln.next - ln.rawEnd);
  }
  return "\r\n";
}

bool hasLineBreak(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

struct ProfileFile::Data {
  Ini ini;
};

ProfileFile::ProfileFile(const std::string& file) : data_(std::make_unique<Data>()) {
  // When the read fails data_ stays null, and every getter then returns the caller's default.
  if (!load(file, &data_->ini)) data_.reset();
}

ProfileFile::~ProfileFile() = default;

uint32_t GetProfileString(const char* section, const char* key, const char* def, char* buffer,
                          uint32_t size, const std::string& file) {
  if (!buffer || size == 0) return 0;
  // Each call builds a fresh ProfileFile, so the file is read anew every time.
  return ProfileFile(file).GetString(section, key, def, buffer, size);
}

uint32_t ProfileFile::GetString(const char* section, const char* key, const char* def, char* buffer,
                                uint32_t size) const {
  if (!buffer || size == 0) return 0;
  const std::string_view fallback = defaultText(def);
  if (!data_) return copyValue(fallback, buffer, size);
  const Ini* ini = &data_->ini;

  // A null section lists the name of every section header, duplicates included, skipping names
  // that are empty up to their first NUL.
  if (!section) {
    std::vector<std::string_view> names;
    for (const auto& ln : ini->lines) {
      std::string_view n = cutAtNul(ln.name);
      if (ln.kind == Line::Section && !n.empty()) names.push_back(n);
    }
    return copyList(names, buffer, size);
  }
  // A null key lists the keys that carry '=' in the first section of that name, leaving out
  // comment lines and valueless keys; when there are none, the default is copied instead.
  if (!key) {
    const std::string_view s = trim(section);
    if (s.empty()) {
      buffer[0] = '\0';
      return 0;
    }
    std::vector<std::string_view> names;
    size_t h = findSection(*ini, s);
    if (h != std::string::npos) {
      const size_t end = sectionEnd(*ini, h);
      for (size_t i = h + 1; i < end; ++i) {
        const Line& ln = ini->lines[i];
        std::string_view n = cutAtNul(ln.name);
        if (ln.kind == Line::Entry && ln.hasValue && !ln.comment && !n.empty()) names.push_back(n);
      }
    }
    if (names.empty()) return copyValue(fallback, buffer, size);
    return copyList(names, buffer, size);
  }
  auto value = lookup(*ini, section, key);
  return copyValue(value ? *value : fallback, buffer, size);
}

uint32_t GetProfileInt(const char* section, const char* key, int32_t def, const std::string& file) {
  if (!section || !key) return static_cast<uint32_t>(def);
  return ProfileFile(file).GetInt(section, key, def);
}

// The value is parsed into a uint32_t. Leading control characters and spaces are skipped, one sign
// and a lowercase "0x" prefix are taken, and digits are read until one is invalid for the base.
// Examples: "12abc" gives 12, "0x1F" gives 31, "0X10" gives 0 because 'X' stops a decimal parse,
// and "-5" gives 4294967291.
uint32_t ProfileFile::GetInt(const char* section, const char* key, int32_t def) const {
  const uint32_t fallback = static_cast<uint32_t>(def);
  if (!section || !key || !data_) return fallback;
  auto value = lookup(data_->ini, section, key);
  // An empty value, as in "Port=" or "Port=\"\"", returns the default rather than 0.
  if (!value || value->empty()) return fallback;

  std::string_view s = *value;
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t base = 10;
  if (i + 1 < s.size() && s[i] == '0' && s[i + 1] == 'x') {
    base = 16;
    i += 2;
  }
  uint32_t total = 0;  // unsigned: wraps modulo 2^32 like the NT routine
  for (; i < s.size(); ++i) {
    const char c = s[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    total = total * base + digit;
  }
  // The negation is modulo 2^32 as well.
  return negative ? 0u - total : total;
}

// A null key deletes every section of that name, and a null value deletes that key's lines in the
// first such section; otherwise the value is set. Line breaks in any input are refused, as are
// keys that are empty, contain '=', or start with '[' or ';', since those would read back as a
// header or a comment.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& file) {
  if (!section || file.empty()) return false;
  const std::string_view sec = trim(section);
  if (sec.empty() || hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value)) {
    return false;
  }
  std::string_view k;
  if (key) {
    k = trim(key);
    if (k.empty() || k.find('=') != std::string_view::npos || k.front() == '[' ||
        k.front() == ';') {
      return false;
    }
  }

  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  if (ec) return false;
  Ini ini;
  if (exists && !load(file, &ini)) return false;  // never replace a file we could not read
  const std::string& text = ini.text;

  // Deletions: collect the byte ranges to drop, then rebuild once.
  if (!key || !value) {
    // Deleting from a missing file still creates it, empty, and returns the result of that write.
    if (!exists) return WriteFileAtomic(file, "");
    std::vector<std::pair<size_t, size_t>> drop;
    if (!key) {
      // Each search resumes at the previous section's end, so the ranges come out in file order
      // and never overlap, which the single rebuild loop below relies on.
      for (size_t h = findSection(ini, sec); h != std::string::npos;
           h = findSection(ini, sec, sectionEnd(ini, h))) {
        const size_t end = sectionEnd(ini, h);
        // A section runs to the start of the next header, so its blank and comment lines go with
        // it.
        const size_t to = end < ini.lines.size() ? ini.lines[end].start : text.size();
        drop.emplace_back(ini.lines[h].start, to);
      }
    } else {
      const size_t h = findSection(ini, sec);
      if (h != std::string::npos) {
        const size_t end = sectionEnd(ini, h);
        for (size_t i = h + 1; i < end; ++i) {
          const Line& ln = ini.lines[i];
          // Each matching line is dropped together with its line break, so every duplicate of the
          // key in that section goes.
          if (ln.kind == Line::Entry && sameName(ln.name, k)) drop.emplace_back(ln.start, ln.next);
        }
      }
    }
    // When nothing matches, the file is left untouched and the call still succeeds.
    if (drop.empty()) return true;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (const auto& [from, to] : drop) {
      out.append(text, pos, from - pos);
      pos = to;
    }
    out.append(text, pos, std::string::npos);
    return WriteFileAtomic(file, out);
  }

  const std::string_view eol = eolOf(ini);
  std::string out;
  const size_t h = findSection(ini, sec);
  if (h == std::string::npos) {
    out = text;
    // A last line without a break gets one first; a file that is empty or holds only a BOM does
    // not.
    if (out.size() > ini.bodyStart && out.back() != '\n' && out.back() != '\r') out += eol;
    out.append("[").append(sec).append("]").append(eol);
    out.append(k).append("=").append(value).append(eol);
    return WriteFileAtomic(file, out);
  }
  const size_t kIndex = findKey(ini, h, k);
  if (kIndex != std::string::npos) {
    const Line& ln = ini.lines[kIndex];
    // Example: setting 81 on "port = 80  \r\n" keeps "port = " and the "\r\n", giving "port =
    // 81\r\n"; a valueless "port  " becomes "port=81", losing its trailing blanks.
    out.append(text, 0, ln.hasValue ? ln.valueStart : ln.trimmedEnd);
    if (!ln.hasValue) out += '=';
    out.append(value);
    out.append(text, ln.rawEnd, std::string::npos);
    return WriteFileAtomic(file, out);
  }
  // New key: after the section's last entry (or its header), so blank lines
  // and the next section's leading comments stay where they are.
  size_t after = h;
  const size_t end = sectionEnd(ini, h);
  for (size_t i = h + 1; i < end; ++i) {
    if (ini.lines[i].kind == Line::Entry && !ini.lines[i].comment) after = i;
  }
  const Line& anchor = ini.lines[after];
  out.append(text, 0, anchor.next);
  // The anchor's line had no break, so one is added before the new line.
  if (anchor.next == anchor.rawEnd) out += eol;  // the anchor was the unterminated last line
  out.append(k).append("=").append(value).append(eol);
  out.append(text, anchor.next, std::string::npos);
  return WriteFileAtomic(file, out);
}

}  // namespace plat
