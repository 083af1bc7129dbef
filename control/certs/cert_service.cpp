// The certificate fields a page reads: dates, serials, names, the public key,
// the whole certificate and the token IDs, all answered from the decoded
// copies kept in the token records.
#include <functional>

#include "binding.h"
#include "cert_store.h"
#include "chopalgate.h"
#include "dialog_port.h"
#include "last_error.h"
#include "token_table.h"

namespace og = ::opalgate;
using og::CertRecord;
using og::TokenTable;

namespace opalgate {

// Turns a page's certificate argument into a common name. "0" means the name chosen earlier with
// HWSelectCert or HWSelectCertBySN, any other text is used as given, and a null argument gives an
// empty name.
bool ResolveCertName(const std::string& selectedCertName, const std::string* argument,
                     std::string& name) {
  if (argument && *argument == "0") {
    // Nothing has been chosen yet: the user is told with a message box, and the caller fails
    // without any error code being set.
    if (selectedCertName.empty()) {
      Dialogs().MessageBox("请先选择证书", "提示");
      return false;
    }
    name = selectedCertName;
    return true;
  }
  name = argument ? *argument : std::string();
  return true;
}

// Fails, setting 1003, only when the reader's record is found and its certificate map is empty. A
// reader that is not in the table passes, which leaves it to the caller to decide what a missing
// token means.
bool CheckTokenHasCertificates(const std::string& selectedToken, const std::string& readerName) {
  // An empty readerName falls back to the token selected on this object.
  const std::string& reader = readerName.empty() ? selectedToken : readerName;
  TokenTable& table = TokenTable::Instance();
  // The lock is recursive, so byTokenId can call this while it already holds it.
  auto records = table.LockRecords();
  auto index = table.FindRecordByReader(reader);
  if (index && table.Record(*index).certs.certificates.empty()) {
    SetLastErrorCode(kErrNoCertInToken);
    return false;
  }
  return true;
}

}  // namespace opalgate

namespace {

using Format = std::function<std::string(const CertRecord&)>;

// Adapters that each pick one field of a record in one text form; they are handed to the lookup
// helpers below as a Format.
std::string notBeforeF1(const CertRecord& r) { return og::FormatDateF1(r.notBefore); }
std::string notAfterF1(const CertRecord& r) { return og::FormatDateF1(r.notAfter); }
std::string notBeforeF2(const CertRecord& r) { return og::FormatDateF2(r.notBefore); }
std::string notAfterF2(const CertRecord& r) { return og::FormatDateF2(r.notAfter); }
std::string notBeforeF3(const CertRecord& r) { return og::FormatDateF3(r.notBefore); }
std::string notAfterF3(const CertRecord& r) { return og::FormatDateF3(r.notAfter); }
std::string notBeforeF4(const CertRecord& r) { return og::FormatDateF4(r.notBefore); }
std::string notAfterF4(const CertRecord& r) { return og::FormatDateF4(r.notAfter); }
std::string serialText(const CertRecord& r) { return r.serialText; }
std::string commonName(const CertRecord& r) { return r.commonName; }
std::string subjectDn(const CertRecord& r) { return r.subjectDn; }
std::string publicKey(const CertRecord& r) { return r.publicKeyText; }

// Family A: the middleware is bound (else 1001) and a rebuild did not find
// the table empty (no code set). Call under the record lock.
bool familyA(TokenTable& table) {
  if (!og::EnsureMiddleware()) return false;
  return !table.RebuildFoundNoToken();
}

// Family B: the presence check (1001 / 1002).
bool familyB() { return og::CheckTokenPresent(); }

// By name: the first token whose map holds the resolved name.
HRESULT byName(BSTR argument, const std::string& selectedCertName, const Format& format,
               BSTR* out) {
  if (!out) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!familyA(table)) return S_FALSE;
  std::string given, name;
  if (argument) given = com::Utf8FromBstr(argument);
  // A "0" with no certificate chosen fails here after the message box, and the record lock is
  // still held while that box is open.
  if (!og::ResolveCertName(selectedCertName, argument ? &given : nullptr, name)) return S_FALSE;
  // Tokens are searched in table order, so a name held by two tokens is answered from the first of
  // them.
  for (int i = 0; i < table.Count(); ++i) {
    const auto& map = table.Record(i).certs.certificates;
    auto it = map.find(name);
    if (it != map.end()) return com::PutBstr(format(it->second), out);
  }
  return S_FALSE;
}

// By subject DN: every token in order, every entry in map order.
HRESULT byDn(BSTR argument, const Format& format, BSTR* out) {
  if (!out) return S_FALSE;
  // The presence check runs before the lock is taken and sets 1001 or 1002 when it fails.
  if (!familyB()) return S_FALSE;
  // A page that leaves the DN out names no certificate.
  if (!argument || SysStringLen(argument) == 0) return S_FALSE;
  const std::string dn = com::Utf8FromBstr(argument);
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // The DN is compared byte for byte with the stored X.500 string, so a DN with its parts in
  // another order, or spaced differently, matches nothing.
  for (int i = 0; i < table.Count(); ++i)
    for (const auto& [name, record] : table.Record(i).certs.certificates)
      if (record.subjectDn == dn) return com::PutBstr(format(record), out);
  return S_FALSE;
}

// By token ID: the first certificate of the token whose key serial matches.
HRESULT byTokenId(BSTR argument, const std::string& selectedToken, const Format& format,
                  BSTR* out) {
  if (!out) return S_FALSE;
  if (!familyB()) return S_FALSE;
  // A missing ID sets 1009, whereas a missing DN in byDn sets no code.
  if (!argument) {
    og::SetLastErrorCode(og::kErrInputParameter);
    return S_FALSE;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // The record is looked up by its key serial, the same text that getIDs hands out.
  auto index = table.FindRecordByKeySerial(com::Utf8FromBstr(argument));
  if (!index) {
    og::SetLastErrorCode(og::kErrInputParameter);
    return S_FALSE;
  }
  const og::TokenRecord& record = table.Record(*index);
  // Passes the matched record's reader, so the 1003 check applies to this token and not to the
  // selected one.
  if (!og::CheckTokenHasCertificates(selectedToken, record.readerName)) return S_FALSE;
  const CertRecord* first = record.certs.First();
  if (!first) return S_FALSE;
  return com::PutBstr(format(*first), out);
}

}  // namespace

namespace {

// Family C: the token selected now (the user picks one when several are
// listed), which must hold certificates; then the first record from it on
// that has any. On success `records` holds the record lock for the reading.
std::optional<int> familyC(CHOpalgate* self, const std::string& selectedToken,
                           std::unique_lock<std::recursive_mutex>& records) {
  LONG state = 0;
  // selectedToken refers to the member, so the checks below see whatever HWSelectKey leaves in it;
  // any result other than S_OK stops here.
  if (static_cast<IHOpalgate*>(self)->HWSelectKey(&state) != S_OK) return std::nullopt;
  // This check takes and releases the lock by itself, which is why the lock for the reading is
  // taken only after it.
  if (!og::CheckTokenHasCertificates(selectedToken, std::string())) return std::nullopt;
  TokenTable& table = TokenTable::Instance();
  // Move-assigning hands ownership to the caller's unique_lock, so the lock stays held after the
  // return until the caller's lock goes out of scope.
  records = table.LockRecords();
  auto index = table.FindRecordByReader(selectedToken);
  if (!index) return std::nullopt;
  // Example: with the selected token at index 1, record 1 empty and record 2 holding certificates,
  // the result is 2; records before the selected one are never looked at.
  for (int i = *index; i < table.Count(); ++i)
    if (!table.Record(i).certs.certificates.empty()) return i;
  return std::nullopt;
}

// The first certificate of the family C token, formatted.
HRESULT selectedFirst(CHOpalgate* self, const std::string& selectedToken, const Format& format,
                      BSTR* out) {
  if (!out) return S_FALSE;
  // Starts empty and is filled by familyC; it keeps the table steady while the first certificate
  // is formatted.
  std::unique_lock<std::recursive_mutex> records;
  auto index = familyC(self, selectedToken, records);
  if (!index) return S_FALSE;
  const CertRecord* first = TokenTable::Instance().Record(*index).certs.First();
  return first ? com::PutBstr(format(*first), out) : S_FALSE;
}

}  // namespace

// --- by name ----------------------------------------------------------------------

HRESULT CHOpalgate::HCOMGetSTime(BSTR certCN, BSTR* PbSTime) {
  // Name queries: certCN names the certificate, or "0" for the chosen one, and the dates use the
  // F1 layout, as in 2012年3月1日9时5分.
  return byName(certCN, selectedCertName_, notBeforeF1, PbSTime);
}
HRESULT CHOpalgate::HCOMGetETime(BSTR certCN, BSTR* PbETime) {
  return byName(certCN, selectedCertName_, notAfterF1, PbETime);
}
HRESULT CHOpalgate::HCOMGetCertSerial(BSTR pbCertCN, BSTR* pszCertSerial) {
  return byName(pbCertCN, selectedCertName_, serialText, pszCertSerial);
}

// --- all tokens --------------------------------------------------------------------

HRESULT CHOpalgate::getAllCertNum(LONG* pnCount) {
  if (!pnCount) return S_FALSE;
  *pnCount = 0;
  // -1 tells the page that the middleware could not be bound; 0 with S_FALSE means a rebuild found
  // no token.
  if (!og::EnsureMiddleware()) {
    *pnCount = -1;
    return S_FALSE;
  }
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (table.RebuildFoundNoToken()) return S_FALSE;
  LONG total = 0;
  // Adds up the certCount field of each record rather than the sizes of the maps.
  for (int i = 0; i < table.Count(); ++i) total += table.Record(i).certs.certCount;
  *pnCount = total;
  return S_OK;
}

HRESULT CHOpalgate::getAllCertCn(BSTR* pCertCn) {
  if (!pCertCn) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!familyA(table)) return S_FALSE;
  // Every name whole: the text is built in memory and has no fixed size.
  std::string names;
  // Example: tokens holding A, then B and C, give "A|B|C". The trailing separator is popped, and
  // with no names the result is an empty string.
  for (int i = 0; i < table.Count(); ++i)
    for (const std::string& name : table.Record(i).certs.commonNames) {
      names += name;
      names += '|';
    }
  if (!names.empty()) names.pop_back();
  return com::PutBstr(names, pCertCn);
}

HRESULT CHOpalgate::GetCertDN(BSTR pbCertCN, BSTR* pbCertDn) {
  if (!pbCertDn || !pbCertCN) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  if (!familyA(table) || table.Count() == 0) return S_FALSE;
  const CertRecord* first = table.Record(0).certs.First();
  return first ? com::PutBstr(first->subjectDn, pbCertDn) : S_FALSE;
}

// --- the selected token ----------------------------------------------------------------

HRESULT CHOpalgate::GetCertModulus(BSTR, BSTR* pbCertModule) {
  // These four ignore their string argument and answer from the first certificate of the token
  // that familyC settles on.
  return selectedFirst(this, selectedToken_, publicKey, pbCertModule);
}
HRESULT CHOpalgate::GetCertSN(BSTR, BSTR* pbCertSN) {
  return selectedFirst(this, selectedToken_, serialText, pbCertSN);
}
HRESULT CHOpalgate::GetCertNotAfter(BSTR, BSTR* pbTimeNotAfter) {
  return selectedFirst(this, selectedToken_, notAfterF2, pbTimeNotAfter);
}
HRESULT CHOpalgate::GetCertNotBefore(BSTR, BSTR* pbTimeNotBefore) {
  return selectedFirst(this, selectedToken_, notBeforeF2, pbTimeNotBefore);
}

HRESULT CHOpalgate::GetCertBeginDate(BSTR* pBstrBDate) {
  // Returns S_OK whatever the inner call returns; when it fails, *pBstrBDate is left as the inner
  // call left it.
  static_cast<IHOpalgate*>(this)->GetCertNotBefore(nullptr, pBstrBDate);
  return S_OK;
}
HRESULT CHOpalgate::GetCertEndDate(BSTR* pBstrEDate) {
  static_cast<IHOpalgate*>(this)->GetCertNotAfter(nullptr, pBstrEDate);
  return S_OK;
}

HRESULT CHOpalgate::GetCertVer(LONG* plCertVer) {
  if (!plCertVer) return S_FALSE;
  *plCertVer = -1;
  std::unique_lock<std::recursive_mutex> records;
  auto index = familyC(this, selectedToken_, records);
  if (!index) return S_FALSE;
  const CertRecord* first = TokenTable::Instance().Record(*index).certs.First();
  if (!first) return S_FALSE;
  *plCertVer = first->version;
  return S_OK;
}

HRESULT CHOpalgate::GetCertDetail(BSTR, BSTR* pbCert) {
  if (!pbCert) return S_FALSE;
  std::string reader, container;
  int32_t keyType = 0;
  {
    // The lock and the record reference end with this block, after the reader, container and key
    // type have been copied, so the token read below runs without holding the lock.
    std::unique_lock<std::recursive_mutex> records;
    auto index = familyC(this, selectedToken_, records);
    if (!index) return S_FALSE;
    const og::TokenRecord& record = TokenTable::Instance().Record(*index);
    const CertRecord* first = record.certs.First();
    if (!first) return S_FALSE;
    reader = record.readerName;
    container = first->containerName;
    keyType = first->keyType;
  }
  std::vector<uint8_t> der;
  // The DER bytes come from ReadTokenCertificate using the copied reader, container and key type,
  // not from the decoded copy.
  if (!og::ReadTokenCertificate(og::Api(), reader.c_str(), container.c_str(), keyType, der))
    return S_FALSE;
  // Sized for the whole certificate, so a large one is never handed out empty.
  std::string text(og::Base64Capacity(der.size()), '\0');
  size_t capacity = text.size();
  if (!og::EncodeBase64(der.data(), der.size(), text.data(), &capacity)) return S_FALSE;
  // Shrinks the string to the characters written, dropping the NUL that EncodeBase64 placed.
  text.resize(capacity);
  return com::PutBstr(text, pbCert);
}

// --- by token ID -------------------------------------------------------------------------

HRESULT CHOpalgate::getIDs(VARIANT* vDevsNum) {
  if (!vDevsNum) return S_FALSE;
  if (!og::CheckTokenPresent()) return S_FALSE;
  // The array always has kTokenRecordCount slots; SafeArrayCreateVector zeroes them, so slots past
  // the table's count stay VT_EMPTY.
  SAFEARRAY* ids = SafeArrayCreateVector(VT_VARIANT, 0, og::kTokenRecordCount);
  if (!ids) return E_OUTOFMEMORY;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // i is a LONG because SafeArrayPutElement takes the index by pointer.
  for (LONG i = 0; i < table.Count() && i < og::kTokenRecordCount; ++i) {
    com::Variant id;
    id->vt = VT_BSTR;
    id->bstrVal = com::BstrFromUtf8(table.Record(i).keySerial);
    // SafeArrayPutElement stores a copy of the VARIANT, so the array owns its own BSTR. If a step
    // fails, the partly filled array is destroyed and nothing is handed out.
    if (!id->bstrVal || FAILED(SafeArrayPutElement(ids, &i, id.get()))) {
      SafeArrayDestroy(ids);
      return E_OUTOFMEMORY;
    }
  }
  VariantInit(vDevsNum);
  vDevsNum->vt = VT_ARRAY | VT_VARIANT;
  vDevsNum->parray = ids;
  return S_OK;
}

HRESULT CHOpalgate::getNotBefore(BSTR bstrDevID, BSTR* pbstrCertBeforeTime) {
  // Token-ID queries: the dates use the F3 layout, as in 20120301090500.
  return byTokenId(bstrDevID, selectedToken_, notBeforeF3, pbstrCertBeforeTime);
}
HRESULT CHOpalgate::getNotAfter(BSTR bstrDevID, BSTR* pbstrCertAfterTime) {
  return byTokenId(bstrDevID, selectedToken_, notAfterF3, pbstrCertAfterTime);
}
HRESULT CHOpalgate::getCN(BSTR bstrDevID, BSTR* pbstrCertCN) {
  return byTokenId(bstrDevID, selectedToken_, commonName, pbstrCertCN);
}
HRESULT CHOpalgate::getDN(BSTR bstrDevID, BSTR* pbstrCertDN) {
  return byTokenId(bstrDevID, selectedToken_, subjectDn, pbstrCertDN);
}

// --- by subject DN -------------------------------------------------------------------------

HRESULT CHOpalgate::getSerialNumber(BSTR strCertDN, BSTR* strCertSerNum) {
  // DN queries: the dates use the F4 layout, as in 2012-03-01 09:05.
  return byDn(strCertDN, serialText, strCertSerNum);
}
HRESULT CHOpalgate::getSTime(BSTR bstrCertDN, BSTR* bstrSTime) {
  return byDn(bstrCertDN, notBeforeF4, bstrSTime);
}
HRESULT CHOpalgate::getETime(BSTR bstrCertDN, BSTR* bstrETime) {
  return byDn(bstrCertDN, notAfterF4, bstrETime);
}

// --- first certificates ------------------------------------------------------------------------

HRESULT CHOpalgate::getCertCN(BSTR* bstrCertCN) {
  if (!bstrCertCN) return S_FALSE;
  if (!familyB()) return S_FALSE;
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  // Returns the common name of the first certificate in the first record that has one; records
  // with no certificates are passed over.
  for (int i = 0; i < table.Count(); ++i)
    if (const CertRecord* first = table.Record(i).certs.First())
      return com::PutBstr(first->commonName, bstrCertCN);
  return S_FALSE;
}

HRESULT CHOpalgate::GetCertNA(BSTR* bstrCertNA) {
  if (!bstrCertNA) return S_FALSE;
  const CertRecord* first = nullptr;
  TokenTable& table = TokenTable::Instance();
  std::unique_lock<std::recursive_mutex> records;
  // The lock is taken only when the presence check passes; otherwise first stays null.
  if (familyB()) {
    records = table.LockRecords();
    if (table.Count() > 0) first = table.Record(0).certs.First();
  }
  // A page always receives a string: the F5 date, or "-1" with S_FALSE when no token or
  // certificate was found.
  HRESULT hr =
      com::PutBstr(first ? og::FormatDateF5(first->notAfter) : std::string("-1"), bstrCertNA);
  if (FAILED(hr)) return hr;
  return first ? S_OK : S_FALSE;
}
