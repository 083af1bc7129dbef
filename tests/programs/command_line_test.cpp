// Every program answers --help on standard output with exit 0, --version
// with the project's version, and a usage error on standard error with
// exit 2, the same way. No display is needed for any of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  // Stays -1 if a pipe cannot be made or if the child does not exit normally, for example when it
  // is killed by a signal.
  int exitCode = -1;
  std::string out, err;
};

// Runs `argv` with no display and no input; both streams collected apart.
Outcome run(const std::vector<std::string>& argv) {
  Outcome r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on descriptors 1 and 2, while the original pipe ends still carry
    // it. Only the redirected copies therefore reach the program.
    dup2(out[1], 1);
    dup2(err[1], 2);
    // With standard input at end of file, a program that tries to read input cannot hang the test.
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // Removing these variables means no program can reach a display or choose a windowing backend
    // from the test environment.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path. Exit status 127 marks a program
    // that could not be started.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends. Otherwise read would never return 0, and the
  // loop would only stop at the poll timeout.
  close(out[1]);
  close(err[1]);
  // Both pipes are drained together, so a child that fills one pipe is never left blocked while
  // the parent waits on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // The loop ends when both streams have closed, or when 20 seconds pass with no activity.
  while (open > 0 && poll(fds, 2, 20000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // The child is reaped even when the output was cut short by the timeout.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

struct Program {
  const char* name;
  const char* path;
};

// The paths come from preprocessor macros. The two guarded programs are tested only when their
// macro is defined.
const Program kPrograms[] = {
#ifdef KESTRAND
    {"kestrand", KESTRAND},
#endif
#ifdef OPALGATE_BRIDGE
    {"opalgate-bridge", OPALGATE_BRIDGE},
#endif
    {"opalgate", OPALGATE},
    {"opalgate-regsvr", OPALGATE_REGSVR},
    {"ks-install-bank-package", INSTALL_BANK_PACKAGE},
    {"tokenctl", TOKENCTL},
    {"ks-vicc", KS_VICC},
};

class EveryProgram : public testing::TestWithParam<Program> {};

TEST_P(EveryProgram, HelpVersionAndBadOption) {
  const Program& p = GetParam();
  for (const char* help : {"--help", "-h"}) {
    const Outcome r = run({p.path, help});
    EXPECT_EQ(r.exitCode, 0) << help << "\n" << r.err;
    EXPECT_EQ(r.err, "") << help;
    // The help text must start with "usage: " and the program's name, for example "usage:
    // tokenctl".
    EXPECT_EQ(r.out.rfind("usage: " + std::string(p.name), 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
  }

  const Outcome version = run({p.path, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The version output is exactly one line, for example the name, a space, the expected version
  // and a newline.
  EXPECT_EQ(version.out, std::string(p.name) + " " + KS_EXPECTED_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const Outcome bad = run({p.path, "--no-such-option"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  // The error starts with the program's name, names the bad option and repeats the usage line, and
  // nothing goes to standard output.
  EXPECT_EQ(bad.err.rfind(std::string(p.name) + ": ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("no-such-option"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("usage: " + std::string(p.name)), std::string::npos) << bad.err;
}

// Test names may not contain '-', so "opalgate-regsvr" becomes "opalgate_regsvr".
INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Usage errors each program finds after the parser, and command lines that
// must keep working.
struct Case {
  std::vector<std::string> argv;
  int exitCode;
  // This text is only checked for cases that expect an exit code other than 2.
  const char* inOut;  // text expected on standard output ("" for none)
};

TEST(CommandLines, ProgramSpecificWordsAndErrors) {
  // Every case with exit code 2 is a usage error. The others are command lines that must still
  // succeed and print the given text.
  const std::vector<Case> cases = {
      // regsvr32's own spellings; --help is never taken for a module.
      {{OPALGATE_REGSVR}, 2, ""},
      {{OPALGATE_REGSVR, "a.so", "b.so"}, 2, ""},
      {{OPALGATE_REGSVR, "-u"}, 2, ""},
      {{OPALGATE_REGSVR, "/u"}, 2, ""},
      {{OPALGATE}, 2, ""},
      {{OPALGATE, "frobnicate"}, 2, ""},
      {{OPALGATE, "call"}, 2, ""},
      {{OPALGATE, "--module"}, 2, ""},
      // After the command every word is the command's, dashes and all.
      {{OPALGATE, "--module", "/nonexistent/Opalgate.so", "list", "--no-such-option"},
       0,
       "GetDeviceCount"},
      {{INSTALL_BANK_PACKAGE, "--press-button-timeout", "-1"}, 2, ""},
      {{INSTALL_BANK_PACKAGE, "--press-button-timeout", "12x"}, 2, ""},
      {{INSTALL_BANK_PACKAGE, "stray"}, 2, ""},
      {{TOKENCTL}, 2, ""},
      {{TOKENCTL, "frobnicate"}, 2, ""},
      {{TOKENCTL, "insert", "image"}, 2, ""},
      {{TOKENCTL, "create", "--out"}, 2, ""},
      {{TOKENCTL, "help"}, 0, "usage: tokenctl"},
      {{KS_VICC}, 2, ""},
      {{KS_VICC, "a.img", "b.img"}, 2, ""},
      {{KS_VICC, "a.img", "--protocol", "t2"}, 2, ""},
      {{KS_VICC, "a.img", "--port", "70000"}, 2, ""},
#ifdef KESTRAND
      {{KESTRAND, "--exit-after-ms", "soon"}, 2, ""},
      {{KESTRAND, "stray"}, 2, ""},
      // Qt's own options still reach the application object.
      {{KESTRAND, "-platform", "offscreen", "--version"}, 0, "kestrand "},
#endif
#ifdef OPALGATE_BRIDGE
      {{OPALGATE_BRIDGE, "install-manifests", "--module", "x"}, 2, ""},
      {{OPALGATE_BRIDGE, "--user"}, 2, ""},
      {{OPALGATE_BRIDGE, "--parent-window=0", "--version"}, 0, "opalgate-bridge "},
#endif
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.argv) line += w + " ";
    const Outcome r = run(c.argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.err;
    // For usage errors the only check is that standard error holds "usage: " somewhere, because
    // the exact message differs between programs.
    if (c.exitCode == 2) {
      EXPECT_EQ(r.out, "") << line;
      EXPECT_NE(r.err.find("usage: "), std::string::npos) << line << "\n" << r.err;
    } else {
      EXPECT_NE(r.out.find(c.inOut), std::string::npos) << line << "\n" << r.out;
    }
  }
}

}  // namespace
