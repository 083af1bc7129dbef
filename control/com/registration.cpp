/*
 * Registers the control under the classes root. The fixed script writes the ProgIDs and the CLSID
 * key with its subkeys, putting the module path in place of %MODULE%, and then writes the type
 * library and interface keys that point back at the module. Entries marked forceRemove are deleted
 * before they are written again. Unregistering deletes the same trees, ignoring ones already gone.
 */
#include "registration.h"

#include <string_view>
#include <vector>

#include "opalgate_ids.h"
#include "platform/registry.h"

namespace opalgate {
namespace {

using plat::Hive;
using plat::RegStatus;

constexpr Hive kClasses = Hive::ClassesRoot;

// One line of the registry script: a key, optionally one value of it
// (`name` "" = the key's default value).
struct ScriptEntry {
  std::string key;
  // false: the key is only created, and name and value are ignored.
  bool hasValue;
  std::string name;
  std::string value;
  bool forceRemove;  // removed before it is written
};

// The next search starts after the inserted path, so a path that contains the token is not
// expanded again: "%MODULE%, 102" with "/opt/x.so" gives "/opt/x.so, 102".
std::string replaceModule(std::string text, const std::string& modulePath) {
  constexpr std::string_view token = "%MODULE%";
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + modulePath.size()))
    text.replace(at, token.size(), modulePath);
  return text;
}

std::string classKey() { return std::string("CLSID\\") + kClsidText; }

// Order matters: the class key is deleted and recreated before its subkeys, so it has to come
// before them, and the keys written after it rebuild what the deletion took away.
std::vector<ScriptEntry> script() {
  const std::string cls = classKey();
  return {
      {kProgId, true, "", kClassDescription, false},
      {std::string(kProgId) + "\\CLSID", true, "", kClsidText, false},
      {kVersionIndependentProgId, true, "", kClassDescription, false},
      {std::string(kVersionIndependentProgId) + "\\CLSID", true, "", kClsidText, false},
      {std::string(kVersionIndependentProgId) + "\\CurVer", true, "", kProgId, false},
      {cls, true, "", kClassDescription, true},
      {cls + "\\ProgID", true, "", kProgId, false},
      {cls + "\\VersionIndependentProgID", true, "", kVersionIndependentProgId, false},
      {cls + "\\Programmable", false, "", "", true},
      {cls + "\\InprocServer32", true, "", "%MODULE%", false},
      {cls + "\\InprocServer32", true, "ThreadingModel", "Apartment", false},
      {cls + "\\Control", false, "", "", true},
      {cls + "\\Insertable", false, "", "", true},
      {cls + "\\ToolboxBitmap32", true, "", "%MODULE%, " + std::to_string(kToolboxBitmapId), true},
      {cls + "\\MiscStatus", true, "", "0", false},
      {cls + "\\MiscStatus\\1", true, "", "131473", false},
      {cls + "\\TypeLib", true, "", kLibidText, false},
      {cls + "\\Version", true, "", "1.0", false},
  };
}

// NotFound on the delete counts as success, so a first registration goes through.
bool writeEntry(const ScriptEntry& e, const std::string& modulePath) {
  if (e.forceRemove) {
    RegStatus st = plat::RegDeleteTree(kClasses, e.key);
    if (st != RegStatus::Ok && st != RegStatus::NotFound) return false;
  }
  auto key = plat::RegKey::Create(kClasses, e.key);
  if (!key) return false;
  if (!e.hasValue) return true;
  return key->SetString(e.name, replaceModule(e.value, modulePath)) == RegStatus::Ok;
}

bool removeTree(const std::string& key) {
  RegStatus st = plat::RegDeleteTree(kClasses, key);
  return st == RegStatus::Ok || st == RegStatus::NotFound;
}

std::string typeLibKey() { return "TypeLib\\" + com::FormatGuid(LIBID_OPALGATELib); }
std::string typeLibVersionKey() {
  return typeLibKey() + "\\" + std::to_string(kTypeLibMajor) + "." + std::to_string(kTypeLibMinor);
}
std::string interfaceKey() { return "Interface\\" + com::FormatGuid(IID_IHOpalgate); }

// What RegisterTypeLib records for a type library kept inside the module and
// its one dual interface (marshalled by the universal marshaler). No separate
// type library file exists here: the path is the module's own.
bool registerTypeLib(const std::string& modulePath) {
  // The part before the last '/' is kept, and a path with no '/' gives an empty value:
  // "/opt/og/lib.so" gives "/opt/og".
  std::string helpDir =
      modulePath.substr(0, modulePath.rfind('/') == std::string::npos ? 0 : modulePath.rfind('/'));
  const std::string version = typeLibVersionKey();
  const std::string iface = interfaceKey();
  const std::string libid = com::FormatGuid(LIBID_OPALGATELib);
  // Both ProxyStubClsid values name CLSID_PSOAInterface.
  const std::string marshaler = com::FormatGuid(CLSID_PSOAInterface);
  const std::vector<ScriptEntry> entries = {
      {version, true, "", kTypeLibHelpString, false},
      {version + "\\0\\win32", true, "", modulePath, false},
      {version + "\\FLAGS", true, "", "0", false},
      {version + "\\HELPDIR", true, "", helpDir, false},
      {iface, true, "", kInterfaceName, true},
      {iface + "\\ProxyStubClsid", true, "", marshaler, false},
      {iface + "\\ProxyStubClsid32", true, "", marshaler, false},
      {iface + "\\TypeLib", true, "", libid, false},
      {iface + "\\TypeLib", true, "Version", "1.0", false},
  };
  // The first failure stops the loop; entries already written stay written.
  for (const ScriptEntry& e : entries)
    if (!writeEntry(e, modulePath)) return false;
  return true;
}

bool unregisterTypeLib() {
  // The interface key goes first, and a key that is already missing counts as removed.
  if (!removeTree(interfaceKey()) || !removeTree(typeLibVersionKey())) return false;
  // The library's key goes too once no other version is registered under it.
  if (auto lib = plat::RegKey::Open(kClasses, typeLibKey())) {
    std::vector<std::string> versions;
    // If the subkeys cannot be listed, the library key is kept and the call still succeeds.
    if (lib->SubKeys(&versions) == RegStatus::Ok && versions.empty())
      return removeTree(typeLibKey());
  }
  return true;
}

}  // namespace

HRESULT RegisterServer(const std::string& modulePath) {
  // An empty path is rejected before anything is written.
  if (modulePath.empty()) return SELFREG_E_CLASS;
  for (const ScriptEntry& e : script())
    if (!writeEntry(e, modulePath)) return SELFREG_E_CLASS;
  return registerTypeLib(modulePath) ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT UnregisterServer() {
  // The && stops at the first failed removal, so the trees after it stay.
  bool ok = removeTree(kProgId) && removeTree(kVersionIndependentProgId) && removeTree(classKey());
  if (!ok) return SELFREG_E_CLASS;
  return unregisterTypeLib() ? S_OK : SELFREG_E_TYPELIB;
}

}  // namespace opalgate
