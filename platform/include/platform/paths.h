// Every machine-wide location comes from here, so that a test can lay out a
// whole fake machine in a temporary folder by setting KS_ROOT (or one of the
// single overrides) and never touch the real one.
#pragma once

#include <filesystem>

namespace plat {

// Each location, with its override variable and its default:
//   KS_ROOT set: every default below becomes a folder under $KS_ROOT instead.
//   SysConfDir       KS_SYSCONF_DIR        the configured <sysconfdir>:     ($KS_ROOT/etc)
//                                          /etc for the /usr prefix
//   SystemDir        KS_SYSTEM_DIR         /usr/local/lib/kestrand/system   ($KS_ROOT/system)
//   ProgramFilesDir  KS_PROGRAM_FILES_DIR  /opt                             ($KS_ROOT/programfiles)
//   RegistryDir      KS_REGISTRY_DIR       /var/lib/kestrand/registry       ($KS_ROOT/registry)
//   UserDataDir      KS_USER_DATA_DIR      $XDG_DATA_HOME/kestrand          ($KS_ROOT/home/data)
//   UserConfigDir    KS_USER_CONFIG_DIR    $XDG_CONFIG_HOME/kestrand        ($KS_ROOT/home/config)
//   TempDir          KS_TEMP_DIR           $TMPDIR or /tmp                  ($KS_ROOT/tmp)
//   ReadersDir       KS_READERS_DIR        UserDataDir()/readers            ($KS_ROOT/readers)
// The values are read at each call (cheap), so a test may change them.
// The machine's configuration folder: Kestrand's settings are in kestrand/,
// the control's and the web bridge's in opalgate/.
std::filesystem::path SysConfDir();
std::filesystem::path SystemDir();
std::filesystem::path ProgramFilesDir();
std::filesystem::path RegistryDir();
std::filesystem::path UserDataDir();
std::filesystem::path UserConfigDir();
std::filesystem::path TempDir();
std::filesystem::path ReadersDir();

// The user's certificate store `name` ("MY"): a folder of DER files.
std::filesystem::path CertStoreDir(const char* name = "MY");

}  // namespace plat
