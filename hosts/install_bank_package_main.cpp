// ks-install-bank-package: lays out (or removes) the bank CSP package on the
// machine root (KS_ROOT or the single overrides move it), from built modules.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bank_package.h"

namespace {
const char* kUsage =
    "usage: ks-install-bank-package [--from DIR] [--tag TAG] [--reader NAME]\n"
    "                               [--press-button-timeout SECONDS] [--no-registry]\n"
    "                               [--settings RUControl.ini]\n"
    "       ks-install-bank-package --uninstall [--tag TAG]\n"
    "DIR defaults to this program's folder when the modules are there (a build),\n"
    "else the installed module folder.\n";
}

int main(int argc, char** argv) {
  opalgate::package::PackageOptions o;
  o.from = opalgate::package::DefaultModuleFolder();
  bool uninstall = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--uninstall") {
      uninstall = true;
    } else if (a == "--no-registry") {
      o.registerProvider = false;
    } else if (a == "--from" && (v = next())) {
      o.from = v;
    } else if (a == "--settings" && (v = next())) {
      o.settingsFrom = v;
    } else if (a == "--tag" && (v = next())) {
      o.tag = v;
    } else if (a == "--reader" && (v = next())) {
      o.readerName = v;
    } else if (a == "--press-button-timeout" && (v = next())) {
      char* end = nullptr;
      unsigned long n = std::strtoul(v, &end, 10);
      if (*end || n > 0xFFFFFFFFul) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      o.pressButtonTimeout = static_cast<uint32_t>(n);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::string error;
  bool ok = uninstall ? opalgate::package::UninstallBankPackage(o.tag, &error)
                      : opalgate::package::InstallBankPackage(o, &error);
  if (!ok) {
    std::fprintf(stderr, "ks-install-bank-package: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s %s\n", uninstall ? "removed" : "installed",
              opalgate::package::PackageFolder(o.tag).string().c_str());
  return 0;
}
