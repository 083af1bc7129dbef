// The browser side of the web bridge as built: the page library's method
// table against the control's, and the extension's manifests against the
// fixed names the host's manifests and the pages rely on.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "method_table.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string rather than an error. Callers then fail on
// a missing table or JSON that does not parse.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON literal between the library's table markers.
json pageTable(const std::string& library) {
  // A missing marker, or an end marker before the begin, gives a null json. With exceptions off,
  // bad JSON between the markers parses to a discarded value. Both fail the is_array check.
  const std::string begin = "/* BEGIN IHOpalgate METHODS */", end = "/* END IHOpalgate METHODS */";
  const size_t from = library.find(begin);
  const size_t to = library.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return json();
  return json::parse(library.substr(from + begin.size(), to - from - begin.size()), nullptr, false);
}

// Each row is [name, parameter names, required count] and must match the control's method at the
// same index, so the two tables must keep the same order.
TEST(PageLibrary, MethodTableMatchesTheControl) {
  const json table = pageTable(readFile(fs::path(KS_WEB_SOURCE_DIR) / "page" / "opalgate.js"));
  ASSERT_TRUE(table.is_array()) << "no JSON table between the markers of opalgate.js";
  const auto methods = opalgate::Methods();
  ASSERT_EQ(table.size(), methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    const opalgate::MethodInfo& m = methods[i];
    SCOPED_TRACE(m.name);
    const json& row = table[i];
    ASSERT_TRUE(row.is_array() && row.size() == 3 && row[0].is_string() && row[1].is_array() &&
                row[2].is_number_unsigned())
        << row.dump();
    EXPECT_EQ(row[0].get<std::string>(), m.name);
    EXPECT_EQ(row[1].size(), m.InputCount());
    EXPECT_EQ(row[2].get<size_t>(), m.RequiredInputCount());
    for (size_t p = 0; p < row[1].size() && p < m.InputCount(); ++p)
      EXPECT_EQ(row[1][p], m.Params()[p].name);
  }
}

// The Chromium ID is the first 128 bits of SHA-256 of the manifest's public
// key, written with the letters a-p; the host's manifest allows that ID only.
std::string chromiumExtensionId(const std::string& keyBase64) {
  // A buffer as long as the input always suffices, since every four base64 characters decode to at
  // most three bytes.
  std::string der(keyBase64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(keyBase64.data()),
                                static_cast<int>(keyBase64.size()));
  if (n <= 0) return {};
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = keyBase64.size(); i > 0 && keyBase64[i - 1] == '='; --i) --size;
  der.resize(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr)) return {};
  std::string id;
  // Each half-byte of the first 16 digest bytes maps to a letter from a (0) to p (15), so a byte
  // 0x3C gives "dm".
  for (unsigned i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    id.push_back(static_cast<char>('a' + (digest[i] & 0xF)));
  }
  return id;
}

// Both flavours must share the manifest version, the project's version, the single nativeMessaging
// permission and the same content script entry. Only the background entry and the ID differ.
TEST(PageLibrary, ExtensionManifestsCarryTheFixedNames) {
  const fs::path out = fs::path(KS_WEB_OUT_DIR) / "extension";
  const json expectedScript = {
      {"matches", {"https://*/*", "http://127.0.0.1/*", "http://localhost/*"}},
      {"js", {"content.js"}},
      {"run_at", "document_start"},
      {"all_frames", true}};
  for (const char* flavour : {"chromium", "firefox"}) {
    SCOPED_TRACE(flavour);
    const json manifest = json::parse(readFile(out / flavour / "manifest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest.value("manifest_version", 0), 3);
    EXPECT_EQ(manifest.value("version", ""), KS_PROJECT_VERSION);
    EXPECT_EQ(manifest["permissions"], json({"nativeMessaging"}));
    EXPECT_EQ(manifest["content_scripts"], json::array({expectedScript}));
    for (const char* file : {"content.js", "background.js"})
      EXPECT_TRUE(fs::is_regular_file(out / flavour / file)) << file;
  }
  const json chromium = json::parse(readFile(out / "chromium" / "manifest.json"), nullptr, false);
  EXPECT_EQ(chromium["background"], json({{"service_worker", "background.js"}}));
  ASSERT_TRUE(chromium["key"].is_string());
  // The key must hash to the fixed ID written in the expected string, the same text the origin
  // test refuses as a chrome-extension origin.
  EXPECT_EQ(chromiumExtensionId(chromium["key"].get<std::string>()),
            "ehhibkoigjohflkjpbjiombbnnmhjcod");

  const json firefox = json::parse(readFile(out / "firefox" / "manifest.json"), nullptr, false);
  EXPECT_EQ(firefox["background"], json({{"scripts", {"background.js"}}}));
  // Firefox takes its extension ID from this setting in the manifest rather than from a key.
  EXPECT_EQ(firefox["browser_specific_settings"]["gecko"]["id"], "opalgate-bridge@kestrand");
}

}  // namespace
