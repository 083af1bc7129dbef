// opalgate: a command-line host for the Opalgate control. It embeds the
// control as a browser does (module by path, DllGetClassObject, class factory,
// one object) and calls methods only through IDispatch.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client_args.h"
#include "dispatch_client.h"
#include "method_table.h"
#include "platform/command_line.h"
#include "platform/secure.h"
#include "scripted_answers.h"
#include "session_lines.h"

namespace fs = std::filesystem;
using opalgate::client::Arg;
using opalgate::client::CallResult;
using opalgate::client::ControlInstance;

namespace {

// KS_CONTROL_DIR_FROM_BIN is joined to the literals around it at compile time, so the help text
// names the built-in fallback folder.
const char* kUsage =
    "usage: opalgate [--module PATH] [--answers FILE] COMMAND\n"
    "  call METHOD [ARG...]   one call; \"-\" (or leaving it out) skips an optional argument\n"
    "  repl                   one call per line from standard input: METHOD [ARG...]\n"
    "  session                one JSON array per line: [\"METHOD\", arg, ...]; answers one JSON "
    "object per line\n"
    "  list                   the methods with their DISPIDs and parameters\n"
    "  register | unregister  call the module's DllRegisterServer / DllUnregisterServer\n"
    "opalgate --help | --version: this text, the version\n"
    "The module defaults to $OPALGATE_MODULE, else Opalgate20961.so beside this program,\n"
    "else " KS_CONTROL_DIR_FROM_BIN
    "/Opalgate20961.so.\n"
    "--answers FILE answers the control's dialogs from a JSON file instead of showing them:\n"
    "  {\"token\": [\"READER\" | null, ...], \"pin\": [\"PIN\" | null, ...], \"confirm\": [true | "
    "false, ...],\n"
    "   \"certificate\": [\"DISPLAY NAME\" | null, ...], \"pressButton\": [\"esc\" | \"wait\", "
    "...]}\n"
    "  each queue is used in order; null, or a queue run out, is Cancel (Esc).\n";

// A command-line word as the argument a page would pass: typed by the
// method's parameter, text when the method is unknown.
Arg argFromWord(const std::string& word, const opalgate::ParamInfo* param) {
  // "-" means a skipped argument whatever the parameter's type.
  if (word == "-") return Arg::Missing();
  // Only a parameter declared Long is tried as a number; every other type, and an unknown method
  // (param null), passes the word as text.
  if (param && param->type == opalgate::ArgType::Long) {
    errno = 0;
    char* end = nullptr;
    // strtoll leaves end past the last digit and sets errno on overflow of long long.
    long long n = std::strtoll(word.c_str(), &end, 10);
    // The whole word must be digits with an optional sign and fit in 32 bits: "-5" becomes
    // Number(-5), while "12x" or "3000000000" fall through to Text and leave the conversion to
    // Invoke.
    if (!word.empty() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX)
      return Arg::Number(static_cast<int32_t>(n));
  }
  return Arg::Text(word);
}

// Types each word by the parameter at the same position; the first InputCount entries of Params()
// are taken as the inputs, in order.
std::vector<Arg> typedArgs(const std::string& method, const std::vector<std::string>& words) {
  const opalgate::MethodInfo* m = opalgate::FindMethod(std::string_view(method));
  std::vector<Arg> args;
  for (size_t i = 0; i < words.size(); ++i) {
    // Words past the method's inputs, and every word of a method FindMethod does not know, get no
    // parameter and become text.
    const opalgate::ParamInfo* p = m && i < m->InputCount() ? &m->Params()[i] : nullptr;
    args.push_back(argFromWord(words[i], p));
  }
  // Trailing skipped arguments are simply left out, as a script leaves them out.
  while (!args.empty() && args.back().kind == Arg::Kind::Missing) args.pop_back();
  return args;
}

// Always eight hex digits, so S_OK prints as 0x00000000; the 16-byte buffer holds "0x", eight
// digits and the NUL.
std::string hexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// One line per call: hr=0x… and, when the method wrote one, result= with the JSON text.
void printCall(const CallResult& r) {
  std::cout << "hr=" << hexResult(r.hr);
  if (r.hasResult) std::cout << " result=" << r.result.dump();
  std::cout << std::endl;
}

// Splits a line into words; double quotes group, backslash escapes inside them.
bool splitWords(const std::string& line, std::vector<std::string>* words) {
  // The vector is cleared first, so on a false return it may hold the words split before the bad
  // quote.
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    // A word opening with a quote runs to the closing quote; spaces and tabs inside it are kept,
    // and "" gives an empty word.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '\\' && i < line.size()) {
          word.push_back(line[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          word.push_back(c);
        }
      }
      // A line whose quote never closes is rejected whole.
      if (!closed) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word.push_back(line[i++]);
    }
    words->push_back(word);
  }
  return true;
}

int runRepl(const ControlInstance& control) {
  std::string line;
  std::vector<std::string> words;
  while (std::getline(std::cin, line)) {
    // Strips the carriage return of CRLF input so it does not end up in the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A bad line is reported on stdout and the loop goes on with the next one.
    if (!splitWords(line, &words)) {
      std::cout << "error: unterminated quote" << std::endl;
      continue;
    }
    // Blank lines and lines whose first word starts with # make no call.
    if (words.empty() || words[0][0] == '#') continue;
    std::string method = words[0];
    words.erase(words.begin());
    // Each call is answered as for the call command, but the repl's exit code stays 0 whatever the
    // calls answer.
    printCall(control.Call(method, typedArgs(method, words)));
  }
  return 0;
}

// Reads only the method table, so it needs no module.
void printList() {
  for (const opalgate::MethodInfo& m : opalgate::Methods()) {
    std::string inputs, result = "-";
    for (const opalgate::ParamInfo& p : m.Params()) {
      std::string text = std::string(opalgate::ArgTypeName(p.type)) + " " + p.name;
      // A retval parameter is shown as the result after the arrow instead of among the inputs; a
      // method without one shows "-".
      if (p.flags & opalgate::kRetval) {
        result = text;
        continue;
      }
      if (!inputs.empty()) inputs += ", ";
      inputs += (p.flags & opalgate::kOptional) ? "[optional] " + text : text;
    }
    // Columns: the DISPID right-aligned in three places, the slot left-aligned in three, then
    // name(inputs) -> result.
    std::printf("%3d  %-3d %s(%s) -> %s\n", static_cast<int>(m.dispid), m.slot, m.name,
                inputs.c_str(), result.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // PINs pass through this process: no core file, no reading by ptrace.
  plat::DisableCoreDumps();
  plat::cli::CommandLine line("opalgate", kUsage);
  QCommandLineParser& p = line.Parser();
  // The command's own words may start with a dash (a negative number): every
  // option comes before the command.
  p.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
  p.addOption({QStringLiteral("module"), QStringLiteral("The control module to load."),
               QStringLiteral("PATH")});
  p.addOption({QStringLiteral("answers"),
               QStringLiteral("Answer the control's dialogs from a JSON file."),
               QStringLiteral("FILE")});
  if (auto done = line.Parse(argc, argv)) return *done;
  std::vector<std::string> args = line.Positional();
  // An empty value is taken as not given, both here and for --answers below.
  std::string module = line.Value(QStringLiteral("module"));
  const std::string answers = line.Value(QStringLiteral("answers"));
  if (!answers.empty()) {
    // Checked here so a bad file stops the run before any dialog would be
    // cancelled by surprise; the control reads it again when it loads.
    std::string error;
    // A file that does not load ends the run with exit code 2, before the command is even checked.
    if (!opalgate::LoadScriptedAnswers(answers, nullptr, &error)) {
      std::cerr << "opalgate: --answers: " << error << std::endl;
      return 2;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(answers, ec);
    // The path is stored absolute so it still names the same file if the working directory
    // changes; when absolute() fails the path is stored as given, and any value already in the
    // environment is overwritten.
    setenv(opalgate::kAnswersEnvironmentVariable, (ec ? fs::path(answers) : absolute).c_str(), 1);
  }
  // Checked after --answers, so a bad answers file is reported even when the command is missing.
  if (args.empty()) return line.UsageError("no command");
  if (module.empty()) module = opalgate::client::DefaultModulePath();
  const std::string command = args[0];

  // list and register/unregister create no object; list does not load the module at all.
  if (command == "list") {
    printList();
    return 0;
  }
  if (command == "register" || command == "unregister") {
    std::string error;
    // The code is printed for success and failure alike; the error text goes to stderr only on
    // failure, with exit code 1.
    HRESULT hr = opalgate::client::RegisterModule(module, command == "unregister", &error);
    std::cout << "hr=" << hexResult(hr) << std::endl;
    if (FAILED(hr)) std::cerr << "opalgate: " << error << std::endl;
    return FAILED(hr) ? 1 : 0;
  }
  if (command != "call" && command != "repl" && command != "session")
    return line.UsageError("unknown command " + command);
  // Checked before the module is loaded, so a bare call costs no load.
  if (command == "call" && args.size() < 2) return line.UsageError("call needs METHOD");

  std::string error;
  // A module that cannot be loaded or give an object exits with 2, apart from 1 for a call that
  // failed.
  auto control = ControlInstance::Create(module, &error);
  if (!control) {
    std::cerr << "opalgate: " << error << std::endl;
    return 2;
  }
  if (command == "repl") return runRepl(*control);
  if (command == "session") return opalgate::client::RunSession(*control, STDIN_FILENO, std::cout);

  // args[0] is the command and args[1] the method; the words after them are its arguments.
  std::vector<std::string> words(args.begin() + 2, args.end());
  CallResult r = control->Call(args[1], typedArgs(args[1], words));
  printCall(r);
  // FAILED is true only for codes with the failure bit, so S_FALSE, the control's usual failure,
  // still exits 0.
  return FAILED(r.hr) ? 1 : 0;
}
