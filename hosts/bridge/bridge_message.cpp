/*
 * Turns one JSON text from the extension's worker into a Message and builds the JSON replies the
 * session sends back. DecodeMessage parses without exceptions and branches on "type"; for calls,
 * decodeCall reads conn and id before anything else so that each later refusal can carry them back
 * to the caller. Web calls keep their arguments as raw JSON for later, while control methods are
 * looked up in the method table and checked by CheckArguments. Every reply goes through textOf, so
 * its JSON is dumped in one compact form.
 */
#include "bridge_message.h"

#include "client_args.h"
#include "platform/secure.h"
#include "web_calls.h"

namespace opalgate::bridge {

namespace {

using Json = nlohmann::ordered_json;

// Accepts both unsigned and signed JSON integers. An unsigned value above INT64_MAX, such as 2^63,
// gives none instead of wrapping to a negative number. Floats such as 1.0, strings and other kinds
// also give none.
std::optional<int64_t> integerOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// `conn` of a message: a positive integer.
std::optional<int64_t> connOf(const Json& message) {
  // An absent conn gives none, and so do 0, a negative number, a float and a string. For example,
  // "conn": 0 is refused just like a missing conn.
  auto it = message.find("conn");
  if (it == message.end()) return std::nullopt;
  std::optional<int64_t> n = integerOf(*it);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// Every string in our replies is valid UTF-8 already; replacing instead of
// throwing keeps a surprise from ending the host.
std::string textOf(const Json& reply) {
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The index is zero-based and the text is one-based: index 0 reads "argument 1".
std::string ordinal(size_t index) { return "argument " + std::to_string(index + 1); }

Message decodeCall(const Json& message) {
  BadMessage bad;
  bad.conn = connOf(message);
  auto id = message.find("id");
  if (id != message.end()) bad.id = integerOf(*id);
  // Without a conn, the reply still carries the id if one could be read. With a conn but no id,
  // only the conn goes back.
  if (!bad.conn) return BadMessage{std::nullopt, bad.id, "\"conn\" must be a positive integer"};
  if (!bad.id) return BadMessage{bad.conn, std::nullopt, "\"id\" must be an integer"};

  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    bad.text = "\"method\" must be a string";
    return bad;
  }
  const std::string& name = method->get_ref<const std::string&>();
  std::string lang;
  if (auto l = message.find("lang"); l != message.end()) {
    // A non-string lang, or one longer than 35 characters, is refused. The content of the tag is
    // not checked any further.
    if (!l->is_string() || l->get_ref<const std::string&>().size() > 35) {
      bad.text = "\"lang\" must be a language tag";
      return bad;
    }
    lang = l->get<std::string>();
  }
  // Web calls are recognised by name before the method table is consulted. Their args only have to
  // be an array here, and an absent args becomes an empty array.
  if (IsWebCall(name)) {
    WebCallMessage web{*bad.conn, *bad.id, name, Json::array(), lang};
    if (auto a = message.find("args"); a != message.end()) {
      if (!a->is_array()) {
        bad.text = "\"args\" must be an array";
        return bad;
      }
      web.args = *a;
    }
    return web;
  }
  const MethodInfo* info = FindCall(name);
  if (!info) {
    bad.text = "IHOpalgate has no such method";  // the name is the page's text: not repeated
    return bad;
  }
  CallMessage call;
  call.conn = *bad.conn;
  call.id = *bad.id;
  call.method = info;
  call.lang = std::move(lang);
  auto args = message.find("args");
  if (args != message.end()) {
    bad.text = CheckArguments(*info, *args, &call.args);
    if (!bad.text.empty()) return bad;
  } else if (info->RequiredInputCount() > 0) {
    bad.text = CheckArguments(*info, Json::array(), &call.args);
    return bad;
  }
  return call;
}

}  // namespace

// `out` is cleared first, so a reused vector does not keep arguments from an earlier call. A
// failure text names the method and the parameter, never the value.
std::string CheckArguments(const MethodInfo& method, const Json& args,
                           std::vector<client::Arg>* out) {
  out->clear();
  if (!args.is_array()) return "\"args\" must be an array";
  const size_t inputs = method.InputCount();
  // For example, a method with 2 inputs that is given 3 arguments gets "NAME takes 2 arguments, 3
  // given".
  if (args.size() > inputs)
    return std::string(method.name) + " takes " + std::to_string(inputs) + " argument" +
           (inputs == 1 ? "" : "s") + ", " + std::to_string(args.size()) + " given";
  // In-parameters come first in the table, in call order.
  const auto params = method.Params();
  for (size_t i = 0; i < args.size(); ++i) {
    // Whether it suits the parameter's type is Invoke's to say, exactly as
    // for `opalgate session`: "1006" is a long, 123456 a BSTR.
    std::optional<client::Arg> arg = client::ArgFromJson(args[i]);
    // A value that ArgFromJson cannot turn into an Arg is refused, reported by its position and
    // parameter name.
    if (!arg)
      return ordinal(i) + " (" + params[i].name + ") of " + method.name +
             " must be a string, a number, true, false or null";
    out->push_back(std::move(*arg));
  }
  // Each input after the last one given must be optional. With 3 inputs and 1 given, parameters 1
  // and 2 are checked, and the first one that is not optional is reported, for example as
  // "argument 2".
  for (size_t i = args.size(); i < inputs; ++i)
    if (!(params[i].flags & kOptional))
      return ordinal(i) + " (" + params[i].name + ") of " + method.name + " is required";
  return {};
}

Message DecodeMessage(std::string_view text) {
  client::WipedJson parsed{Json::parse(text, nullptr, false)};
  Json& message = parsed.doc;
  // Only text that fails to parse sets notJson. Before the hello, the session treats such text as
  // an ordinary bad message instead of ending.
  if (message.is_discarded()) return BadMessage{std::nullopt, std::nullopt, "not valid JSON", true};
  if (!message.is_object())
    return BadMessage{std::nullopt, std::nullopt, "a message must be a JSON object"};
  auto type = message.find("type");
  // A missing or non-string type becomes the empty string and falls through to the final refusal.
  const std::string kind =
      type != message.end() && type->is_string() ? type->get<std::string>() : "";
  if (kind == "hello") {
    HelloMessage hello;
    if (auto v = message.find("version"); v != message.end()) hello.version = integerOf(*v);
    return hello;
  }
  if (kind == "open") {
    std::optional<int64_t> conn = connOf(message);
    if (!conn) return BadMessage{std::nullopt, std::nullopt, "\"conn\" must be a positive integer"};
    auto origin = message.find("origin");
    if (origin == message.end() || !origin->is_string())
      return BadMessage{conn, std::nullopt, "\"origin\" must be a string"};
    return OpenMessage{*conn, origin->get<std::string>()};
  }
  if (kind == "call") return decodeCall(message);
  if (kind == "close") {
    std::optional<int64_t> conn = connOf(message);
    if (!conn) return BadMessage{std::nullopt, std::nullopt, "\"conn\" must be a positive integer"};
    return CloseMessage{*conn};
  }
  if (kind == "abort") {
    std::optional<int64_t> conn = connOf(message);
    auto id = message.find("id");
    // An abort needs both conn and id. If only the conn is readable, the reply still carries it.
    std::optional<int64_t> callId = id != message.end() ? integerOf(*id) : std::nullopt;
    if (!conn || !callId)
      return BadMessage{conn, std::nullopt, "an abort needs \"conn\" and the call's \"id\""};
    return AbortMessage{*conn, *callId};
  }
  // For an unknown type, conn is still read if possible, so that the error reaches that
  // connection.
  return BadMessage{connOf(message), std::nullopt,
                    "\"type\" must be hello, open, call, abort or close"};
}

std::string HelloReply() {
  return textOf(Json{{"type", "hello"}, {"version", kProtocolVersion}, {"host", kHostName}});
}

std::string OpenedReply(int64_t conn) { return textOf(Json{{"type", "opened"}, {"conn", conn}}); }

std::string ResultReply(int64_t conn, int64_t id, const client::CallResult& result) {
  Json reply{
      {"type", "result"}, {"conn", conn}, {"id", id}, {"hr", client::FormatHResult(result.hr)}};
  if (result.hasResult) reply["result"] = result.result;
  return textOf(reply);
}

// The keys of `extra` are copied last, so each one overwrites a field of the same name set above.
std::string ErrorReply(const char* error, const std::string& message, std::optional<int64_t> conn,
                       std::optional<int64_t> id, const Json& extra) {
  Json reply{{"type", "error"}};
  if (conn) reply["conn"] = *conn;
  if (id) reply["id"] = *id;
  reply["error"] = error;
  if (!message.empty()) reply["message"] = message;
  for (const auto& [key, value] : extra.items()) reply[key] = value;
  return textOf(reply);
}

// The reply always reports hr S_OK, whatever `value` holds.
std::string ValueReply(int64_t conn, int64_t id, const Json& value) {
  return textOf(
      Json{{"type", "result"}, {"conn", conn}, {"id", id}, {"hr", "S_OK"}, {"result", value}});
}

}  // namespace opalgate::bridge
