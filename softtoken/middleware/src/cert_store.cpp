// CSP entries: publication of token certificates into the user's "MY" store
// (a folder of DER files shared with the control) and their withdrawal.
//
// A published certificate is the file `<key serial>-<slot>-<spec>.cer`; the
// key serial keeps letters, digits, '-' and '_', anything else is written as
// %XX (slot and spec are the last two fields, so the serial stays recoverable).
// Beside the store folder, MY.middleware.json records for every file we
// published its reader, its token's key serial and the processes that
// published it (MY.middleware.lock serialises the processes). Withdrawal:
// - CSPRefreshIECert removes the files of every reader not in the list and
//   of every token that has left its reader (callers pass all readers);
// - CSPUnAllIECert removes this process from every record and removes a file
//   once no live process keeps it, or when its token has left its reader (or
//   the reader now holds another token);
// - CSPLoadCertToIE removes this token's files that it no longer carries.
// Files that the middleware did not publish are never touched.
#include <fcntl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "card.h"
#include "cert_manifest.h"
#include "exports.h"
#include "platform/cert.h"
#include "platform/fileutil.h"
#include "platform/paths.h"
#include "text_util.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace mw;

namespace {

using Entry = ManifestEntry;

fs::path storeDir() { return plat::CertStoreDir("MY"); }
fs::path manifestPath() { return storeDir().string() + ".middleware.json"; }

// Holds the store's inter-process lock for its lifetime.
class StoreLock {
 public:
  StoreLock() {
    std::error_code ec;
    fs::create_directories(storeDir(), ec);
    fd_ = ::open((storeDir().string() + ".middleware.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Publication runs on every enumeration, so a file that already holds these
// bytes is left alone: rewriting it would only cost a synced write.
bool writeAtomically(const fs::path& target, const void* data, size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  if (const auto current = plat::ReadFile(target); current && *current == bytes) return true;
  return plat::WriteFileAtomic(target, bytes);
}

// A manifest we cannot read counts as empty: we then only lose the ability to
// withdraw what it listed, never remove a file we did not publish.
std::vector<Entry> readManifest() {
  const auto text = plat::ReadFile(manifestPath());
  return text ? ParseManifest(*text) : std::vector<Entry>{};
}

void writeManifest(const std::vector<Entry>& entries) {
  const std::string text = ManifestText(entries);
  writeAtomically(manifestPath(), text.data(), text.size());
}

void removeFile(const std::string& name) {
  std::error_code ec;
  fs::remove(storeDir() / name, ec);
}

bool processAlive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string fileKey(const std::string& keySerial) {
  std::string out;
  for (unsigned char c : keySerial) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out.empty() ? "%" : out;
}

// Asks each reader once whether its token has left (or was replaced).
class LeftTokens {
 public:
  bool operator()(const Entry& e) {
    auto key = std::make_pair(e.reader, e.keySerial);
    auto it = answers_.find(key);
    if (it == answers_.end()) it = answers_.emplace(key, TokenLeft(e.reader, e.keySerial)).first;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, bool> answers_;
};

struct CertFacts {
  std::string subject;
  std::string notAfter;  // YYYY-MM-DD
};

std::optional<CertFacts> decodeNow(const SecureBytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return std::nullopt;
  CertFacts f;
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_get_index_by_NID(name, NID_commonName, -1) >= 0) {
    // The common name as the system's name functions give it (a T61String
    // holding UTF-8 reads as UTF-8, not byte by byte).
    if (auto cert = plat::cert::Certificate::FromDer(der.data(), der.size())) {
      f.subject = plat::cert::SimpleDisplayName(*cert);
    }
  }
  if (f.subject.empty()) {
    char* line = X509_NAME_oneline(name, nullptr, 0);
    if (line) f.subject = line;
    OPENSSL_free(line);
  }
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) == 1) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    f.notAfter = buf;
  }
  X509_free(x);
  return f;
}

// Each publication decodes every certificate of the token again, and
// OpenSSL's key decoding costs far more than reading the bytes: the facts
// are kept by the certificate's own bytes (public data), so new bytes are
// decoded anew.
std::optional<CertFacts> decode(const SecureBytes& der) {
  constexpr size_t kKept = 64;
  static std::mutex mutex;
  static std::map<std::string, std::optional<CertFacts>> kept;
  std::string key(der.begin(), der.end());
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = kept.find(key);
    if (it != kept.end()) return it->second;
  }
  auto facts = decodeNow(der);
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(std::move(key), facts);
  return facts;
}

VRESULT publish(const std::string& reader, Publication& pub) {
  Session s(nullptr, reader.c_str());
  if (s.status() != VR_OK) return s.status();
  BXHANDLE c = s.handle();
  VRESULT rc = GetDataText(c, kTagKeySerial, pub.keySerial);
  if (rc != VR_OK) return rc;
  std::vector<ContainerSlot> containers;
  rc = ListContainers(c, containers);
  if (rc != VR_OK) return rc;

  for (size_t i = 0; i < containers.size(); ++i) {
    const ContainerSlot& slot = containers[i];
    if (!slot.inUse) continue;
    for (uint32_t keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      if (!(keySpec == AT_KEYEXCHANGE ? slot.exchCert : slot.signCert)) continue;
      SecureBytes der;
      if (SelectPath(c, {kFidContainersDF,
                         ksapdu::CertificateFid(static_cast<unsigned>(i), keySpec)}) != VR_OK ||
          ReadDer(c, der) != VR_OK)
        continue;
      auto facts = decode(der);
      if (!facts) continue;  // only certificates go into a certificate store
      pub.files.push_back(fileKey(pub.keySerial) + "-" + std::to_string(i) + "-" +
                          std::to_string(keySpec) + ".cer");
      pub.certificates.emplace_back(der.begin(), der.end());
      ++pub.total;
      (keySpec == AT_KEYEXCHANGE ? pub.exchange : pub.signature) += 1;
      if (!pub.info.empty()) pub.info += "\n";
      pub.info += facts->subject;
      if (!facts->notAfter.empty()) pub.info += " (" + facts->notAfter + ")";
    }
  }

  // The store needs writing unless the same files were published with the
  // same bytes (a certificate replaced in its container changes only the
  // bytes) and are still there.
  bool unchanged = SameAsCachedPublication(reader, pub);
  for (const std::string& f : pub.files) unchanged = unchanged && fs::exists(storeDir() / f);
  for (size_t k = 0; k < pub.files.size() && !unchanged; ++k) {
    const std::string& der = pub.certificates[k];
    if (!writeAtomically(storeDir() / pub.files[k], der.data(), der.size()))
      return VR_TRANSPORT_ERROR;
  }
  return VR_OK;
}

}  // namespace

MW_EXPORT VRESULT CSPLoadCertToIE(const char* reader, uint32_t* a, uint32_t* b, uint32_t* c,
                                  char* info, uint32_t* infoLength) {
  if (!reader || !*reader) return VR_GENERIC_ERROR;
  return Guard([&]() -> VRESULT {
    StoreLock lock;
    if (!lock.ok()) return VR_TRANSPORT_ERROR;
    Publication pub;
    VRESULT rc = publish(reader, pub);
    if (rc != VR_OK) return rc;

    std::vector<Entry> entries = readManifest();
    std::set<std::string> now(pub.files.begin(), pub.files.end());
    const long self = static_cast<long>(::getpid());
    std::vector<Entry> kept;
    for (Entry& e : entries) {
      bool thisToken = e.keySerial == pub.keySerial || e.reader == reader;
      if (thisToken && !now.count(e.file)) {
        removeFile(e.file);  // no longer on the token, or the reader holds another one
        continue;
      }
      if (now.count(e.file)) {
        e.reader = reader;
        e.keySerial = pub.keySerial;
        e.owners.insert(self);
        now.erase(e.file);
      }
      kept.push_back(std::move(e));
    }
    for (const std::string& f : now) kept.push_back(Entry{f, reader, pub.keySerial, {self}});
    writeManifest(kept);
    CachePublication(reader, pub);

    if (a) *a = pub.total;
    if (b) *b = pub.exchange;
    if (c) *c = pub.signature;
    if (!infoLength) return VR_OK;
    return CopyText(pub.info, info, infoLength);
  });
}

MW_EXPORT VRESULT CSPRefreshIECert(const char* readerList) {
  return Guard([&]() -> VRESULT {
    std::set<std::string> present = SplitMultiString(readerList);
    StoreLock lock;
    if (!lock.ok()) return VR_TRANSPORT_ERROR;
    LeftTokens left;
    std::vector<Entry> kept;
    for (Entry& e : readManifest()) {
      if (present.count(e.reader) && !left(e))
        kept.push_back(std::move(e));
      else
        removeFile(e.file);
    }
    writeManifest(kept);
    DropCachedPublications();
    return VR_OK;
  });
}

MW_EXPORT VRESULT CSPUnAllIECert(void) {
  return Guard([&]() -> VRESULT {
    StoreLock lock;
    if (!lock.ok()) return VR_TRANSPORT_ERROR;
    const long self = static_cast<long>(::getpid());
    LeftTokens left;
    std::vector<Entry> kept;
    for (Entry& e : readManifest()) {
      e.owners.erase(self);
      for (auto it = e.owners.begin(); it != e.owners.end();)
        it = processAlive(*it) ? std::next(it) : e.owners.erase(it);
      if (e.owners.empty() || left(e))
        removeFile(e.file);
      else
        kept.push_back(std::move(e));
    }
    writeManifest(kept);
    DropCachedPublications();
    return VR_OK;
  });
}
