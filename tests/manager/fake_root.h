// A fake machine root per test: KS_ROOT points into a fresh folder that is
// removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Copying is deleted because two copies would each restore KS_ROOT and remove the same folder in
// their destructors.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-manager-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and creates the folder, which is why the
    // pattern is a mutable std::string.
    if (char* made = mkdtemp(pattern.data())) path_ = made;
    // Any earlier KS_ROOT is remembered so the destructor puts it back rather than unsetting it.
    if (const char* old = std::getenv("KS_ROOT")) old_ = old, had_ = true;
    setenv("KS_ROOT", path_.c_str(), 1);
    std::filesystem::create_directories(path_ / "tmp");
  }
  ~FakeRoot() {
    if (had_)
      setenv("KS_ROOT", old_.c_str(), 1);
    else
      unsetenv("KS_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Creates missing parent folders, writes the text in binary so "\r\n" stays byte for byte, and
  // returns the full path.
  std::filesystem::path Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
  std::string old_;
  bool had_ = false;
};
