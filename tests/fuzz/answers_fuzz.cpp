// Bytes -> the scripted-answers file of the hosts: parsed or refused, and a
// refusal never quotes the file (it may hold PINs).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scripted_answers.h"

namespace {

// Digit runs (byte positions, indexes) as one mark, so texts compare by
// their words.
std::string words(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      out += '#';
      while (i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every refusal the parser writes in its own words, one per line: an input
// found in a message but also in these is the parser's wording, not a quote.
const std::string& ownWords() {
  static const std::string all = [] {
    std::string t =
        "not valid JSON (at byte #)\nthe answers must be a JSON object\n"
        "unknown key (expected token, pin, confirm, certificate or pressButton)\n";
    const char* keys[][2] = {{"token", "a reader name or null"},
                             {"pin", "a PIN text, null or true"},
                             {"confirm", "true or false"},
                             {"certificate", "a certificate's display name or null"},
                             {"pressButton", "\"esc\" or \"wait\""}};
    for (const auto& k : keys) {
      const std::string q = std::string("\"") + k[0] + "\"";
      t += q + " must be an array\n" + q + " is given twice\n" + q + "[#] must be " + k[1] + "\n" +
           q + "[#] must not contain a NUL character\n";
    }
    return t;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  opalgate::ScriptedAnswers answers;
  std::string error;
  const bool ok = opalgate::ParseScriptedAnswers(text, &answers, &error);
  if (!ok && error.empty()) std::abort();
  // A long enough piece of the input in the message would be a quote.
  if (!ok && text.size() >= 12 && error.find(text) != std::string::npos &&
      ownWords().find(words(text)) == std::string::npos)
    std::abort();
  return 0;
}
