// Choosing the certificate later queries mean by "0": with the certificate
// picker over the user's store, restricted to certificates on an inserted
// token, or by serial number. Also the press-key type of the token behind a
// certificate and the clearing of the SSL session state.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "binding.h"
#include "cert_store.h"
#include "chopalgate.h"
#include "dialog_port.h"
#include "platform/cert.h"
#include "platform/fileutil.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "token_table.h"

namespace og = ::opalgate;
using og::TokenTable;

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPressKeyTypeButton = 3;  // the token has a button to press

// The entry check the certificate methods share: the middleware is bound
// (else 1001, set by the binding) and a rebuild did not find the table empty
// (no code). Call under the record lock.
bool entryCheck(TokenTable& table) {
  if (!og::EnsureMiddleware()) return false;
  return !table.RebuildFoundNoToken();
}

// The user's personal store: the certificates of its folder in file-name
// order. A missing folder is an empty store (the system creates the store
// on first use); a folder that cannot be listed cannot be opened. Files that
// do not hold one certificate are not part of the store.
std::optional<std::vector<plat::cert::Certificate>> openPersonalStore() {
  const fs::path dir = plat::CertStoreDir("MY");
  std::error_code ec;
  std::vector<plat::cert::Certificate> store;
  if (!fs::exists(dir, ec)) return ec ? std::nullopt : std::make_optional(std::move(store));
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::optional<std::string> der = plat::ReadFile(file);
    if (!der) continue;
    auto cert = plat::cert::Certificate::FromDer(reinterpret_cast<const uint8_t*>(der->data()),
                                                 der->size());
    if (cert) store.push_back(std::move(*cert));
  }
  return store;
}

// The common names of every token's certificate map. The picker's filter
// asks while the dialog is open, when another page may rebuild the table;
// it asks this copy, taken under the record lock, instead of the records.
std::set<std::string> tokenCertificateNames(TokenTable& table) {
  std::set<std::string> names;
  for (int i = 0; i < table.Count(); ++i)
    for (const auto& entry : table.Record(i).certs.certificates) names.insert(entry.first);
  return names;
}

}  // namespace

HRESULT CHOpalgate::HWSelectCert(LONG* plState) {
  if (plState) *plState = 1;
  std::set<std::string> tokenNames;
  {
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    if (!entryCheck(table)) return S_FALSE;
    tokenNames = tokenCertificateNames(table);
  }

  std::optional<std::vector<plat::cert::Certificate>> store = openPersonalStore();
  if (!store) return S_FALSE;
  std::vector<const plat::cert::Certificate*> shown;
  for (const auto& cert : *store) shown.push_back(&cert);

  // Shows a certificate exactly when some token holds a certificate whose
  // common name is its simple display name.
  const og::CertificateFilter filter = [&tokenNames](const plat::cert::Certificate& cert) {
    return tokenNames.count(plat::cert::SimpleDisplayName(cert)) != 0;
  };
  if (std::optional<size_t> chosen = og::Dialogs().SelectCertificate(shown, filter);
      chosen && *chosen < store->size()) {
    selectedCertName_ = plat::cert::SimpleDisplayName((*store)[*chosen]);
    if (plState) *plState = 0;
  }
  return S_OK;  // the store closes with the vector
}

HRESULT CHOpalgate::HWSelectCertBySN(BSTR strCertSN, LONG* plRet) {
  if (plRet) *plRet = 1;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!entryCheck(table)) return S_FALSE;
  if (!strCertSN) return S_FALSE;
  // Byte for byte: the serial texts are lower-case hex, so upper-case hex
  // names no certificate.
  const std::string serial = com::Utf8FromBstr(strCertSN);
  for (int i = 0; i < table.Count(); ++i)
    for (const auto& [name, record] : table.Record(i).certs.certificates)
      if (record.serialText == serial) {
        selectedCertName_ = record.commonName;
        if (plRet) *plRet = 0;
        return S_OK;
      }
  return S_FALSE;
}

HRESULT CHOpalgate::getCertInfo(BSTR* pbDN) {
  if (!pbDN) return S_FALSE;
  {
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    if (!entryCheck(table)) return S_FALSE;
  }
  return com::PutBstr(selectedCertName_, pbDN);
}

HRESULT CHOpalgate::HWGetKeyType(BSTR strCertCN, LONG* plKeyType) {
  if (plKeyType) *plKeyType = -1;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!entryCheck(table)) return S_FALSE;
  std::string given, name;
  if (strCertCN) given = com::Utf8FromBstr(strCertCN);
  if (!og::ResolveCertName(selectedCertName_, strCertCN ? &given : nullptr, name)) return S_FALSE;
  for (int i = 0; i < table.Count(); ++i) {
    const og::TokenRecord& record = table.Record(i);
    if (!record.certs.certificates.count(name)) continue;
    if (plKeyType) *plKeyType = record.pressKeyType == kPressKeyTypeButton ? 2 : 1;
    return S_OK;
  }
  return S_FALSE;
}

namespace {

// The two system calls that drop the SSL session state, looked up by name as
// the browser's system provides them. This platform has neither library, so
// the steps are skipped; the state of our hosts' TLS sessions is their own.
using PFN_SslEmptyCacheW = int (*)(char16_t* targetName, uint32_t flags);
using PFN_IncrementUrlCacheHeaderData = int (*)(uint32_t index, uint32_t* data);

constexpr uint32_t kCacheHeaderIndex = 14;

}  // namespace

HRESULT CHOpalgate::HWSSLClear(LONG* lState) {
  {
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    if (!entryCheck(table)) return S_FALSE;
  }
  std::optional<plat::Module> schannel = plat::Module::Load("SCHANNEL.DLL", nullptr);
  std::optional<plat::Module> wininet = plat::Module::Load("WININET.DLL", nullptr);
  if (schannel) {
    if (auto empty = reinterpret_cast<PFN_SslEmptyCacheW>(schannel->Resolve("SslEmptyCacheW")))
      empty(nullptr, 0);
  }
  if (wininet) {
    if (auto bump = reinterpret_cast<PFN_IncrementUrlCacheHeaderData>(
            wininet->Resolve("IncrementUrlCacheHeaderData"))) {
      uint32_t data = 0;
      bump(kCacheHeaderIndex, &data);
    }
  }
  // Both libraries are freed as their owners go.
  if (lState) *lState = 0;
  return S_OK;
}
