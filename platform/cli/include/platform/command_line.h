// The command line of every program: --help on standard output and exit 0,
// --version, and usage errors on standard error with exit 2, all through
// QCommandLineParser so that each program behaves the same way.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace plat::cli {

inline constexpr int kExitUsage = 2;

// The version of every program of the tree (the project's version).
const char* Version();

class CommandLine {
 public:
  // `synopsis` is the usage block (one line per form of the command); --help
  // prints it before the options.
  CommandLine(const char* program, const char* synopsis);

  QCommandLineParser& Parser() { return parser_; }
  // Accepts the options QGuiApplication takes for itself (-platform,
  // -display, ...) without listing them, for programs that hand their
  // command line on to Qt.
  void AcceptQtGuiOptions();

  // Parses the words after argv[0]. Returns the exit code when the program
  // is done: 0 after --help or --version, kExitUsage after a usage error
  // (message and synopsis on standard error). nullopt: go on.
  std::optional<int> Parse(int argc, char** argv);
  std::optional<int> Parse(const QStringList& words);

  // Reports a usage error found after parsing; returns kExitUsage.
  int UsageError(const std::string& why) const;
  std::string HelpText() const;

  std::string Value(const QString& name) const;
  std::optional<std::string> OptionalValue(const QString& name) const;
  bool IsSet(const QString& name) const { return parser_.isSet(name); }
  std::vector<std::string> Positional() const;

 private:
  std::string program_;
  std::string synopsis_;
  QCommandLineParser parser_;
};

}  // namespace plat::cli
