#include "platform/paths.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

// The machine's configuration folder: its own variable wins, a fake root
// moves it to <root>/etc, and an installed program reads the configured
// folder (/etc for the /usr prefix), never a path of the build tree.
TEST(SysConfDir, OverrideThenFakeRootThenConfiguredFolder) {
  struct Case {
    const char* own;
    const char* root;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/conf", "/tmp/machine", "/srv/conf"},
      {nullptr, "/tmp/machine", "/tmp/machine/etc"},
      {"", "/tmp/machine", "/tmp/machine/etc"},  // empty counts as unset
      {nullptr, nullptr, KS_TEST_SYSCONFDIR},
  };
  for (const Case& c : cases) {
    plat_test::ScopedEnv own("KS_SYSCONF_DIR", c.own);
    plat_test::ScopedEnv root("KS_ROOT", c.root);
    EXPECT_EQ(plat::SysConfDir(), std::filesystem::path(c.want))
        << "KS_SYSCONF_DIR=" << (c.own ? c.own : "(unset)")
        << " KS_ROOT=" << (c.root ? c.root : "(unset)");
  }
}

}  // namespace
