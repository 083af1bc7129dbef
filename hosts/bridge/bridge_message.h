// The messages between the browser extension's worker and the bridge host:
// decoding with every check the host makes before anything reaches the
// control, and the replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch_client.h"
#include "method_table.h"

namespace opalgate::bridge {

inline constexpr int kProtocolVersion = 1;
inline constexpr const char* kHostName = "opalgate-bridge";

// The error codes a page sees.
namespace errors {
inline constexpr const char* kVersion = "version";
inline constexpr const char* kOriginRefused = "origin-refused";
inline constexpr const char* kBadMessage = "bad-message";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kControl = "control";
// A PIN-bearing call came too soon after a wrong PIN from the same origin.
inline constexpr const char* kPinWait = "pin-wait";
// A PIN-bearing call would spend one of the token's last attempts.
inline constexpr const char* kPinLastAttempt = "pin-last-attempt";
// The calls of the page's sign-in and signature (web_calls.h).
inline constexpr const char* kUserCancelled = "user-cancelled";
inline constexpr const char* kPinWrong = "pin-wrong";
inline constexpr const char* kPinLocked = "pin-locked";
inline constexpr const char* kNoToken = "no-token";
inline constexpr const char* kNoCertificate = "no-certificate";
inline constexpr const char* kTokenError = "token-error";
inline constexpr const char* kAborted = "aborted";
}  // namespace errors

struct HelloMessage {
  std::optional<int64_t> version;  // none when absent or not an integer
};
struct OpenMessage {
  int64_t conn = 0;
  std::string origin;
};
struct CallMessage {
  int64_t conn = 0;
  int64_t id = 0;
  const MethodInfo* method = nullptr;  // never null once decoded
  std::vector<client::Arg> args;
  std::string lang;  // the language the page wants its dialogs in; empty: the holder's
};
// A call of the page's sign-in and signature, or of the kit's status
// (web_calls.h): its arguments are checked when it runs.
struct WebCallMessage {
  int64_t conn = 0;
  int64_t id = 0;
  std::string method;
  nlohmann::ordered_json args;  // an array
  std::string lang;
};
// The page gave up on a call (its time-out, its AbortSignal): a dialog it
// shows closes, and a call still waiting never runs.
struct AbortMessage {
  int64_t conn = 0;
  int64_t id = 0;
};
struct CloseMessage {
  int64_t conn = 0;
};
// A message that breaks a rule; conn and id when they could be read, so that
// the answer reaches the caller that sent it.
struct BadMessage {
  std::optional<int64_t> conn;
  std::optional<int64_t> id;
  std::string text;
  bool notJson = false;  // the text was no JSON at all
};

using Message = std::variant<HelloMessage, OpenMessage, CallMessage, WebCallMessage, CloseMessage,
                             AbortMessage, BadMessage>;

// One message's JSON text. The texts of BadMessage never quote argument
// values (they may be PINs).
Message DecodeMessage(std::string_view text);

// The call's arguments checked against the method's parameters: at most its
// inputs; long an integer within 32 bits, BSTR a string or null, VARIANT any
// of those; only optional trailing ones left out. Empty on success, else what
// is wrong.
std::string CheckArguments(const MethodInfo& method, const nlohmann::ordered_json& args,
                           std::vector<client::Arg>* out);

// Replies, as JSON text.
std::string HelloReply();
std::string OpenedReply(int64_t conn);
// `hr` and `result` exactly as `opalgate session` prints them; no `result`
// when the method gave none.
std::string ResultReply(int64_t conn, int64_t id, const client::CallResult& result);
std::string ErrorReply(const char* error, const std::string& message,
                       std::optional<int64_t> conn = std::nullopt,
                       std::optional<int64_t> id = std::nullopt,
                       const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// The answer of a web call: `value` as the call's result.
std::string ValueReply(int64_t conn, int64_t id, const nlohmann::ordered_json& value);

}  // namespace opalgate::bridge
