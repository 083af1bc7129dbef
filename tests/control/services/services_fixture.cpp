/*
 * Implements the fake machine the service tests run on. Control holds one CHOpalgate object made
 * through the class factory and calls its methods by name through IDispatch, turning test
 * arguments into the VARIANTs a page would send. CertRequest, Container and Token build token
 * descriptions; Insert turns their certificate requests into DER once per process, then writes
 * each token image into a reader folder, and Remove takes it out again. ServicesTest::SetUp wipes
 * the readers, the middleware settings, the shared token table, the last error code and the
 * scripted dialogs, so no test sees state left by an earlier one.
 */
#include "services_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "bank_package.h"
#include "certificates.h"
#include "class_factory.h"
#include "description.h"
#include "dispatch_client.h"
#include "last_error.h"
#include "opalgate_ids.h"
#include "platform/paths.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "token_table.h"

namespace services_test {

// If the factory or CreateInstance fails, the failure is recorded but the object stays with a null
// dispatch_, and Call then returns a default CallResult: hr E_FAIL, nothing written.
Control::Control() {
  IClassFactory* factory = nullptr;
  HRESULT hr = opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory));
  EXPECT_EQ(hr, S_OK);
  if (!factory) return;
  hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
  EXPECT_EQ(hr, S_OK);
  // Only the factory is released here; dispatch_ keeps the one reference CreateInstance handed
  // over until the destructor.
  factory->Release();
}

Control::~Control() {
  if (dispatch_) dispatch_->Release();
}

CallResult Control::Call(const std::string& method, const std::vector<Arg>& args) const {
  CallResult r;
  if (!dispatch_) return r;
  // Widens byte by byte, which maps ASCII method names to UTF-16 correctly.
  std::u16string name(method.begin(), method.end());
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  r.hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  // An unknown method name leaves its GetIDsOfNames failure in hr and nothing in value.
  if (FAILED(r.hr)) return r;
  // Packed as the hosts pack a page's arguments.
  std::vector<opalgate::client::Arg> pageArgs;
  pageArgs.reserve(args.size());
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::Missing:
        pageArgs.push_back(opalgate::client::Arg::Missing());
        break;
      case Arg::Kind::Null:
        pageArgs.push_back(opalgate::client::Arg::NullText());
        break;
      case Arg::Kind::Text:
        pageArgs.push_back(opalgate::client::Arg::Text(a.text));
        break;
      case Arg::Kind::Number:
        pageArgs.push_back(opalgate::client::Arg::Number(a.number));
        break;
    }
  }
  std::vector<VARIANT> argv = opalgate::client::ArgsToVariants(pageArgs);
  // No named arguments: every argument is positional.
  DISPPARAMS params{argv.data(), nullptr, static_cast<UINT>(argv.size()), 0};
  EXCEPINFO info{};
  UINT argErr = 0;
  // Invoke writes into the VARIANT that r.value shares, so copies of the returned CallResult all
  // see the same result.
  r.hr =
      dispatch_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, r.value->get(), &info, &argErr);
  // The argument VARIANTs are freed after Invoke, whatever it returned.
  opalgate::client::ClearArgVariants(argv);
  // info was zero-initialised, so fields Invoke left unfilled are null, and SysFreeString on null
  // does nothing.
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  return r;
}

fs::path Root() {
  // Made once per process: mkdtemp replaces the XXXXXX suffix. If it fails, a fixed path is used
  // instead.
  static fs::path root = [] {
    char pattern[] = "/tmp/opalgate-services-XXXXXX";
    const char* made = mkdtemp(pattern);
    return fs::path(made ? made : "/tmp/opalgate-services-failed");
  }();
  return root;
}

fs::path OutDir() {
  std::error_code ec;
  // The directory of the running executable. If the link cannot be read, ec is set and the path
  // comes back empty.
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

bool InstallPackage(std::string* error) {
  opalgate::package::PackageOptions options;
  options.from = OutDir();
  return opalgate::package::InstallBankPackage(options, error);
}

fs::path PackageFolder() { return opalgate::package::PackageFolder("20961"); }

namespace {

std::mutex certMutex;
// Guarded by certMutex, since withDerCertificates may run on more than one thread.
std::map<std::string, std::string> certCache;  // request -> DER hex

// Certificate requests become DER once per process: key generation is the
// slow part of making a token.
json withDerCertificates(json description) {
  if (!description.contains("containers")) return description;
  for (json& c : description["containers"])
    for (const char* key : {"exchange", "signature"}) {
      if (!c.contains(key) || !c[key].contains("subject")) continue;
      // The key is the whole request dumped to text. Requests that differ in subject, dates or
      // serial get certificates of their own; identical requests reuse the same DER.
      const std::string request = c[key].dump();
      std::lock_guard<std::mutex> lock(certMutex);
      auto it = certCache.find(request);
      if (it == certCache.end()) {
        std::string error;
        // The first letter of the key picks the kind: "exchange" gives 1, "signature" gives 2.
        auto der = tokenctl::GenerateCertificate(c[key], key[0] == 'e' ? 1 : 2, error);
        EXPECT_TRUE(der) << error;
        // A failed generation leaves that request unconverted and moves on to the next one.
        if (!der) continue;
        it = certCache.emplace(request, softcard::ToHex(*der)).first;
      }
      c[key] = json{{"derHex", it->second}};
    }
  return description;
}

}  // namespace

json CertRequest(const std::string& subject, const std::string& notBefore,
                 const std::string& notAfter, const std::string& serialHex) {
  json r{
      {"subject", subject}, {"notBefore", notBefore}, {"notAfter", notAfter}, {"keyBits", 1024u}};
  // An empty serialHex leaves the field out altogether.
  if (!serialHex.empty()) r["serialHex"] = serialHex;
  return r;
}

json Container(const std::string& name, std::optional<json> exchange,
               std::optional<json> signature) {
  json c{{"name", name}};
  if (exchange) c["exchange"] = *exchange;
  if (signature) c["signature"] = *signature;
  return c;
}

json Token(const std::string& keySerial, const std::string& hwSerial, const std::string& label,
           json containers) {
  // Brace-initialising a json from one element makes an array with gcc but
  // a copy with clang: make it the list either way.
  if (!containers.is_array()) containers = json::array({containers});
  // Every token gets user PIN 12345678 with 6 attempts, which is the count pinRetries expects
  // before any wrong PIN.
  return json{{"keySerial", keySerial},
              {"hwSerial", hwSerial},
              {"label", label},
              {"userPin", {{"value", "12345678"}, {"retries", 6u}}},
              {"soPin", {{"value", "88888888"}}},
              {"factorySeed", ""},
              {"containers", containers}};
}

void Insert(const std::string& reader, json description) {
  std::string error;
  tokenctl::BuildOptions options;
  options.iterations = 1000;  // PIN hashes cheap enough for tests
  auto image = tokenctl::BuildImage(withDerCertificates(std::move(description)), options, error);
  // ASSERT_TRUE returns only from Insert. The calling test carries on, with that reader left
  // without an image.
  ASSERT_TRUE(image) << error;
  // The reader folder must exist before its image file can be saved into it.
  fs::create_directories(softcard::ReaderFolder(reader));
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath(reader), *image, &error)) << error;
}

void Remove(const std::string& reader) {
  std::error_code ec;
  // Errors are ignored. The reader folder stays, so the reader is still listed, now empty.
  fs::remove(softcard::ReaderImagePath(reader), ec);
}

std::vector<std::string> PublishedFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(plat::UserDataDir() / "certstore" / "MY", ec), end;
       !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".cer") names.push_back(it->path().filename().string());
  // Sorted by name, so tests can index published[0] by serial order. A missing store gives an
  // empty list.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteMiddlewareSettings(const std::string& lines) {
  // Truncates the file, so each call replaces the earlier settings. Empty lines leave only the
  // section header.
  std::ofstream(PackageFolder() / "RUCSP20961.ini", std::ios::trunc) << "[Middleware]\n" << lines;
}

void ServicesTest::SetUp() {
  std::error_code ec;
  for (fs::directory_iterator it(plat::ReadersDir(), ec), end; !ec && it != end; it.increment(ec))
    fs::remove_all(it->path(), ec);
  fs::create_directories(plat::ReadersDir(), ec);
  WriteMiddlewareSettings("");
  // The table is one instance shared by every Control, so it must be reset here, or one test's
  // listing would answer the next.
  opalgate::TokenTable::Instance().ResetForTesting();
  opalgate::SetLastErrorCode(0);
  dialogs.Clear();
  // Points the control's dialogs at this test's scripted port. TearDown clears it again before the
  // fixture, and so the port, is destroyed.
  opalgate::SetDialogPort(&dialogs);
}

void ServicesTest::TearDown() { opalgate::SetDialogPort(nullptr); }

void ServicesTest::DeviceChanged() { opalgate::TokenTable::Instance().MarkTableStale(); }

}  // namespace services_test
