// The bridge's messages: every check a message passes before anything
// reaches the control, and the replies' exact form.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <variant>

#include "bridge_message.h"

namespace {

namespace bridge = opalgate::bridge;
using opalgate::client::Arg;

// What a decoded message is, in a form a table can hold.
std::string describe(const bridge::Message& m) {
  // Each alternative of the variant is tried in turn with get_if. A hello without a usable version
  // prints "-", so a missing version and a version sent as the text "1" describe the same way.
  if (auto* h = std::get_if<bridge::HelloMessage>(&m))
    return "hello " + (h->version ? std::to_string(*h->version) : std::string("-"));
  // The origin is printed as the decoded message holds it, so a case can show whether decoding
  // kept or changed the page's text.
  if (auto* o = std::get_if<bridge::OpenMessage>(&m))
    return "open " + std::to_string(o->conn) + " " + o->origin;
  if (auto* c = std::get_if<bridge::CloseMessage>(&m)) return "close " + std::to_string(c->conn);
  // The name comes from the method table entry the call points to, not from the message. That is
  // why "getcertdn" and "GETDEVICECOUNT" come out in the table's spelling.
  if (auto* c = std::get_if<bridge::CallMessage>(&m)) {
    std::string text = "call " + std::to_string(c->conn) + " " + std::to_string(c->id) + " " +
                       c->method->name + "(";
    for (size_t i = 0; i < c->args.size(); ++i) {
      const Arg& a = c->args[i];
      if (i) text += ",";
      // Each Arg kind gets its own spelling, so the cases can tell the text '1006' from the number
      // 1006, and a null from a missing argument.
      switch (a.kind) {
        case Arg::Kind::Missing:
          text += "missing";
          break;
        case Arg::Kind::NullText:
          text += "null";
          break;
        case Arg::Kind::Text:
          text += "'" + a.text + "'";
          break;
        case Arg::Kind::Number:
          text += std::to_string(a.number);
          break;
        // %.17g prints enough significant digits to tell any two doubles apart, and the r prefix
        // marks a real. For example, 18446744073709551615 does not fit an integer argument, so it
        // becomes the double shown as r1.8446744073709552e+19.
        case Arg::Kind::Real: {
          char real[32];
          std::snprintf(real, sizeof real, "r%.17g", a.real);
          text += real;
          break;
        }
        case Arg::Kind::Bool:
          text += a.flag ? "true" : "false";
          break;
      }
    }
    return text + ")";
  }
  // The page kit's own methods decode to a WebCallMessage. It keeps the method as text and the
  // arguments as JSON, which dump() writes compactly, e.g. ["n"] or [] when no args were sent. The
  // language is appended only when one was given.
  if (auto* w = std::get_if<bridge::WebCallMessage>(&m))
    return "web " + std::to_string(w->conn) + " " + std::to_string(w->id) + " " + w->method +
           w->args.dump() + (w->lang.empty() ? "" : " lang " + w->lang);
  if (auto* a = std::get_if<bridge::AbortMessage>(&m))
    return "abort " + std::to_string(a->conn) + " " + std::to_string(a->id);
  // Whatever matched none of the checks above must be a BadMessage. Otherwise std::get throws and
  // the test fails. An absent conn or id prints "-", so "bad 7 -" means the conn was read but the
  // id was not.
  const auto& b = std::get<bridge::BadMessage>(m);
  return "bad " + (b.conn ? std::to_string(*b.conn) : std::string("-")) + " " +
         (b.id ? std::to_string(*b.id) : std::string("-")) + ": " + b.text;
}

// The expected strings fix both the checks and the fields a refusal keeps. A refused call still
// carries whichever of conn and id were valid: a call with id 1 and no conn gives "bad - 1". The
// integer range is exact: 2147483647 and -2147483648 stay whole numbers, while one step beyond
// either becomes a real.
TEST(BridgeMessage, DecodesAndChecksEveryForm) {
  const struct {
    const char* json;
    const char* decoded;
  } cases[] = {
      {R"({"type":"hello","version":1})", "hello 1"},
      {R"({"type":"hello","version":2})", "hello 2"},
      {R"({"type":"hello"})", "hello -"},
      {R"({"type":"hello","version":"1"})", "hello -"},
      {R"({"type":"open","conn":7,"origin":"https://bank.example"})",
       "open 7 https://bank.example"},
      {R"({"type":"open","conn":0,"origin":"https://bank.example"})",
       "bad - -: \"conn\" must be a positive integer"},
      {R"({"type":"open","conn":-3,"origin":"https://bank.example"})",
       "bad - -: \"conn\" must be a positive integer"},
      {R"({"type":"open","conn":"7","origin":"https://bank.example"})",
       "bad - -: \"conn\" must be a positive integer"},
      {R"({"type":"open","conn":7})", "bad 7 -: \"origin\" must be a string"},
      {R"({"type":"close","conn":7})", "close 7"},
      {R"({"type":"close"})", "bad - -: \"conn\" must be a positive integer"},
      // Calls: the method in any letter case, the table's name used.
      {R"({"type":"call","conn":7,"id":12,"method":"getcertdn","args":["Alice"]})",
       "call 7 12 GetCertDN('Alice')"},
      {R"({"type":"call","conn":7,"id":12,"method":"GetCertDN","args":[null]})",
       "call 7 12 GetCertDN(null)"},
      {R"({"type":"call","conn":7,"id":12,"method":"GetCertDN"})", "call 7 12 GetCertDN()"},
      {R"({"type":"call","conn":7,"id":0,"method":"GETDEVICECOUNT","args":[]})",
       "call 7 0 GetDeviceCount()"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[1006]})",
       "call 7 1 GetLastErrorString(1006)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[2147483647]})",
       "call 7 1 GetLastErrorString(2147483647)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[-2147483648]})",
       "call 7 1 GetLastErrorString(-2147483648)"},
      {R"({"type":"call","conn":7,"id":2,"method":"VerifyPin","args":["CN",""]})",
       "call 7 2 VerifyPin('CN','')"},
      // Any number, text, true/false or null goes on to Invoke, which converts
      // it to the parameter's type as VariantChangeType does.
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[2147483648]})",
       "call 7 1 GetLastErrorString(r2147483648)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[-2147483649]})",
       "call 7 1 GetLastErrorString(r-2147483649)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[18446744073709551615]})",
       "call 7 1 GetLastErrorString(r1.8446744073709552e+19)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[1.5]})",
       "call 7 1 GetLastErrorString(r1.5)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":["1006"]})",
       "call 7 1 GetLastErrorString('1006')"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[null]})",
       "call 7 1 GetLastErrorString(null)"},
      {R"({"type":"call","conn":7,"id":1,"method":"VerifyPin","args":["Alice",123456]})",
       "call 7 1 VerifyPin('Alice',123456)"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN","args":[true]})",
       "call 7 1 GetCertDN(true)"},
      // What no script value turns into is refused before the control.
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN","args":[["Alice"]]})",
       "bad 7 1: argument 1 (pbCertCN) of GetCertDN must be a string, a number, true, false or "
       "null"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetLastErrorString","args":[{"n":1}]})",
       "bad 7 1: argument 1 (nErrNum) of GetLastErrorString must be a string, a number, true, "
       "false or null"},
      // Counts.
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN","args":["a","b"]})",
       "bad 7 1: GetCertDN takes 1 argument, 2 given"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetDeviceCount","args":[0]})",
       "bad 7 1: GetDeviceCount takes 0 arguments, 1 given"},
      {R"({"type":"call","conn":7,"id":1,"method":"VerifyPin","args":["CN"]})",
       "bad 7 1: argument 2 (pbPassWord) of VerifyPin is required"},
      {R"({"type":"call","conn":7,"id":1,"method":"VerifyPin"})",
       "bad 7 1: argument 1 (pbCN) of VerifyPin is required"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN","args":"Alice"})",
       "bad 7 1: \"args\" must be an array"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN","args":{}})",
       "bad 7 1: \"args\" must be an array"},
      // The call's own fields.
      {R"({"type":"call","conn":7,"id":1,"method":"NoSuchMethod"})",
       "bad 7 1: IHOpalgate has no such method"},
      {R"({"type":"call","conn":7,"id":1,"method":"GetCertDN "})",
       "bad 7 1: IHOpalgate has no such method"},
      {R"({"type":"call","conn":7,"id":1,"method":5})", "bad 7 1: \"method\" must be a string"},
      {R"({"type":"call","conn":7,"id":1})", "bad 7 1: \"method\" must be a string"},
      {R"({"type":"call","conn":7,"method":"GetCertDN"})", "bad 7 -: \"id\" must be an integer"},
      {R"({"type":"call","conn":7,"id":"1","method":"GetCertDN"})",
       "bad 7 -: \"id\" must be an integer"},
      {R"({"type":"call","id":1,"method":"GetCertDN"})",
       "bad - 1: \"conn\" must be a positive integer"},
      // The page kit's own calls, the language of dialogs, aborts.
      {R"({"type":"call","conn":7,"id":1,"method":"authenticate","args":["n"],"lang":"zh"})",
       "web 7 1 authenticate[\"n\"] lang zh"},
      {R"({"type":"call","conn":7,"id":1,"method":"status"})", "web 7 1 status[]"},
      {R"({"type":"call","conn":7,"id":1,"method":"sign","args":{}})",
       "bad 7 1: \"args\" must be an array"},
      {R"({"type":"call","conn":7,"id":1,"method":"LoginTokenUI","lang":"en"})",
       "call 7 1 LoginTokenUI()"},
      {R"({"type":"call","conn":7,"id":1,"method":"LoginTokenUI","lang":5})",
       "bad 7 1: \"lang\" must be a language tag"},
      {R"({"type":"abort","conn":7,"id":3})", "abort 7 3"},
      {R"({"type":"abort","conn":7})", "bad 7 -: an abort needs \"conn\" and the call's \"id\""},
      // Whole messages.
      {R"({"type":"bye","conn":7})", "bad 7 -: \"type\" must be hello, open, call, abort or close"},
      {R"({"version":1})", "bad - -: \"type\" must be hello, open, call, abort or close"},
      {R"(["hello"])", "bad - -: a message must be a JSON object"},
      {R"("hello")", "bad - -: a message must be a JSON object"},
      {R"({"type":"hello")", "bad - -: not valid JSON"},
      {R"({"type":"hello"} {})", "bad - -: not valid JSON"},
      {"", "bad - -: not valid JSON"},
  };
  // SCOPED_TRACE adds the JSON text to any failure, since the rows have no names of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(describe(bridge::DecodeMessage(c.json)), c.decoded);
  }
}

// A refused call's text names the parameter, never the value (a PIN).
TEST(BridgeMessage, RefusalsNeverRepeatArgumentValues) {
  // Each input is refused at a different check: one argument too many, an array where a value
  // goes, an object where a value goes, and an unknown method name. The refusal text is then
  // searched for the secret.
  for (
      const char* json : {
          R"({"type":"call","conn":7,"id":1,"method":"VerifyPin","args":["CN","SECRET98",3]})",
          R"({"type":"call","conn":7,"id":1,"method":"VerifyPin","args":["CN",["SECRET98"]]})",
          R"({"type":"call","conn":7,"id":1,"method":"VerifyPin","args":["CN",{"pin":"SECRET98"}]})",
          R"({"type":"call","conn":7,"id":1,"method":"SECRET98","args":[]})",
      }) {
    SCOPED_TRACE(json);
    const bridge::Message m = bridge::DecodeMessage(json);
    // ASSERT returns from the whole test, so an input that is not refused skips the rest. This
    // also keeps std::get below from throwing.
    ASSERT_TRUE(std::holds_alternative<bridge::BadMessage>(m));
    EXPECT_EQ(std::get<bridge::BadMessage>(m).text.find("SECRET98"), std::string::npos);
  }
}

// The replies are compared as exact strings, so the key order is part of the form: type, then conn
// and id when present, then the rest.
TEST(BridgeMessage, RepliesHaveTheProtocolsForm) {
  EXPECT_EQ(bridge::HelloReply(), R"({"type":"hello","version":1,"host":"opalgate-bridge"})");
  EXPECT_EQ(bridge::OpenedReply(7), R"({"type":"opened","conn":7})");

  opalgate::client::CallResult r;
  // Known HRESULTs are written by name, as "S_OK" and "S_FALSE".
  r.hr = S_OK;
  r.hasResult = true;
  r.result = "CN=Alice, O=Bank";
  EXPECT_EQ(bridge::ResultReply(7, 12, r),
            R"({"type":"result","conn":7,"id":12,"hr":"S_OK","result":"CN=Alice, O=Bank"})");
  // hasResult stays true from the first reply, so this reply still carries a result. A JSON null
  // inside the array is written as null.
  r.hr = S_FALSE;
  r.result = nlohmann::ordered_json::array({"a", nullptr});
  EXPECT_EQ(bridge::ResultReply(7, 12, r),
            R"({"type":"result","conn":7,"id":12,"hr":"S_FALSE","result":["a",null]})");
  // A fresh CallResult has no result, so the reply has no "result" key. An hr with no name is
  // written as 0x and eight upper-case hex digits.
  opalgate::client::CallResult failed;
  failed.hr = static_cast<HRESULT>(0x8002000E);
  // Zero is accepted as an id, and a large conn is written with all its digits.
  EXPECT_EQ(bridge::ResultReply(9007199254740991, 0, failed),
            R"({"type":"result","conn":9007199254740991,"id":0,"hr":"0x8002000E"})");

  // ErrorReply's conn and id are trailing optional arguments. Each one left out drops its key,
  // while "error" and "message" are always written.
  EXPECT_EQ(bridge::ErrorReply("busy", "full", 7, 12),
            R"({"type":"error","conn":7,"id":12,"error":"busy","message":"full"})");
  EXPECT_EQ(bridge::ErrorReply("origin-refused", "no", 7),
            R"({"type":"error","conn":7,"error":"origin-refused","message":"no"})");
  EXPECT_EQ(bridge::ErrorReply("bad-message", "not valid JSON"),
            R"({"type":"error","error":"bad-message","message":"not valid JSON"})");
}

}  // namespace
