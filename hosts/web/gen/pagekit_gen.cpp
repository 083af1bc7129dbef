// Writes the page developer's method reference (Markdown), the page
// library's TypeScript declarations and its list of methods from the
// control's method table (with the bridge's own calls) and the hand-written
// meanings of each method:
//
//   opalgate-pagekit-gen reference MEANINGS.json > docs/opalgate-methods.md
//   opalgate-pagekit-gen types MEANINGS.json > hosts/web/page/opalgate.d.ts
//   opalgate-pagekit-gen library MEANINGS.json opalgate.js > new opalgate.js
//
// The library's list stands between its markers "BEGIN IHOpalgate METHODS"
// and "END IHOpalgate METHODS"; the rest of the file is copied as it is.
//
// Names, DISPIDs, parameters, their types and which are optional come from
// the table; what a method does, its result, codes and dialogs from the
// meanings file. A method of the table without meanings, meanings of a
// method the table lacks, an unknown code or dialog kind: exit code 1 and a
// message naming it, so the two files cannot drift apart unnoticed.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "last_error.h"
#include "method_table.h"

namespace {

using nlohmann::json;
using opalgate::ArgType;
using opalgate::MethodInfo;
using opalgate::ParamInfo;

// The error codes a page library call can reject with, and what they mean.
// Kept in the order of opalgate.js's own list.
const std::vector<std::pair<std::string, std::string>> kPageErrors = {
    {"no-extension",
     "the bridge extension is not installed or not enabled (no answer to its ping within 1 s)"},
    {"no-host", "the bridge program opalgate-bridge is not installed, or it ended"},
    {"version",
     "the extension and the program speak another protocol version than the page library"},
    {"origin-refused",
     "the page's origin is not in `[WebBridge] AllowedOrigins`, or the page has no origin"},
    {"bad-message", "wrong number or types of arguments, or a message over 65536 bytes"},
    {"busy", "more than 32 calls of the page's browser are waiting for the token"},
    {"control", "the control could not be loaded, or its answer would not fit in one message"},
    {"pin-wait",
     "a wrong PIN came from this site a moment ago; `error.wait` is the number of milliseconds "
     "to wait before the next call that checks a PIN"},
    {"pin-last-attempt",
     "the token has only its last PIN attempts left (`[WebBridge] PinKeepAttempts`); the holder "
     "has been told and must use them outside the page"},
    {"timeout", "the call's time-out passed before its answer came; a dialog it showed is closed"},
    {"aborted", "the call's AbortSignal fired; a dialog it showed is closed"},
    {"user-cancelled", "`authenticate`, `getSigningCertificate`, `sign`: the holder cancelled"},
    {"pin-wrong",
     "`authenticate`, `sign`: the token refused the PIN; `error.retriesLeft` is the number of "
     "attempts left"},
    {"pin-locked", "`authenticate`, `sign`: the token's PIN is locked (no PIN was asked for)"},
    {"no-token",
     "`authenticate`, `getSigningCertificate`, `sign`: no token (holding the "
     "certificate) is inserted"},
    {"no-certificate", "`authenticate`, `getSigningCertificate`: no certificate can sign"},
    {"token-error", "`authenticate`, `sign`: the token could not sign"},
};

// The dialogs a method can show, as the meanings file names them.
const std::map<std::string, std::string> kDialogs = {
    {"token", "token selection, when two or more tokens are inserted"},
    {"pin", "the control's PIN dialog"},
    {"certificate", "certificate picker"},
    {"confirm", "\"确定要进行初始化吗？\" OK/Cancel question before a token is erased"},
    {"notice", "\"请先选择证书\" notice when \"0\" is passed before a certificate was chosen"},
    {"press-button", "press-button dialog while a button token waits to be pressed"},
};

// does, result and hr are required text from the meanings file; resultType, when given, replaces
// the TypeScript result type derived from the table; codes are getErrorCode values and dialogs are
// keys of kDialogs.
struct Meaning {
  std::string does, result, hr, resultType;
  std::vector<int> codes;
  std::vector<std::string> dialogs;
};

// Every call a page can make: the control's methods, then the bridge's own.
std::vector<const MethodInfo*> allCalls() {
  // This order, the control's methods first and then the bridge's, is the order of every list and
  // table written below.
  std::vector<const MethodInfo*> calls;
  for (const MethodInfo& m : opalgate::Methods()) calls.push_back(&m);
  for (const MethodInfo& m : opalgate::BridgeCalls()) calls.push_back(&m);
  return calls;
}

// Always false, so a check can report and fail in one return.
bool fail(const std::string& message) {
  std::cerr << "opalgate-pagekit-gen: " << message << "\n";
  return false;
}

bool loadMeanings(const char* file, std::map<std::string, Meaning>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + file);
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so it is
  // reported as "not a JSON object".
  const json all = json::parse(in, nullptr, false);
  if (!all.is_object()) return fail(std::string(file) + " is not a JSON object");
  std::set<std::string> known;
  for (const MethodInfo* m : allCalls()) known.insert(m->name);
  // The first direction of the check: every name in the file must be a call of the table.
  for (const auto& [name, entry] : all.items()) {
    if (!known.count(name))
      return fail("meanings of \"" + name + "\", which the method table does not have");
    if (!entry.is_object()) return fail("the meanings of " + name + " are not an object");
    Meaning m;
    // at throws for a missing key and get for a wrong type; both are json::exception and are
    // reported with the method's name. value() lets resultType be left out.
    try {
      m.does = entry.at("does").get<std::string>();
      m.result = entry.at("result").get<std::string>();
      m.hr = entry.at("hr").get<std::string>();
      m.resultType = entry.value("resultType", "");
      m.codes = entry.at("codes").get<std::vector<int>>();
      m.dialogs = entry.at("dialogs").get<std::vector<std::string>>();
    } catch (const json::exception& e) {
      return fail("the meanings of " + name + ": " + e.what());
    }
    // A code counts as known when LastErrorRecord gives it a non-empty message.
    for (int code : m.codes)
      if (opalgate::LastErrorRecord::Instance().GetMessage(code).empty())
        return fail(name + " names the code " + std::to_string(code) + ", which has no message");
    for (const std::string& d : m.dialogs)
      if (!kDialogs.count(d))
        return fail(name + " names the dialog \"" + d + "\", which is not a known kind");
    out[name] = m;
  }
  // The other direction: every call of the table must have meanings, so a method added to the
  // table without them stops the build with exit code 1.
  for (const MethodInfo* m : allCalls())
    if (!out.count(m->name))
      return fail(std::string("the method ") + m->name + " has no meanings in " + file);
  return true;
}

// Keeps only parameters flagged kIn, in table order; these are what a page passes.
std::vector<ParamInfo> inputs(const MethodInfo& m) {
  std::vector<ParamInfo> in;
  for (const ParamInfo& p : m.Params())
    if (p.flags & opalgate::kIn) in.push_back(p);
  return in;
}

// What a page passes for a parameter, and what a result arrives as.
std::string tsArgType(ArgType type) {
  // A text parameter also takes null, since a null BSTR can be passed; a Variant takes text, a
  // number or null.
  switch (type) {
    case ArgType::Long:
      return "number";
    case ArgType::Bstr:
      return "string | null";
    case ArgType::Variant:
      return "string | number | null";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}
std::string tsResultType(const MethodInfo& m, const Meaning& meaning) {
  // An empty string here means the method has no result: Done in the types and "none" in the
  // reference.
  if (!meaning.resultType.empty()) return meaning.resultType;
  const ParamInfo* r = m.Retval();
  if (!r) return "";
  switch (r->type) {
    case ArgType::Long:
      return "number";
    case ArgType::Bstr:
      return "string";
    case ArgType::Variant:
      return "unknown";
  }
  return "unknown";
}

// Optional inputs carry "?": two inputs a and b where b is optional give name(a, b?).
std::string signature(const MethodInfo& m) {
  std::string s = std::string(m.name) + "(";
  bool first = true;
  for (const ParamInfo& p : inputs(m)) {
    s += (first ? "" : ", ") + std::string(p.name) + ((p.flags & opalgate::kOptional) ? "?" : "");
    first = false;
  }
  return s + ")";
}

std::string codesText(const Meaning& meaning) {
  // Otherwise the codes joined with commas, as in "1001, 1004".
  if (meaning.codes.empty()) return "none";
  std::string s;
  for (int code : meaning.codes) s += (s.empty() ? "" : ", ") + std::to_string(code);
  return s;
}

std::string dialogsText(const Meaning& meaning) {
  // "no" reads as "dialogs: no" in the doc comments the types carry.
  if (meaning.dialogs.empty()) return "no";
  std::string s;
  for (const std::string& d : meaning.dialogs) s += (s.empty() ? "" : ", ") + d;
  return s;
}

// Markdown table cells hold no bar of their own.
std::string cell(std::string text) {
  // Each bar becomes \|; at += 2 steps past the inserted backslash and the bar, so the same bar is
  // not found again. "a|b" becomes "a\|b".
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\|");
  return text;
}

// The whole reference is built in memory and written to stdout at the end in one piece.
void writeReference(const std::map<std::string, Meaning>& meanings) {
  std::ostringstream o;
  o << "# Opalgate methods for web pages\n\n"
       "<!-- Generated by opalgate-pagekit-gen from the control's method table and\n"
       "     docs/opalgate-method-meanings.json; edit those and rebuild the target\n"
       "     opalgate_pagekit_files, never this file. -->\n\n"
       "Every method of the control is a method of the page library `opalgate`\n"
       "(`hosts/web/page/`, see its README) under the same name. It returns a\n"
       "Promise of `{hr, result}`:\n\n"
       "- `hr` is `\"S_OK\"`, `\"S_FALSE\"` or `\"0x8XXXXXXX\"`. `S_FALSE` is the\n"
       "  control's usual failure: the method ran and found it could not do what\n"
       "  was asked. Read `getErrorCode` right after it for the reason, when the\n"
       "  method sets one (\"Codes\" below).\n"
       "- `result` is the method's value; it is absent when the method wrote\n"
       "  none (most methods write nothing when they fail early).\n"
       "- Parameters marked `?` are optional: leave them out at the end. A text\n"
       "  parameter takes a string or `null`, a number parameter an integer of\n"
       "  32 bits.\n"
       "- A call that could not be made at all rejects with an `opalgate.Error`\n"
       "  instead (page error codes below).\n\n"
       "Many methods work on \"the chosen token\": the one `HWSelectKey` chose\n"
       "on this page, which they choose themselves first (the only token\n"
       "silently; with two or more the user picks one in the token dialog, every\n"
       "time). Certificate names are common names; the argument \"0\" stands for\n"
       "the certificate chosen with `HWSelectCert` or `HWSelectCertBySN`.\n\n"
       "## Error codes of `getErrorCode`\n\n"
       "The code is kept for the whole browser session and is not cleared by a\n"
       "successful call: read it only right after a failure. `GetLastErrorString`\n"
       "gives the text.\n\n"
       "| Code | Text |\n|---|---|\n";
  // The code table covers the fixed range 1001 to 1010, each with LastErrorRecord's text.
  for (int code = 1001; code <= 1010; ++code)
    o << "| " << code << " | \"" << opalgate::LastErrorRecord::Instance().GetMessage(code)
      << "\" |\n";
  o << "\n## Page error codes (`opalgate.Error.code`)\n\n| Code | Meaning |\n|---|---|\n";
  // Page errors appear in the vector's order; dialogs below in the map's order, sorted by kind
  // name.
  for (const auto& [code, meaning] : kPageErrors) o << "| `" << code << "` | " << meaning << " |\n";
  o << "\n## Dialogs\n\nA method that shows a dialog answers only when the user has closed it;\n"
       "give such calls no short time-out.\n\n| Kind | Dialog |\n|---|---|\n";
  for (const auto& [kind, what] : kDialogs) o << "| " << kind << " | " << what << " |\n";

  o << "\n## All methods\n\n| Method | Result | Codes | Dialogs |\n|---|---|---|---|\n";
  for (const MethodInfo* call : allCalls()) {
    const MethodInfo& m = *call;
    const Meaning& meaning = meanings.at(m.name);
    // The type is escaped because a union such as "string | null" would split a table cell.
    const std::string type = tsResultType(m, meaning);
    o << "| [`" << signature(m) << "`](#" << m.name << ") | " << cell(type.empty() ? "none" : type)
      << " | " << codesText(meaning) << " | " << dialogsText(meaning) << " |\n";
  }

  for (const MethodInfo* call : allCalls()) {
    const MethodInfo& m = *call;
    const Meaning& meaning = meanings.at(m.name);
    // Bridge calls have no DISPID and are marked as answered by the bridge instead.
    o << "\n### " << m.name << "\n\n`" << signature(m) << "` ("
      << (m.IsBridgeCall() ? std::string("answered by the bridge")
                           : "DISPID " + std::to_string(m.dispid))
      << ")\n\n"
      << meaning.does << "\n\n";
    const std::vector<ParamInfo> in = inputs(m);
    // A method without inputs gets no parameter table.
    if (!in.empty()) {
      o << "| Parameter | Type | |\n|---|---|---|\n";
      for (const ParamInfo& p : in)
        o << "| `" << p.name << "` | " << opalgate::ArgTypeName(p.type) << " ("
          << cell(tsArgType(p.type)) << ") | "
          << ((p.flags & opalgate::kOptional) ? "optional" : "required") << " |\n";
      o << "\n";
    }
    const std::string type = tsResultType(m, meaning);
    o << "- result";
    if (!type.empty()) o << " (`" << type << "`)";
    o << ": " << meaning.result << "\n- hr: " << meaning.hr << "\n- codes: ";
    if (meaning.codes.empty()) o << "none";
    // Codes are listed with their message texts, separated by commas.
    for (size_t i = 0; i < meaning.codes.size(); ++i)
      o << (i ? ", " : "") << meaning.codes[i] << " \""
        << opalgate::LastErrorRecord::Instance().GetMessage(meaning.codes[i]) << "\"";
    o << "\n- dialogs: ";
    if (meaning.dialogs.empty()) o << "none";
    // kDialogs.at cannot fail here, since loadMeanings turned away unknown kinds; dialogs are
    // separated by semicolons because their texts hold commas.
    for (size_t i = 0; i < meaning.dialogs.size(); ++i)
      o << (i ? "; " : "") << kDialogs.at(meaning.dialogs[i]);
    o << "\n";
  }
  std::cout << o.str();
}

// The comment above a declaration: what it does, result, codes and dialogs.
void tsDoc(std::ostringstream& o, const Meaning& meaning) {
  // Indented four spaces to sit above a member of interface Opalgate.
  o << "    /**\n     * " << meaning.does << "\n     *\n     * result: " << meaning.result
    << "\n     * hr: " << meaning.hr << "\n     * getErrorCode: " << codesText(meaning)
    << "; dialogs: " << dialogsText(meaning) << "\n     */\n";
}

// A fixed block of declarations for the library's own members, then one documented group of
// overloads per call of the table.
void writeTypes(const std::map<std::string, Meaning>& meanings) {
  std::ostringstream o;
  o << "// Types of the page library opalgate.js: the global `opalgate` a page gets\n"
       "// from <script src=\"opalgate.js\">. For the ES module build see\n"
       "// opalgate.module.d.ts.\n"
       "//\n"
       "// Generated by opalgate-pagekit-gen from the control's method table and\n"
       "// docs/opalgate-method-meanings.json; edit those and rebuild the target\n"
       "// opalgate_pagekit_files, never this file. docs/opalgate-methods.md has the\n"
       "// same in prose.\n\n"
       "declare namespace opalgate {\n"
       "  /** \"S_OK\", \"S_FALSE\" or a failure code as \"0x8XXXXXXX\". */\n"
       "  type Hr = \"S_OK\" | \"S_FALSE\" | `0x${string}`;\n\n"
       "  /** A method's answer; `result` is absent when the method wrote none. */\n"
       "  interface Answer<T> {\n    hr: Hr;\n    result?: T;\n  }\n\n"
       "  /** The answer of a method that has no result. */\n"
       "  interface Done {\n    hr: Hr;\n  }\n\n"
       "  /** Why a call could not be made. */\n  type ErrorCode =";
  // ErrorCode is the union of kPageErrors' codes, in their order.
  for (const auto& [code, meaning] : kPageErrors) o << "\n    | \"" << code << "\"";
  o << ";\n\n"
       "  /** Codes of getErrorCode: 0 before any failure, else the last one. */\n"
       "  type LastErrorCode = 0";
  // Gives 0 | 1001 | … | 1010, the same fixed range as the reference's table.
  for (int code = 1001; code <= 1010; ++code) o << " | " << code;
  o << ";\n\n"
       "  interface Error extends globalThis.Error {\n"
       "    readonly name: \"OpalgateError\";\n"
       "    readonly code: ErrorCode;\n"
       "    /** pin-wait: milliseconds to wait before the next PIN. */\n"
       "    readonly wait?: number;\n"
       "    /** pin-wrong: attempts left before the token locks. */\n"
       "    readonly retriesLeft?: number;\n"
       "  }\n\n"
       "  interface ErrorConstructor {\n"
       "    new (code: ErrorCode, message?: string): Error;\n"
       "    readonly prototype: Error;\n"
       "  }\n\n"
       "  /** Options of one call, given as an object after its arguments. */\n"
       "  interface CallOptions {\n"
       "    /** Milliseconds until the call rejects with \"timeout\"; 0: none. Default: "
       "configure(). */\n"
       "    timeout?: number;\n"
       "    /** Rejects the call with \"aborted\" when it fires. */\n"
       "    signal?: AbortSignal;\n"
       "    /** The language of the token's dialogs: \"en\" or \"zh\" (a tag such as \"zh-CN\" "
       "counts by its first part); else the holder's own. */\n"
       "    lang?: string;\n"
       "  }\n\n"
       "  /** Hash functions of sign(). */\n"
       "  type HashFunction = \"SHA-256\" | \"SHA-384\" | \"SHA-512\";\n\n"
       "  /** How a key signs. */\n"
       "  interface SignatureAlgorithm {\n"
       "    cryptoAlgorithm: \"RSA\" | \"ECC\";\n"
       "    hashFunction: HashFunction;\n"
       "    paddingScheme: \"PKCS1.5\" | \"PSS\" | \"NONE\";\n"
       "  }\n\n"
       "  /** The Web eID authentication token authenticate() gives (format \"web-eid:1.0\"). */\n"
       "  interface AuthenticationToken {\n"
       "    /** The holder's certificate, Base64 DER; the server checks it. */\n"
       "    unverifiedCertificate: string;\n"
       "    /** JOSE name: \"RS256\", \"ES256\"... */\n"
       "    algorithm: string;\n"
       "    /** Base64 signature over hash(origin) + hash(challengeNonce). */\n"
       "    signature: string;\n"
       "    format: \"web-eid:1.0\";\n"
       "    appVersion: string;\n"
       "  }\n\n"
       "  interface SigningCertificate {\n"
       "    /** Base64 DER. */\n"
       "    certificate: string;\n"
       "    supportedSignatureAlgorithms: SignatureAlgorithm[];\n"
       "  }\n\n"
       "  interface Signature {\n"
       "    /** Base64; PKCS#1 for RSA keys, r followed by s for ECC keys. */\n"
       "    signature: string;\n"
       "    signatureAlgorithm: SignatureAlgorithm;\n"
       "  }\n\n"
       "  /** What status() reports; null where a part is missing. */\n"
       "  interface Status {\n"
       "    library: string;\n"
       "    extension: string | null;\n"
       "    host: string | null;\n"
       "    protocol: number;\n"
       "    /** Whether this page's origin may use the token. */\n"
       "    allowed: boolean;\n"
       "    /** Why a part could not be asked. */\n"
       "    error?: ErrorCode;\n"
       "  }\n\n"
       "  /** Library-wide defaults of calls. */\n"
       "  interface Settings {\n"
       "    /** Milliseconds; 0: no time-out (the default). */\n"
       "    timeout: number;\n"
       "  }\n\n"
       "  interface MethodInfo {\n"
       "    readonly params: readonly string[];\n"
       "    readonly required: number;\n"
       "  }\n\n"
       "  interface Opalgate {\n"
       "    readonly Error: ErrorConstructor;\n"
       "    /** The protocol version of the bridge. */\n"
       "    readonly version: 1;\n"
       "    /** The page library's own version (semantic versioning). */\n"
       "    readonly libraryVersion: string;\n"
       "    /** Every code an Error can carry. */\n"
       "    readonly errorCodes: readonly ErrorCode[];\n"
       "    /** The holder proves who they are: the token signs hash(origin) + "
       "hash(challengeNonce) "
       "after the PIN was typed in the token's own dialog. The nonce: at least 44 characters of "
       "Base64. */\n"
       "    authenticate(challengeNonce: string, options?: CallOptions): "
       "Promise<AuthenticationToken>;\n"
       "    /** The certificate the holder chooses for signing. */\n"
       "    getSigningCertificate(options?: CallOptions): Promise<SigningCertificate>;\n"
       "    /** The holder signs `hash` (Base64), seeing it in the token's own dialog. */\n"
       "    sign(certificate: string, hash: string, hashFunction: HashFunction, options?: "
       "CallOptions): Promise<Signature>;\n"
       "    /** The versions installed and whether this page may use the token; never rejects. */\n"
       "    status(): Promise<Status>;\n"
       "    /** Every method's input parameter names and how many are required. */\n"
       "    readonly methods: { readonly [name: string]: MethodInfo };\n"
       "    /** Resolves when the extension answers; rejects with no-extension else. */\n"
       "    ready(): Promise<true>;\n"
       "    /** Sets library-wide defaults for later calls; gives back the current ones. */\n"
       "    configure(settings?: Partial<Settings>): Settings;\n";
  for (const MethodInfo* call : allCalls()) {
    const MethodInfo& m = *call;
    const Meaning& meaning = meanings.at(m.name);
    const std::string type = tsResultType(m, meaning);
    // A method with no result resolves to Done, one with a result to Answer of its type.
    const std::string answer = type.empty() ? "Done" : "Answer<" + type + ">";
    const std::vector<ParamInfo> in = inputs(m);
    const size_t required = m.RequiredInputCount();
    o << "\n";
    tsDoc(o, meaning);
    // One overload per number of arguments given, so the options object can
    // follow any of them.
    for (size_t given = required; given <= in.size(); ++given) {
      // With one required input out of three this writes three overloads, taking 1, 2 and 3
      // arguments, each followed by options?.
      o << "    " << m.name << "(";
      // The trailing ", " always has the options parameter after it.
      for (size_t i = 0; i < given; ++i) o << in[i].name << ": " << tsArgType(in[i].type) << ", ";
      o << "options?: CallOptions): Promise<" << answer << ">;\n";
    }
  }
  // Closes interface Opalgate and the namespace, then declares the global the page script gets.
  o << "  }\n}\n\ndeclare const opalgate: opalgate.Opalgate;\n";
  std::cout << o.str();
}

// The page library with its list of methods written again: one row per
// call, [name, input parameter names, how many of them are required].
bool writeLibrary(const char* file) {
  // Read in binary mode so every byte outside the list is copied unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + file);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string library = text.str();
  const std::string begin = "/* BEGIN IHOpalgate METHODS */", end = "/* END IHOpalgate METHODS */";
  // The first occurrence of each marker is used; an end marker before the begin marker is rejected
  // like a missing one.
  const size_t from = library.find(begin);
  const size_t to = library.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from)
    return fail(std::string(file) + " has no list between the markers \"" + begin + "\" and \"" +
                end + "\"");
  std::ostringstream o;
  // Everything up to and including the begin marker is kept; whatever stood between the markers is
  // replaced by the new rows.
  o << library.substr(0, from + begin.size()) << " [\n";
  const std::vector<const MethodInfo*> calls = allCalls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const MethodInfo& m = *calls[i];
    o << "    [\"" << m.name << "\", [";
    const std::vector<ParamInfo> in = inputs(m);
    for (size_t p = 0; p < in.size(); ++p) o << (p ? ", " : "") << "\"" << in[p].name << "\"";
    // A row reads ["name", ["a", "b"], 1], with a comma after every row but the last.
    o << "], " << m.RequiredInputCount() << "]" << (i + 1 < calls.size() ? "," : "") << "\n";
  }
  // The rest of the file, from the end marker on, follows unchanged.
  o << "  ] " << library.substr(to);
  std::cout << o.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is looked at only when there are at least three words, so a short command line falls
  // through to the usage text.
  const std::string what = argc >= 3 ? argv[1] : "";
  const bool known =
      ((what == "reference" || what == "types") && argc == 3) || (what == "library" && argc == 4);
  if (!known) {
    std::cerr << "usage: opalgate-pagekit-gen reference|types MEANINGS.json\n"
                 "       opalgate-pagekit-gen library MEANINGS.json opalgate.js\n";
    // A wrong command line exits 2, apart from 1 for a check that failed.
    return 2;
  }
  std::map<std::string, Meaning> meanings;
  // The meanings are loaded and checked in every mode, the library mode too, though it writes none
  // of them, so a table and meanings file that disagree fail each build step.
  if (!loadMeanings(argv[2], meanings)) return 1;
  if (what == "reference")
    writeReference(meanings);
  else if (what == "types")
    writeTypes(meanings);
  else if (!writeLibrary(argv[3]))
    return 1;
  // A write to stdout that failed, such as to a full disk, also ends with exit code 1.
  return std::cout.good() ? 0 : 1;
}
