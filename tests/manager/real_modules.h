// Binds the real middleware and reader modules of the build, as Kestrand's
// start-up does, through a manager INI in the fake machine root. Tests that
// use it define KS_MIDDLEWARE_MODULE and KS_READER_MODULE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_root.h"
#include "middleware_table.h"
#include "startup_values.h"

inline void BindRealModules(FakeRoot& root) {
  const std::filesystem::path ini =
      root.Write("bin/kestrand.ini", std::string("[Module]\nRel=") + KS_MIDDLEWARE_MODULE +
                                         "\nBXC=" + KS_READER_MODULE + "\n");
  LoadMiddleware(ini.c_str());
  ASSERT_TRUE(CheckBinding(Mw()).ok());
  ReadAppTitle();
  ReadStartupValues();
}
