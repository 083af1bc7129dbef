// Self-registration writes exactly the class, ProgID, type library and
// interface keys, and unregistration removes exactly those.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "registration.h"
#include "test_root.h"

namespace {

using plat::Hive;

// The module path contains a space, so the InprocServer32 and win32 values must hold it whole, and
// the HELPDIR value is expected to be its folder, "/opt/web cache", with the space kept.
const std::string kModule = "/opt/web cache/Opalgate20961.so";
// The key path below ClassesRoot. Every name in kClassTree is built on it, and tree(kClass) starts
// its walk from it.
const std::string kClass = "CLSID\\{1D8CF72F-DFB8-42de-B215-2A37CC4C407B}";

// Every key below `root` (itself included) with its values, as "name=text".
void collect(const std::string& path, std::map<std::string, std::vector<std::string>>* out) {
  // A key that cannot be opened adds nothing and ends that branch, so a root that does not exist
  // gives an empty map.
  auto key = plat::RegKey::Open(Hive::ClassesRoot, path);
  if (!key) return;
  std::vector<plat::RegValue> values;
  key->Values(&values);
  // The entry is made before any value is read, so a key with no values still appears as an empty
  // list, as Programmable, Control and Insertable are expected to.
  auto& list = (*out)[path];
  // The default value has an empty name and so shows as "=text", for example "=1.0" for the
  // Version key.
  for (const plat::RegValue& v : values) list.push_back(v.name + "=" + v.text);
  std::vector<std::string> subkeys;
  key->SubKeys(&subkeys);
  // Subkey paths are joined with a backslash, the same form the expected trees use, such as kClass
  // + "\\MiscStatus\\1".
  for (const std::string& s : subkeys) collect(path + "\\" + s, out);
}

// The result is compared to a whole expected map, so any extra key, missing key or changed value
// fails. A key's values are compared in the order Values() lists them.
std::map<std::string, std::vector<std::string>> tree(const std::string& root) {
  std::map<std::string, std::vector<std::string>> out;
  collect(root, &out);
  return out;
}

using Tree = std::map<std::string, std::vector<std::string>>;

// The keys of the registry script, as the design lists them.
const Tree kClassTree = {
    {kClass, {"=HOpalgate20961 Class"}},
    {kClass + "\\ProgID", {"=Opalgate.HOpalgate20961.1"}},
    {kClass + "\\VersionIndependentProgID", {"=Opalgate.HOpalgate20961"}},
    {kClass + "\\Programmable", {}},
    {kClass + "\\Control", {}},
    {kClass + "\\Insertable", {}},
    {kClass + "\\InprocServer32", {"=" + kModule, "ThreadingModel=Apartment"}},
    {kClass + "\\ToolboxBitmap32", {"=" + kModule + ", 102"}},
    {kClass + "\\MiscStatus", {"=0"}},
    {kClass + "\\MiscStatus\\1", {"=131473"}},
    {kClass + "\\TypeLib", {"={AD75728C-8ED5-4c30-8F5D-40A555EFDFC7}"}},
    {kClass + "\\Version", {"=1.0"}},
};
// Both ProgID roots name the same class and map back to its id. Only the version-independent one
// has a CurVer subkey, and it points to the versioned ProgID.
const Tree kProgIdTree = {
    {"Opalgate.HOpalgate20961.1", {"=HOpalgate20961 Class"}},
    {"Opalgate.HOpalgate20961.1\\CLSID", {"={1D8CF72F-DFB8-42de-B215-2A37CC4C407B}"}},
};
const Tree kIndependentProgIdTree = {
    {"Opalgate.HOpalgate20961", {"=HOpalgate20961 Class"}},
    {"Opalgate.HOpalgate20961\\CLSID", {"={1D8CF72F-DFB8-42de-B215-2A37CC4C407B}"}},
    {"Opalgate.HOpalgate20961\\CurVer", {"=Opalgate.HOpalgate20961.1"}},
};
// The key name is written with upper-case hex, while kClassTree's TypeLib value keeps the
// lower-case form. Values are compared as exact text, so each spelling is checked as written.
const std::string kTypeLib = "TypeLib\\{AD75728C-8ED5-4C30-8F5D-40A555EFDFC7}";
const std::string kInterface = "Interface\\{C23E09FD-F651-4236-839B-CF62D826E241}";
const Tree kTypeLibTree = {
    {kTypeLib, {}},
    {kTypeLib + "\\1.0", {"=Opalgate20961 1.0 Type Library"}},
    {kTypeLib + "\\1.0\\0", {}},
    {kTypeLib + "\\1.0\\0\\win32", {"=" + kModule}},
    {kTypeLib + "\\1.0\\FLAGS", {"=0"}},
    {kTypeLib + "\\1.0\\HELPDIR", {"=/opt/web cache"}},
};
const Tree kInterfaceTree = {
    {kInterface, {"=IHOpalgate"}},
    {kInterface + "\\ProxyStubClsid", {"={00020424-0000-0000-C000-000000000046}"}},
    {kInterface + "\\ProxyStubClsid32", {"={00020424-0000-0000-C000-000000000046}"}},
    {kInterface + "\\TypeLib", {"={AD75728C-8ED5-4C30-8F5D-40A555EFDFC7}", "Version=1.0"}},
};

// Each test gets its own TempRoot member, built before the test body runs and destroyed after it.
class Registration : public ::testing::Test {
 protected:
  kstest::TempRoot root;

  // The five roots are walked one at a time. The versioned ProgID is a sibling key of the
  // version-independent one, not a subkey of it, so neither tree picks up the other.
  void expectRegistered() {
    EXPECT_EQ(tree(kClass), kClassTree);
    EXPECT_EQ(tree("Opalgate.HOpalgate20961.1"), kProgIdTree);
    EXPECT_EQ(tree("Opalgate.HOpalgate20961"), kIndependentProgIdTree);
    EXPECT_EQ(tree(kTypeLib), kTypeLibTree);
    EXPECT_EQ(tree(kInterface), kInterfaceTree);
  }
};

TEST_F(Registration, WritesExactlyTheScriptAndTheTypeLibrary) {
  ASSERT_EQ(opalgate::RegisterServer(kModule), S_OK);
  expectRegistered();
}

// The first registration points at an old path, and the two extra keys sit below the class key.
// Because kClassTree lists neither of them, expectRegistered passes only if re-registering removes
// them and rewrites every path with kModule.
TEST_F(Registration, RegisteringTwiceLeavesOneSetAndDropsStaleClassKeys) {
  ASSERT_EQ(opalgate::RegisterServer("/old/place/Opalgate20961.so"), S_OK);
  ASSERT_TRUE(plat::RegKey::Create(Hive::ClassesRoot, kClass + "\\Stale"));
  ASSERT_TRUE(plat::RegKey::Create(Hive::ClassesRoot, kClass + "\\Control\\Leftover"));
  ASSERT_EQ(opalgate::RegisterServer(kModule), S_OK);
  // The type library's folder is the new one as well; the old version key is replaced.
  expectRegistered();
}

// An unrelated class id is created first. Unregistering must leave it and the CLSID root in place
// and remove only its own five roots.
TEST_F(Registration, UnregisteringRemovesItsKeysAndKeepsTheClsidRoot) {
  ASSERT_TRUE(
      plat::RegKey::Create(Hive::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}"));
  ASSERT_EQ(opalgate::RegisterServer(kModule), S_OK);
  ASSERT_EQ(opalgate::UnregisterServer(), S_OK);
  for (const std::string& gone : {kClass, std::string("Opalgate.HOpalgate20961.1"),
                                  std::string("Opalgate.HOpalgate20961"), kTypeLib, kInterface})
    EXPECT_FALSE(plat::RegKeyExists(Hive::ClassesRoot, gone)) << gone;
  EXPECT_TRUE(plat::RegKeyExists(Hive::ClassesRoot, "CLSID"));
  EXPECT_TRUE(
      plat::RegKeyExists(Hive::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}"));
  EXPECT_EQ(opalgate::UnregisterServer(), S_OK);  // nothing left to remove is no failure
}

}  // namespace
