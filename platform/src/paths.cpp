/*
 * Maps each well-known folder of the program to a path. That path comes from the folder's own KS_
 * environment variable, else from a fixed subfolder of KS_ROOT, else from a Linux default.
 * Variables that are set but empty count as unset throughout.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <string>

namespace plat {
namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Resolves one location: its own override, else under KS_ROOT, else the
// ordinary Linux default.
fs::path resolve(const char* var, const char* underRoot, const fs::path& fallback) {
  if (const char* v = env(var)) return fs::path(v);
  if (const char* root = env("KS_ROOT")) return fs::path(root) / underRoot;
  return fallback;
}

// Without HOME, the per-user folders fall back under "/root".
fs::path home() {
  if (const char* h = env("HOME")) return fs::path(h);
  return fs::path("/root");
}

}  // namespace

fs::path SysConfDir() { return resolve("KS_SYSCONF_DIR", "etc", KS_SYSCONFDIR); }

fs::path SystemDir() {
  return resolve("KS_SYSTEM_DIR", "system", "/usr/local/lib/kestrand/system");
}

fs::path ProgramFilesDir() { return resolve("KS_PROGRAM_FILES_DIR", "programfiles", "/opt"); }

fs::path RegistryDir() {
  return resolve("KS_REGISTRY_DIR", "registry", "/var/lib/kestrand/registry");
}

// Example: with no overrides, XDG_DATA_HOME unset and HOME "/home/u", this gives
// "/home/u/.local/share/kestrand".
fs::path UserDataDir() {
  const char* xdg = env("XDG_DATA_HOME");
  return resolve("KS_USER_DATA_DIR", "home/data",
                 (xdg ? fs::path(xdg) : home() / ".local/share") / "kestrand");
}

fs::path UserConfigDir() {
  const char* xdg = env("XDG_CONFIG_HOME");
  return resolve("KS_USER_CONFIG_DIR", "home/config",
                 (xdg ? fs::path(xdg) : home() / ".config") / "kestrand");
}

fs::path TempDir() {
  const char* t = env("TMPDIR");
  return resolve("KS_TEMP_DIR", "tmp", t ? fs::path(t) : fs::path("/tmp"));
}

// Unlike resolve(), the last fallback is itself resolved, so KS_USER_DATA_DIR and XDG_DATA_HOME
// also move this folder.
fs::path ReadersDir() {
  if (const char* v = env("KS_READERS_DIR")) return fs::path(v);
  if (const char* root = env("KS_ROOT")) return fs::path(root) / "readers";
  return UserDataDir() / "readers";
}

// The folder is only computed, not created.
fs::path CertStoreDir(const char* name) { return UserDataDir() / "certstore" / name; }

}  // namespace plat
