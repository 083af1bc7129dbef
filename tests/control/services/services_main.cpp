// Sets up the fake machine before any test runs: the process's platform
// root, its time zone (UTC+8, no daylight saving) and the bank package.
#include <cstdlib>
#include <ctime>

#include "services_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const char* var :
       {"KS_SYSTEM_DIR", "KS_PROGRAM_FILES_DIR", "KS_REGISTRY_DIR", "KS_USER_DATA_DIR",
        "KS_USER_CONFIG_DIR", "KS_TEMP_DIR", "KS_READERS_DIR", "KS_MIDDLEWARE_INI"})
    unsetenv(var);
  setenv("KS_ROOT", services_test::Root().c_str(), 1);
  setenv("TZ", "CST-8", 1);
  tzset();
#ifndef SERVICES_NO_PACKAGE
  std::string error;
  if (!services_test::InstallPackage(&error)) {
    fprintf(stderr, "cannot lay out the bank package: %s\n", error.c_str());
    return 1;
  }
#endif
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(services_test::Root(), ec);
  return rc;
}
