#include "nss_registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/profile.h"
#include "program_path.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// modutil with an argument vector (never a shell); its output, or nothing
// when it could not run or failed.
bool runModutil(const std::string& modutil, const std::vector<std::string>& args,
                std::string& out) {
  out.clear();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all = {modutil};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The library file modutil -list shows under our name, or "" when absent.
std::string listedLibrary(const std::string& listing) {
  const std::string name = std::string(". ") + kNssModuleName + "\n";
  const size_t at = listing.find(name);
  if (at == std::string::npos) return {};
  const std::string key = "library name: ";
  const size_t lib = listing.find(key, at);
  const size_t next = listing.find("\n  ", at + name.size());
  if (lib == std::string::npos || (next != std::string::npos && lib > next)) return {};
  const size_t begin = lib + key.size();
  return listing.substr(begin, listing.find('\n', begin) - begin);
}

// NSS lists a token's certificates before login only from slots flagged
// "friendly" (PublicCerts); without it a browser offers none of the token's
// certificates for client authentication, since it asks for the PIN only once
// a certificate is chosen. The flag is kept per slot, for the slots the module
// has when modutil writes it, so readers that appeared since are flagged on a
// later start. modutil -default rewrites the slot list from the slots present
// now: with none present it would drop the flags, so it runs only when a
// present slot lacks the flag.
void markSlotsFriendly(const std::string& modutil, const std::string& dir) {
  std::string out;
  // Its exit code is no use: after listing it fails on every empty reader.
  runModutil(modutil, {"-list", kNssModuleName, "-dbdir", dir}, out);
  const std::string key = "Slot Mechanism Flags: ";
  bool unflagged = false;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const std::string flags = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    if (flags.find("FRIENDLY") == std::string::npos) unflagged = true;
  }
  if (unflagged) {
    runModutil(modutil,
               {"-default", kNssModuleName, "-mechanisms", "FRIENDLY", "-dbdir", dir, "-force"},
               out);
  }
}

}  // namespace

std::vector<fs::path> FirefoxProfiles(const fs::path& home) {
  std::vector<fs::path> profiles;
  const auto add = [&profiles](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return;
    const fs::path canonical = fs::weakly_canonical(p, ec);
    for (const fs::path& known : profiles)
      if (fs::weakly_canonical(known, ec) == canonical) return;
    profiles.push_back(p);
  };
  // Firefox kept its profiles under ~/.mozilla/firefox; a new installation
  // of a recent one keeps them under ~/.config/mozilla/firefox (XDG).
  for (const fs::path& base :
       {home / ".mozilla" / "firefox", home / ".config" / "mozilla" / "firefox"}) {
    // Every profile profiles.ini lists, even one never started (its NSS
    // database does not exist yet).
    std::ifstream ini(base / "profiles.ini");
    std::string line, path;
    bool relative = true, inProfile = false;
    const auto flush = [&] {
      if (inProfile && !path.empty()) add(relative ? base / path : fs::path(path));
      path.clear();
      relative = true;
    };
    while (std::getline(ini, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '[') {
        flush();
        inProfile = line.rfind("[Profile", 0) == 0;
      } else if (line.rfind("Path=", 0) == 0) {
        path = line.substr(5);
      } else if (line.rfind("IsRelative=", 0) == 0) {
        relative = line.substr(11) != "0";
      }
    }
    flush();
    // And any profile folder with a database that profiles.ini forgot.
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && fs::exists(it->path() / "cert9.db", e2)) add(it->path());
    }
  }
  return profiles;
}

std::vector<fs::path> BrowserNssDatabases(const fs::path& home) {
  std::vector<fs::path> dbs = {home / ".pki" / "nssdb"};
  for (const fs::path& profile : FirefoxProfiles(home)) dbs.push_back(profile);
  return dbs;
}

std::vector<fs::path> RegisterPkcs11Module(const NssRegistration& r) {
  std::vector<fs::path> done;
  std::error_code ec;
  if (r.module.empty() || !fs::is_regular_file(r.module, ec)) return done;
  const std::string module = fs::absolute(r.module, ec).string();
  for (const fs::path& db : BrowserNssDatabases(r.home)) {
    const std::string dir = "sql:" + db.string();
    std::string out;
    if (!fs::exists(db / "cert9.db", ec)) {
      // Chromium's database before Chromium ever ran, or a Firefox profile
      // not started yet: made as the browser makes it.
      fs::create_directories(db, ec);
      fs::permissions(db, fs::perms::owner_all, ec);
      if (!runModutil(r.modutil, {"-create", "-dbdir", dir, "-force"}, out)) continue;
    }
    if (!runModutil(r.modutil, {"-list", "-dbdir", dir}, out)) continue;
    const std::string listed = listedLibrary(out);
    if (listed != module) {
      if (!listed.empty() &&
          !runModutil(r.modutil, {"-delete", kNssModuleName, "-dbdir", dir, "-force"}, out)) {
        continue;
      }
      // -force: no questions (modutil asks when a browser has the database open).
      if (!runModutil(r.modutil,
                      {"-add", kNssModuleName, "-libfile", module, "-mechanisms", "FRIENDLY",
                       "-dbdir", dir, "-force"},
                      out)) {
        continue;
      }
    }
    markSlotsFriendly(r.modutil, dir);
    done.push_back(db);
  }
  return done;
}

void RegisterPkcs11ModuleOnStart(const char* iniPath) {
  if (plat::GetProfileInt("PKCS11", "RegisterInBrowsers", 1, iniPath) == 0) return;
  // A fake machine (KS_ROOT) keeps its holder's home inside it, like every
  // other per-user place.
  const char* root = std::getenv("KS_ROOT");
  const char* home = std::getenv("HOME");
  NssRegistration r;
  if (root && *root) {
    r.home = fs::path(root) / "home";
  } else if (home && *home) {
    r.home = home;
  } else {
    return;
  }
  char configured[1024] = {};
  plat::GetProfileString("PKCS11", "Module", "", configured, sizeof configured, iniPath);
  const fs::path folder = ProgramPath().parent_path();
  std::error_code ec;
  for (const fs::path& candidate :
       {configured[0] ? fs::path(configured) : fs::path(), folder / "libkestrand-pkcs11.so",
        folder.parent_path() / KS_MODULE_INSTALL_DIR / "libkestrand-pkcs11.so"}) {
    if (!candidate.empty() && fs::is_regular_file(candidate, ec)) {
      r.module = candidate;
      break;
    }
  }
  RegisterPkcs11Module(r);
}
