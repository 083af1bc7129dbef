/*
 * Parses the JSON answers document into ScriptedAnswers through a SAX reader, either from a string
 * or from a file read into a secure buffer. AnswersReader tracks its own nesting depth and current
 * key, checks each value against the type that key expects, and appends it straight to the
 * matching queue. It stops at the first problem with a message naming the key and index, never the
 * content. parseRange fills a fresh ScriptedAnswers and moves it into the caller's only on
 * success, so a failed parse leaves the caller's answers unchanged.
 */
#include "scripted_answers.h"

#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace opalgate {
namespace {

using json = nlohmann::json;

// Walks the file as events, so every value lands in its queue as it is read
// and a PIN is copied straight into a secure string, its parser copy wiped.
class AnswersReader final : public nlohmann::json_sax<json> {
 public:
  explicit AnswersReader(ScriptedAnswers* out) : out_(out) {}

  std::string error;

  bool null() override { return value(Kind::Null, nullptr, false); }
  bool boolean(bool v) override { return value(Kind::Bool, nullptr, v); }
  bool number_integer(number_integer_t) override { return value(Kind::Other, nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, nullptr, false); }
  bool number_float(number_float_t, const string_t&) override {
    return value(Kind::Other, nullptr, false);
  }
  // The parser's string buffer is zeroed whether or not the value was accepted, so a PIN read into
  // it does not stay there.
  bool string(string_t& v) override {
    const bool ok = value(Kind::String, &v, false);
    plat::SecureZero(v.data(), v.size());
    return ok;
  }
  bool binary(binary_t&) override { return value(Kind::Other, nullptr, false); }

  bool start_object(std::size_t) override {
    // At depth 1 an object would be a key's value, which must be an array; at depth 2 it is an
    // array entry of the wrong type.
    if (depth_ == 1) return fail("\"" + key_ + "\" must be an array");
    if (depth_ != 0) return fail(where() + "must be " + expected());
    depth_ = 1;
    return true;
  }
  bool end_object() override {
    // Nested objects already fail in start_object, so the only object that closes is the top-level
    // one and depth returns to 0.
    depth_ = 0;
    return true;
  }
  // Keys are checked against a fixed list and each may appear only once. index_ restarts at 0 so
  // error positions count within that key's array.
  bool key(string_t& k) override {
    static const std::set<std::string> known = {"token", "pin", "confirm", "certificate",
                                                "pressButton"};
    if (!known.count(k))
      return fail("unknown key (expected token, pin, confirm, certificate or pressButton)");
    if (!seen_.insert(k).second) return fail("\"" + k + "\" is given twice");
    key_ = k;
    index_ = 0;
    return true;
  }
  // An array is accepted only as the value of a key (depth 1), not at top level or inside another
  // array.
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the answers must be a JSON object");
    if (depth_ != 1) return fail(where() + "must be " + expected());
    depth_ = 2;
    return true;
  }
  bool end_array() override {
    depth_ = 1;
    return true;
  }
  // Set only when fail recorded nothing earlier, so the reader's own first message is kept.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The parser's own message quotes the text it read last, which may be a PIN.
    if (error.empty()) error = "not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  enum class Kind { Null, Bool, String, Other };

  // Called for every scalar. The position text is taken before index_ advances, so the first entry
  // of "pin" is reported as "pin"[0].
  bool value(Kind kind, string_t* text, bool flag) {
    if (depth_ == 0) return fail("the answers must be a JSON object");
    if (depth_ == 1) return fail("\"" + key_ + "\" must be an array");
    const std::string at = where();
    ++index_;
    if (key_ == "token" || key_ == "certificate") {
      auto& queue = key_ == "token" ? out_->tokens : out_->certificates;
      // null queues an empty entry, which the consumer treats as Cancel.
      if (kind == Kind::Null) return queue.emplace_back(), true;
      if (kind == Kind::String) return queue.emplace_back(*text), true;
    } else if (key_ == "pin") {
      if (kind == Kind::Null) return out_->pins.emplace_back(), true;
      // true records the index it takes in pins into windowPins and puts an empty placeholder in
      // pins, keeping the two aligned. false falls through to the type error. Example: ["1234",
      // true] gives pins of size 2 and windowPins {1}.
      if (kind == Kind::Bool && flag) {
        out_->windowPins.push_back(out_->pins.size());
        return out_->pins.emplace_back(), true;
      }
      if (kind == Kind::String) {
        // A NUL would end the PIN early where the middleware reads it.
        if (text->find('\0') != string_t::npos)
          return fail(at + "must not contain a NUL character");
        out_->pins.emplace_back(plat::SecureString(text->data(), text->size()));
        return true;
      }
    } else if (key_ == "confirm") {
      if (kind == Kind::Bool) return out_->confirmations.push_back(flag), true;
    } else if (key_ == "pressButton") {
      // Any other string, or a value that is not a string, fails with the expected values listed.
      if (kind == Kind::String && (*text == "esc" || *text == "wait"))
        return out_->pressButtonEsc.push_back(*text == "esc"), true;
    }
    return fail(at + "must be " + expected());
  }

  std::string where() const { return "\"" + key_ + "\"[" + std::to_string(index_) + "] "; }
  std::string expected() const {
    if (key_ == "token") return "a reader name or null";
    if (key_ == "pin") return "a PIN text, null or true";
    if (key_ == "confirm") return "true or false";
    if (key_ == "certificate") return "a certificate's display name or null";
    return "\"esc\" or \"wait\"";
  }
  // Always returns false, so handlers can return it directly and stop the parse.
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  ScriptedAnswers* out_;
  int depth_ = 0;  // 0 outside, 1 in the object, 2 in one of its arrays
  std::string key_;
  size_t index_ = 0;
  std::set<std::string> seen_;
};

// Parsing into a local object keeps the caller's answers untouched on any failure. An exception
// from the parser also counts as failure, and the generic message is used when the reader recorded
// none.
bool parseRange(const char* begin, const char* end, ScriptedAnswers* answers, std::string* error) {
  ScriptedAnswers parsed;
  AnswersReader reader(&parsed);
  bool ok = false;
  try {
    ok = json::sax_parse(begin, end, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (error) *error = reader.error.empty() ? "not valid JSON" : reader.error;
    return false;
  }
  if (answers) *answers = std::move(parsed);
  return true;
}

}  // namespace

bool ParseScriptedAnswers(const std::string& text, ScriptedAnswers* answers, std::string* error) {
  return parseRange(text.data(), text.data() + text.size(), answers, error);
}

// An unopenable path and a failed read give the same message; parse errors are prefixed with the
// path.
bool LoadScriptedAnswers(const std::string& path, ScriptedAnswers* answers, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  // The whole file is read into a SecureString rather than a plain buffer, since it may hold PINs.
  const plat::SecureString bytes{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::string why;
  if (!parseRange(bytes.data(), bytes.data() + bytes.size(), answers, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace opalgate
