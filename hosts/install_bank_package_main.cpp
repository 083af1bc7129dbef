// ks-install-bank-package: lays out (or removes) the bank CSP package on the
// machine root (KS_ROOT or the single overrides move it), from built modules.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bank_package.h"
#include "csp_location.h"
#include "platform/command_line.h"

namespace {
const char* kUsage =
    "usage: ks-install-bank-package [--from DIR] [--tag TAG] [--reader NAME]\n"
    "                               [--press-button-timeout SECONDS] [--no-registry]\n"
    "                               [--settings RUControl.ini] [--group GROUP]\n"
    "       ks-install-bank-package --uninstall [--tag TAG]\n"
    "DIR defaults to this program's folder when the modules are there (a build),\n"
    "else the installed module folder.\n"
    "RUControl.ini is written 0600; run as root, it goes to root:GROUP with mode\n"
    "0640 when GROUP (default kestrand) exists: its members may read it.\n";
}

// When Parse answers an exit code (help, version or a bad option), the run ends with it before
// anything is installed or removed.
int main(int argc, char** argv) {
  plat::cli::CommandLine line("ks-install-bank-package", kUsage);
  QCommandLineParser& p = line.Parser();
  p.addOption({QStringLiteral("from"), QStringLiteral("Take the modules from DIR."),
               QStringLiteral("DIR")});
  p.addOption({QStringLiteral("tag"),
               QStringLiteral("The deployment's five-character tag (default 20961)."),
               QStringLiteral("TAG")});
  p.addOption({QStringLiteral("reader"), QStringLiteral("The reader module's name in the package."),
               QStringLiteral("NAME")});
  p.addOption({QStringLiteral("press-button-timeout"),
               QStringLiteral("PressButtonOverTime of RUControl.ini, in seconds."),
               QStringLiteral("SECONDS")});
  p.addOption({QStringLiteral("no-registry"), QStringLiteral("Do not write the provider key.")});
  p.addOption({QStringLiteral("settings"), QStringLiteral("Start RUControl.ini from this file."),
               QStringLiteral("RUControl.ini")});
  p.addOption({QStringLiteral("group"),
               QStringLiteral("The group that may read RUControl.ini (default kestrand)."),
               QStringLiteral("GROUP")});
  p.addOption({QStringLiteral("uninstall"), QStringLiteral("Remove the package.")});
  if (auto done = line.Parse(argc, argv)) return *done;
  // Every input is an option, so a leftover word is a usage error rather than being ignored.
  if (!line.Positional().empty())
    return line.UsageError("unexpected argument " + line.Positional().front());

  opalgate::package::PackageOptions o;
  // The default folder is set first so that --from, read below, replaces it.
  o.from = opalgate::package::DefaultModuleFolder();
  const bool uninstall = line.IsSet(QStringLiteral("uninstall"));
  // --no-registry can only turn registration off; without it registerProvider keeps the default of
  // PackageOptions.
  if (line.IsSet(QStringLiteral("no-registry"))) o.registerProvider = false;
  if (auto v = line.OptionalValue(QStringLiteral("from"))) o.from = *v;
  if (auto v = line.OptionalValue(QStringLiteral("settings"))) o.settingsFrom = *v;
  // An option that is not given leaves the matching PackageOptions field at its default, such as
  // the tag 20961 the help text names.
  if (auto v = line.OptionalValue(QStringLiteral("tag"))) o.tag = *v;
  if (auto v = line.OptionalValue(QStringLiteral("group"))) o.settingsGroup = *v;
  if (auto v = line.OptionalValue(QStringLiteral("reader"))) o.readerName = *v;
  // The timeout must be a plain decimal count of seconds that fits in 32 bits.
  if (auto v = line.OptionalValue(QStringLiteral("press-button-timeout"))) {
    char* end = nullptr;
    errno = 0;
    // strtoull sets end to the first byte it did not use and errno on overflow.
    const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    // Each test rejects one case: empty text, trailing text as in "30s" (end not at the NUL),
    // overflow, a leading minus (strtoull would accept "-1" and wrap it to a huge value) and
    // anything above 4294967295. "30" passes and becomes 30.
    if (v->empty() || *end || errno || v->front() == '-' || n > 0xFFFFFFFFull)
      return line.UsageError("--press-button-timeout needs a number of seconds");
    o.pressButtonTimeout = static_cast<uint32_t>(n);
  }
  std::string error;
  // Uninstalling needs only the tag; the other options are parsed and checked but not used.
  bool ok = uninstall ? opalgate::package::UninstallBankPackage(o.tag, &error)
                      : opalgate::package::InstallBankPackage(o, &error);
  // On failure the error text from the package code goes to stderr and the exit code is 1.
  if (!ok) {
    std::fprintf(stderr, "ks-install-bank-package: %s\n", error.c_str());
    return 1;
  }
  // The folder printed is the one PackageFolder derives from the tag, for both install and
  // removal.
  std::printf("%s %s\n", uninstall ? "removed" : "installed",
              opalgate::package::PackageFolder(o.tag).string().c_str());
  // The machine's own settings file wins over the package's: say so, or the
  // values just written would seem to be ignored.
  std::error_code ec;
  // The error_code form of exists is used, so a failure to check does not throw; it counts as no
  // file and no note is printed.
  const std::filesystem::path machine = opalgate::MachineRUControlIni();
  if (!uninstall && std::filesystem::exists(machine, ec))
    std::printf("note: the control reads its settings from %s on this machine\n",
                machine.string().c_str());
  // Reached only when the install or removal succeeded.
  return 0;
}
