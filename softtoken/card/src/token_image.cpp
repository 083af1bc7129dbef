/*
 * Stores a token image as one header line, "KSTOKEN <version> <sha256 hex of body>", followed by a
 * JSON body. ParseImage checks the header and the checksum, then imageFromJson rebuilds the image
 * field by field with range limits, and any exception becomes a refusal. Loads go through a
 * path-keyed cache of parsed images, which is trusted only while stat identity and the header line
 * still match. SaveImageFile writes a temp file, fsyncs it, renames it into place and then seeds
 * the cache. Credentials hash secrets with PBKDF2 or scrypt, and the scrypt output's second half
 * is what DeriveSealKey uses.
 */
#include "softcard/token_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/fileutil.h"

namespace softcard {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bounds PBKDF2 iterations both when a credential is set and when one is parsed.
constexpr uint32_t kMaxIterations = 1000000;
// What a hostile image may ask of a derivation: at most 64 MiB of memory.
constexpr uint64_t kScryptMaxMemory = 64ull * 1024 * 1024;
constexpr size_t kImageIdSize = 16;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;
constexpr const char* kMagic = "KSTOKEN";
// Real images are a few kilobytes; this bounds what a hostile file costs us.
constexpr uintmax_t kMaxImageBytes = 16u * 1024 * 1024;

// Writes kHashSize (32) bytes. An empty secret uses a static byte as its pointer, so the library
// never sees a null password.
bool pbkdf2(const uint8_t* secret, size_t length, const std::vector<uint8_t>& salt,
            uint32_t iterations, uint8_t* out) {
  static const char empty = 0;
  const char* pass = length ? reinterpret_cast<const char*>(secret) : &empty;
  return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(length), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), kHashSize, out) == 1;
}

// n must be a power of two of at least 2, and 128·r·n bytes must fit in 64 MiB. For example, r = 8
// gives 128·8 = 1024 bytes per unit of n, so n can be at most 65536.
bool scryptCostAllowed(const ScryptCost& c) {
  return c.n >= 2 && (c.n & (c.n - 1)) == 0 && c.r >= 1 && c.r <= 32 && c.p >= 1 && c.p <= 4 &&
         c.n <= kScryptMaxMemory / (128ull * c.r);
}

// scrypt's own first step is PBKDF2, whose HMAC key pads a short password
// with zero bytes: the length goes in front, so "123456" and "123456\0" stay
// two passwords.
bool scrypt(const uint8_t* secret, size_t length, const std::vector<uint8_t>& salt,
            const ScryptCost& cost, uint8_t* out, size_t outLength) {
  // The length has to fit the one-byte prefix, so secrets longer than 255 bytes are refused.
  if (!scryptCostAllowed(cost) || length > 255) return false;
  uint8_t password[256];
  password[0] = static_cast<uint8_t>(length);
  if (length) std::memcpy(password + 1, secret, length);
  const bool ok =
      EVP_PBE_scrypt(reinterpret_cast<const char*>(password), 1 + length, salt.data(), salt.size(),
                     cost.n, cost.r, cost.p, kScryptMaxMemory + 1024 * 1024, out, outLength) == 1;
  OPENSSL_cleanse(password, sizeof password);
  return ok;
}

// Yields an empty string when digesting fails, and no checksum in a header then matches it.
std::string sha256Hex(std::string_view data) {
  uint8_t digest[32];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  return ToHex(digest, n);
}

// Auto and any unlisted value are both written as "auto".
const char* adminFormName(AdminForm f) {
  switch (f) {
    case AdminForm::Plain:
      return "plain";
    case AdminForm::Encrypted:
      return "encrypted";
    case AdminForm::Fallback:
      return "fallback";
    case AdminForm::Auto:
      break;
  }
  return "auto";
}

json credentialToJson(const Credential& c) {
  // An absent credential becomes JSON null, which credentialFromJson reads back as an absent
  // credential.
  if (!c.present) return nullptr;
  json j{{"salt", ToHex(c.salt)},
         {"hash", ToHex(c.hash)},
         {"iterations", c.iterations},
         {"retries", c.retries},
         {"max", c.maxRetries}};
  // The "scrypt" object is written only when n is nonzero, and the parser takes its presence as
  // the choice of scheme.
  if (c.scrypt.n) j["scrypt"] = {{"n", c.scrypt.n}, {"r", c.scrypt.r}, {"p", c.scrypt.p}};
  return j;
}

// Parsing helpers throw std::runtime_error with a short reason; ParseImage
// turns every exception into a refusal.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// A missing key throws from at(). Negative numbers and floats fail is_number_unsigned, so only
// non-negative integers up to `maximum` get through.
template <typename T>
T number(const json& j, const char* key, uint64_t maximum) {
  const json& v = j.at(key);
  if (!v.is_number_unsigned()) fail(std::string("field ") + key + " is not a number");
  const uint64_t n = v.get<uint64_t>();
  if (n > maximum) fail(std::string("field ") + key + " out of range");
  return static_cast<T>(n);
}

std::string text(const json& j, const char* key, size_t maximum) {
  const json& v = j.at(key);
  if (!v.is_string()) fail(std::string("field ") + key + " is not a text");
  std::string s = v.get<std::string>();
  if (s.size() > maximum) fail(std::string("field ") + key + " too long");
  return s;
}

bool flag(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_boolean()) fail(std::string("field ") + key + " is not a flag");
  return v.get<bool>();
}

// Hex text is capped at twice `maximum` characters, so the decoded bytes never exceed `maximum`.
std::vector<uint8_t> bytes(const json& j, const char* key, size_t maximum) {
  auto v = FromHex(text(j, key, maximum * 2));
  if (!v) fail(std::string("field ") + key + " is not hex");
  return *v;
}

// Refuses a scrypt cost alongside nonzero iterations, and PBKDF2 with zero iterations. It also
// refuses an empty salt, a hash that is not exactly 32 bytes, and more retries left than the
// maximum.
Credential credentialFromJson(const json& j, const char* key) {
  Credential c;
  const json& v = j.at(key);
  if (v.is_null()) return c;
  if (!v.is_object()) fail(std::string("field ") + key + " is not an object");
  c.present = true;
  c.salt = bytes(v, "salt", 64);
  c.hash = bytes(v, "hash", kHashSize);
  c.iterations = number<uint32_t>(v, "iterations", kMaxIterations);
  // Images made before scrypt have no "scrypt" and use PBKDF2.
  if (v.contains("scrypt")) {
    const json& k = v.at("scrypt");
    if (!k.is_object()) fail(std::string("field ") + key + ".scrypt is not an object");
    c.scrypt.n = number<uint64_t>(k, "n", UINT64_MAX);
    c.scrypt.r = number<uint32_t>(k, "r", UINT32_MAX);
    c.scrypt.p = number<uint32_t>(k, "p", UINT32_MAX);
    // scrypt marks itself with iterations 0; Credential::Set writes the same pairing.
    if (!scryptCostAllowed(c.scrypt) || c.iterations != 0)
      fail(std::string("credential ") + key + " has an unusable scrypt cost");
  } else if (c.iterations == 0) {
    fail(std::string("credential ") + key + " is malformed");
  }
  c.retries = number<uint8_t>(v, "retries", 255);
  c.maxRetries = number<uint8_t>(v, "max", 255);
  if (c.salt.empty() || c.hash.size() != kHashSize || c.retries > c.maxRetries) {
    fail(std::string("credential ") + key + " is malformed");
  }
  return c;
}

TokenImage imageFromJson(const json& j) {
  if (!j.is_object()) fail("body is not an object");
  TokenImage im;
  auto serial = bytes(j, "hwSerial", 8);
  if (serial.size() != 8) fail("hwSerial must be 8 bytes");
  std::memcpy(im.hwSerial.data(), serial.data(), 8);
  // imageId is optional, but when present it must be 1 to 32 bytes.
  if (j.contains("imageId")) {
    im.imageId = bytes(j, "imageId", 32);
    if (im.imageId.empty()) fail("imageId is empty");
  }
  im.keySerial = text(j, "keySerial", 64);
  im.cid = text(j, "cid", 64);
  im.cosVersion = number<uint8_t>(j, "cosVersion", 255);
  im.pressKeyType = number<uint8_t>(j, "pressKeyType", 255);
  im.encMac = flag(j, "encMac");
  im.productCode = text(j, "productCode", 64);
  im.apps = number<uint32_t>(j, "apps", UINT32_MAX);
  im.totalSize = number<uint32_t>(j, "totalSize", UINT32_MAX);
  im.freeSize = number<uint32_t>(j, "freeSize", UINT32_MAX);
  im.devType = number<uint8_t>(j, "devType", 255);
  im.hwType = number<uint8_t>(j, "hwType", 255);
  im.label = text(j, "label", kLabelMax);
  const std::string form = text(j, "adminForm", 16);
  if (form == "auto")
    im.adminForm = AdminForm::Auto;
  else if (form == "plain")
    im.adminForm = AdminForm::Plain;
  else if (form == "encrypted")
    im.adminForm = AdminForm::Encrypted;
  else if (form == "fallback")
    im.adminForm = AdminForm::Fallback;
  else
    fail("unknown adminForm");
  im.userPin = credentialFromJson(j, "userPin");
  im.soKey = credentialFromJson(j, "soKey");
  im.adminKey = credentialFromJson(j, "adminKey");
  im.mfPresent = flag(j, "mf");
  im.dfs.clear();
  const json& dfs = j.at("dfs");
  // Allows at most 16 DFs of at most 256 EFs each. The MF identifier cannot be reused as a DF or
  // EF, and a repeated identifier throws.
  if (!dfs.is_array() || dfs.size() > 16) fail("dfs malformed");
  for (const json& d : dfs) {
    const auto fid = number<uint16_t>(d, "fid", 0xFFFF);
    if (fid == kFidMF || im.dfs.count(fid)) fail("duplicate or invalid DF");
    DedicatedFile& df = im.dfs[fid];
    const json& efs = d.at("efs");
    if (!efs.is_array() || efs.size() > 256) fail("efs malformed");
    for (const json& e : efs) {
      const auto efid = number<uint16_t>(e, "fid", 0xFFFF);
      if (efid == kFidMF || df.efs.count(efid)) fail("duplicate or invalid EF");
      ElementaryFile ef;
      ef.readAccess = number<uint8_t>(e, "read", 255);
      ef.writeAccess = number<uint8_t>(e, "write", 255);
      ef.data = bytes(e, "data", kMaxFileSize);
      df.efs.emplace(efid, std::move(ef));
    }
  }
  // A chip without an MF must not hold any dedicated files.
  if (!im.mfPresent && !im.dfs.empty()) fail("blank chip with files");
  const json& cs = j.at("containers");
  // The array must have exactly kContainerSlots entries, one per slot in order.
  if (!cs.is_array() || cs.size() != kContainerSlots) fail("containers malformed");
  for (size_t i = 0; i < kContainerSlots; ++i) {
    im.containers[i].inUse = flag(cs[i], "inUse");
    im.containers[i].keyFlags = number<uint8_t>(cs[i], "keyFlags", 255);
    im.containers[i].name = text(cs[i], "name", 255);
    // Images made before the chip held keys have no "keys".
    if (cs[i].contains("keys")) {
      const json& ks = cs[i].at("keys");
      if (!ks.is_array() || ks.size() != 2) fail("container keys malformed");
      for (size_t k = 0; k < 2; ++k) {
        // A null entry leaves that key slot absent.
        if (ks[k].is_null()) continue;
        StoredKey& key = im.containers[i].keys[k];
        key.present = true;
        key.local = flag(ks[k], "local");
        key.publicKey = bytes(ks[k], "public", 4096);
        key.sealed = bytes(ks[k], "sealed", 8192);
        // 29 bytes is the smallest sealed blob: a 12-byte IV, a 16-byte tag and at least one
        // ciphertext byte.
        if (key.publicKey.empty() || key.sealed.size() < 29) fail("container key malformed");
      }
    }
  }
  const json& b = j.at("button");
  im.button.required = flag(b, "required");
  im.button.autoPressAfterMs = number<uint32_t>(b, "autoPressAfterMs", UINT32_MAX);
  im.button.pressed = flag(b, "pressed");
  im.button.waiting = flag(b, "waiting");
  return im;
}

// Parsed images by path, kept while the file on disk is still the one they
// came from, so that each command sent to a token does not parse and hash
// its whole image again. The header line carries the body's hash, so an
// unchanged file identity with an unchanged header is an unchanged image,
// even where an inode number and a coarse mtime come back after a rename.
struct ImageIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // The first line of the file, carrying the format version and the body's checksum.
  std::string header;

  // The same file by what stat tells; the header line is not compared.
  bool SameFile(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
  }
};

struct CachedImage {
  ImageIdentity identity;
  std::shared_ptr<const TokenImage> image;
};

// Capacity of the cache. Past it, the entry whose path sorts first is dropped to make room.
constexpr size_t kCachedImages = 32;
std::mutex g_cacheMutex;
std::map<std::string, CachedImage> g_cache;

// The first line of an image's bytes.
std::string_view headerOf(std::string_view bytes) {
  const size_t eol = bytes.find('\n');
  return bytes.substr(0, eol == std::string_view::npos ? bytes.size() : eol);
}

ImageIdentity identityOf(const struct stat& st, std::string_view bytes) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::string(headerOf(bytes))};
}

// The cached image of `path` while the file is the one it came from, and,
// when `header` is given, its header line is unchanged too.
std::shared_ptr<const TokenImage> cachedImage(const std::string& path, const struct stat& st,
                                              std::optional<std::string_view> header) {
  // The cache is shared across threads, so every lookup and insert takes this mutex.
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  const auto it = g_cache.find(path);
  if (it == g_cache.end() || !it->second.identity.SameFile(st)) return nullptr;
  // A nullopt header skips the header check, so only the stat identity has to match.
  if (header && *header != it->second.identity.header) return nullptr;
  return it->second.image;
}

void remember(const std::string& path, ImageIdentity identity,
              std::shared_ptr<const TokenImage> image) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  // Replacing the entry for a path already cached never evicts another entry.
  if (g_cache.size() >= kCachedImages && !g_cache.count(path)) g_cache.erase(g_cache.begin());
  g_cache[path] = CachedImage{std::move(identity), std::move(image)};
}

}  // namespace

// Builds the new credential in `next` and assigns it only at the end, so any failure leaves *this
// unchanged. Zero iterations selects scrypt at the default cost, and the retry counter is reset to
// `maximum`.
bool Credential::Set(const uint8_t* secret, size_t length, uint8_t maximum, uint32_t iter) {
  Credential next;
  next.salt.resize(kSaltSize);
  next.hash.resize(kHashSize);
  if (iter > kMaxIterations) return false;
  if (RAND_bytes(next.salt.data(), static_cast<int>(next.salt.size())) != 1) return false;
  if (iter == 0) {
    next.scrypt = kDefaultScryptCost;
    uint8_t derived[64];
    const bool ok = next.DeriveScrypt(secret, length, derived);
    // Only the first 32 derived bytes are stored. The rest is what DeriveSealKey uses as the seal
    // key.
    if (ok) std::memcpy(next.hash.data(), derived, kHashSize);
    OPENSSL_cleanse(derived, sizeof derived);
    if (!ok) return false;
  } else if (!pbkdf2(secret, length, next.salt, iter, next.hash.data())) {
    return false;
  }
  next.present = true;
  next.iterations = iter;
  next.maxRetries = maximum;
  next.retries = maximum;
  *this = std::move(next);
  return true;
}

bool Credential::DeriveScrypt(const uint8_t* secret, size_t length, uint8_t out[64]) const {
  return scrypt.n != 0 && softcard::scrypt(secret, length, salt, scrypt, out, 64);
}

// Compares with CRYPTO_memcmp, whose timing does not depend on where the bytes differ. On a scrypt
// match, `extra` receives the 32 bytes after the hash; the PBKDF2 path never writes `extra`.
bool Credential::Matches(const uint8_t* secret, size_t length, uint8_t* extra) const {
  if (!present || hash.size() != kHashSize) return false;
  uint8_t candidate[64];
  bool ok;
  if (scrypt.n) {
    ok = DeriveScrypt(secret, length, candidate) &&
         CRYPTO_memcmp(candidate, hash.data(), kHashSize) == 0;
    if (ok && extra) std::memcpy(extra, candidate + kHashSize, 64 - kHashSize);
  } else {
    ok = pbkdf2(secret, length, salt, iterations, candidate) &&
         CRYPTO_memcmp(candidate, hash.data(), kHashSize) == 0;
  }
  OPENSSL_cleanse(candidate, sizeof candidate);
  return ok;
}

// Indexing the map with operator[] creates each of the three DFs with no files in it.
TokenImage TokenImage::Fresh() {
  TokenImage im;
  im.dfs[kFidBankDF];
  im.dfs[kFidMiddlewareDF];
  im.dfs[kFidContainerDF];
  return im;
}

DedicatedFile* TokenImage::FindDF(uint16_t fid) {
  auto it = dfs.find(fid);
  return it == dfs.end() ? nullptr : &it->second;
}

ElementaryFile* TokenImage::FindEF(uint16_t df, uint16_t ef) {
  DedicatedFile* d = FindDF(df);
  if (!d) return nullptr;
  auto it = d->efs.find(ef);
  return it == d->efs.end() ? nullptr : &it->second;
}

const ElementaryFile* TokenImage::FindEF(uint16_t df, uint16_t ef) const {
  // Reuses the non-const lookup, which only finds and never modifies.
  return const_cast<TokenImage*>(this)->FindEF(df, ef);
}

bool TokenImage::NewImageId() {
  std::vector<uint8_t> id(kImageIdSize);
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return false;
  imageId = std::move(id);
  return true;
}

// Keeps the hardware serial, imageId, adminKey and the other identity fields, while files,
// containers, label, user PIN and SO key are cleared. All space becomes free again.
void TokenImage::MakeBlank() {
  mfPresent = false;
  dfs.clear();
  containers = {};
  label.clear();
  userPin = {};
  soKey = {};
  freeSize = totalSize;
}

// The maps iterate in ascending identifier order, so the same image always serializes to the same
// text and checksum.
std::string SerializeImage(const TokenImage& im) {
  json dfs = json::array();
  for (const auto& [fid, df] : im.dfs) {
    json efs = json::array();
    for (const auto& [efid, ef] : df.efs) {
      efs.push_back({{"fid", efid},
                     {"read", ef.readAccess},
                     {"write", ef.writeAccess},
                     {"data", ToHex(ef.data)}});
    }
    dfs.push_back({{"fid", fid}, {"efs", std::move(efs)}});
  }
  json containers = json::array();
  for (const Container& c : im.containers) {
    json keys = json::array();
    for (const StoredKey& k : c.keys) {
      if (!k.present) {
        keys.push_back(nullptr);
        continue;
      }
      keys.push_back(
          {{"local", k.local}, {"public", ToHex(k.publicKey)}, {"sealed", ToHex(k.sealed)}});
    }
    containers.push_back({{"inUse", c.inUse},
                          {"keyFlags", c.keyFlags},
                          {"name", c.name},
                          {"keys", std::move(keys)}});
  }
  json body = {
      {"hwSerial", ToHex(im.hwSerial.data(), im.hwSerial.size())},
      {"keySerial", im.keySerial},
      {"cid", im.cid},
      {"cosVersion", im.cosVersion},
      {"pressKeyType", im.pressKeyType},
      {"encMac", im.encMac},
      {"productCode", im.productCode},
      {"apps", im.apps},
      {"totalSize", im.totalSize},
      {"freeSize", im.freeSize},
      {"devType", im.devType},
      {"hwType", im.hwType},
      {"label", im.label},
      {"adminForm", adminFormName(im.adminForm)},
      {"userPin", credentialToJson(im.userPin)},
      {"soKey", credentialToJson(im.soKey)},
      {"adminKey", credentialToJson(im.adminKey)},
      {"mf", im.mfPresent},
      {"dfs", std::move(dfs)},
      {"containers", std::move(containers)},
      {"button",
       {{"required", im.button.required},
        {"autoPressAfterMs", im.button.autoPressAfterMs},
        {"pressed", im.button.pressed},
        {"waiting", im.button.waiting}}},
  };
  if (!im.imageId.empty()) body["imageId"] = ToHex(im.imageId);
  // Invalid UTF-8 in a label must not make the dump throw.
  const std::string text = body.dump(1, ' ', false, json::error_handler_t::replace);
  // The checksum covers the dumped body exactly, without the trailing newline that follows it.
  return std::string(kMagic) + " " + std::to_string(kImageVersion) + " " + sha256Hex(text) + "\n" +
         text + "\n";
}

// Refuses headers over 128 bytes and any version other than kImageVersion. The checksum must equal
// the lowercase hex written by SerializeImage, so the same digest in uppercase is refused.
std::optional<TokenImage> ParseImage(std::string_view bytes, std::string* error) {
  auto refuse = [&](const std::string& why) -> std::optional<TokenImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  const size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos || eol > 128) return refuse("not a token image");
  const std::string_view header = bytes.substr(0, eol);
  const std::string magic = std::string(kMagic) + " ";
  if (header.substr(0, magic.size()) != magic) return refuse("not a token image");
  const std::string_view rest = header.substr(magic.size());
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return refuse("image header malformed");
  if (rest.substr(0, space) != std::to_string(kImageVersion)) {
    return refuse("unsupported image version " + std::string(rest.substr(0, space)));
  }
  const std::string_view checksum = rest.substr(space + 1);
  std::string_view body = bytes.substr(eol + 1);
  // Drops the single newline that SerializeImage appends after the body, so the hashed bytes match
  // the ones written.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (sha256Hex(body) != checksum) return refuse("image checksum mismatch (corrupt or truncated)");
  try {
    // Errors from json::parse and from every field helper land in the catch below.
    return imageFromJson(json::parse(body));
  } catch (const std::exception& e) {
    return refuse(std::string("image body malformed: ") + e.what());
  }
}

namespace {

// The image, shared with the cache instead of copied.
LoadStatus loadShared(const fs::path& path, std::shared_ptr<const TokenImage>& image,
                      std::string* error, ImageFileId* file) {
  image.reset();
  if (file) *file = {};
  // ENOENT and ENOTDIR mean there is no image, and any other open error means it is unreadable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("cannot open image: ") + std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? LoadStatus::Missing : LoadStatus::Unreadable;
  }
  std::string data;
  struct stat st {};
  // A non-regular file, or one over 16 MiB, is refused as unreadable before anything is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uintmax_t>(st.st_size) <= kMaxImageBytes;
  if (ok) {
    // The header line alone tells a known image.
    char head[160];
    // A cache hit needs the same device, inode, size and nanosecond mtime, and the same first
    // line. The 160 bytes read here cover any header ParseImage accepts, since those are at most
    // 128 bytes.
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n > 0) {
      const std::string_view header = headerOf(std::string_view(head, static_cast<size_t>(n)));
      image = cachedImage(path.string(), st, header);
    }
    if (image) {
      ::close(fd);
      if (file) *file = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      return LoadStatus::Ok;
    }
  }
  if (ok) {
    char buffer[65536];
    // Reads in 64 KiB chunks, retries after EINTR, and stops once the data passes the size cap, in
    // case the file grew after fstat.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (data.size() > kMaxImageBytes) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) {
    if (error) *error = "cannot read image";
    return LoadStatus::Unreadable;
  }
  auto parsed = ParseImage(data, error);
  if (!parsed) return LoadStatus::Corrupt;
  image = std::make_shared<const TokenImage>(std::move(*parsed));
  // The cached identity pairs the stat taken before reading with the header of the bytes actually
  // read.
  remember(path.string(), identityOf(st, data), image);
  if (file) *file = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return LoadStatus::Ok;
}

}  // namespace

LoadStatus LoadImageFile(const fs::path& path, TokenImage& image, std::string* error,
                         ImageFileId* file) {
  std::shared_ptr<const TokenImage> shared;
  const LoadStatus status = loadShared(path, shared, error, file);
  // Callers get their own copy, so changing it never touches the cached image.
  if (status == LoadStatus::Ok) image = *shared;
  return status;
}

// A stat alone can answer from the cache without opening the file. Otherwise this falls back to a
// full load.
LoadStatus ImageSerial(const fs::path& path, std::array<uint8_t, 8>& serial) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? LoadStatus::Missing : LoadStatus::Unreadable;
  }
  if (S_ISREG(st.st_mode)) {
    if (auto known = cachedImage(path.string(), st, std::nullopt)) {
      serial = known->hwSerial;
      return LoadStatus::Ok;
    }
  }
  std::shared_ptr<const TokenImage> image;
  const LoadStatus status = loadShared(path, image, nullptr, nullptr);
  if (status == LoadStatus::Ok) serial = image->hwSerial;
  return status;
}

namespace {

std::mutex g_writeCheckMutex;
ImageWriteCheck g_writeCheck;

// When no check is installed, every write is allowed. The check itself runs with the mutex held.
bool writeAllowed(const fs::path& path, const TokenImage& image) {
  std::lock_guard<std::mutex> lock(g_writeCheckMutex);
  return !g_writeCheck || g_writeCheck(path, image);
}

}  // namespace

void SetImageWriteCheck(ImageWriteCheck check) {
  std::lock_guard<std::mutex> lock(g_writeCheckMutex);
  g_writeCheck = std::move(check);
}

// The order is: ask the write check, serialize, remove stale temps, create the temp file, write it
// in full, fsync, fstat, close, then rename over the old image. The old image stays intact until
// the rename.
bool SaveImageFile(const fs::path& path, const TokenImage& image, std::string* error) {
  if (!writeAllowed(path, image)) {
    if (error) *error = "cannot write image: the write was refused";
    return false;
  }
  const std::string text = SerializeImage(image);
  // Copies a killed writer left behind hold the bank record: they go first.
  plat::RemoveStaleTempFiles(path.parent_path());
  std::string tmpl = plat::TempNameFor(path, "tmp", 0).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    if (error) *error = std::string("cannot create temporary file: ") + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  struct stat st {};
  // The fstat comes before the rename, which keeps the inode, so the cached identity matches the
  // file at `path`.
  if (ok && ::fstat(fd, &st) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    if (error) *error = std::string("cannot write image: ") + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  // The renamed file keeps its inode and times: the next load needs no parse.
  remember(path.string(), identityOf(st, text), std::make_shared<const TokenImage>(image));
  return true;
}

// Always writes lowercase, two digits per byte, high nibble first.
std::string ToHex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0x0F]);
  }
  return s;
}

// Accepts either case. Odd-length text or a non-hex character gives nullopt, and empty text gives
// an empty vector.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace softcard
