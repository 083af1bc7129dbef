// The web bridge end to end in headless Firefox, which has no driver here:
// the packed extension sits in a fresh profile, opalgate-bridge is
// registered for a home of the test's own, and the pages report what they
// got by POSTing it to the test's HTTP server. A page of the allowed origin
// gets exactly what the command-line host gives for the same calls; a page
// of another origin is refused before any control exists for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_e2e_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kse2e::Clock;
using kse2e::Machine;
using kse2e::ReadFile;
using nlohmann::json;

constexpr const char* kFirefox = "/usr/bin/firefox-esr";
constexpr const char* kXpi = "opalgate-bridge@kestrand.xpi";

// Lets an unsigned extension from the profile's own folder run without a
// prompt, and keeps first-run chores out of the way.
const char* kUserJs = R"(user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
)";

// Runs CALLS through opalgate.js as soon as it loads and POSTs the answers
// (or error codes) to /report. The extension may still be starting when the
// first page loads, so a page that finds none loads itself again a few times.
const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>opalgate bridge test</title>
<script src="/opalgate.js"></script>
<script>
(async () => {
  const calls = CALLS;
  const tries = Number(new URLSearchParams(location.search).get("try") || 0);
  const answers = [];
  try {
    await opalgate.ready();
  } catch (e) {
    if (e.code === "no-extension" && tries < 15) {
      location.search = "?try=" + (tries + 1);
      return;
    }
  }
  for (const [method, ...args] of calls) {
    try {
      answers.push(await opalgate[method](...args));
    } catch (e) {
      answers.push({error: e.code ?? String(e)});
    }
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({origin: location.origin, tries, answers})});
})();
</script>
)";

std::string pageWith(const json& calls) {
  std::string page = kPage;
  page.replace(page.find("CALLS"), 5, calls.dump());
  return page;
}

// Firefox in a process group of its own, with its own home; stopping it
// kills the whole group (content processes and the native host included).
// The test process adopts whatever the browser leaves orphaned, so every
// descendant is reaped before the temporary folders go.
class Firefox {
 public:
  ~Firefox() { Stop(); }

  bool Start(const std::vector<std::string>& args, const fs::path& home, const fs::path& output) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // A home of its own, and no XDG folder of the caller's: the native
      // host's manifest and all the browser's files stay in the test's.
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("MOZ_CRASHREPORTER_DISABLE=1");
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = kse2e::SpawnBrowser(args, envp.data(), output);
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    pid_ = -1;
    // Reaps the browser and everything adopted from it; a descendant that
    // left the group (and so kept running) is killed on its own.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (bool killedStrays = false;;) {
      const pid_t got = waitpid(-1, nullptr, WNOHANG);
      if (got < 0 && errno == ECHILD) break;
      if (got > 0) continue;
      if (!killedStrays && Clock::now() > deadline - std::chrono::seconds(5)) {
        killChildren();
        killedStrays = true;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  static void killChildren() {
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid ...": the name may hold spaces and brackets.
      const std::string stat = ReadFile(entry.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) kill(std::stoi(name), SIGKILL);
    }
  }

  pid_t pid_ = -1;
};

// One Firefox start for the whole suite: it loads both pages, the test waits
// for their reports and stops the browser before any check runs.
class BridgeFirefoxEndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kCn = Machine::kCn;
  static constexpr const char* kUserPin = Machine::kUserPin;
  static constexpr const char* kWrongPin = Machine::kWrongPin;

  struct Shared {
    Machine machine;
    kse2e::PageServer server;
    fs::path browserOutput;
    std::string setupError;
    json expected;                        // the command-line host's answers to allowedCalls()
    std::map<std::string, json> reports;  // page origin -> its report
  };
  static inline std::unique_ptr<Shared> shared;
  static inline bool failed = false;

  static json allowedCalls() {
    // The right PIN first: after a wrong one the bridge makes the page wait.
    return {{"GetDeviceCount"},
            {"getAllCertCn"},
            {"GetCertDN", kCn},
            {"VerifyPin", kCn, kUserPin},
            {"VerifyPin", kCn, kWrongPin}};
  }
  static json refusedCalls() { return {{"GetDeviceCount"}, {"VerifyPin", kCn, kUserPin}}; }

  static std::string origin(const char* host) {
    return std::string("http://") + host + ":" + std::to_string(shared->server.Port());
  }

  static void SetUpTestSuite() {
    if (access(kFirefox, X_OK) != 0 || !kstest::SoftTokenModulesBuilt()) return;
    shared = std::make_unique<Shared>();
    shared->setupError = run(*shared);
  }
  static void TearDownTestSuite() {
    // The host writes its complaints to the browser's output.
    if (shared && failed)
      std::cerr << "browser output (tail):\n" << kse2e::Tail(ReadFile(shared->browserOutput), 8000);
    shared.reset();
  }

  void SetUp() override {
    if (access(kFirefox, X_OK) != 0) GTEST_SKIP() << kFirefox << " is not installed";
    if (!shared) GTEST_SKIP() << "the software token's modules are not built";
    ASSERT_EQ(shared->setupError, "");
  }
  void TearDown() override { failed = failed || HasFailure(); }

  static std::string run(Shared& s) {
    const fs::path top = s.machine.root.path();
    const int port = s.server.Port();
    std::string error = s.machine.Prepare(port);
    if (!error.empty()) return error;

    // The reference first, then the same fresh token for the browser.
    error = s.machine.SessionAnswers(allowedCalls(), &s.expected);
    if (!error.empty()) return error;
    if (!s.machine.InsertFreshToken(&error)) return "token: " + error;

    s.server.Add("/opalgate.js", "text/javascript",
                 ReadFile(kstest::BuildOut() / "web" / "opalgate.js"));
    s.server.Add("/allowed.html", "text/html; charset=utf-8", pageWith(allowedCalls()));
    s.server.Add("/refused.html", "text/html; charset=utf-8", pageWith(refusedCalls()));

    const fs::path profile = top / "firefox-profile";
    const fs::path home = top / "home";
    fs::create_directories(profile / "extensions");
    fs::create_directories(home);
    std::error_code ec;
    fs::copy_file(kstest::BuildOut() / "extension" / kXpi, profile / "extensions" / kXpi, ec);
    if (ec) return std::string("copying ") + kXpi + ": " + ec.message();
    std::ofstream(profile / "user.js") << kUserJs;

    const auto r = kstest::RunProcess({"/usr/bin/env", "HOME=" + home.string(), OPALGATE_BRIDGE,
                                       "install-manifests", "--user", "--host", OPALGATE_BRIDGE});
    if (r.exitCode != 0) return "install-manifests: " + r.out;
    const fs::path manifest =
        home / ".mozilla" / "native-messaging-hosts" / "com.kestrand.opalgate.json";
    if (!fs::is_regular_file(manifest)) return "install-manifests wrote no " + manifest.string();

    s.browserOutput = top / "firefox.out";
    Firefox browser;
    if (!browser.Start(
            {kFirefox, "--headless", "--no-remote", "--profile", profile.string(),
             origin("127.0.0.1") + "/allowed.html", origin("localhost") + "/refused.html"},
            home, s.browserOutput))
      return "Firefox did not start";
    // The pages report as soon as they are done; the bound only ends a run
    // that went wrong. A fresh Firefox with its extension took over a minute
    // on a machine as loaded as CI's can be.
    const auto reports = s.server.WaitReports(2, std::chrono::seconds(240));
    browser.Stop();
    for (const std::string& text : reports) {
      const json report = json::parse(text, nullptr, false);
      if (!report.is_object() || !report.contains("origin")) return "a page reported: " + text;
      s.reports[report["origin"].get<std::string>()] = report;
    }
    return "";
  }

  // The answers the page of `host` reported, or null when none came.
  static json answersOf(const char* host) {
    const auto it = shared->reports.find(origin(host));
    return it == shared->reports.end() ? json() : it->second.value("answers", json());
  }
};

TEST_F(BridgeFirefoxEndToEnd, AllowedPageGetsWhatTheCommandLineHostGives) {
  const json& expected = shared->expected;
  // The token was seen and its certificate read; the wrong PIN failed where
  // the right one passed.
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(expected[0], json({{"hr", "S_OK"}, {"result", 1}}));
  EXPECT_NE(expected[1].value("result", "").find(kCn), std::string::npos) << expected[1];
  EXPECT_NE(expected[2].value("result", "").find(kCn), std::string::npos) << expected[2];
  EXPECT_NE(expected[3], expected[4]);

  EXPECT_EQ(answersOf("127.0.0.1"), expected) << "reports: " << json(shared->reports).dump();

  // The log names the methods, never the PINs.
  const std::string log = ReadFile(shared->machine.log);
  EXPECT_NE(log.find("call VerifyPin"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUserPin), std::string::npos);
  EXPECT_EQ(log.find(kWrongPin), std::string::npos);
}

TEST_F(BridgeFirefoxEndToEnd, PageOfAnotherOriginIsRefused) {
  const json refused = {{"error", "origin-refused"}};
  EXPECT_EQ(answersOf("localhost"), json::array({refused, refused}))
      << "reports: " << json(shared->reports).dump();

  // The host refused the connection and created no control for it.
  const auto conns = kse2e::ConnectionsOf(shared->machine.LogLines(), origin("localhost"));
  ASSERT_FALSE(conns.empty()) << ReadFile(shared->machine.log);
  for (const auto& [conn, lines] : conns) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.find("control"), std::string::npos);
      EXPECT_EQ(line.find("hr="), std::string::npos);
      if (line.find(" open ") != std::string::npos) {
        EXPECT_NE(line.find("refused"), std::string::npos);
      }
    }
  }
}

}  // namespace
