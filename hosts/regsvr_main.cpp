// opalgate-regsvr: registers or unregisters a control module, as regsvr32 does.
#include <cstdio>
#include <string>

#include "dispatch_client.h"

int main(int argc, char** argv) {
  bool unregister = false;
  std::string module;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-u" || a == "/u")
      unregister = true;
    else if (module.empty())
      module = a;
    else
      module.clear(), i = argc;  // more than one module: usage
  }
  if (module.empty()) {
    std::fputs("usage: opalgate-regsvr [-u] MODULE\n", stderr);
    return 2;
  }
  std::string error;
  HRESULT hr = opalgate::client::RegisterModule(module, unregister, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opalgate-regsvr: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
