// Dialog answers from a file, so that a host without a window (the command
// line, a test) can drive the flows that ask the user. The host names the
// file in KS_OPALGATE_ANSWERS before it loads the control; the control then
// answers every dialog from it instead of showing one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/secure.h"

namespace opalgate {

inline constexpr const char* kAnswersEnvironmentVariable = "KS_OPALGATE_ANSWERS";

// One queue per kind of dialog, consumed in order; a queue that has run out
// answers Cancel. nullopt entries are Cancel too.
struct ScriptedAnswers {
  std::vector<std::optional<std::string>> tokens;       // reader names
  std::vector<std::optional<plat::SecureString>> pins;  // never printed
  std::vector<size_t> windowPins;   // indexes of `pins` answered by the real dialog (true)
  std::vector<bool> confirmations;  // true: OK
  std::vector<std::optional<std::string>> certificates;  // simple display names
  std::vector<bool> pressButtonEsc;                      // true: Esc, false: wait for the button
};

// Reads the JSON form {"token": [...], "pin": [...], "confirm": [...],
// (a "pin" entry true shows the window system's real PIN dialog, left open
// until the user or the host closes it),
// "certificate": [...], "pressButton": ["esc" | "wait", ...]}. Unknown keys,
// wrong types and trailing text are errors; `error` never quotes the file's
// content, so a PIN cannot leak through it. The text buffer is not changed.
bool ParseScriptedAnswers(const std::string& text, ScriptedAnswers* answers, std::string* error);
// The same from a file; the bytes read are wiped afterwards.
bool LoadScriptedAnswers(const std::string& path, ScriptedAnswers* answers, std::string* error);

// Installs scripted dialogs filled from the file named by
// KS_OPALGATE_ANSWERS, once per process; nothing when the variable is unset.
// A file that cannot be read installs dialogs that cancel everything, so the
// script's caller never gets a window it did not expect.
void InstallScriptedAnswersFromEnvironment();

}  // namespace opalgate
