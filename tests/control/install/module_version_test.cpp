// The version resource read back from module files: the probes built with a
// given version, the control module itself, and files that are not ours.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "module_version.h"
#include "platform/module.h"
#include "test_root.h"

namespace {

using opalgate::CModuleVersion;

// Checks the version-record reader against the probe modules, the control module and files that
// lack a record. ReadFileVersionInfo reads a file's block, and QueryFixedFileInfo and
// QueryTranslation decode it. FindVersionInfo works through a reader supplied by the caller, which
// findIn backs with an in-memory copy so that bytes of the ELF header can be damaged or the file
// cut short. CModuleVersion finds a loaded module by name and reads its record.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The reader refuses any range outside bytes; comparing size with bytes.size() - offset avoids the
// overflow that offset + size could cause.
std::optional<std::vector<uint8_t>> findIn(const std::vector<uint8_t>& bytes) {
  return opalgate::FindVersionInfo([&](uint64_t offset, size_t size, uint8_t* out) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, out);
    return true;
  });
}

struct Expected {
  const char* file;
  uint32_t ms, ls;  // 4.0.0.0, 3.9.9.9, 2.0.2013.4231 (2013 = 0x7DD, 4231 = 0x1087)
};

TEST(ModuleVersionTest, RecordsOfOurModules) {
  // Each version word holds two 16-bit parts, high then low: 0x00030009 with 0x00090009 reads as
  // 3.9.9.9.
  const Expected cases[] = {
      {PROBE_V4, 0x00040000, 0x00000000},
      {PROBE_V3, 0x00030009, 0x00090009},
      {OPALGATE_MODULE, 0x00020000, 0x07DD1087},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.file);
    auto block = opalgate::ReadFileVersionInfo(e.file);
    ASSERT_TRUE(block);
    VS_FIXEDFILEINFO info{};
    ASSERT_TRUE(opalgate::QueryFixedFileInfo(*block, &info));
    EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info.dwFileVersionMS, e.ms);
    EXPECT_EQ(info.dwFileVersionLS, e.ls);
    EXPECT_EQ(info.dwProductVersionMS, e.ms);
    uint16_t language = 0, codePage = 0;
    ASSERT_TRUE(opalgate::QueryTranslation(*block, &language, &codePage));
    // Every record here carries language 0x0804 with code page 936.
    EXPECT_EQ(language, 0x0804);
    EXPECT_EQ(codePage, 936);
  }
}

TEST(ModuleVersionTest, FilesWithoutARecord) {
  kstest::TempRoot root;
  const auto text = root.path() / "text.so";
  kstest::TempRoot::Touch(text, "not an ELF file at all");
  EXPECT_FALSE(opalgate::ReadFileVersionInfo(text));
  EXPECT_FALSE(opalgate::ReadFileVersionInfo(root.path() / "missing.so"));
  EXPECT_FALSE(opalgate::ReadFileVersionInfo("/proc/self/exe"));  // an ELF file without the section
}

TEST(ModuleVersionTest, DamagedFilesAreRefused) {
  const std::vector<uint8_t> good = fileBytes(PROBE_V4);
  ASSERT_TRUE(findIn(good));
  struct Damage {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // Offsets follow the 64-bit ELF header: 1 lies in the magic, 4 is the class, 5 the data
  // encoding, 0x28 the section table offset, 0x3A the section entry size and 0x3E the string table
  // index.
  const Damage cases[] = {
      {"magic", 1, {'X'}},
      {"big-endian", 5, {2}},
      {"unknown class", 4, {9}},
      {"section table past the end", 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"section entry too small", 0x3A, {8, 0}},
      {"string table index past the count", 0x3E, {0xFE, 0xFF}},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> bad = good;
    std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(d.at));
    EXPECT_FALSE(findIn(bad)) << d.what;
  }
  // Cut anywhere: refused or read, never read out of bounds.
  for (size_t n = 0; n < good.size(); n += 61)
    findIn(std::vector<uint8_t>(good.begin(), good.begin() + n));
}

TEST(ModuleVersionTest, ReadsTheLoadedModuleByName) {
  CModuleVersion version;
  // Before the probe is loaded no module matches the name, and the translation keeps the default
  // code page 1252.
  EXPECT_FALSE(version.ReadModuleVersion("Kessavic.dll"));  // not loaded yet
  EXPECT_EQ(version.GetTranslation().codePage, 1252);
  {
    auto probe = plat::Module::Load(PROBE_V3, nullptr);
    ASSERT_TRUE(probe);
    // The lookup ignores case, and the .dll name finds the loaded probe file.
    EXPECT_EQ(opalgate::LoadedModuleFile("KESSAVIC.DLL"), PROBE_V3);
    ASSERT_TRUE(version.ReadModuleVersion("Kessavic.dll"));
    EXPECT_EQ(version.FileMajor(), 3);
    EXPECT_EQ(version.dwFileVersionLS, 0x00090009u);
    EXPECT_EQ(version.GetTranslation().langId, 0x0804);
    EXPECT_EQ(version.GetTranslation().codePage, 936);
  }
  // Freed: no longer found, and the old values are gone.
  EXPECT_FALSE(version.ReadModuleVersion("Kessavic.dll"));
  // A failed read resets the values from the earlier successful read.
  EXPECT_EQ(version.dwFileVersionMS, 0u);
  // The running program has no record.
  EXPECT_FALSE(version.ReadModuleVersion(nullptr));
}

}  // namespace
