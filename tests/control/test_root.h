// A fake machine root for one test: a fresh temporary folder set as KS_ROOT
// (the single overrides cleared), removed again afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kstest {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-opalgate-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made) root_ = made;
    for (const char* var :
         {"KS_SYSTEM_DIR", "KS_PROGRAM_FILES_DIR", "KS_REGISTRY_DIR", "KS_USER_DATA_DIR",
          "KS_USER_CONFIG_DIR", "KS_TEMP_DIR", "KS_READERS_DIR"})
      unsetenv(var);
    setenv("KS_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("KS_ROOT");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path programFiles() const { return root_ / "programfiles"; }
  std::filesystem::path system() const { return root_ / "system"; }

  // Creates a file (and its folders) with `content`.
  static void Touch(const std::filesystem::path& file, const std::string& content = "") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  std::filesystem::path root_;
};

// Where the build puts the modules (the software token's and the control).
inline std::filesystem::path BuildOut() { return KS_TEST_OUT_DIR; }

// The software token's modules the bank package is made of; tests that need
// them run only once the build has made them.
inline bool SoftTokenModulesBuilt() {
  std::error_code ec;
  const auto out = BuildOut();
  return std::filesystem::exists(out / "RUCSP20961.so", ec) &&
         std::filesystem::exists(out / "libkscard.so", ec) &&
         (std::filesystem::exists(out / "BXCommandLCD.so", ec) ||
          std::filesystem::exists(out / "BXCommand.so", ec));
}

}  // namespace kstest
