// Bytes -> a registry hive file: every key the file names can be opened,
// listed and read; a value written reads back as written; a file that is
// not a hive reads as empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_scratch.h"
#include "platform/registry.h"

namespace {

// The key paths the records of the input name (the "K"/"S"/"D" lines), at most a few.
std::vector<std::string> NamedKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < text.size() && keys.size() < 8) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view rest = line.substr(tab + 1);
    keys.emplace_back(rest.substr(0, rest.find('\t')));
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = [] {
    setenv("KS_REGISTRY_DIR", ks_fuzz::ScratchDir().c_str(), 1);
    return true;
  }();
  (void)rooted;
  ks_fuzz::WriteScratch("HKLM.reg", data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  int visited = 0;
  for (const std::string& path : NamedKeys(text)) {
    auto key = plat::RegKey::Open(plat::Hive::LocalMachine, path);
    if (!key) continue;
    std::vector<std::string> subKeys;
    key->SubKeys(&subKeys);
    std::vector<plat::RegValue> values;
    key->Values(&values);
    for (const plat::RegValue& v : values) {
      if (++visited > 32) break;
      std::string s;
      uint32_t n = 0;
      const plat::RegStatus rs = key->GetString(v.name, &s);
      const plat::RegStatus rd = key->GetDword(v.name, &n);
      if (v.type == plat::RegType::String && (rs != plat::RegStatus::Ok || s != v.text))
        std::abort();
      if (v.type == plat::RegType::Dword && (rd != plat::RegStatus::Ok || n != v.number))
        std::abort();
    }
    // A record with an empty path names the hive's root, whose children
    // are named alone.
    for (const std::string& sub : subKeys) {
      const std::string child = key->path().empty() ? sub : key->path() + "\\" + sub;
      if (!plat::RegKeyExists(plat::Hive::LocalMachine, child)) std::abort();
    }
  }

  // A write into whatever the file held survives the file's own form.
  std::string tail;
  for (char c : text.substr(0, 24))
    if (static_cast<unsigned char>(c) >= 0x20) tail += c;
  auto made = plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Fuzz");
  if (made && made->SetString(tail, tail) == plat::RegStatus::Ok) {
    std::string back;
    if (made->GetString(tail, &back) != plat::RegStatus::Ok || back != tail) std::abort();
  }
  return 0;
}
