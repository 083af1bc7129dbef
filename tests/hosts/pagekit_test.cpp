// The page developer's kit against the control: the checked-in method
// reference and types are what the generator writes from the method table
// today, the generator refuses meanings that do not match the table, and the
// types' error codes are the page library's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "method_table.h"
#include "run_process.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const fs::path kMeanings = fs::path(KS_SOURCE_DIR) / "docs" / "opalgate-method-meanings.json";

struct Generated {
  std::string output;
  int exitCode;
};
// RunProcess collects only standard output, so messages the generator writes to standard error are
// not in output. The library argument is passed only when non-empty.
Generated generate(const std::string& what, const fs::path& meanings,
                   const std::string& library = "") {
  std::vector<std::string> argv{PAGEKIT_GEN, what, meanings.string()};
  if (!library.empty()) argv.push_back(library);
  const auto r = kstest::RunProcess(argv);
  return {r.out, r.exitCode};
}

// Each generated text must match its checked-in file byte for byte, so any hand edit or stale
// table fails here.
TEST(PageKit, CheckedInReferenceTypesAndLibraryAreWhatTheTableGives) {
  const fs::path library = fs::path(KS_SOURCE_DIR) / "hosts/web/page/opalgate.js";
  for (const auto& [what, file] :
       {std::pair<std::string, fs::path>{"reference", "docs/opalgate-methods.md"},
        {"types", "hosts/web/page/opalgate.d.ts"},
        {"library", "hosts/web/page/opalgate.js"}}) {
    SCOPED_TRACE(file);
    // Only "library" mode gets the checked-in library as an extra argument.
    const Generated g = generate(what, kMeanings, what == "library" ? library.string() : "");
    ASSERT_EQ(g.exitCode, 0) << g.output;
    // Not EXPECT_EQ on the texts: a thousand-line diff helps nobody.
    EXPECT_TRUE(g.output == readFile(fs::path(KS_SOURCE_DIR) / file))
        << file << " is out of step with the method table or the meanings; build the target "
        << "opalgate_pagekit_files to write it again";
  }
}

// Meanings that do not fit the table stop the generator with a message
// naming what is wrong.
TEST(PageKit, GeneratorRefusesMeaningsOutOfStepWithTheTable) {
  // Each case starts from a copy of the real meanings and breaks exactly one thing, so the message
  // can only come from that break.
  const json good = json::parse(readFile(kMeanings));
  struct Case {
    const char* what;
    json meanings;
    const char* message;
  };
  std::vector<Case> cases;
  {
    json m = good;
    m.erase("VerifyPin");
    cases.push_back({"a method without meanings", m, "VerifyPin has no meanings"});
  }
  {
    json m = good;
    m["VerifyPinTwice"] = good["VerifyPin"];
    cases.push_back({"meanings of an unknown method", m, "\"VerifyPinTwice\""});
  }
  {
    json m = good;
    // 1011 is added to the codes without a matching message, and the message must name that code.
    m["LoginToken"]["codes"] = {1004, 1011};
    cases.push_back({"a code without a message", m, "1011"});
  }
  {
    json m = good;
    m["LoginTokenUI"]["dialogs"] = {"pin", "fingerprint"};
    cases.push_back({"an unknown dialog", m, "\"fingerprint\""});
  }
  {
    json m = good;
    m["GetDeviceCount"].erase("hr");
    cases.push_back({"a missing field", m, "GetDeviceCount"});
  }
  // One temporary root serves all cases; the meanings file is written again for each case.
  kstest::TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root.path() / "meanings.json";
    kstest::TempRoot::Touch(file, c.meanings.dump());
    // Both modes must refuse the same broken meanings.
    for (const char* what : {"reference", "types"}) {
      const auto r = kstest::RunProcess(
          {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PAGEKIT_GEN, what, file.string()});
      EXPECT_EQ(r.exitCode, 1) << what;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
  }
}

// The page library's own list of error codes, the keys of its MESSAGES.
std::set<std::string> libraryErrorCodes() {
  const std::string library = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/opalgate.js");
  // The block runs from the MESSAGES opening to the first "};" after it. If either marker is
  // missing the set is empty, which the caller's assertion catches.
  const size_t from = library.find("const MESSAGES = {");
  const size_t to = library.find("};", from);
  std::set<std::string> codes;
  if (from == std::string::npos || to == std::string::npos) return codes;
  const std::string block = library.substr(from, to - from);
  // Only quoted keys of lowercase letters and hyphens that start a line count, so quoted words
  // inside message texts are not taken as codes.
  const std::regex key(R"re(\n\s*"([a-z-]+)":)re");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), key);
       it != std::sregex_iterator(); ++it)
    codes.insert((*it)[1]);
  return codes;
}

TEST(PageKit, TypesAndReferenceNameTheLibrarysErrorCodes) {
  const std::set<std::string> library = libraryErrorCodes();
  ASSERT_TRUE(library.count("no-extension") && library.count("timeout") &&
              library.count("aborted"));
  const std::string types = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/opalgate.d.ts");
  // The union runs up to its first ';'. Every quoted lowercase-and-hyphen word inside it is a
  // declared code.
  const size_t from = types.find("type ErrorCode =");
  const size_t to = types.find(';', from);
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> declared;
  const std::string block = types.substr(from, to - from);
  const std::regex code(R"re("([a-z-]+)")re");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), code);
       it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1]);
  // The two sets must be equal, so an extra code in the types fails as much as a missing one.
  EXPECT_EQ(declared, library) << "add the code to kPageErrors of the generator";
  const std::string reference = readFile(fs::path(KS_SOURCE_DIR) / "docs/opalgate-methods.md");
  // The page README's table and the sample page's texts name every one too.
  const std::string readme = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/README.md");
  const std::string sample = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/sample/sample.js");
  // A code must appear as a table cell in the reference and the README, and as a key in the sample
  // page.
  for (const std::string& c : library) {
    EXPECT_NE(reference.find("| `" + c + "` |"), std::string::npos) << c;
    EXPECT_NE(readme.find("| `" + c + "` |"), std::string::npos) << "README: " << c;
    EXPECT_NE(sample.find("\"" + c + "\":"), std::string::npos) << "sample: " << c;
  }
}

// The kit has its own semantic version: the package's, the library's and the
// changelog's latest are one.
TEST(PageKit, PackageCarriesTheKitsVersionAndItsFiles) {
  const json package = json::parse(
      readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/package.json"), nullptr, false);
  ASSERT_TRUE(package.is_object());
  const std::string version = package.value("version", "");
  // Exactly three numeric parts with no leading zeros and no pre-release suffix; a missing version
  // is "" and fails.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))")))
      << version;
  const std::string library = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/opalgate.js");
  EXPECT_NE(library.find("const LIBRARY_VERSION = \"" + version + "\";"), std::string::npos);
  const std::string changelog = readFile(fs::path(KS_SOURCE_DIR) / "hosts/web/page/CHANGELOG.md");
  // The first "## " heading is the one taken as latest.
  const size_t latest = changelog.find("\n## ");
  ASSERT_NE(latest, std::string::npos);
  // For "1.2.3" this takes six characters after "## ", which must be "1.2.3\n". A heading with
  // anything after the version fails.
  EXPECT_EQ(changelog.substr(latest + 4, version.size() + 1), version + "\n");
  EXPECT_FALSE(package.contains("dependencies"));
  // Every path listed under "files" must exist; a package without "files" checks nothing.
  for (const json& file : package.value("files", json::array())) {
    const fs::path path = fs::path(KS_SOURCE_DIR) / "hosts/web/page" / file.get<std::string>();
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

}  // namespace
