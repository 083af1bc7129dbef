// A fake machine for the token and certificate services: the bank package
// laid out under a temporary KS_ROOT, virtual tokens made with tokenctl's
// description format, and CHOpalgate objects created through the class
// factory and called through IDispatch only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialog_port.h"
#include "platform/com/com.h"
#include "platform/paths.h"

namespace services_test {

namespace fs = std::filesystem;
using nlohmann::json;

// One argument as a page passes it.
struct Arg {
  enum class Kind { Missing, Null, Text, Number } kind = Kind::Missing;
  std::string text;
  int32_t number = 0;
};
inline Arg Text(std::string t) { return {Arg::Kind::Text, std::move(t), 0}; }
inline Arg NullText() { return {Arg::Kind::Null, {}, 0}; }
inline Arg Missing() { return {}; }

struct CallResult {
  HRESULT hr = E_FAIL;
  std::shared_ptr<com::Variant> value = std::make_shared<com::Variant>();  // the [out,retval] value
  const VARIANT& v() const { return *value->get(); }
  bool written() const { return v().vt != VT_EMPTY; }
  LONG number() const { return v().vt == VT_I4 ? v().lVal : INT32_MIN; }
  std::string text() const { return v().vt == VT_BSTR ? com::Utf8FromBstr(v().bstrVal) : "<none>"; }
};

// One CHOpalgate made through the class factory, as a browser makes it.
class Control {
 public:
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  IDispatch* dispatch() const { return dispatch_; }
  // GetIDsOfNames + Invoke(DISPATCH_METHOD); arguments in page order.
  CallResult Call(const std::string& method, const std::vector<Arg>& args = {}) const;

 private:
  IDispatch* dispatch_ = nullptr;
};

// Where the machine lives; set up once per process before the first test.
fs::path Root();
fs::path OutDir();  // the built modules and programs
bool InstallPackage(std::string* error);
fs::path PackageFolder();

// A certificate request in tokenctl's format; generated once per process
// and handed to the token as DER.
json CertRequest(const std::string& subject, const std::string& notBefore = "2020-01-01T00:00:00Z",
                 const std::string& notAfter = "2035-01-01T00:00:00Z",
                 const std::string& serialHex = "");
// A container with an exchange and/or signature certificate request.
json Container(const std::string& name, std::optional<json> exchange,
               std::optional<json> signature = std::nullopt);
// A token description with the given identity and containers.
json Token(const std::string& keySerial, const std::string& hwSerial, const std::string& label,
           json containers = json::array());

// Builds the image (tokenctl's description rules) and inserts it into `reader`.
void Insert(const std::string& reader, json description);
// Takes the token out of `reader` (the reader stays).
void Remove(const std::string& reader);
// The published certificate files of the user's "MY" store.
std::vector<std::string> PublishedFiles();
// Writes the middleware's settings file of the package ([Middleware] lines).
void WriteMiddlewareSettings(const std::string& lines);

// Clean state for each test: no readers, an empty stale table, last error 0,
// default middleware settings, scripted dialogs.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Marks the table stale, as the reader module's callbacks do.
  void DeviceChanged();
  opalgate::ScriptedDialogPort dialogs;
};

}  // namespace services_test
