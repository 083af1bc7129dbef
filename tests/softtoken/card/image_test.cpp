/*
 * Tests the text form of a token image and its file storage. The text is a header line "KSTOKEN 1
 * <sha256 hex of the body>", then a JSON body, then a newline. Several tests take a serialized
 * body, edit its JSON and build a new header with Sha256Hex, so the checksum passes and the
 * parser's later checks decide. The file tests each use their own mkdtemp folder and check which
 * files remain afterwards.
 */
#include "softcard/token_image.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "card_test_util.h"
#include "softcard/key_store.h"

namespace {

namespace fs = std::filesystem;

// Gives the hex SHA-256 of a string. The header of a hand-built image needs it, so that ParseImage
// gets past the checksum to the content checks.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return softcard::ToHex(d, n);
}

// Fields are set away from MakeToken's values so the round trip covers them. Serializing the
// parsed image must give byte-identical text.
TEST(TokenImage, RoundTripKeepsEveryField) {
  softcard::TokenImage im = cardtest::MakeToken(0x42);
  im.adminForm = softcard::AdminForm::Fallback;
  im.button = {true, 250, true, false};
  im.containers[2] = {false, 3, "third"};
  const std::string text = softcard::SerializeImage(im);
  std::string error;
  auto back = softcard::ParseImage(text, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(softcard::SerializeImage(*back), text);
  EXPECT_TRUE(back->userPin.Matches(reinterpret_cast<const uint8_t*>("123456"), 6));
  EXPECT_FALSE(back->userPin.Matches(reinterpret_cast<const uint8_t*>("123457"), 6));
  // Secrets are kept only as hashes.
  EXPECT_EQ(text.find("123456"), std::string::npos);
  EXPECT_EQ(text.find(cardtest::kSoPin), std::string::npos);
}

TEST(TokenImage, RefusesDamagedText) {
  const std::string good = softcard::SerializeImage(cardtest::MakeToken());
  // eol ends the header line, so eol - 1 is the last checksum character.
  const size_t eol = good.find('\n');
  std::string flipped = good;
  // Flipping the lowest bit of the byte halfway through changes the text without changing its
  // length.
  flipped[good.size() / 2] ^= 0x01;
  std::string flippedHeader = good;
  // Toggling between '0' and '1' keeps the checksum valid hex but different from the body's
  // digest.
  flippedHeader[eol - 1] = flippedHeader[eol - 1] == '0' ? '1' : '0';
  std::string version = good;
  // Overwrites the first nine characters "KSTOKEN 1" with "KSTOKEN 2"; the error is expected to
  // name that version.
  version.replace(0, 9, "KSTOKEN 2");
  // A checksum that matches, over a body that is no image.
  const std::string body = "{\"hwSerial\": \"00\"}";
  // Its checksum matches, so only the body's shape can be refused.
  const std::string wellSummedNonsense = "KSTOKEN 1 " + Sha256Hex(body) + "\n" + body + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"empty", "", "not a token image"},
      {"header only", good.substr(0, eol + 1), "checksum"},
      {"half", good.substr(0, good.size() / 2), "checksum"},
      {"last bytes cut", good.substr(0, good.size() - 3), "checksum"},
      {"flipped body byte", flipped, "checksum"},
      {"flipped checksum", flippedHeader, "checksum"},
      {"other version", version, "version 2"},
      {"not an image", "{\"json\": true}\n", "not a token image"},
      {"body of the wrong shape", wellSummedNonsense, "malformed"},
  };
  // Each case must fail, and its error text must contain the case's why substring.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(softcard::ParseImage(c.text, &error)) << c.name;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
  }
}

// SerializeImage writes a matching checksum, so each refusal here comes from the content checks
// alone.
TEST(TokenImage, RefusesInconsistentContents) {
  softcard::TokenImage im = cardtest::MakeToken();
  im.userPin.retries = 9;  // above its maximum of 3
  std::string error;
  EXPECT_FALSE(softcard::ParseImage(softcard::SerializeImage(im), &error));
  im = cardtest::MakeToken();
  im.mfPresent = false;  // a blank chip cannot keep files
  EXPECT_FALSE(softcard::ParseImage(softcard::SerializeImage(im), &error));
}

// PIN hashes as images keep them: scrypt with its cost stored beside it, and
// PBKDF2 in images made before it, which still open. The hashes and the
// sealing key were computed with Python's hashlib (scrypt over the length
// byte and the PIN, salt 00..0F; PBKDF2-HMAC-SHA256, 1000 rounds).
TEST(TokenImage, PinHashesOfBothKindsOpen) {
  // Hex of the bytes 00 to 0F, the salt the reference hashes were computed with.
  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  const struct {
    const char* name;
    std::string credential;
    const char* sealKey;  // nullptr: PBKDF2, sealed with the serial salt
  } cases[] = {
      {"scrypt",
       R"({"salt": ")" + salt +
           R"(", "hash": "d7d83e4dd386240e00847c33494144190db63a7cf1311e4539953654b1a4e90a",
           "iterations": 0, "scrypt": {"n": 8192, "r": 8, "p": 1}, "retries": 3, "max": 3})",
       "33f623adb7f3b240740ce728e6f034c0347f4a5b0b1e713f2e7f7cdeb1c171e6"},
      {"pbkdf2",
       R"({"salt": ")" + salt +
           R"(", "hash": "6e3849111be8d3070634220666e93c55dbfd75e923f34d35716805464c0a7eaf",
           "iterations": 1000, "retries": 3, "max": 3})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = softcard::SerializeImage(cardtest::MakeToken());
    // Drops the header line; pop_back removes the body's trailing newline.
    std::string body = text.substr(text.find('\n') + 1);
    body.pop_back();
    auto j = nlohmann::json::parse(body);
    // Only the user PIN credential is replaced; every other field stays as MakeToken made it.
    j["userPin"] = nlohmann::json::parse(c.credential);
    body = j.dump();
    std::string error;
    // A fresh checksum over the edited body, so the credential is what gets checked.
    auto im = softcard::ParseImage("KSTOKEN 1 " + Sha256Hex(body) + "\n" + body + "\n", &error);
    ASSERT_TRUE(im) << error;
    EXPECT_TRUE(im->userPin.Matches(reinterpret_cast<const uint8_t*>("123456"), 6));
    EXPECT_FALSE(im->userPin.Matches(reinterpret_cast<const uint8_t*>("123457"), 6));
    softcard::SealKey seal;
    ASSERT_TRUE(softcard::DeriveSealKey(*im, reinterpret_cast<const uint8_t*>("123456"), 6, seal));
    // Only the scrypt case has a reference key; for PBKDF2 the derivation must only succeed.
    if (c.sealKey) {
      EXPECT_EQ(softcard::ToHex(seal.data(), softcard::kSealKeySize), c.sealKey);
    }
    // Written back as read.
    auto again = softcard::ParseImage(softcard::SerializeImage(*im), &error);
    ASSERT_TRUE(again) << error;
    // Both hash kinds must survive a write and a read: the scrypt cost and the round count stay as
    // they were read.
    EXPECT_EQ(again->userPin.scrypt.n, im->userPin.scrypt.n);
    EXPECT_EQ(again->userPin.iterations, im->userPin.iterations);
  }
}

// A copied or hostile image cannot make a login cost what it likes.
TEST(TokenImage, RefusesUnusableScryptCosts) {
  // Costs outside the accepted range, one with p missing, and one given as an array instead of an
  // object. Each must be refused.
  for (const char* cost :
       {R"({"n": 3, "r": 8, "p": 1})", R"({"n": 0, "r": 8, "p": 1})",
        R"({"n": 2097152, "r": 8, "p": 1})", R"({"n": 8192, "r": 0, "p": 1})",
        R"({"n": 8192, "r": 8, "p": 5})", R"({"n": 8192, "r": 8})", R"([8192, 8, 1])"}) {
    std::string text = softcard::SerializeImage(cardtest::MakeToken());
    std::string body = text.substr(text.find('\n') + 1);
    body.pop_back();
    auto j = nlohmann::json::parse(body);
    // Zero iterations, as in the scrypt credential above, so the scrypt cost is the one in use.
    j["userPin"]["iterations"] = 0;
    j["userPin"]["scrypt"] = nlohmann::json::parse(cost);
    body = j.dump();
    std::string error;
    EXPECT_FALSE(softcard::ParseImage("KSTOKEN 1 " + Sha256Hex(body) + "\n" + body + "\n", &error))
        << cost;
  }
}

// Copies a killed writer left behind hold the bank record: the next save
// removes the stale ones, and keeps a copy another writer is still making.
TEST(TokenImage, SaveRemovesStaleCopiesOfEarlierWriters) {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the folder's name.
  char tmpl[] = "/tmp/ks-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  // One hour in the past; these three copies count as left by earlier writers.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name :
       {".token.img.tmp-Ab3xZ9", ".token.img.insert-Zz9Zz9", ".token.img.tmp-1-q1w2e3"}) {
    std::ofstream(dir / name) << "bank record";
    fs::last_write_time(dir / name, old);
  }
  // Written now with a current modification time, so it counts as a copy still being made.
  std::ofstream(dir / ".token.img.tmp-Cd4yW8") << "being written";
  ASSERT_TRUE(softcard::SaveImageFile(dir / "token.img", cardtest::MakeToken()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the fresh copy and the saved image may remain.
  EXPECT_EQ(left, (std::vector<std::string>{".token.img.tmp-Cd4yW8", "token.img"}));
  fs::remove_all(dir);
}

TEST(TokenImage, FileSaveIsWholeAndLoadLeavesCorruptFilesAlone) {
  char tmpl[] = "/tmp/ks-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path path = dir / "t.img";
  softcard::TokenImage im = cardtest::MakeToken();
  ASSERT_TRUE(softcard::SaveImageFile(path, im));
  softcard::TokenImage loaded;
  EXPECT_EQ(softcard::LoadImageFile(path, loaded), softcard::LoadStatus::Ok);
  EXPECT_EQ(loaded.keySerial, im.keySerial);
  // Exactly one entry, the image itself, so the save left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            1);  // no temp left

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  // Cutting 40 bytes off the end makes the body fail its checksum.
  bytes.resize(bytes.size() - 40);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string error;
  EXPECT_EQ(softcard::LoadImageFile(path, loaded, &error), softcard::LoadStatus::Corrupt);
  // A Corrupt load must not rewrite or truncate the file.
  EXPECT_EQ(fs::file_size(path), bytes.size());
  EXPECT_EQ(softcard::LoadImageFile(dir / "none.img", loaded), softcard::LoadStatus::Missing);
  // A directory at the image path is Unreadable, not Missing or Corrupt.
  EXPECT_EQ(softcard::LoadImageFile(dir, loaded), softcard::LoadStatus::Unreadable);
  fs::remove_all(dir);
}

// A loaded image is kept in memory; a file rewritten in place to the same
// size, inode and modification time is still seen anew by its hash line.
TEST(TokenImage, LoadSeesAnImageRewrittenInPlace) {
  char tmpl[] = "/tmp/ks-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path path = dir / "t.img";
  softcard::TokenImage im = cardtest::MakeToken();
  im.label = "AAAA";
  ASSERT_TRUE(softcard::SaveImageFile(path, im));
  softcard::TokenImage loaded;
  ASSERT_EQ(softcard::LoadImageFile(path, loaded), softcard::LoadStatus::Ok);
  EXPECT_EQ(loaded.label, "AAAA");

  // Reads the file's inode with stat, to prove the rewrite below kept the same file.
  const auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  const ino_t before = inode();
  const auto mtime = fs::last_write_time(path);
  im.label = "BBBB";
  {
    // Opening with in and out does not truncate, so the inode stays the same. Both labels have
    // four characters, so the file keeps its size too.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out << softcard::SerializeImage(im);
  }
  // Restores the old modification time; only the content and hash line now differ.
  fs::last_write_time(path, mtime);
  ASSERT_EQ(inode(), before);
  ASSERT_EQ(softcard::LoadImageFile(path, loaded), softcard::LoadStatus::Ok);
  // The new label shows, so the load did not keep its cached image on matching size, inode and
  // time.
  EXPECT_EQ(loaded.label, "BBBB");
  fs::remove_all(dir);
}

// The serial that tells tokens apart: read when the file is new to the cache,
// taken from it while the file is unchanged, and never invented for a file
// that is missing or damaged.
TEST(TokenImage, SerialFollowsTheFileInTheReader) {
  char tmpl[] = "/tmp/ks-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path path = fs::path(tmpl) / "t.img";
  std::array<uint8_t, 8> serial{};
  // No file yet: Missing, with no serial filled in.
  EXPECT_EQ(softcard::ImageSerial(path, serial), softcard::LoadStatus::Missing);

  softcard::TokenImage first = cardtest::MakeToken();
  ASSERT_TRUE(softcard::SaveImageFile(path, first));
  ASSERT_EQ(softcard::ImageSerial(path, serial), softcard::LoadStatus::Ok);
  EXPECT_EQ(serial, first.hwSerial);

  softcard::TokenImage second = cardtest::MakeToken();
  // The second image differs only in the last serial byte, which is enough to tell the saved files
  // apart.
  second.hwSerial[7] ^= 0x5A;
  ASSERT_TRUE(softcard::SaveImageFile(path, second));
  ASSERT_EQ(softcard::ImageSerial(path, serial), softcard::LoadStatus::Ok);
  EXPECT_EQ(serial, second.hwSerial);

  // Truncates to a text that has the header word but no valid checksum or body, which must give
  // Corrupt.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "KSTOKEN 1 not an image\n{}\n";
  EXPECT_EQ(softcard::ImageSerial(path, serial), softcard::LoadStatus::Corrupt);
  fs::remove_all(tmpl);
}

}  // namespace
