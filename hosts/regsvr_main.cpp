// opalgate-regsvr: registers or unregisters a control module, as regsvr32 does.
#include <cstdio>
#include <string>

#include "dispatch_client.h"
#include "platform/command_line.h"

// Unregisters when -u, --unregister or a positional /u is given; exactly one MODULE is required.
int main(int argc, char** argv) {
  plat::cli::CommandLine line(
      "opalgate-regsvr",
      "usage: opalgate-regsvr [-u] MODULE\n"
      "Registers (or with -u unregisters) a control module under HKEY_CLASSES_ROOT.\n");
  line.Parser().addOption({{QStringLiteral("u"), QStringLiteral("unregister")},
                           QStringLiteral("Unregister instead (also /u).")});
  if (auto done = line.Parse(argc, argv)) return *done;
  bool unregister = line.IsSet(QStringLiteral("u"));
  std::string module;
  for (const std::string& a : line.Positional()) {
    // The regsvr32 spelling may come before or after the module path.
    if (a == "/u") {
      unregister = true;  // regsvr32's spelling
    } else if (module.empty()) {
      module = a;
    } else {
      // A second module path is a usage error rather than being registered too.
      return line.UsageError("more than one MODULE");
    }
  }
  if (module.empty()) return line.UsageError("no MODULE");
  std::string error;
  // Success prints nothing and exits 0; failure prints the error to stderr and exits 1.
  HRESULT hr = opalgate::client::RegisterModule(module, unregister, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opalgate-regsvr: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
