/*
 * Reads the version record of a loaded module from its file on disk, without asking the loader.
 * LoadedModuleFile turns a module name into the path of a loaded object, accepting a ".dll" name
 * for its ".so" file. ReadFileVersionInfo opens that file and hands FindVersionInfo a
 * bounds-checked reader. FindVersionInfo walks the ELF section headers to the version section and
 * returns its block, cut to the block's own length. QueryFixedFileInfo and QueryTranslation decode
 * that block, and CModuleVersion::ReadModuleVersion runs these steps in that order.
 */
#include "module_version.h"

#include <link.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/module.h"

namespace opalgate {

namespace {

// Bounds on what a module file may make the reader do.
constexpr uint64_t kMaxSections = 1u << 20;
// A version section larger than this is refused; the block KS_VERSION_RESOURCE emits is 64 bytes.
constexpr uint64_t kMaxVersionBlock = 4096;
// SHT_NOBITS: the section takes no bytes in the file, so its offset has nothing to read.
constexpr uint32_t kShtNobits = 8;
// SHN_XINDEX in e_shstrndx means the real string table index is in the sh_link of section 0.
constexpr uint16_t kShnXindex = 0xFFFF;

// Decoding byte by byte works whatever the host's byte order or alignment; bytes 0x34 0x12 give
// 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Holds only what the search needs: sh_name (an offset into the section name table), sh_type,
// sh_link, sh_offset and sh_size.
struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint32_t link = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The layout of one ELF class: where the header keeps the section table and
// where a section header keeps its fields.
struct ElfLayout {
  // Set from e_ident[EI_CLASS]: 2 is 64-bit and 1 is 32-bit.
  bool is64 = true;
  size_t headerSize() const { return is64 ? 64 : 52; }
  // The smallest entry size that still holds every field section() reads; a smaller e_shentsize is
  // refused.
  size_t minSectionHeader() const { return is64 ? 64 : 40; }
  uint64_t shoff(const uint8_t* h) const { return is64 ? le64(h + 0x28) : le32(h + 0x20); }
  uint16_t shentsize(const uint8_t* h) const { return le16(h + (is64 ? 0x3A : 0x2E)); }
  uint16_t shnum(const uint8_t* h) const { return le16(h + (is64 ? 0x3C : 0x30)); }
  uint16_t shstrndx(const uint8_t* h) const { return le16(h + (is64 ? 0x3E : 0x32)); }
  // sh_name and sh_type open the entry in both classes. In 64-bit files sh_flags and sh_addr take
  // 8 bytes each, which puts sh_offset at 24 rather than 16.
  Section section(const uint8_t* s) const {
    Section r;
    r.name = le32(s);
    r.type = le32(s + 4);
    if (is64) {
      r.offset = le64(s + 24);
      r.size = le64(s + 32);
      r.link = le32(s + 40);
    } else {
      r.offset = le32(s + 16);
      r.size = le32(s + 20);
      r.link = le32(s + 24);
    }
    return r;
  }
};

// Case folding covers ASCII letters only; other bytes must match exactly, so "KESSAVIC.SO" equals
// "kessavic.so".
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool endsWithIgnoringCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         sameNameIgnoringCase(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

// Reads e_ident first to choose the class, then the full header, then the section entries one at a
// time through `readAt`. An entry that cannot be read ends the search with nullopt. A name that
// does not fit in the string table, or cannot be read, only skips that section.
std::optional<std::vector<uint8_t>> FindVersionInfo(const FileReader& readAt) {
  std::array<uint8_t, 64> header{};
  if (!readAt(0, 16, header.data())) return std::nullopt;
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
    return std::nullopt;
  // EI_DATA must be 1, little-endian, which is the order the le helpers decode.
  if (header[5] != 1) return std::nullopt;  // little-endian only
  ElfLayout elf;
  if (header[4] == 1)
    elf.is64 = false;
  else if (header[4] != 2)
    return std::nullopt;
  // The header is read again now that its size is known; both sizes fit the 64-byte array.
  if (!readAt(0, elf.headerSize(), header.data())) return std::nullopt;

  const uint64_t shoff = elf.shoff(header.data());
  const uint64_t entsize = elf.shentsize(header.data());
  // An e_shoff of 0 means there is no section table. The 256-byte cap bounds the entry buffer.
  if (shoff == 0 || entsize < elf.minSectionHeader() || entsize > 256) return std::nullopt;
  std::vector<uint8_t> entry(entsize);
  auto sectionAt = [&](uint64_t index) -> std::optional<Section> {
    // Keeps shoff + index * entsize from wrapping. With shoff = UINT64_MAX - 10 and entsize 64,
    // only index 0 passes.
    if (index > (UINT64_MAX - shoff) / entsize) return std::nullopt;
    if (!readAt(shoff + index * entsize, entsize, entry.data())) return std::nullopt;
    return elf.section(entry.data());
  };

  // Extended numbering: section 0 holds the real count and string table index.
  uint64_t count = elf.shnum(header.data());
  uint64_t strndx = elf.shstrndx(header.data());
  // With more sections than e_shnum can hold, e_shnum is 0 and the count sits in the sh_size of
  // section 0.
  if (count == 0 || strndx == kShnXindex) {
    std::optional<Section> zero = sectionAt(0);
    if (!zero) return std::nullopt;
    if (count == 0) count = zero->size;
    if (strndx == kShnXindex) strndx = zero->link;
  }
  // kMaxSections bounds the loop below, and the string table index must name a real section.
  if (count == 0 || count > kMaxSections || strndx >= count) return std::nullopt;
  std::optional<Section> strtab = sectionAt(strndx);
  if (!strtab || strtab->type == kShtNobits) return std::nullopt;

  constexpr std::string_view wanted(KS_VERSION_SECTION);
  // One byte longer than ".ksversion", so a single read checks both the text and its terminating
  // NUL. A name like ".ksversionx" fails on that last byte.
  std::array<char, wanted.size() + 1> name{};
  // Starts at 1 because section 0 is the null entry. The first section whose name matches decides
  // the result.
  for (uint64_t i = 1; i < count; ++i) {
    std::optional<Section> s = sectionAt(i);
    if (!s) return std::nullopt;
    // The name, with its terminating NUL, must lie inside the string table.
    if (s->name >= strtab->size || strtab->size - s->name < name.size()) continue;
    if (!readAt(strtab->offset + s->name, name.size(), reinterpret_cast<uint8_t*>(name.data())))
      continue;
    if (std::string_view(name.data(), wanted.size()) != wanted || name[wanted.size()] != '\0')
      continue;

    // A matching section that takes no file bytes, is shorter than the 8-byte block header or
    // exceeds the cap ends the search; later sections are not tried.
    if (s->type == kShtNobits || s->size < 8 || s->size > kMaxVersionBlock) return std::nullopt;
    std::vector<uint8_t> block(s->size);
    if (!readAt(s->offset, block.size(), block.data())) return std::nullopt;
    // wLength opens the block, and the block is cut to it. A 68-byte section with wLength 64
    // returns 64 bytes.
    const uint16_t length = le16(block.data());
    if (length < 8 || length > block.size()) return std::nullopt;
    block.resize(length);
    return block;
  }
  return std::nullopt;
}

// The file size is measured once, and the reader refuses any range beyond it. clear() drops the
// eof or fail state a failed read left behind, so later seeks still work.
std::optional<std::vector<uint8_t>> ReadFileVersionInfo(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return std::nullopt;
  const uint64_t fileSize = static_cast<uint64_t>(end);
  return FindVersionInfo([&](uint64_t offset, size_t size, uint8_t* out) {
    // Subtracting avoids overflow in offset + size. With fileSize 100, offset 90 and size 16, 16 >
    // 10 and the read is refused.
    if (offset > fileSize || size > fileSize - offset) return false;
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)));
  });
}

// The block must hold the 8-byte header plus the 52-byte record, and wValueLength must equal 52.
// The fields are decoded in declaration order and copied into `info`.
bool QueryFixedFileInfo(const std::vector<uint8_t>& block, VS_FIXEDFILEINFO* info) {
  if (block.size() < 8 + KS_VS_FIXEDFILEINFO_SIZE) return false;
  if (le16(block.data() + 2) != KS_VS_FIXEDFILEINFO_SIZE) return false;
  const uint8_t* p = block.data() + 8;
  uint32_t fields[KS_VS_FIXEDFILEINFO_SIZE / 4];
  for (size_t i = 0; i < std::size(fields); ++i) fields[i] = le32(p + 4 * i);
  static_assert(sizeof fields == sizeof(VS_FIXEDFILEINFO));
  std::memcpy(info, fields, sizeof fields);
  return true;
}

// The first translation entry follows the value at 8 + wValueLength: in a 64-byte block, 8 + 52 =
// 60 holds the language and 62 the code page. wTranslations, at offset 6, must be nonzero.
bool QueryTranslation(const std::vector<uint8_t>& block, uint16_t* language, uint16_t* codePage) {
  if (block.size() < 8) return false;
  const size_t at = 8 + static_cast<size_t>(le16(block.data() + 2));
  if (le16(block.data() + 6) == 0 || block.size() < at + 4) return false;
  *language = le16(block.data() + at);
  *codePage = le16(block.data() + at + 2);
  return true;
}

std::string LoadedModuleFile(const char* name) {
  if (!name) return plat::ExecutablePath();
  struct Search {
    std::string_view wanted;
    std::string alias;  // "x.so" for "x.dll": settings written for Windows name ".dll"
    std::string found;
  } search{name, {}, {}};
  // "Kessavic.dll" also matches "Kessavic.so"; a name without ".dll" is matched only as given.
  if (endsWithIgnoringCase(search.wanted, ".dll"))
    search.alias = std::string(search.wanted.substr(0, search.wanted.size() - 4)) + ".so";
  // dl_iterate_phdr visits each loaded object, and a nonzero callback result stops the walk, so
  // the first match wins. Objects with an empty name are skipped.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        std::string_view path(info->dlpi_name);
        const size_t slash = path.rfind('/');
        const std::string_view file =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (sameNameIgnoringCase(file, s->wanted) ||
            (!s->alias.empty() && sameNameIgnoringCase(file, s->alias))) {
          s->found = std::string(path);
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

// The base record starts zeroed, so FileMajor() is 0 until a read succeeds.
CModuleVersion::CModuleVersion() : VS_FIXEDFILEINFO{} {}

CModuleVersion::~CModuleVersion() = default;

bool CModuleVersion::ReadModuleVersion(const char* moduleName) {
  // The fixed info and the code page are reset first, so a failed read leaves a zero version and
  // code page 1252.
  translation_.codePage = 1252;
  static_cast<VS_FIXEDFILEINFO&>(*this) = VS_FIXEDFILEINFO{};
  const std::string file = LoadedModuleFile(moduleName);
  if (file.empty()) return false;
  std::optional<std::vector<uint8_t>> block = ReadFileVersionInfo(file);
  if (!block) return false;
  // The block is kept even when the checks below fail.
  versionInfo_ = std::make_unique<std::vector<uint8_t>>(std::move(*block));
  if (!QueryFixedFileInfo(*versionInfo_, this)) return false;
  uint16_t language = 0, codePage = 0;
  // The translation is replaced only when the block carries one.
  if (QueryTranslation(*versionInfo_, &language, &codePage)) translation_ = {language, codePage};
  // The fixed-info fields are already filled even when the signature check fails.
  return dwSignature == KS_VS_FFI_SIGNATURE;
}

}  // namespace opalgate
