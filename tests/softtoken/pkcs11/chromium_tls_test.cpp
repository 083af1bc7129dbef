// TLS client authentication in Chromium with the key in the token. Chromium
// runs with a home of its own whose NSS database lists the module, put there
// by Kestrand's registration; the page's certificate is chosen by the
// profile's auto-select preference, and the PIN goes into Chromium's own
// unlock dialog on a private Xvfb display (headless Chromium cannot show it).
#include <signal.h>

#include <cstdlib>
#include <map>

#include "nss_registration.h"
#include "outside_loaders.h"
#include "tls_fixture.h"

namespace {

using namespace p11test;
using std::chrono::seconds;

constexpr const char* kChromium = "/usr/bin/chromium";
// Chromium's title for its PIN dialog (the browser runs with --lang=en-US).
constexpr const char* kUnlockTitle = "Unlock Security Device";

std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t begin = 0; begin <= dirs.size();) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    begin = end + 1;
  }
  return {};
}

// Starts argv in a process group of its own (so the browser's helpers end
// with it), with the environment `env` and its output in `log`.
pid_t Start(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& log,
            int displayFd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (displayFd >= 0) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends the process group of `pid` (started by Start) and reaps its leader.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  if (!WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, seconds(10))) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Helpers that outlived the leader.
  ::kill(-pid, SIGKILL);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// A private X server; the server picks a free display and tells its number.
class Display {
 public:
  explicit Display(const fs::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // No auto-repeat: on a busy machine a typed PIN digit would repeat.
    pid_ = Start({OnPath("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten",
                  "tcp", "-r"},
                 EnvironmentWith({}), log, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (pid_ > 0 && !number.empty()) name_ = ":" + number;
  }
  ~Display() { Stop(pid_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class ChromiumTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium))
      GTEST_SKIP() << kChromium << " is absent: install Debian's chromium package";
    for (const char* tool : {"Xvfb", "xdotool"}) {
      if (OnPath(tool).empty()) GTEST_SKIP() << tool << " is absent (packages xvfb, xdotool)";
    }
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    MakeTlsSet(m, m.root / "tls");
    if (HasFatalFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = m.root / "chromium" / info->name();
    fs::create_directories(dir);
    for (const char* file : {"ca.pem", "server.pem", "server.key"})
      fs::copy_file(m.root / "tls" / file, dir / file, fs::copy_options::overwrite_existing);
    home = dir / "home";
    // The holder's home as Kestrand leaves it on start: the module listed in
    // Chromium's NSS database, which Kestrand makes since Chromium never ran.
    const auto registered = RegisterPkcs11Module({home, KS_PKCS11_MODULE, KS_MODUTIL});
    ASSERT_EQ(registered.size(), 1u);
    ASSERT_EQ(registered[0], home / ".pki" / "nssdb");
    // The server's certificate comes from the test CA: trusted for TLS
    // servers in that database, as a bank's would be by the system's roots.
    Result trusted =
        p11test::Run({KS_CERTUTIL, "-A", "-n", "Test Client CA", "-t", "C,,", "-i",
                      (dir / "ca.pem").string(), "-d", "sql:" + registered[0].string()},
                     dir);
    ASSERT_EQ(trusted.code, 0) << trusted.out;
    display = std::make_unique<Display>(dir / "xvfb.log");
    ASSERT_FALSE(display->Name().empty()) << ReadAll(dir / "xvfb.log");
    ::setenv("DISPLAY", display->Name().c_str(), 1);
  }

  void TearDown() override {
    Stop(browser);
    display.reset();
  }

  // Chromium on https://localhost:port/ with a fresh profile whose
  // preferences pick the test CA's certificate for that site by themselves.
  void OpenBrowser(int port) {
    const std::string site = "https://localhost:" + std::to_string(port);
    const fs::path profile = dir / "profile";
    fs::create_directories(profile / "Default");
    WriteAll(profile / "Default" / "Preferences",
             R"({"profile": {"content_settings": {"exceptions": {"auto_select_certificate": {")" +
                 site +
                 R"(,*": {"setting": {"filters": [{"ISSUER": {"CN": "Test Client CA"}}]}}}}}}})");
    std::vector<std::string> args = {kChromium,
                                     "--user-data-dir=" + profile.string(),
                                     "--lang=en-US",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--password-store=basic",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync"};
    // Chromium refuses to run as root inside its sandbox (CI containers).
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(site + "/");
    browser = Start(args,
                    EnvironmentWith({"HOME=" + home.string(), "DISPLAY=" + display->Name(),
                                     "LANGUAGE=en", "DBUS_SESSION_BUS_ADDRESS=disabled:"}),
                    dir / "chromium.log");
    ASSERT_GT(browser, 0);
  }

  // Ids of the top-level windows titled exactly `title`.
  std::vector<std::string> Windows(const std::string& title) {
    Result r = p11test::Run({OnPath("xdotool"), "search", "--name", "^" + title + "$"}, dir);
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.push_back(id);
    }
    return ids;
  }

  bool BrowserRunning() const { return browser > 0 && ::waitpid(browser, nullptr, WNOHANG) == 0; }

  // What the screen shows, for the failure message: a picture in the build
  // folder when ImageMagick is there.
  std::string Screen(const std::string& name) {
    fs::create_directories(KS_SHOTS_DIR);
    const fs::path shot = fs::path(KS_SHOTS_DIR) / (name + ".png");
    const std::string import = OnPath("import");
    if (!import.empty()) p11test::Run({import, "-window", "root", shot.string()}, dir);
    return "screen: " + shot.string() + "\nchromium log: " + (dir / "chromium.log").string();
  }

  // Chromium offers no certificate, the server refuses the handshake and
  // Chromium shows its error page (titled by the host), all without a PIN
  // dialog: one would hold the handshake until answered.
  void ExpectRefusedWithoutPin(const Server& server, const std::string& shot) {
    EXPECT_TRUE(server.Saw("peer did not return a certificate", seconds(60)))
        << Screen("chromium-" + shot) << "\n"
        << server.Log();
    EXPECT_TRUE(WaitUntil([&] { return !Windows("localhost - Chromium").empty(); }, seconds(30)))
        << Screen("chromium-" + shot + "-page");
    EXPECT_TRUE(Windows(kUnlockTitle).empty()) << Screen("chromium-" + shot + "-pin");
    EXPECT_EQ(server.Log().find(kHolderSubject), std::string::npos) << server.Log();
    EXPECT_TRUE(BrowserRunning()) << ReadAll(dir / "chromium.log");
  }

  Machine& m = Machine::Get();
  fs::path dir, home;
  std::unique_ptr<Display> display;
  pid_t browser = -1;
};

TEST_F(ChromiumTlsTest, ServerSeesTheTokensCertificateAfterThePinGoesIntoChromiumsDialog) {
  m.Insert(m.root / "tls" / "token.img");
  const int port = FreePort();
  Server server(dir, port, {"-www"});
  OpenBrowser(port);
  // Chromium found the token's certificate, chose it by the preference (no
  // certificate list shown) and asks the module to log in.
  std::vector<std::string> dialog;
  ASSERT_TRUE(WaitUntil([&] { return !(dialog = Windows(kUnlockTitle)).empty(); }, seconds(60)))
      << Screen("chromium-no-pin-dialog") << "\n"
      << server.Log();
  // Two runs: xdotool's type takes every word after it as text to type.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{"windowfocus", "--sync", dialog.front(), "type", kPin},
        std::vector<std::string>{"key", "Return"}}) {
    std::vector<std::string> args = {OnPath("xdotool")};
    args.insert(args.end(), keys.begin(), keys.end());
    Result typed = p11test::Run(args, dir);
    ASSERT_EQ(typed.code, 0) << typed.out;
  }
  // The key signed in the chip: the server verified the holder's certificate.
  EXPECT_TRUE(server.Saw(kHolderSubject, seconds(30))) << Screen("chromium-handshake") << "\n"
                                                       << server.Log();
  EXPECT_TRUE(WaitUntil([&] { return Windows(kUnlockTitle).empty(); }, seconds(10)))
      << "the PIN was not taken: " << Screen("chromium-pin-again");
}

TEST_F(ChromiumTlsTest, WithTheTokenRemovedTheHandshakeFailsCleanly) {
  m.Insert(m.root / "tls" / "token.img");
  Result removed = m.Tokenctl({"remove", "--reader", kReader});
  ASSERT_EQ(removed.code, 0) << removed.out;
  const int port = FreePort();
  Server server(dir, port, {"-www"});
  OpenBrowser(port);
  ExpectRefusedWithoutPin(server, "removed");
}

// The token's certificates are listed without its PIN (its slot is flagged
// friendly), so a site that wants another CA's certificate does not make
// Chromium ask for the PIN only to find that none fits.
TEST_F(ChromiumTlsTest, ASiteThatWantsAnotherCasCertificateGetsNoPinPrompt) {
  m.Insert(m.root / "tls" / "token.img");
  Result other = p11test::Run({KS_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", (dir / "other.key").string(), "-out",
                               (dir / "other.pem").string(), "-subj", "/CN=Other CA", "-days", "2"},
                              dir);
  ASSERT_EQ(other.code, 0) << other.out;
  const int port = FreePort();
  // The later -CAfile wins: the server asks for certificates of the other CA.
  Server server(dir, port, {"-www", "-CAfile", (dir / "other.pem").string()});
  OpenBrowser(port);
  ExpectRefusedWithoutPin(server, "other-ca");
}

// NSS shows a token's certificates before login only from slots it flags
// "friendly"; Kestrand's registration keeps every present reader's slot
// flagged, without losing the flags on a start that sees no reader.
class FriendlySlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    home = m.root / "friendly";
    fs::remove_all(home);
    db = home / ".pki" / "nssdb";
  }
  // Each slot (reader) of the module in the database with its flags, as
  // NSS's modutil reports them.
  std::map<std::string, std::string> SlotFlags() {
    Result r =
        p11test::Run({KS_MODUTIL, "-list", kNssModuleName, "-dbdir", "sql:" + db.string()}, m.root);
    std::map<std::string, std::string> flags;
    std::istringstream lines(r.out);
    std::string slot;
    for (std::string line; std::getline(lines, line);) {
      const auto value = [&](const std::string& key) {
        const size_t at = line.find(key);
        return at == std::string::npos ? std::string() : line.substr(at + key.size());
      };
      if (!value("  Slot: ").empty()) slot = value("  Slot: ");
      if (!value("Slot Mechanism Flags: ").empty()) flags[slot] = value("Slot Mechanism Flags: ");
    }
    return flags;
  }
  void Register() {
    EXPECT_EQ(RegisterPkcs11Module({home, KS_PKCS11_MODULE, KS_MODUTIL}).size(), 1u);
  }

  Machine& m = Machine::Get();
  fs::path home, db;
};

TEST_F(FriendlySlotsTest, EveryReadersSlotIsFlaggedAndStaysFlagged) {
  // Fresh, and over a listing made earlier without the flag.
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "listed earlier without the flag" : "fresh home");
    fs::remove_all(home);
    if (earlier) {
      fs::create_directories(db);
      p11test::Run({KS_MODUTIL, "-create", "-dbdir", "sql:" + db.string(), "-force"}, m.root);
      p11test::Run({KS_MODUTIL, "-add", kNssModuleName, "-libfile", KS_PKCS11_MODULE, "-dbdir",
                    "sql:" + db.string(), "-force"},
                   m.root);
      ASSERT_EQ(SlotFlags()[kReader], "None");
    }
    Register();
    EXPECT_EQ(SlotFlags()[kReader], "FRIENDLY");
  }
  // A start that sees no reader (none plugged in) keeps the flag.
  const fs::path noReaders = m.root / "no-readers";
  fs::create_directories(noReaders);
  ::setenv("KS_ROOT", noReaders.c_str(), 1);
  Register();
  ::setenv("KS_ROOT", m.root.c_str(), 1);
  EXPECT_EQ(SlotFlags()[kReader], "FRIENDLY");
  // A reader that appeared since is flagged on the next start.
  ASSERT_EQ(m.Tokenctl({"add-reader", "R1"}).code, 0);
  EXPECT_EQ(SlotFlags()["R1"], "None");
  Register();
  const auto flags = SlotFlags();
  EXPECT_EQ(flags, (std::map<std::string, std::string>{{kReader, "FRIENDLY"}, {"R1", "FRIENDLY"}}));
}

}  // namespace
