/*
 * Wraps QCommandLineParser so that each program parses, prints help and version, and reports usage
 * errors the same way. Parse turns argv into words and lets the parser run. It then answers --help
 * or --version itself on standard output with exit code 0, and sends parse errors through
 * UsageError to standard error with kExitUsage. Only when Parse returns nullopt should the program
 * go on and read its options through Value, OptionalValue, IsSet and Positional, which read the
 * result of that last parse.
 */
#include "platform/command_line.h"

#include <cstdio>

namespace plat::cli {

namespace {
// The constructor registers these names and Parse checks them, so both must use the same string.
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");

// Text leaves in the local 8-bit encoding, the same one Parse(argc, argv) reads argv with.
std::string local8(const QString& s) { return s.toLocal8Bit().toStdString(); }
}  // namespace

const char* Version() { return KS_PROJECT_VERSION; }

CommandLine::CommandLine(const char* program, const char* synopsis)
    : program_(program), synopsis_(synopsis) {
  // Our own help and version options: QCommandLineParser's built-in ones end
  // the process with codes of their own.
  parser_.addOption(
      QCommandLineOption({QStringLiteral("h"), kHelp}, QStringLiteral("Show this help and exit.")));
  // --version has no short form; only --help also answers to -h.
  parser_.addOption(QCommandLineOption(kVersion, QStringLiteral("Show the version and exit.")));
}

// The options are registered so the parser does not reject them as unknown, and HiddenFromHelp
// keeps them out of HelpText. The first list takes a value; the second takes none.
void CommandLine::AcceptQtGuiOptions() {
  // Qt's own options are single-dash words; so are ours then (-hidden).
  parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin",
                           "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display",
                           "geometry", "style", "stylesheet", "qmljsdebugger"}) {
    // The value name makes the option consume the next word, so "-style fusion" does not leave
    // "fusion" among the positional arguments.
    QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    parser_.addOption(o);
  }
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption o(QString::fromLatin1(name));
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    parser_.addOption(o);
  }
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
  QStringList words;
  words.reserve(argc);
  // argv[0] stays in the list because the parser treats the first word as the program's name and
  // skips it.
  for (int i = 0; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
  // With argc 0 the program's name fills the first place, which the parser would otherwise take
  // from a real word.
  if (words.isEmpty()) words << QString::fromStdString(program_);
  return Parse(words);
}

std::optional<int> CommandLine::Parse(const QStringList& words) {
  // --help is checked before --version, so when both are given only the help is printed.
  if (!parser_.parse(words)) return UsageError(local8(parser_.errorText()));
  if (parser_.isSet(kHelp)) {
    const std::string text = HelpText();
    // fwrite writes the text by its length, so a '%' in the help is printed as it is.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (parser_.isSet(kVersion)) {
    std::printf("%s %s\n", program_.c_str(), Version());
    return 0;
  }
  return std::nullopt;
}

// The synopsis is printed directly before the "Try" line, so it must end with its own newline.
int CommandLine::UsageError(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", program_.c_str(),
               why.c_str(), synopsis_.c_str(), program_.c_str());
  return kExitUsage;
}

std::string CommandLine::HelpText() const {
  // QCommandLineParser's own text starts with a usage line naming the
  // executable (without an application object, a placeholder); the
  // synopsis stands in its place and the option list follows.
  const QString full = parser_.helpText();
  const qsizetype options = full.indexOf(QStringLiteral("Options:"));
  std::string text = synopsis_;
  // When the parser's text has no "Options:" header, the help is the synopsis alone.
  if (options >= 0) {
    text += '\n';
    text += local8(full.mid(options));
  }
  return text;
}

std::string CommandLine::Value(const QString& name) const { return local8(parser_.value(name)); }

// This separates an option that was not given from one given an empty value; Value returns "" for
// both.
std::optional<std::string> CommandLine::OptionalValue(const QString& name) const {
  if (!parser_.isSet(name)) return std::nullopt;
  return Value(name);
}

std::vector<std::string> CommandLine::Positional() const {
  std::vector<std::string> out;
  for (const QString& w : parser_.positionalArguments()) out.push_back(local8(w));
  return out;
}

}  // namespace plat::cli
