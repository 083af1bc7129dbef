// Tests that have outside programs (pkcs11-tool, gnutls-cli, modutil) load
// our PKCS#11 module. Built with AddressSanitizer the module needs the
// sanitizer's runtime loaded first in the loading process, which those
// programs do not have, so such tests run in the plain build only.
#pragma once

#include <gtest/gtest.h>

#if defined(KS_ASAN)
#define KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US() \
  GTEST_SKIP() << "outside programs cannot load a module built with AddressSanitizer"
#else
#define KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US() static_cast<void>(0)
#endif
