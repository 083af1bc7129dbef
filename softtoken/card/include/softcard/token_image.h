// The chip's persistent state and its file on disk (the token image).
//
// On disk an image is one header line "KSTOKEN <version> <sha256 of the body>"
// followed by a JSON body, so a truncated or altered file is refused instead
// of being half-read. PINs and keys are kept only as salted slow hashes:
// scrypt for every secret set now, PBKDF2 for those of older images, which
// keep opening.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softcard {

constexpr int kImageVersion = 1;
constexpr size_t kContainerSlots = 3;
constexpr size_t kLabelMax = 32;
constexpr size_t kMaxFileSize = 0xFFFF;

// File identifiers of the tree (see APDU.md).
constexpr uint16_t kFidMF = 0x3F00;
constexpr uint16_t kFidBankDF = 0x6F00;
constexpr uint16_t kFidBankRecord = 0x9122;
constexpr uint16_t kFidMiddlewareDF = 0x5F00;
constexpr uint16_t kFidMiddlewareBase = 0xA000;
constexpr uint16_t kFidContainerDF = 0x7F00;

// Access conditions of an EF.
constexpr uint8_t kAccessFree = 0x00;
constexpr uint8_t kAccessUser = 0x02;
constexpr uint8_t kAccessAdmin = 0x3D;  // any other value: administrator or SO key

// Key references of VERIFY.
constexpr uint8_t kRefUser = 0x01;
constexpr uint8_t kRefAdmin = 0x3D;
constexpr uint8_t kRefSO = 0x6D;

// EF of the certificate of container `slot` (0-2) for the key pair `keySpec`
// names (CryptoAPI's AT_KEYEXCHANGE 1, AT_SIGNATURE 2). The middleware and the
// PKCS#11 module compute the same number on their side of the wire
// (ksapdu::CertificateFid).
constexpr uint16_t CertificateFid(unsigned slot, unsigned keySpec) {
  return static_cast<uint16_t>(kFidContainerDF | (slot << 4) | keySpec);
}

// The cost of the scrypt derivation of a secret, kept with its hash so a
// later version may raise it without breaking the images already made.
struct ScryptCost {
  uint64_t n = 0;  // 0: the secret uses PBKDF2 (`iterations`)
  uint32_t r = 0;
  uint32_t p = 0;
};
// About 20 ms and 8 MiB per derivation here: a login stays quick, while each
// guess against a copied image costs several times what PBKDF2 did.
inline constexpr ScryptCost kDefaultScryptCost{8192, 8, 1};

// A PIN or key as a salted hash with its retry counter.
struct Credential {
  bool present = false;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
  uint32_t iterations = 0;  // PBKDF2 rounds; 0 when `scrypt` is used
  ScryptCost scrypt;
  uint8_t retries = 0;
  uint8_t maxRetries = 0;

  // Sets a new secret; the counter goes back to its maximum. `iterations`
  // 0 derives it with scrypt at the default cost; any other count with
  // PBKDF2 of that many rounds (cheap test tokens).
  bool Set(const uint8_t* secret, size_t length, uint8_t maximum, uint32_t iterations = 0);
  // Compares the exact bytes of `secret`. With scrypt, `extra` (32 bytes),
  // when given, receives the second half of the derivation on a match: the
  // user PIN's sealing key, so a login derives once.
  bool Matches(const uint8_t* secret, size_t length, uint8_t* extra = nullptr) const;
  // The 64-byte scrypt derivation of `secret` under this credential's salt
  // and cost (false for a PBKDF2 credential).
  bool DeriveScrypt(const uint8_t* secret, size_t length, uint8_t out[64]) const;
};

struct ElementaryFile {
  uint8_t readAccess = kAccessFree;
  uint8_t writeAccess = kAccessFree;
  std::vector<uint8_t> data;  // its size is the file size
};

struct DedicatedFile {
  std::map<uint16_t, ElementaryFile> efs;
};

// A private key of a container (see key_store.h): the public key in the
// clear, the private key sealed; no command ever reads `sealed`.
struct StoredKey {
  bool present = false;
  bool local = false;              // generated on the chip, never outside it
  std::vector<uint8_t> publicKey;  // SubjectPublicKeyInfo, DER
  std::vector<uint8_t> sealed;     // IV, AES-256-GCM of the PKCS#8 key, tag
};

struct Container {
  bool inUse = false;
  uint8_t keyFlags = 0;  // bit 0 exchange key pair, bit 1 signature key pair
  std::string name;
  std::array<StoredKey, 2> keys{};  // by key spec: [0] exchange (1), [1] signature (2)
};

struct ButtonState {
  bool required = false;
  uint32_t autoPressAfterMs = 0;  // 0: only an explicit press
  bool pressed = false;           // a press not consumed yet
  bool waiting = false;           // the chip answered 6954/6955 and waits
};

// How the chip wants the administrator VERIFY: "auto" by COS version (plain
// below 0x43, encrypted from 0x43), or always "plain", always "encrypted", or
// only the "fallback" form (answering 6A86 to both others).
enum class AdminForm { Auto, Plain, Encrypted, Fallback };

struct TokenImage {
  std::array<uint8_t, 8> hwSerial{};
  // Random, made with the image (tokenctl create, FORMAT): two images with
  // the same serial are still two images. Older images have none.
  std::vector<uint8_t> imageId;
  std::string keySerial;
  std::string cid;
  uint8_t cosVersion = 0x43;
  uint8_t pressKeyType = 0;
  bool encMac = false;
  std::string productCode;
  uint32_t apps = 1;
  uint32_t totalSize = 65536;
  uint32_t freeSize = 65536;
  uint8_t devType = 1;
  uint8_t hwType = 1;
  std::string label;
  AdminForm adminForm = AdminForm::Auto;

  Credential userPin;
  Credential soKey;     // DeriveCardKey of the SO PIN text (reference 6D)
  Credential adminKey;  // DeriveCardKey of the factory seed text (reference 3D); survives erasure

  bool mfPresent = true;  // false: blank chip after DELETE of the MF
  std::map<uint16_t, DedicatedFile> dfs;
  std::array<Container, kContainerSlots> containers;
  ButtonState button;

  // A fresh chip with the standard tree (MF, DF 6F00, 5F00, 7F00) and no credentials.
  static TokenImage Fresh();
  DedicatedFile* FindDF(uint16_t fid);
  ElementaryFile* FindEF(uint16_t df, uint16_t ef);
  const ElementaryFile* FindEF(uint16_t df, uint16_t ef) const;
  // Makes the chip blank: no tree, no containers, label or PINs.
  void MakeBlank();
  // Gives the image a new random identity.
  bool NewImageId();
};

// Text form on disk. Parse refuses anything but a complete image of this
// version whose checksum matches; `error` says why.
std::string SerializeImage(const TokenImage& image);
std::optional<TokenImage> ParseImage(std::string_view bytes, std::string* error = nullptr);

// File access. Saving writes a temporary file in the same folder and renames
// it over the image, so a reader never sees half an image.
// `file`, when given, receives the device and inode of the file the image
// was read from (0 when it was not loaded).
enum class LoadStatus { Ok, Missing, Unreadable, Corrupt };
struct ImageFileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
LoadStatus LoadImageFile(const std::filesystem::path& path, TokenImage& image,
                         std::string* error = nullptr, ImageFileId* file = nullptr);
// The token serial (hwSerial) of the image at `path`, to tell tokens apart.
// A file whose device, inode, size and modification time match the image
// last read from that path is not read again, so a file rewritten in place
// within one clock tick can give the earlier serial: callers that act on the
// token load it (LoadImageFile) and compare.
LoadStatus ImageSerial(const std::filesystem::path& path, std::array<uint8_t, 8>& serial);
bool SaveImageFile(const std::filesystem::path& path, const TokenImage& image,
                   std::string* error = nullptr);

// Stands in for the disk in tests: while set, every SaveImageFile asks it
// first and fails (as a full or read-only disk would) when it answers false.
// Tests run as root, where a read-only folder does not stop a write. An empty
// function removes it.
using ImageWriteCheck = std::function<bool(const std::filesystem::path&, const TokenImage&)>;
void SetImageWriteCheck(ImageWriteCheck check);

// Hex helpers shared by the image, tokenctl and the tests.
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

}  // namespace softcard
