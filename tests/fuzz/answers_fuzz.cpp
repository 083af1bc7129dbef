// Bytes -> the scripted-answers file of the hosts: parsed or refused, and a
// refusal never quotes the file (it may hold PINs).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scripted_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  opalgate::ScriptedAnswers answers;
  std::string error;
  const bool ok = opalgate::ParseScriptedAnswers(text, &answers, &error);
  if (!ok && error.empty()) std::abort();
  // A long enough piece of the input in the message would be a quote.
  if (!ok && text.size() >= 12 && error.find(text) != std::string::npos) std::abort();
  return 0;
}
