// The middleware module seen exactly as the manager and the control see it:
// loaded by file name from the output folder, every entry resolved by name,
// tokens in virtual readers of a fake machine root.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "softcard/token_image.h"
#include "token_fixture.h"
#include "vendor/middleware.h"
#include "vendor/reader.h"

namespace fs = std::filesystem;
using namespace mwtest;

namespace {

// Takes the folder of the running test binary from the /proc/self/exe link. Both modules, the
// language files and the module copy in the settings-file test are looked up there, so the tests
// must run from the build output folder.
fs::path outDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Holds both dlopen handles and one function pointer per entry. Each pointer starts as null, so an
// entry that dlsym cannot find stays null rather than holding garbage.
struct Api {
  void* bx = nullptr;
  void* mw = nullptr;
// Turns each (name, ret, params) entry into a field of type PFN_name named after the entry. Both
// lists share the one struct, so the same name must not appear in both.
#define MW_SLOT(name, ret, params) PFN_##name name = nullptr;
  MIDDLEWARE_ENTRY_POINTS(MW_SLOT)
  BX_READER_ENTRY_POINTS(MW_SLOT)
#undef MW_SLOT
};

// Loads a middleware module and the reader module the way the programs do
// and resolves every entry; missing names are listed in `missing`.
Api Load(const fs::path& middleware, std::vector<std::string>* missing = nullptr) {
  // Load leaves every field null when a library fails to open. Callers check mw and bx before
  // calling through any pointer.
  Api a;
  // The reader module always comes from the output folder by fixed name, whichever middleware path
  // is given. RTLD_LOCAL keeps each library's symbols out of the global scope, so every entry is
  // resolved through its own handle.
  a.bx = dlopen((outDir() / "BXCommand.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  a.mw = dlopen(middleware.c_str(), RTLD_NOW | RTLD_LOCAL);
  // This returns before resolving anything, so `missing` stays empty here even though nothing was
  // bound.
  if (!a.bx || !a.mw) return a;
// Each use builds a generic lambda tied to one library handle. The target pointer type is read
// from the slot reference, so one lambda fills every PFN type.
#define MW_RESOLVE(lib)                                                                 \
  [&](const char* name, auto& slot) {                                                   \
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name)); \
    if (!slot && missing) missing->push_back(name);                                     \
  }
  // Middleware entries are looked up only in the middleware module and reader entries only in the
  // reader module. An entry exported by the wrong library therefore counts as missing.
  auto fromMw = MW_RESOLVE(a.mw);
  auto fromBx = MW_RESOLVE(a.bx);
#undef MW_RESOLVE
// The entry name is stringized, so the symbol searched for is exactly the field's own name.
#define MW_BIND(name, ret, params) fromMw(#name, a.name);
#define BX_BIND(name, ret, params) fromBx(#name, a.name);
  MIDDLEWARE_ENTRY_POINTS(MW_BIND)
  BX_READER_ENTRY_POINTS(BX_BIND)
#undef MW_BIND
#undef BX_BIND
  return a;
}

// The function-local static loads the default module once, on first use. Every test in the process
// shares it and never closes it, so module-wide state such as caches and the chosen language
// carries from test to test.
Api& api() {
  static Api a = Load(outDir() / "QuenGeneralCSP.so");
  return a;
}

// Maps a null return to an empty string, so the comparisons never read through a null pointer.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// Assembles a little-endian 32-bit value. The top byte is widened to uint32_t before the 24-bit
// shift, because p[3] would otherwise promote to int and a value of 0x80 or more would land in the
// sign bit. Bytes 01 00 00 80 give 0x80000001.
uint32_t LE32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Builds a double-NUL-terminated name list. {"R1", "R2"} becomes "R1\0R2\0\0", seven bytes. The
// embedded NULs survive because std::string keeps its length, and the c_str() pointer passed on
// lives until the end of the calling statement.
std::string MultiString(std::initializer_list<std::string> names) {
  std::string s;
  for (const auto& n : names) s += n + '\0';
  s += '\0';
  return s;
}

// A fresh fake machine for every test.
class Middleware : public ::testing::Test {
 protected:
  // ASSERT failures in SetUp abort the test before its body runs.
  void SetUp() override {
    ASSERT_NE(api().mw, nullptr) << dlerror();
    ASSERT_NE(api().bx, nullptr);
    // mkdtemp replaces the XXXXXX in place, so every test gets its own fake machine root.
    char tmpl[] = "/tmp/mwtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Clearing these lets readers, user data and temporary files all follow KS_ROOT. Values from
    // the environment or an earlier test can then no longer point them elsewhere.
    for (const char* v : {"KS_READERS_DIR", "KS_USER_DATA_DIR", "KS_TEMP_DIR"}) unsetenv(v);
    setenv("KS_ROOT", root_.c_str(), 1);
    // The settings path is set but the file is not created. Tests that never call WriteSettings
    // therefore see the module's defaults.
    ini_ = root_ / "middleware.ini";
    setenv("KS_MIDDLEWARE_INI", ini_.c_str(), 1);
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Each call truncates and rewrites the whole file, always under the [Middleware] header. The
  // temporary stream is closed at the end of the statement, so the file is complete before the
  // next module call.
  void WriteSettings(const std::string& body) { std::ofstream(ini_) << "[Middleware]\n" << body; }
  fs::path Store() const { return root_ / "home/data/certstore/MY"; }
  // The error_code overload makes a store folder that was never created yield an empty set instead
  // of throwing. A set makes the comparisons ignore directory order.
  std::set<std::string> StoreFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Store(), ec)) names.insert(e.path().filename());
    return names;
  }
  // A missing file reads as an empty vector.
  static std::vector<uint8_t> FileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  fs::path ini_;
  // Bound at construction, so each test body calls the shared entries as a.Name.
  Api& a = api();
};

TEST(MiddlewareModules, BothModuleNamesExportEveryEntry) {
  // Both module file names must load and export the full middleware list. The reader entries come
  // from the same reader module in both passes.
  for (const char* file : {"QuenGeneralCSP.so", "RUCSP20961.so"}) {
    std::vector<std::string> missing;
    Api m = Load(outDir() / file, &missing);
    ASSERT_NE(m.mw, nullptr) << file << ": " << dlerror();
    // gtest builds the failure message only when the check fails, so front() is reached only when
    // `missing` is non-empty.
    EXPECT_TRUE(missing.empty()) << file << " lacks " << missing.front();
  }
}

TEST_F(Middleware, LabelReadAndWriteNeedsTheUserPin) {
  Insert("R1", BaseToken("KS-LABEL-01"));
  char label[34] = {};
  uint32_t len = sizeof label;
  // len returns the label's byte count without the terminator: "Holder" gives 6.
  ASSERT_EQ(a.HC_ReadLabel(nullptr, "R1", label, &len), VR_OK);
  EXPECT_STREQ(label, "Holder");
  EXPECT_EQ(len, 6u);

  uint8_t left = 0xFF;
  // A wrong PIN costs one try and reports the remaining count through `left`.
  EXPECT_EQ(a.HC_WriteLabel(nullptr, "R1", "999999", "Stolen", &left), VR_PIN_INCORRECT);
  EXPECT_EQ(left, kUserTries - 1);
  // Too long for the token: refused before the PIN costs a try.
  EXPECT_EQ(a.HC_WriteLabel(nullptr, "R1", kUserPin, std::string(33, 'x').c_str(), &left),
            VR_GENERIC_ERROR);
  // The counter is still only one below full, which shows the over-long label was refused before
  // the PIN was presented.
  uint32_t tries = 0;
  ASSERT_EQ(a.HC_GetUserPinRetryNum(nullptr, "R1", &tries), VR_OK);
  EXPECT_EQ(tries, kUserTries - 1u);

  // Four CJK characters take three UTF-8 bytes each, so this label is 12 bytes.
  ASSERT_EQ(a.HC_WriteLabel(nullptr, "R1", kUserPin, "中文标签", &left), VR_OK);
  len = sizeof label;
  ASSERT_EQ(a.HC_ReadLabel(nullptr, "R1", label, &len), VR_OK);
  EXPECT_STREQ(label, "中文标签");
  ASSERT_EQ(a.HC_GetUserPinRetryNum(nullptr, "R1", &tries), VR_OK);
  EXPECT_EQ(tries, kUserTries);  // the right PIN restores the counter

  // A short buffer gets whole characters only, still terminated.
  char small[5];
  // The 0x7F fill lets the checks tell written bytes from untouched ones.
  std::memset(small, 0x7F, sizeof small);
  len = sizeof small;
  // With capacity 5, one three-byte character plus the terminator needs 4 bytes, while two would
  // need 7. The call reports too small, yet still leaves "中" terminated, with len 3.
  EXPECT_EQ(a.HC_ReadLabel(nullptr, "R1", small, &len), VR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "中");
  EXPECT_EQ(len, 3u);
}

TEST_F(Middleware, PinVerifyAndChangeReportRetriesAndLock) {
  Insert("R1", BaseToken("KS-PIN-01"));
  uint8_t left = 0xFF;
  // Starting with the right PIN guarantees a full counter before the wrong change attempt.
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &left), VR_OK);
  EXPECT_EQ(a.HC_ChangeUserPin(nullptr, "R1", "000000", "abcdef", &left), VR_PIN_INCORRECT);
  EXPECT_EQ(left, kUserTries - 1);
  ASSERT_EQ(a.HC_ChangeUserPin(nullptr, "R1", kUserPin, "abcdef", &left), VR_OK);
  // After the change the old PIN is wrong and costs a try. The next correct verify restores the
  // counter.
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &left), VR_PIN_INCORRECT);
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", "abcdef", &left), VR_OK);

  // Count down to the lock: 63Cx gives x, the last wrong try locks.
  for (int expected = kUserTries - 1; expected >= 0; --expected) {
    // Resetting `left` each pass means a call that left it untouched would fail the check.
    left = 0xFF;
    VRESULT rc = a.HC_VerifyUserPin(nullptr, "R1", "wrong!", &left);
    EXPECT_EQ(rc, expected == 0 ? VR_PIN_LOCKED : VR_PIN_INCORRECT) << expected;
    EXPECT_EQ(left, expected);
  }
  // Once locked, even the current PIN is refused with 0 tries. PIN change is refused the same way.
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", "abcdef", &left), VR_PIN_LOCKED);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(a.HC_ChangeUserPin(nullptr, "R1", "abcdef", "123456", &left), VR_PIN_LOCKED);
  // An empty PIN is wrong but costs nothing.
  Insert("R2", BaseToken("KS-PIN-02"));
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R2", "", &left), VR_PIN_INCORRECT);
  EXPECT_EQ(left, kUserTries);
}

// One PIN rule, whatever the settings say: a new PIN that Login and the PIN
// dialog could not take afterwards is refused before the old PIN is
// checked, and a PIN outside the rule is wrong without costing a try.
TEST_F(Middleware, PinsOutsideTheTokenRuleCostNothing) {
  // The file asks for 4 to 8, but the reported range stays at the token's own 6 to 16.
  WriteSettings("PinMinLen=4\nPinMaxLen=8\n");
  uint32_t minimum = 0, maximum = 0;
  ASSERT_EQ(a.HRGetPinLen(&minimum, &maximum), VR_OK);
  EXPECT_EQ(minimum, 6u);
  EXPECT_EQ(maximum, 16u);
  Insert("R1", BaseToken("KS-PIN-03"));
  uint8_t left = 0xFF;
  // Lengths 1, 4 and 5 fall below the minimum; 17 and 63 exceed the maximum. Each one is tried as
  // a new PIN with the right and with a wrong old PIN, then as an old PIN and in a plain verify.
  for (const std::string& bad : {std::string("1"), std::string(4, '7'), std::string(5, '7'),
                                 std::string(17, '7'), std::string(63, '7')}) {
    EXPECT_EQ(a.HC_ChangeUserPin(nullptr, "R1", kUserPin, bad.c_str(), &left), VR_GENERIC_ERROR)
        << bad.size();
    // A wrong old PIN with an invalid new PIN still gives GENERIC_ERROR, not PIN_INCORRECT. The
    // new-PIN rule is checked first, so no try is spent.
    EXPECT_EQ(a.HC_ChangeUserPin(nullptr, "R1", "wrong!", bad.c_str(), &left), VR_GENERIC_ERROR)
        << bad.size();
    // An out-of-rule old PIN is reported wrong, but `left` shows the full counter: the chip was
    // never asked.
    left = 0xFF;
    EXPECT_EQ(a.HC_ChangeUserPin(nullptr, "R1", bad.c_str(), "654321", &left), VR_PIN_INCORRECT)
        << bad.size();
    EXPECT_EQ(left, kUserTries) << bad.size();
    left = 0xFF;
    EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", bad.c_str(), &left), VR_PIN_INCORRECT)
        << bad.size();
    EXPECT_EQ(left, kUserTries) << bad.size();
  }
  // After all twenty refused calls the counter is untouched.
  uint32_t tries = 0;
  ASSERT_EQ(a.HC_GetUserPinRetryNum(nullptr, "R1", &tries), VR_OK);
  EXPECT_EQ(tries, kUserTries);
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &left), VR_OK) << "the PIN stayed";
  // The boundary lengths 6 and 16 are accepted. Each change is undone at once, so every later step
  // still uses kUserPin.
  for (const std::string& edge : {std::string(6, '6'), std::string(16, '8')}) {
    ASSERT_EQ(a.HC_ChangeUserPin(nullptr, "R1", kUserPin, edge.c_str(), &left), VR_OK) << edge;
    ASSERT_EQ(a.HC_ChangeUserPin(nullptr, "R1", edge.c_str(), kUserPin, &left), VR_OK) << edge;
  }
}

TEST_F(Middleware, NoTokenAndUnknownReaderAreErrors) {
  uint32_t n = 0;
  // "Empty" is a reader name with no inserted token.
  EXPECT_NE(a.HC_GetUserPinRetryNum(nullptr, "Empty", &n), VR_OK);
  char serial[HC_SERIAL_SIZE];
  // A reader name carrying path parts must not resolve to a reader.
  EXPECT_NE(a.HC_GetSerial(nullptr, "../escape", serial), VR_OK);
  // With neither a handle nor a reader name, the result is exactly GENERIC_ERROR.
  EXPECT_EQ(a.HC_GetSerial(nullptr, nullptr, serial), VR_GENERIC_ERROR);
}

TEST_F(Middleware, TokenFactsComeFromTheChip) {
  auto im = BaseToken("KS-FACTS-0123456789");  // 19 characters: cut to 16
  Insert("R1", im);
  char serial[HC_SERIAL_SIZE];
  // The 0x7F fill shows the 16 kept characters were terminated by the call itself.
  std::memset(serial, 0x7F, sizeof serial);
  ASSERT_EQ(a.HC_GetSerial(nullptr, "R1", serial), VR_OK);
  EXPECT_STREQ(serial, "KS-FACTS-0123456");
  int32_t type = 0;
  // count starts at 9, so the later check proves the call wrote 0.
  uint32_t freeSize = 0, total = 0, apps = 0, count = 9;
  EXPECT_EQ(a.HC_GetDevType(nullptr, "R1", &type), VR_OK);
  // The expected type, sizes, application count and press-key type are what the BaseToken image
  // reports. This test does not set them.
  EXPECT_EQ(type, 2);
  EXPECT_EQ(a.HC_GetFreeSize(nullptr, "R1", &freeSize), VR_OK);
  EXPECT_EQ(freeSize, 30000u);
  EXPECT_EQ(a.HC_GetTotalSize(nullptr, "R1", &total), VR_OK);
  EXPECT_EQ(total, 65536u);
  EXPECT_EQ(a.HC_GetHWApp(nullptr, "R1", &apps), VR_OK);
  EXPECT_EQ(apps, 1u);
  EXPECT_EQ(a.HC_GetContainerNum(nullptr, "R1", &count), VR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(a.HC_GetPressKeyType("R1", &type), VR_OK);
  EXPECT_EQ(type, 1);

  // A handle the caller opened is used as it is.
  BXHANDLE h = nullptr;
  // The connect and transaction are opened here by the test itself, not by the middleware.
  ASSERT_EQ(a.BXConnectDev("R1", &h), VR_OK);
  ASSERT_EQ(a.BXBeginTransaction(h), VR_OK);
  EXPECT_EQ(a.HC_GetHWApp(h, "R1", &apps), VR_OK);
  EXPECT_EQ(a.HC_GetSerial(h, nullptr, serial), VR_OK);
  a.BXEndTransaction(h);
  a.BXDisconnectDev(h);
}

TEST_F(Middleware, PinTagFileIsCreatedWrittenAndRead) {
  Insert("R1", BaseToken("KS-TAG-01"));
  uint8_t buf[255] = {};
  uint32_t len = sizeof buf;
  uint8_t extra = 0;
  // Reading before the file exists must give FILE_NOT_FOUND.
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0, 0, nullptr, buf, &len, &extra), VR_FILE_NOT_FOUND);
  // Pins the raw value, because callers compare the code as a number.
  EXPECT_EQ(VR_FILE_NOT_FOUND, 0x88000037u);
  ASSERT_EQ(a.HC_CreateFile(nullptr, "R1", 0, 0, 0, 260), VR_OK);
  // Creating the same type and index twice must fail.
  EXPECT_NE(a.HC_CreateFile(nullptr, "R1", 0, 0, 0, 260), VR_OK);  // exists already
  const uint8_t one = 0x01;
  // A null PIN is enough for a file created with access values 0.
  ASSERT_EQ(a.HC_WriteFile(nullptr, "R1", 0, 0, nullptr, &one, 1, &extra), VR_OK);
  len = sizeof buf;
  ASSERT_EQ(a.HC_ReadFile(nullptr, "R1", 0, 0, nullptr, buf, &len, &extra), VR_OK);
  EXPECT_EQ(buf[0], 0x01);
  // Although the 260-byte file outgrows the 255-byte buffer, the call reports VR_OK and fills the
  // buffer; len reports the 255 bytes delivered.
  EXPECT_EQ(len, 255u);  // the file is larger than the caller's buffer

  // The chip keeps it where every middleware file lives: DF 5F00, EF A000.
  auto im = Read("R1");
  const auto* ef = im.FindEF(softcard::kFidMiddlewareDF, 0xA000);
  ASSERT_NE(ef, nullptr);
  // The EF keeps the 260 bytes given at creation, however few were written.
  EXPECT_EQ(ef->data.size(), 260u);
}

TEST_F(Middleware, UserProtectedFileNeedsThePin) {
  Insert("R1", BaseToken("KS-BANK-01"));
  const std::vector<uint8_t> record = {9, 1, 'W', 2, 'S', 'O', 3, 1, 'U', 6};
  uint8_t extra = 0xFF;
  // 0x222 is 546 bytes. The two 2 values give a file that later refuses a read without the user
  // PIN.
  ASSERT_EQ(a.HC_CreateFile(nullptr, "R1", MWFILE_BANK_RECORD, 2, 2, 0x222), VR_OK);
  EXPECT_EQ(a.HC_WriteFile(nullptr, "R1", MWFILE_BANK_RECORD, 2, "bad-pin", record.data(),
                           static_cast<uint32_t>(record.size()), &extra),
            VR_PIN_INCORRECT);
  // The failed write spends one try, reported through `extra`.
  EXPECT_EQ(extra, kUserTries - 1);
  ASSERT_EQ(a.HC_WriteFile(nullptr, "R1", MWFILE_BANK_RECORD, 2, kUserPin, record.data(),
                           static_cast<uint32_t>(record.size()), &extra),
            VR_OK);
  uint8_t buf[16] = {};
  // len is the caller's capacity on input and the byte count read on output; 10 matches the
  // record's length.
  uint32_t len = 10;
  // Read access 0 with no PIN is refused by the chip with AUTH_FAILED, not with a PIN error.
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", MWFILE_BANK_RECORD, 0, nullptr, buf, &len, &extra),
            VR_AUTH_FAILED);
  len = 10;
  ASSERT_EQ(a.HC_ReadFile(nullptr, "R1", MWFILE_BANK_RECORD, 2, kUserPin, buf, &len, &extra),
            VR_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), record);
}

TEST_F(Middleware, ContainerTableAndCertificates) {
  auto im = BaseToken("KS-CERT-01");
  // The true argument makes the certificate long enough to span several read chunks.
  const auto exch0 = MakeCertificate("Alice Exchange", true);  // several READ BINARY chunks
  const auto exch2 = MakeCertificate("Carol Exchange");
  const auto sign2 = MakeCertificate("Carol Signature");
  AddCertificate(im, 0, "alpha-container", 1, AT_KEYEXCHANGE, exch0);
  AddCertificate(im, 2, "gamma", 1, AT_KEYEXCHANGE, exch2, 64);  // EF longer than the DER
  AddCertificate(im, 2, "gamma", 2, AT_SIGNATURE, sign2);
  Insert("R1", im);

  // The 0xEE fill shows that slot 1 was written as zeros rather than left alone.
  std::vector<uint8_t> table(CSPCTRL_BUFFER_SIZE, 0xEE);
  // One byte short gives BUFFER_TOO_SMALL and sets len to the full size. The next call reuses that
  // len.
  uint32_t len = CSPCTRL_BUFFER_SIZE - 1;
  EXPECT_EQ(a.HC_ReadCSPCtrl(nullptr, "R1", table.data(), &len), VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, CSPCTRL_BUFFER_SIZE);
  ASSERT_EQ(a.HC_ReadCSPCtrl(nullptr, "R1", table.data(), &len), VR_OK);
  // 786736 equals 28 + 3 × 262236: a 28-byte prefix followed by three container slots of 262236
  // bytes.
  ASSERT_EQ(len, 786736u);

  struct Want {
    uint32_t flags, exch, sign, inUse;
    const char* name;
  } want[3] = {{1, 1, 0, 1, "alpha-container"}, {0, 0, 0, 0, ""}, {3, 1, 1, 1, "gamma"}};
  for (size_t i = 0; i < 3; ++i) {
    // The control's view: slot at 28 + i * 262236.
    const uint8_t* slot = table.data() + 28 + i * 262236;
    EXPECT_EQ(LE32(slot + 0), want[i].flags) << i;
    EXPECT_EQ(LE32(slot + 4), want[i].exch) << i;
    EXPECT_EQ(LE32(slot + 8), want[i].sign) << i;
    EXPECT_EQ(LE32(slot + 12), want[i].inUse) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(slot + 16), want[i].name) << i;
    // The manager's view of the same bytes: record i at i * 262236.
    const uint8_t* rec = table.data() + i * 262236;
    EXPECT_EQ(LE32(rec + 28), want[i].flags);
    EXPECT_EQ(LE32(rec + 40), want[i].inUse);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + 44), want[i].name);
  }
  uint32_t count = 0;
  ASSERT_EQ(a.HC_GetContainerNum(nullptr, "R1", &count), VR_OK);
  // Only slots in use count: two of the three.
  EXPECT_EQ(count, 2u);

  struct Case {
    const char* container;
    uint32_t spec;
    const std::vector<uint8_t>* der;
  } cases[] = {{"alpha-container", AT_KEYEXCHANGE, &exch0},
               {"gamma", AT_KEYEXCHANGE, &exch2},
               {"gamma", AT_SIGNATURE, &sign2}};
  std::vector<uint8_t> cert(CERT_BUFFER_SIZE);
  for (const Case& c : cases) {
    len = CERT_BUFFER_SIZE;
    ASSERT_EQ(a.HC_ReadCert(nullptr, "R1", c.container, c.spec, cert.data(), &len), VR_OK)
        << c.container;
    // The returned length is the DER size, even for gamma's exchange EF, which is longer than its
    // DER.
    EXPECT_EQ(std::vector<uint8_t>(cert.begin(), cert.begin() + len), *c.der) << c.container;
  }
  // 100 bytes is shorter than the large certificate; len comes back as the DER size needed.
  len = 100;
  EXPECT_EQ(a.HC_ReadCert(nullptr, "R1", "alpha-container", AT_KEYEXCHANGE, cert.data(), &len),
            VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, exch0.size());
  len = CERT_BUFFER_SIZE;
  // A container without a certificate of that spec fails exactly like an unknown container.
  EXPECT_EQ(a.HC_ReadCert(nullptr, "R1", "alpha-container", AT_SIGNATURE, cert.data(), &len),
            VR_FILE_NOT_FOUND);
  EXPECT_EQ(a.HC_ReadCert(nullptr, "R1", "nobody", AT_KEYEXCHANGE, cert.data(), &len),
            VR_FILE_NOT_FOUND);
}

// Builds a masked PIN block. Pad bytes come from a fixed seed, so every block is reproducible; the
// count is stored little-endian; each character is XORed with pad byte i mod SECPIN_PAD_SIZE.
// countOverride lets the stated count disagree with the characters present.
std::vector<uint8_t> SecureBlock(const std::string& pin, uint32_t countOverride = 0) {
  std::vector<uint8_t> block(SECPIN_BLOCK_SIZE, 0);
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < SECPIN_PAD_SIZE; ++i)
    block[SECPIN_OFF_PAD + i] = static_cast<uint8_t>(rng() | 0x01);  // never a zero pad byte
  uint32_t n = countOverride ? countOverride : static_cast<uint32_t>(pin.size());
  // Stores n least-significant byte first: 513 becomes 01 02 00 00.
  for (int b = 0; b < 4; ++b) block[SECPIN_OFF_COUNT + b] = static_cast<uint8_t>(n >> (8 * b));
  for (size_t i = 0; i < pin.size(); ++i)
    block[SECPIN_OFF_CHARS + i] =
        static_cast<uint8_t>(pin[i]) ^ block[SECPIN_OFF_PAD + i % SECPIN_PAD_SIZE];
  return block;
}

TEST_F(Middleware, SecurePinBlockIsUnmaskedAndVerified) {
  Insert("R1", BaseToken("KS-SEC-01"));
  uint8_t left = 0xFF;
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock(kUserPin).data(), &left), VR_OK);
  // Longer than the pad (characters 32 and on reuse it from its start), and
  // so longer than a PIN may be: wrong, at no cost.
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock(std::string(40, '7')).data(), &left),
            VR_PIN_INCORRECT);
  // The over-long block was judged wrong before reaching the chip, so the counter is still full.
  EXPECT_EQ(left, kUserTries);
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock("777777").data(), &left),
            VR_PIN_INCORRECT);
  EXPECT_EQ(left, kUserTries - 1);
  // A count of 0 is malformed and gives GENERIC_ERROR, not a PIN error.
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock("").data(), &left), VR_GENERIC_ERROR);
  // 513 is refused as a count even though a character follows.
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock("1", 513).data(), &left),
            VR_GENERIC_ERROR);
  // The correct block restores the counter spent by the "777777" try.
  EXPECT_EQ(a.HC_VerifyUserPinSec(nullptr, "R1", SecureBlock(kUserPin).data(), &left), VR_OK);
}

TEST_F(Middleware, PinCacheServesFileAccessUntilReaderLeaves) {
  Insert("R1", BaseToken("KS-CACHE-01"));
  // Both caches are created before any cached access is expected to work.
  ASSERT_EQ(a.MVCreateCachedPin(), VR_OK);
  ASSERT_EQ(a.MVCreateCachedCSP(), VR_OK);
  uint8_t extra = 0;
  // Access values 2 mean reading this file needs the user PIN.
  ASSERT_EQ(a.HC_CreateFile(nullptr, "R1", 0x10, 2, 2, 16), VR_OK);
  uint8_t buf[16];
  uint32_t len = sizeof buf;
  // No PIN given and none cached: refused without asking the chip.
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_GENERIC_ERROR);
  // A successful verify is what puts the PIN into the cache.
  ASSERT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &extra), VR_OK);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_OK);

  // The refresh keeps cached PINs only for listed readers: R1 stays while it is listed and is
  // dropped once the list omits it.
  ASSERT_EQ(a.MVRefreshCachedPin(MultiString({"R1", "R2"}).c_str()), VR_OK);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_OK);
  ASSERT_EQ(a.MVRefreshCachedPin(MultiString({"R2"}).c_str()), VR_OK);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_GENERIC_ERROR);

  // Still listed, but the token left: forgotten as well.
  ASSERT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &extra), VR_OK);
  // The image is saved so the same token can come back after the reader has been seen empty.
  auto image = Read("R1");
  Remove("R1");
  // R1 is listed but empty at this refresh, so its PIN is forgotten. Bringing the same token back
  // does not revive it.
  ASSERT_EQ(a.MVRefreshCachedPin(MultiString({"R1"}).c_str()), VR_OK);
  Insert("R1", image);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_GENERIC_ERROR);

  // Another token in the same reader is never offered the first one's PIN.
  ASSERT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &extra), VR_OK);
  auto other = BaseToken("KS-CACHE-02");
  // The second token gets a different PIN and full tries.
  other.userPin.Set(reinterpret_cast<const uint8_t*>("654321"), 6, kUserTries, 200);
  // It also gets a 16-byte EF with access values 2, so a refusal here cannot come from a missing
  // file.
  other.dfs[softcard::kFidMiddlewareDF].efs[0xA010] = {2, 2, std::vector<uint8_t>(16, 0)};
  Insert("R1", other);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_GENERIC_ERROR);
  // A full counter on the second token shows the cached PIN was never presented to it; a wrong PIN
  // would have cost a try.
  uint32_t tries = 0;
  ASSERT_EQ(a.HC_GetUserPinRetryNum(nullptr, "R1", &tries), VR_OK);
  EXPECT_EQ(tries, kUserTries);
  // The first token goes back for the final clear-all check.
  Insert("R1", image);

  ASSERT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &extra), VR_OK);
  // Clearing everything removes R1's freshly cached PIN as well.
  ASSERT_EQ(a.MVClearAllCachedPin(), VR_OK);
  len = sizeof buf;
  EXPECT_EQ(a.HC_ReadFile(nullptr, "R1", 0x10, 2, nullptr, buf, &len, &extra), VR_GENERIC_ERROR);
  EXPECT_EQ(a.MVClearCachedCSP(), VR_OK);
}

class Publication : public Middleware {
 protected:
  void SetUp() override {
    Middleware::SetUp();
    // Published file names percent-encode these characters: '/' becomes %2F and ' ' becomes %20.
    auto im = BaseToken("KS/PUB 01");  // characters a file name must not carry
    alice_ = MakeCertificate("Alice");
    bob_ = MakeCertificate("Bob Sign");
    // File names join the encoded serial, the container index and the certificate number, so this
    // one is "…-0-1.cer".
    AddCertificate(im, 0, "c0", 1, AT_KEYEXCHANGE, alice_);
    AddCertificate(im, 1, "c1", 2, AT_SIGNATURE, bob_);
    Insert("R1", im);
    auto other = BaseToken("KS-PUB-02");
    carol_ = MakeCertificate("Carol");
    AddCertificate(other, 0, "c0", 1, AT_KEYEXCHANGE, carol_);
    Insert("R2", other);
  }
  void TearDown() override {
    // Withdraws whatever this process published before the fake root is removed.
    a.CSPUnAllIECert();
    Middleware::TearDown();
  }
  std::vector<uint8_t> alice_, bob_, carol_;
};

TEST_F(Publication, LoadPublishesEveryCertificateAndDescribesThem) {
  uint32_t total = 0, exch = 0, sign = 0, len = 0;
  // A null info buffer makes this a sizing call: the counters are filled and len returns the info
  // size.
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &total, &exch, &sign, nullptr, &len), VR_OK);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(exch, 1u);
  EXPECT_EQ(sign, 1u);
  EXPECT_GT(len, 1u);
  std::vector<char> info(len, '\x7F');
  uint32_t cap = len;
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &total, &exch, &sign, info.data(), &cap), VR_OK);
  // On success cap is the text length without the terminator, one less than the size the sizing
  // call reported.
  EXPECT_EQ(cap, len - 1);
  std::string text(info.data());
  EXPECT_NE(text.find("Alice"), std::string::npos);
  EXPECT_NE(text.find("Bob Sign"), std::string::npos);

  // Each certificate is written into the store as its own file holding the exact DER bytes.
  EXPECT_EQ(StoreFiles(),
            (std::set<std::string>{"KS%2FPUB%2001-0-1.cer", "KS%2FPUB%2001-1-2.cer"}));
  EXPECT_EQ(FileBytes(Store() / "KS%2FPUB%2001-0-1.cer"), alice_);
  EXPECT_EQ(FileBytes(Store() / "KS%2FPUB%2001-1-2.cer"), bob_);

  // A short info buffer is cut and terminated.
  char small[4];
  // The counters may be null. A 4-byte buffer gets 3 characters and a terminator.
  cap = sizeof small;
  EXPECT_EQ(a.CSPLoadCertToIE("R1", nullptr, nullptr, nullptr, small, &cap), VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::strlen(small), 3u);
  EXPECT_NE(a.CSPLoadCertToIE("Nowhere", &total, &exch, &sign, nullptr, &len), VR_OK);
}

TEST_F(Publication, RefreshWithdrawsTokensThatLeft) {
  uint32_t x, len;
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &x, &x, &x, nullptr, &len), VR_OK);
  ASSERT_EQ(a.CSPLoadCertToIE("R2", &x, &x, &x, nullptr, &len), VR_OK);
  // This file was not published by the module. It must survive both refresh and withdraw-all.
  std::ofstream(Store() / "foreign.cer") << "not ours";
  // Two files from R1, one from R2 and the foreign file.
  EXPECT_EQ(StoreFiles().size(), 4u);

  ASSERT_EQ(a.CSPRefreshIECert(MultiString({"R1", "R2"}).c_str()), VR_OK);
  EXPECT_EQ(StoreFiles().size(), 4u);
  // R1 is missing from the list, so both of its files are withdrawn.
  ASSERT_EQ(a.CSPRefreshIECert(MultiString({"R2"}).c_str()), VR_OK);
  EXPECT_EQ(StoreFiles(), (std::set<std::string>{"KS-PUB-02-0-1.cer", "foreign.cer"}));
  // The manager passes every reader: a listed reader whose token left counts too.
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &x, &x, &x, nullptr, &len), VR_OK);
  // R1 is listed again but its token is gone, so its files go once more.
  Remove("R1");
  ASSERT_EQ(a.CSPRefreshIECert(MultiString({"R1", "R2"}).c_str()), VR_OK);
  EXPECT_EQ(StoreFiles(), (std::set<std::string>{"KS-PUB-02-0-1.cer", "foreign.cer"}));
  // Withdraw-all removes only the module's own publications.
  ASSERT_EQ(a.CSPUnAllIECert(), VR_OK);
  EXPECT_EQ(StoreFiles(), (std::set<std::string>{"foreign.cer"}));
}

TEST_F(Publication, TokenChangesAreFollowedOnTheNextLoad) {
  uint32_t x, len;
  // The CSP cache is created first, so the second load has to notice the changed token despite it.
  ASSERT_EQ(a.MVCreateCachedCSP(), VR_OK);
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &x, &x, &x, nullptr, &len), VR_OK);
  // The certificate of container 1 goes; another token takes reader R2's place.
  auto im = Read("R1");
  im.containers[1] = {};
  // CertificateFid(1, 2) names container 1's certificate EF for number 2, the one added in SetUp.
  im.dfs[softcard::kFidContainerDF].efs.erase(softcard::CertificateFid(1, 2));
  Insert("R1", im);
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &x, &x, &x, nullptr, &len), VR_OK);
  EXPECT_EQ(x, 0u);  // signature certificates
  // Only container 0's file remains, so the next load withdraws publications of certificates that
  // have gone.
  EXPECT_EQ(StoreFiles(), (std::set<std::string>{"KS%2FPUB%2001-0-1.cer"}));
}

// A certificate replaced in its container is described and published anew,
// also by a process that keeps its publications (the manager does): the
// container list alone does not change.
TEST_F(Publication, ACertificateReplacedInPlaceIsDescribedAnew) {
  uint32_t total = 0, len = 0;
  ASSERT_EQ(a.MVCreateCachedCSP(), VR_OK);
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &total, &total, &total, nullptr, &len), VR_OK);
  auto im = Read("R1");
  const auto dave = MakeCertificate("Dave");
  // Container, name and number are unchanged; only the certificate content differs.
  AddCertificate(im, 0, "c0", 1, AT_KEYEXCHANGE, dave);
  Insert("R1", im);
  // A sizing call after the change, because the new description can differ in length.
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &total, &total, &total, nullptr, &len), VR_OK);
  std::vector<char> info(len);
  uint32_t cap = len;
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &total, &total, &total, info.data(), &cap), VR_OK);
  const std::string text(info.data());
  EXPECT_NE(text.find("Dave"), std::string::npos);
  EXPECT_EQ(text.find("Alice"), std::string::npos);
  // The published file now holds the replacement's bytes.
  EXPECT_EQ(FileBytes(Store() / "KS%2FPUB%2001-0-1.cer"), dave);
}

TEST_F(Publication, UnAllKeepsWhatAnotherLiveProcessPublished) {
  uint32_t x, len;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The child shares the already loaded module through fork. Two pipes order the steps: the child
  // reports its load result, then blocks until released.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One byte carries the child's result, so the parent can assert it succeeded.
    char c = a.CSPLoadCertToIE("R2", &x, &x, &x, nullptr, &len) == VR_OK ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // _exit skips gtest and static teardown in the child, so the fixture's TearDown cannot remove
    // the root under the parent.
    _exit(0);
  }
  char ok = 0;
  // The parent blocks until the child has published R2's certificate.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(a.CSPLoadCertToIE("R1", &x, &x, &x, nullptr, &len), VR_OK);
  // The parent also publishes R2's certificate, under the same file name the child used.
  ASSERT_EQ(a.CSPLoadCertToIE("R2", &x, &x, &x, nullptr, &len), VR_OK);

  // The child is still alive and R2's token is present, so the file the child also published is
  // kept.
  ASSERT_EQ(a.CSPUnAllIECert(), VR_OK);
  EXPECT_EQ(StoreFiles(), (std::set<std::string>{"KS-PUB-02-0-1.cer"}));  // the child's
  Remove("R2");  // its token leaves: no longer worth keeping
  ASSERT_EQ(a.CSPUnAllIECert(), VR_OK);
  EXPECT_TRUE(StoreFiles().empty());

  (void)!write(release[1], &ok, 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(Middleware, ProductCodeFilter) {
  auto mine = BaseToken("KS-P-1");
  mine.productCode = "KS02";
  Insert("Mine", mine);
  auto foreign = BaseToken("KS-P-2");
  foreign.productCode = "XX99";
  Insert("Foreign", foreign);
  // Both start at 9, so the checks prove the calls wrote their results.
  uint32_t active = 9, match = 9;
  ASSERT_EQ(a.PCODE_IsCheck(&active), VR_OK);
  EXPECT_EQ(active, 0u);  // no settings: no filter

  // The product list is separated by a comma and a space. "KS02" still matches after the leading
  // space.
  WriteSettings("ProductCodeCheck=1\nProductCode=KS01, KS02\n");
  ASSERT_EQ(a.PCODE_IsCheck(&active), VR_OK);
  EXPECT_EQ(active, 1u);
  ASSERT_EQ(a.PCODE_Compare("Mine", &match), VR_OK);
  EXPECT_EQ(match, 1u);
  ASSERT_EQ(a.PCODE_Compare("Foreign", &match), VR_OK);
  EXPECT_EQ(match, 0u);
  // A reader without a token is an error, not a mismatch.
  EXPECT_NE(a.PCODE_Compare("Absent", &match), VR_OK);
}

TEST_F(Middleware, SettingsDefaultsAndFileValues) {
  // Each row pairs a getter with its default, the value the settings line sets, and that line.
  struct Num {
    VRESULT (*get)(uint32_t*);
    uint32_t byDefault, fromFile;
    const char* line;
  };
  // The rows copy function pointers out of the shared Api.
  const Num nums[] = {
      {a.HRGetPinModeEx, 0, 1, "PinMode=1"},
      {a.HRGetMsnType, 1, 2, "MsnType=2"},
      {a.HRGetRegCertInfoLen, 1024, 2048, "RegCertInfoLen=2048"},
      {a.HRGetCertExpiredDays, 30, 15, "CertExpiredDays=15"},
      {a.HRGetTwoRSAType, 1, 0, "TwoRSAType=0"},
      {a.HRGetSoftKeyBoardMode, 0, 2, "SoftKeyBoardMode=2"},
      {a.HRGetVerifyPINTime, 30000, 5000, "VerifyPINTime=5000"},
  };
  std::string body;
  for (const Num& n : nums) {
    // 12345 is a sentinel, so a getter that writes nothing fails the check.
    uint32_t v = 12345;
    ASSERT_EQ(n.get(&v), VR_OK) << n.line;
    EXPECT_EQ(v, n.byDefault) << n.line;
    // The settings body is assembled while the defaults are checked, then written all at once.
    body += std::string(n.line) + "\n";
  }
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(a.HRGetPinLen(&lo, &hi), VR_OK);
  EXPECT_EQ(lo, 6u);
  EXPECT_EQ(hi, 16u);
  char pin[128];
  uint32_t len = sizeof pin;
  ASSERT_EQ(a.HRGetDefaultUserPin(pin, &len), VR_OK);
  EXPECT_STREQ(pin, "");  // no built-in PIN

  // Keys match without regard to case, spaces around '=' are allowed, quotes around a value are
  // dropped, spaces around UserTitle are trimmed, and the ';' line is ignored.
  WriteSettings(body +
                "pinminlen = 4\nPINMAXLEN=12\nDefaultUserPin=\"24680\"\n"
                "UserTitle=  My Bank Key  \nCSPProvider=Bank CSP v2\n; comment=1\n");
  for (const Num& n : nums) {
    uint32_t v = 12345;
    ASSERT_EQ(n.get(&v), VR_OK);
    EXPECT_EQ(v, n.fromFile) << n.line;
  }
  ASSERT_EQ(a.HRGetPinLen(&lo, &hi), VR_OK);
  EXPECT_EQ(lo, 6u) << "no setting changes the token's PIN rule";
  EXPECT_EQ(hi, 16u);
  len = sizeof pin;
  ASSERT_EQ(a.HRGetDefaultUserPin(pin, &len), VR_OK);
  EXPECT_STREQ(pin, "24680");

  char title[64];
  len = sizeof title;
  ASSERT_EQ(a.HRGetUserTitle(title, &len), VR_OK);
  EXPECT_STREQ(title, "My Bank Key");
  // On success len is the character count without the terminator: 11.
  EXPECT_EQ(len, 11u);
  // Capacity 4 holds "My " and a terminator.
  len = 4;
  EXPECT_EQ(a.HRGetUserTitle(title, &len), VR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(title, "My ");

  // The capacity must be given: with 0 nothing is written.
  char provider[256];
  std::memset(provider, 0x7F, sizeof provider);
  len = 0;
  EXPECT_EQ(a.HRGetCSPProvider(provider, &len), VR_BUFFER_TOO_SMALL);
  EXPECT_EQ(provider[0], 0x7F);
  EXPECT_EQ(len, 12u);
  len = sizeof provider;
  ASSERT_EQ(a.HRGetCSPProvider(provider, &len), VR_OK);
  EXPECT_STREQ(provider, "Bank CSP v2");
  // Only non-empty text is required from these two getters.
  for (auto* get : {a.HRGetHWName, a.HRGetMsnTitle}) {
    len = sizeof title;
    ASSERT_EQ(get(title, &len), VR_OK);
    EXPECT_GT(len, 0u);
  }
}

TEST(MiddlewareSettingsFile, FoundBesideTheModuleByItsName) {
  // A copy of the bank module in a folder of its own reads <name>.ini there.
  char tmpl[] = "/tmp/mwmod-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The bank module is copied into a folder of its own, with a link to libkscard.so placed beside
  // it.
  fs::copy_file(outDir() / "RUCSP20961.so", dir / "RUCSP20961.so");
  fs::create_symlink(outDir() / "libkscard.so", dir / "libkscard.so");
  std::ofstream(dir / "RUCSP20961.ini") << "[Middleware]\nUserTitle=Beside\nLanguage=0804\n";
  // Only the settings override is cleared, so the copy falls back to the file named after itself
  // in its own folder.
  unsetenv("KS_MIDDLEWARE_INI");
  // Opening the copy by its own path gives a module instance separate from the one api() holds.
  void* m = dlopen((dir / "RUCSP20961.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(m, nullptr) << dlerror();
  // Both entries are resolved directly from this handle, without Load, so the reader module plays
  // no part.
  auto title = reinterpret_cast<PFN_HRGetUserTitle>(dlsym(m, "HRGetUserTitle"));
  auto lang = reinterpret_cast<PFN_LngGetDefaultItem>(dlsym(m, "LngGetDefaultItem"));
  char buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(title(buf, &len), VR_OK);
  EXPECT_STREQ(buf, "Beside");
  EXPECT_EQ(Text(lang()), "0804");  // the first language comes from the settings
  // remove_all without an error_code throws if the cleanup fails.
  dlclose(m);
  fs::remove_all(dir);
}

TEST(MiddlewarePinRules, GradeAndDigitTest) {
  Api& a = api();
  EXPECT_GT(a.HRGetPWSGrade("", 2000), 0u);  // the PIN page grades emptied fields
  struct Case {
    const char* pin;
    uint32_t grade;
  } cases[] = {{"111111", 1}, {"123456", 1},   {"654321", 1},       {"abc", 1},
               {"a1b2c3", 3}, {"abc12345", 4}, {"Abc!2345xyz9", 7}, {"ab\tcd", 0}};
  // Sequences, repeats and runs of one class grade 1; adding character classes raises the grade,
  // and a control character gives 0.
  for (const Case& c : cases) EXPECT_EQ(a.HRGetPWSGrade(c.pin, 2000), c.grade) << c.pin;
  // Appending an uppercase letter and a digit must raise the grade.
  EXPECT_LT(a.HRGetPWSGrade("a1b2c3", 2000), a.HRGetPWSGrade("a1b2c3D4", 2000));

  // Only a non-empty string of nothing but digits returns 1. The checks use "not 1" rather than a
  // fixed false value.
  EXPECT_NE(a.HRIsInputNumber(""), 1u);
  EXPECT_NE(a.HRIsInputNumber(nullptr), 1u);
  EXPECT_EQ(a.HRIsInputNumber("0123456789"), 1u);
  EXPECT_NE(a.HRIsInputNumber("12a4"), 1u);
  EXPECT_NE(a.HRIsInputNumber(" 123"), 1u);
}

TEST(MiddlewareLanguage, MissingPairGivesTheKeyAndLanguagesSwitch) {
  Api& a = api();
  // A missing section or key falls back to the key text itself.
  EXPECT_EQ(Text(a.LngLoadString("NoSuchSection", "NO_SUCH_KEY")), "NO_SUCH_KEY");
  // A language code carrying path parts is refused.
  EXPECT_EQ(a.LngSetDefaultItem("../../etc"), VR_GENERIC_ERROR);
  ASSERT_EQ(a.LngSetDefaultItem("0409"), VR_OK);
  EXPECT_EQ(Text(a.LngGetDefaultItem()), "0409");
  std::string english = Text(a.LngLoadString("MainFrm", "ID_EXIT_MENU"));
  ASSERT_EQ(a.LngSetDefaultItem("0804"), VR_OK);
  EXPECT_EQ(Text(a.LngGetDefaultItem()), "0804");
  std::string chinese = Text(a.LngLoadString("MainFrm", "ID_EXIT_MENU"));
  // The translated strings are compared only when the language file is present in the output
  // folder.
  if (fs::exists(outDir() / "lang/0409.json")) {
    EXPECT_NE(english, "ID_EXIT_MENU");
    EXPECT_NE(chinese, english);
  }
  // The language is restored because api() is shared with later tests.
  ASSERT_EQ(a.LngSetDefaultItem("0409"), VR_OK);
}

// The raw commands over a handle the caller opened, as the control's
// initialisation uses them.
class HardwareCommands : public Middleware {
 protected:
  // The handle is kept in h_ with its transaction open, for TearDown to close.
  void Open(const softcard::TokenImage& im) {
    Insert("R1", im);
    ASSERT_EQ(a.BXConnectDev("R1", &h_), VR_OK);
    ASSERT_EQ(a.BXBeginTransaction(h_), VR_OK);
  }
  void TearDown() override {
    // Tests that close the handle themselves set h_ to null, so it is not closed twice.
    if (h_) {
      a.BXEndTransaction(h_);
      a.BXDisconnectDev(h_);
    }
    Middleware::TearDown();
  }
  BXHANDLE h_ = nullptr;
};

TEST_F(HardwareCommands, FactsAndFiles) {
  Open(BaseToken("KS-HW-01"));
  uint8_t serial[8];
  ASSERT_EQ(a.HWGetSerial(h_, serial), VR_OK);
  // The raw 8-byte serial is compared byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(serial, serial + 8),
            (std::vector<uint8_t>{0x4B, 0x53, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
  uint8_t cid[32];
  uint32_t len = 4;  // as the manager asks: cut, terminated text
  // Capacity 4 gets three characters and a terminator, with BUFFER_TOO_SMALL.
  EXPECT_EQ(a.HWReadCID(h_, cid, &len), VR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(reinterpret_cast<char*>(cid), "KSC");
  len = sizeof cid;
  ASSERT_EQ(a.HWReadCID(h_, cid, &len), VR_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(cid), "KSCHIP2026");

  uint32_t v = 0;
  int32_t t = 0;
  EXPECT_EQ(a.HWGetCOSVer(h_, &v), VR_OK);
  EXPECT_EQ(v, 0x42u);
  EXPECT_EQ(a.HWGetHWType(h_, &v), VR_OK);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(a.HWGetSOPinRetryNum(h_, &v), VR_OK);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(a.HWGetPressKeyType(h_, &t), VR_OK);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(a.HWGetSupportEncMacCMD(h_), 0u);
  uint8_t c1[8], c2[8];
  ASSERT_EQ(a.HWGetChallenge(h_, 8, c1), VR_OK);
  ASSERT_EQ(a.HWGetChallenge(h_, 8, c2), VR_OK);
  // Two 8-byte challenges in a row must differ.
  EXPECT_NE(std::memcmp(c1, c2, 8), 0);

  ASSERT_EQ(a.HWSelMF(h_), VR_OK);
  EXPECT_EQ(a.HWSelDF(h_, 0x6F00), VR_OK);
  // Selecting an EF that is absent fails with FILE_NOT_FOUND; the neighbouring one exists.
  EXPECT_EQ(a.HWSelEF(h_, 0x9123), VR_FILE_NOT_FOUND);
  ASSERT_EQ(a.HWSelEF(h_, 0x9122), VR_OK);
  uint8_t first = 0, record[32] = {};
  uint32_t n = 0;
  // HWReadEF takes an offset and a length; n returns the bytes actually read.
  ASSERT_EQ(a.HWReadEF(h_, 0, 1, &first, &n), VR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(first, 9);
  // Offset 2 with length 20 returns 8 bytes, so this file is 10 bytes long.
  ASSERT_EQ(a.HWReadEF(h_, 2, 20, record, &n), VR_OK);
  EXPECT_EQ(n, 8u);  // the file ends first
  EXPECT_EQ(record[0], 'W');
  EXPECT_EQ(a.HWSelDF(h_, 0x4F00), VR_FILE_NOT_FOUND);
  // A null handle gives VR_BAD_HANDLE rather than a chip error.
  EXPECT_EQ(a.HWSelMF(nullptr), VR_BAD_HANDLE);
}

TEST_F(HardwareCommands, SoVerifyAndDeleteThenFormat) {
  Open(BaseToken("KS-HW-02"));
  uint8_t left = 0xFF;
  EXPECT_EQ(a.HWDelMF(h_), VR_AUTH_FAILED);  // 6982 before the SO is verified
  const uint8_t wrong[6] = {0, 0, 0, 0, 0, 1};
  // A wrong SO key costs a try and leaves 2.
  EXPECT_EQ(a.HWVerifyPin(h_, 0x6D, wrong, &left), VR_PIN_INCORRECT);
  EXPECT_EQ(left, 2);
  ASSERT_EQ(a.HWVerifyPin(h_, 0x6D, kSoKey.data(), &left), VR_OK);
  ASSERT_EQ(a.HWDelMF(h_), VR_OK);
  // After DelMF even the middleware DF is gone.
  EXPECT_EQ(a.HWSelDF(h_, 0x5F00), VR_FILE_NOT_FOUND);
  // The handle is closed here and cleared, so TearDown skips it and HC_FormatHW can open its own.
  a.BXEndTransaction(h_);
  a.BXDisconnectDev(h_);
  h_ = nullptr;

  // The control formats the blank chip with the product name as its label.
  const std::string product = "Kestrand USB Key — a product name longer than a label";
  ASSERT_EQ(a.HC_FormatHW(nullptr, "R1", "SoPin-87654321", 15, "111111", 6, product.c_str(), 1, 0),
            VR_OK);
  // A second format of the now formatted chip must fail.
  EXPECT_NE(a.HC_FormatHW(nullptr, "R1", "SoPin-87654321", 15, "111111", 6, "x", 1, 0), VR_OK);
  uint8_t extra = 0;
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", "111111", &extra), VR_OK);
  char label[64];
  uint32_t len = sizeof label;
  ASSERT_EQ(a.HC_ReadLabel(nullptr, "R1", label, &len), VR_OK);
  // The label is the product name cut to at most 32 bytes, and the bytes kept are its exact
  // prefix.
  EXPECT_LE(len, 32u);
  EXPECT_EQ(product.compare(0, len, label), 0);
  uint32_t tries = 0;
  ASSERT_EQ(a.HC_GetUserPinRetryNum(nullptr, "R1", &tries), VR_OK);
  // The format's arguments leave the user PIN with 6 tries.
  EXPECT_EQ(tries, 6u);
}

TEST_F(HardwareCommands, SensitiveCommandsWaitForTheButton) {
  auto im = BaseToken("KS-HW-05");
  im.button.required = true;
  im.button.autoPressAfterMs = 1;  // the chip presses for us almost at once
  Open(im);
  uint8_t left = 0xFF;
  // Both the SO verify and the delete succeed because the chip presses the button itself.
  ASSERT_EQ(a.HWVerifyPin(h_, 0x6D, kSoKey.data(), &left), VR_OK);
  ASSERT_EQ(a.HWDelMF(h_), VR_OK);
  // DF 6F00, present on a fresh token, is gone after the delete.
  EXPECT_EQ(a.HWSelDF(h_, 0x6F00), VR_FILE_NOT_FOUND);
}

TEST_F(HardwareCommands, ButtonWaitEndsAfterTheConfiguredTime) {
  // A wait of 0 ms gives up at once when no press comes.
  WriteSettings("ButtonWaitMs=0\n");
  auto im = BaseToken("KS-HW-06");
  im.button.required = true;  // and nobody presses
  Open(im);
  uint8_t left = 0xFF;
  EXPECT_EQ(a.HWVerifyPin(h_, 0x6D, kSoKey.data(), &left), VR_BUTTON_TIMEOUT);
}

TEST_F(HardwareCommands, EraseKeepsPinsAndNeedsSupport) {
  auto im = BaseToken("KS-HW-03");
  AddCertificate(im, 0, "c0", 1, AT_KEYEXCHANGE, MakeCertificate("Erased"));
  // Press-key type 3 together with encrypted commands is the combination under which erase is
  // expected to work.
  im.pressKeyType = 3;
  im.encMac = true;
  Open(im);
  EXPECT_NE(a.HWGetSupportEncMacCMD(h_), 0u);
  uint8_t extra = 0xFF;
  // A wrong PIN on erase costs a try, reported through `extra`.
  EXPECT_EQ(a.HC_EraseHWEx(h_, "000000", 0, &extra), VR_PIN_INCORRECT);
  EXPECT_EQ(extra, kUserTries - 1);
  ASSERT_EQ(a.HC_EraseHWEx(h_, kUserPin, 0, &extra), VR_OK);
  a.BXEndTransaction(h_);
  a.BXDisconnectDev(h_);
  h_ = nullptr;
  uint32_t count = 9;
  // The erase removed the container, so count drops from 1 to 0.
  ASSERT_EQ(a.HC_GetContainerNum(nullptr, "R1", &count), VR_OK);
  EXPECT_EQ(count, 0u);
  // The user PIN survives the erase.
  EXPECT_EQ(a.HC_VerifyUserPin(nullptr, "R1", kUserPin, &extra), VR_OK);

  Insert("R2", BaseToken("KS-HW-04"));  // press-key type 1, no encrypted commands
  BXHANDLE h = nullptr;
  ASSERT_EQ(a.BXConnectDev("R2", &h), VR_OK);
  // Without support the erase is refused with NOT_SUPPORTED. R2 was connected without opening a
  // transaction.
  EXPECT_EQ(a.HC_EraseHWEx(h, kUserPin, 0, &extra), VR_NOT_SUPPORTED);
  a.BXDisconnectDev(h);
  // HC_EraseHWEx takes no reader name, so a null handle cannot be resolved and gives
  // VR_BAD_HANDLE.
  EXPECT_EQ(a.HC_EraseHWEx(nullptr, kUserPin, 0, &extra), VR_BAD_HANDLE);
}

}  // namespace
