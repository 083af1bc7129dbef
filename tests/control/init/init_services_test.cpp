// Key initialisation through IDispatch with the software token: the real
// chip answers the administrator authentication, the erase and the format.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "binding.h"
#include "confirm_port.h"
#include "init_service.h"
#include "last_error.h"
#include "pin_tag.h"
#include "platform/cardkey.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "press_button.h"
#include "services_fixture.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "token_table.h"

namespace {

// The erase question as the English language data asks it.
const std::string kEraseQuestion =
    "Erase this USB key?\nAll keys and certificates on it will be deleted, and its PINs set back "
    "to the bank's initial ones.";

}  // namespace

namespace {

using namespace services_test;
namespace og = opalgate;

// These values are written scrambled to the settings file by WriteSettings and are also used by
// the token descriptions.
constexpr const char* kFactorySeed = "Kestrand factory seed 2026";
constexpr const char* kDefaultUserPin = "123456";
constexpr const char* kDefaultSoPin = "SOPIN-0000000015";

// Builds a token whose bank record carries PINs and retry counts that differ from the defaults
// (user PIN "user9999" with 4 retries, SO retries 9). This lets a test tell whether a format used
// the bank record or the settings.
json Description(const std::string& keySerial, const std::string& hwSerial, int cosVersion) {
  json d = Token(keySerial, hwSerial, "Token " + keySerial);
  d["cosVersion"] = static_cast<unsigned>(cosVersion);
  d["factorySeed"] = kFactorySeed;
  d["userPin"] = {{"value", kDefaultUserPin}, {"retries", 6u}};
  d["soPin"] = {{"value", "SO-PIN-TEXT"}};
  d["bankRecord"] = {{"web", "bank.example"},
                     {"soPin", "SO-PIN-TEXT"},
                     {"soRetries", 9u},
                     {"userPin", "user9999"},
                     {"userRetries", 4u}};
  return d;
}

class InitServicesTest : public ServicesTest {
 protected:
  // Each test starts from an ini with a 300 press timeout and the scrambled defaults. It also gets
  // the scripted confirm port, the scripted press dialog, the manual clock and an empty list of
  // refused SO keys, so no refusal carries over from an earlier test.
  void SetUp() override {
    ServicesTest::SetUp();
    ini = (PackageFolder() / "RUCSP20961" / "RUControl.ini").string();
    std::ofstream(ini, std::ios::trunc) << "[RUControl]\nPressButtonOverTime=300\n";
    WriteSettings(true);
    og::SetConfirmPort(&confirm);
    og::SetPressButtonUi(&press);
    plat::SetClockForTesting(&clock);
    og::ForgetRefusedSoKeys();
  }
  // Uninstalls the hooks SetUp installed, in reverse order, before the base teardown runs.
  void TearDown() override {
    plat::SetClockForTesting(nullptr);
    og::SetPressButtonUi(nullptr);
    og::SetConfirmPort(nullptr);
    ServicesTest::TearDown();
  }
  void WriteSettings(bool present) {
    auto put = [&](const char* key, const char* value) {
      // With `present` false, null is passed as the value. The unconfigured case relies on this to
      // leave the control without its defaults.
      ASSERT_TRUE(plat::WriteProfileString(
          "RUControl", key, present ? plat::ScrambleSetting(value).c_str() : nullptr, ini));
    };
    put("DefaultUserPin", kDefaultUserPin);
    put("DefaultSoPin", kDefaultSoPin);
    put("FactorySeed", kFactorySeed);
  }
  // The middleware as the control bound it.
  static const og::EntryPoints& api() {
    EXPECT_TRUE(og::EnsureMiddleware());
    return og::Api();
  }
  static bool UserPinIs(const std::string& reader, const std::string& pin) {
    uint8_t retries = 0;
    // True only when the middleware returns 0 for this PIN.
    return api().HC_VerifyUserPin(nullptr, reader.c_str(), pin.c_str(), &retries) == 0;
  }
  static softcard::TokenImage Image(const std::string& reader) {
    softcard::TokenImage image;
    EXPECT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath(reader), image),
              softcard::LoadStatus::Ok);
    return image;
  }
  static std::vector<uint8_t> BankFile(const softcard::TokenImage& image) {
    const softcard::ElementaryFile* ef =
        image.FindEF(softcard::kFidBankDF, softcard::kFidBankRecord);
    // An empty vector means the token has no bank record file.
    return ef ? ef->data : std::vector<uint8_t>();
  }
  // What `tokenctl press` does: the holder presses the button when asked.
  static void PressButton(const std::string& reader) {
    std::ofstream(softcard::ReaderPressPath(reader)).close();
  }
  // The count is preset to 99 so a call that fails to write it cannot pass as zero containers.
  static uint32_t Containers(const std::string& reader) {
    uint32_t n = 99;
    EXPECT_EQ(api().HC_GetContainerNum(nullptr, reader.c_str(), &n), 0u);
    return n;
  }

  Control control;
  og::ScriptedConfirmPort confirm;
  og::ScriptedPressButtonUi press;
  plat::ManualClock clock;
  std::string ini;
};

TEST_F(InitServicesTest, InitCardWithTwoTokensAsksNothing) {
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x42));
  Insert("Reader B", Description("KS0002", "0102030405060702", 0x42));
  // With two tokens inserted, InitCard cannot pick one. It answers with the text "104" and S_FALSE
  // without asking anything.
  const CallResult r = control.Call("InitCard", {Text("12345678")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.text(), "104");
  EXPECT_TRUE(confirm.Asked().empty());
}

TEST_F(InitServicesTest, InitUsbkeyRefusesRetryCountsAboveFifteen) {
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x42));
  // Each out-of-range count is refused before any question is asked, and the user PIN stays the
  // default.
  for (const char* retries : {"16", "-1", "99"}) {
    const CallResult r =
        control.Call("InitUsbkey", {Text("KS0001"), Text("12345678"), Text(retries)});
    EXPECT_EQ(r.hr, S_FALSE) << retries;
    EXPECT_EQ(r.number(), -1) << retries;
  }
  EXPECT_TRUE(confirm.Asked().empty());
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));
  // An unknown serial also gives -1, but with S_OK rather than S_FALSE.
  const CallResult unknown =
      control.Call("InitUsbkey", {Text("KS9999"), Text("12345678"), Text("6")});
  EXPECT_EQ(unknown.hr, S_OK);
  EXPECT_EQ(unknown.number(), -1);
}

// Both forms of the administrator authentication, and the fallback after a
// 6A86, end in a token formatted from its bank record.
TEST_F(InitServicesTest, FormatsFromTheBankRecordWithEveryAuthenticationForm) {
  // Crosses COS versions 0x42 and 0x43 with the two admin authentication forms the software token
  // offers.
  const struct {
    int cos;
    const char* form;
  } cases[] = {{0x42, "auto"}, {0x43, "auto"}, {0x42, "fallback"}, {0x43, "fallback"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cos) + " " + c.form);
    // The token is removed and reinserted each round so it starts from its description again.
    // DeviceChanged lets the table see the new token.
    Remove("Reader A");
    json d = Description("KS0001", "0102030405060701", c.cos);
    d["adminForm"] = c.form;
    Insert("Reader A", d);
    DeviceChanged();
    og::TokenTable& table = og::TokenTable::Instance();
    // Counters are taken before the call so the test can prove the table was marked stale and
    // listed again by this call.
    const uint64_t stale = table.StaleMarkCount(), listings = table.ListingCount();
    confirm.Clear();
    confirm.Answer(true);
    const CallResult r = control.Call("InitUsbkey", {Text("KS0001"), Text("12345678"), Text("15")});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.number(), 0);
    ASSERT_EQ(confirm.Asked().size(), 1u);
    EXPECT_EQ(confirm.Asked()[0].text, kEraseQuestion);
    EXPECT_EQ(confirm.Asked()[0].caption, "Erase USB key");
    // The token now has the bank record's PINs, and the record in file 0x222.
    EXPECT_TRUE(UserPinIs("Reader A", "user9999"));
    uint8_t buffer[1024] = {};
    // length goes in as the buffer size and comes back as the number of bytes read.
    uint32_t length = sizeof buffer;
    uint8_t extra = 0;
    ASSERT_EQ(api().HC_ReadFile(nullptr, "Reader A", MWFILE_BANK_RECORD, 2, "user9999", buffer,
                                &length, &extra),
              0u);
    og::BankRecord expected;
    // The expected record is built from the same values as Description's bankRecord. The file may
    // be longer, so only its prefix is compared.
    ASSERT_TRUE(og::BuildBankRecord("bank.example", "SO-PIN-TEXT", 9, "user9999", 4, expected));
    ASSERT_GE(length, expected.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + expected.bytes.size()),
              std::vector<uint8_t>(expected.bytes.begin(), expected.bytes.end()))
        << "the file (0x222 bytes) starts with the record";
    uint32_t retries = 0;
    EXPECT_EQ(api().HC_GetUserPinRetryNum(nullptr, "Reader A", &retries), 0u);
    EXPECT_EQ(retries, 4u);
    // The table was marked stale and rebuilt right away.
    EXPECT_GT(table.StaleMarkCount(), stale);
    EXPECT_GT(table.ListingCount(), listings);
    EXPECT_TRUE(table.IsCurrent());
  }
}

TEST_F(InitServicesTest, TokenWithoutBankRecordGetsTheDefaults) {
  // Without a bank record the format uses the settings. The SO PIN is set to the configured one so
  // authentication works. The token's other PIN and its 2 retries are replaced by the default PIN
  // with 6 retries.
  json d = Description("KS0001", "0102030405060701", 0x43);
  d.erase("bankRecord");
  d["soPin"] = {{"value", kDefaultSoPin}};
  d["userPin"] = {{"value", "other-pin"}, {"retries", 2u}};
  Insert("Reader A", d);
  confirm.Answer(true);
  const CallResult r = control.Call("InitToken");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 0);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));
  uint32_t retries = 0;
  EXPECT_EQ(api().HC_GetUserPinRetryNum(nullptr, "Reader A", &retries), 0u);
  EXPECT_EQ(retries, 6u);
}

TEST_F(InitServicesTest, PressKeyTypeThreeIsErasedKeepingItsPins) {
  // Type 3 with encMac is erased, not formatted. The container disappears and the default user PIN
  // stays.
  json d = Description("KS0001", "0102030405060701", 0x43);
  d["pressKeyType"] = 3u;
  d["encMac"] = true;
  d["containers"] = json::array({json{{"name", "c1"}, {"keyFlags", 1u}}});
  Insert("Reader A", d);
  ASSERT_EQ(Containers("Reader A"), 1u);
  confirm.Answer(true);
  const CallResult r = control.Call("initKey", {Text("Reader A")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 0);
  EXPECT_EQ(Containers("Reader A"), 0u);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin))
      << "erased, not formatted from the bank record";
}

// Initialising a press-key type 3 token whose PIN is not the default spends
// at most one user try in all: none when its PIN tag says the PIN was
// changed, one when it does not; the page learns why.
TEST_F(InitServicesTest, PressKeyTypeThreeEraseSpendsNoTryKnownToBeLost) {
  // Three calls spend one try at most: none when tagged (6 left), one otherwise (5 left). Later
  // calls spend nothing, so the control keeps state across calls. ForgetRefusedSoKeys clears that
  // state before the next round.
  for (bool tagged : {true, false}) {
    SCOPED_TRACE(tagged ? "PIN tag set" : "no PIN tag");
    json d = Description("KS0001", "0102030405060701", 0x43);
    d["pressKeyType"] = 3u;
    d["encMac"] = true;
    d["userPin"] = {{"value", "87654321"}, {"retries", 6u}};
    if (tagged) d["pinTag"] = "01";
    d["containers"] = json::array({json{{"name", "c1"}, {"keyFlags", 1u}}});
    Insert("Reader A", d);
    for (int i = 0; i < 3; ++i) {
      confirm.Answer(true);
      const CallResult r = control.Call("initKey", {Text("Reader A")});
      EXPECT_EQ(r.hr, S_FALSE);
      EXPECT_EQ(control.Call("getErrorCode").number(), og::kErrUserPinWrong);
    }
    EXPECT_EQ(Image("Reader A").userPin.retries, tagged ? 6 : 5);
    EXPECT_EQ(Containers("Reader A"), 1u);
    Remove("Reader A");
    og::ForgetRefusedSoKeys();
  }
}

TEST_F(InitServicesTest, DeclinedOrUnconfiguredInitialisationLeavesTheToken) {
  // Declining the question gives kErrUserCancel.
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x42));
  confirm.Answer(false);
  CallResult r = control.Call("InitUsbkey", {Text("KS0001"), Text("12345678"), Text("6")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(og::GetLastErrorCode(), og::kErrUserCancel);

  WriteSettings(false);
  // The code is cleared so the next error seen is set by the following call.
  og::SetLastErrorCode(0);
  confirm.Answer(true);
  r = control.Call("InitUsbkey", {Text("KS0001"), Text("12345678"), Text("6")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(og::GetLastErrorCode(), og::kErrInitialization);
  // Without the scrambled defaults the call gives kErrInitialization and leaves the PIN untouched.
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));

  r = control.Call("restoreKey", {Text("KS9999"), Text("x")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(og::GetLastErrorCode(), og::kErrInputParameter);
}

// The site a bridge host sets for a page: it answers the page's origin.
class PageSite final : public IHostPage {
 public:
  // The reference count only moves; the object is never deleted, because it lives on the stack. It
  // starts at 1 for its owner, so balanced AddRef and Release calls from the control bring it back
  // to 1.
  explicit PageSite(std::string origin) : origin_(std::move(origin)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    // Only IUnknown and IHostPage are offered; any other request clears the out pointer.
    if (riid != IID_IUnknown && riid != IID_IHostPage) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IHostPage*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetOrigin(BSTR* origin) override {
    *origin = com::BstrFromUtf8(origin_);
    return S_OK;
  }
  ULONG refs() const { return refs_; }

 private:
  std::string origin_;
  ULONG refs_ = 1;
};

// Every destructive method asks first, naming the page that asks; the same
// object asks plainly again once its site is gone.
TEST_F(InitServicesTest, ConfirmationNamesTheRequestingPage) {
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x42));
  // With a site set, each of the five methods asks once. The origin is added to the text after a
  // blank line and to the caption after " - ". Answering no leaves the PIN alone.
  PageSite site("https://bank.example");
  IObjectWithSite* withSite = nullptr;
  ASSERT_EQ(
      control.dispatch()->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite)),
      S_OK);
  ASSERT_EQ(withSite->SetSite(&site), S_OK);

  const struct {
    const char* method;
    std::vector<Arg> args;
  } calls[] = {
      {"initKey", {Text("Reader A")}},
      {"InitToken", {}},
      {"InitCard", {Text("12345678")}},
      {"InitUsbkey", {Text("KS0001"), Text("12345678"), Text("6")}},
      {"restoreKey", {Text("KS0001"), Text("x")}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method);
    confirm.Clear();
    confirm.Answer(false);
    const CallResult r = control.Call(c.method, c.args);
    // The HRESULT and last error are printed when the count is wrong, to show how the call ended
    // instead.
    ASSERT_EQ(confirm.Asked().size(), 1u) << r.hr << " " << og::GetLastErrorCode();
    EXPECT_EQ(confirm.Asked()[0].text, kEraseQuestion + "\n\nhttps://bank.example");
    EXPECT_EQ(confirm.Asked()[0].caption, "Erase USB key - https://bank.example");
  }
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));

  ASSERT_EQ(withSite->SetSite(nullptr), S_OK);
  // A count back at 1 shows the control released every reference it took.
  EXPECT_EQ(site.refs(), 1u) << "the site is released";
  withSite->Release();
  confirm.Clear();
  confirm.Answer(false);
  control.Call("initKey", {Text("Reader A")});
  ASSERT_EQ(confirm.Asked().size(), 1u);
  EXPECT_EQ(confirm.Asked()[0].text, kEraseQuestion);
  EXPECT_EQ(confirm.Asked()[0].caption, "Erase USB key");

  // In Chinese the design's question stays word for word, and says what
  // erasing does below it.
  // The holder's language comes from the locale.
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  confirm.Clear();
  confirm.Answer(false);
  // The locale is unset right after the call so later calls and tests use the default language.
  control.Call("initKey", {Text("Reader A")});
  ::unsetenv("LC_ALL");
  ASSERT_EQ(confirm.Asked().size(), 1u);
  EXPECT_EQ(confirm.Asked()[0].text,
            "确定要进行初始化吗？\nUSB Key 中的所有密钥和证书都将被删除，PIN 码将恢复为银行的初始 "
            "PIN 码。");
  EXPECT_EQ(confirm.Asked()[0].caption, "提示");
}

TEST_F(InitServicesTest, ButtonWaitOfTheTokenShowsTheDialog) {
  json d = Description("KS0001", "0102030405060701", 0x43);
  // The software token presses the button itself after 1 ms. The dialog must open at least once
  // and close as often as it opened.
  d["button"] = {{"required", true}, {"autoPressAfterMs", 1u}};
  Insert("Reader A", d);
  confirm.Answer(true);
  const CallResult r = control.Call("InitUsbkey", {Text("KS0001"), Text("12345678"), Text("6")});
  EXPECT_EQ(r.number(), 0);
  EXPECT_GE(press.Opened(), 1);
  EXPECT_EQ(press.Closed(), press.Opened());
  // The dialog gets its title from the language data and the animation
  // shipped beside the bank CSP module.
  const og::PressButtonDialogInfo info = press.LastDialogInfo();
  EXPECT_FALSE(info.title.empty());
  // The title must be real text from the language data, not its key.
  EXPECT_NE(info.title, "IDSTR_TITLE");
  EXPECT_EQ(info.picturePath, (PackageFolder() / "MVPressButtonKey.gif").string());
  EXPECT_TRUE(UserPinIs("Reader A", "user9999"));
}

TEST_F(InitServicesTest, ButtonNeverPressedTimesOutAfterTheSettingsTime) {
  // The ini value replaces the 300 written in SetUp. Read from the manual clock, the wait must
  // last between 10000 and 11000 ms.
  ASSERT_TRUE(plat::WriteProfileString("RUControl", "PressButtonOverTime", "10", ini));
  json d = Description("KS0001", "0102030405060701", 0x42);
  d["button"] = {{"required", true}};
  Insert("Reader A", d);
  confirm.Answer(true);
  const int64_t start = clock.NowMs();
  const CallResult r = control.Call("InitToken");
  EXPECT_EQ(r.hr, S_OK);
  // The call itself succeeds with S_OK, but its result is -1, and the PIN stays the default.
  EXPECT_EQ(r.number(), -1);
  EXPECT_GT(clock.NowMs() - start, 10000);
  EXPECT_LT(clock.NowMs() - start, 11000);
  EXPECT_EQ(press.Opened(), 1);
  EXPECT_EQ(press.Closed(), 1);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));
}

TEST_F(InitServicesTest, InitKeyWithPinReplacesTheInitialPinOnce) {
  json d = Description("KS0001", "0102030405060701", 0x42);
  d["pinTag"] = "01";
  Insert("Reader A", d);
  // A token whose PIN tag is already set answers 1 and keeps its PIN.
  CallResult r = control.Call("InitKeyWithPin", {Text("654321"), Text("654321")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.number(), 1);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin)) << "the change function was not called";

  Remove("Reader A");
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x42));
  DeviceChanged();
  // Mismatched new PINs give 2 with S_FALSE. A null first PIN also gives 2, but with S_OK.
  r = control.Call("InitKeyWithPin", {Text("654321"), Text("654322")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.number(), 2);
  r = control.Call("InitKeyWithPin", {NullText(), Text("654321")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 2);
  EXPECT_EQ(control.Call("VerifyUserInitPin").number(), -1) << "no new PIN yet";

  // Matching PINs change the PIN and set the tag to 0x01, after which VerifyUserInitPin reports 0.
  r = control.Call("InitKeyWithPin", {Text("654321"), Text("654321")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 0);
  EXPECT_TRUE(UserPinIs("Reader A", "654321"));
  EXPECT_EQ(og::ReadPinTag(api(), "Reader A"), 0x01u);
  EXPECT_EQ(control.Call("VerifyUserInitPin").number(), 0);

  r = control.Call("InitKeyWithPin", {Text("111111"), Text("111111")});
  EXPECT_EQ(r.number(), 1) << "only once";
}

// The record read at the next initialisation is the one this one wrote, so
// a token is initialised as often as the bank likes without an SO try lost.
TEST_F(InitServicesTest, TokenWithABankRecordCanBeInitialisedAgainAndAgain) {
  // Each round reads the bank file the previous round wrote. All three rounds end with the same
  // file, SO retries still at the maximum of 9, and the bank record's user PIN.
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x43));
  const std::vector<uint8_t> issued = BankFile(Image("Reader A"));
  ASSERT_FALSE(issued.empty());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    confirm.Answer(true);
    EXPECT_EQ(control.Call("InitCard", {Text("12345678")}).text(), "0");
    EXPECT_TRUE(UserPinIs("Reader A", "user9999"));
    const softcard::TokenImage image = Image("Reader A");
    EXPECT_EQ(image.soKey.maxRetries, 9);
    EXPECT_EQ(image.soKey.retries, 9) << "no SO try was spent";
    EXPECT_EQ(BankFile(image), issued);
  }
}

// One press, as the dialog asks, carries the whole initialisation; the
// middleware is given no time to wait on its own.
TEST_F(InitServicesTest, ButtonTokenIsInitialisedWithTheOnePressTheDialogAsksFor) {
  // The press file is created before the call, so the one dialog that opens is answered at once.
  // ButtonWaitMs=200 is set in the middleware settings for this token.
  WriteMiddlewareSettings("ButtonWaitMs=200\n");
  json d = Description("KS0001", "0102030405060701", 0x42);
  d["button"] = {{"required", true}};
  Insert("Reader A", d);
  PressButton("Reader A");
  confirm.Answer(true);
  EXPECT_EQ(control.Call("InitCard", {Text("12345678")}).text(), "0");
  EXPECT_EQ(press.Opened(), 1);
  EXPECT_EQ(press.Closed(), 1);
  EXPECT_TRUE(Image("Reader A").mfPresent);
  EXPECT_TRUE(UserPinIs("Reader A", "user9999"));
}

// A token an interrupted initialisation left without a file tree can be
// initialised again, from the defaults.
TEST_F(InitServicesTest, BlankTokenCanBeInitialisedAgain) {
  // MakeBlank removes the file tree, and the saved image is picked up through DeviceChanged.
  // Initialisation then rebuilds the tree from the defaults.
  Insert("Reader A", Description("KS0001", "0102030405060701", 0x43));
  softcard::TokenImage blank = Image("Reader A");
  blank.MakeBlank();
  ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath("Reader A"), blank));
  DeviceChanged();
  confirm.Answer(true);
  const CallResult r = control.Call("initKey", {Text("Reader A")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 0);
  EXPECT_TRUE(Image("Reader A").mfPresent);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));
  og::BankRecord defaults;
  // The expected record has an empty web field, the default SO PIN with 15 retries and the default
  // user PIN with 6.
  ASSERT_TRUE(og::BuildBankRecord("", kDefaultSoPin, 15, kDefaultUserPin, 6, defaults));
  EXPECT_EQ(BankFile(Image("Reader A")),
            std::vector<uint8_t>(defaults.bytes.begin(), defaults.bytes.end()));
}

// The erase of a press-key type 3 token waits with the dialog on screen.
TEST_F(InitServicesTest, EraseWaitsForTheButtonWithTheDialog) {
  // The pre-made press answers the erase's button wait. One dialog opens and closes, and the
  // container is gone.
  json d = Description("KS0001", "0102030405060701", 0x43);
  d["pressKeyType"] = 3u;
  d["encMac"] = true;
  d["button"] = {{"required", true}};
  d["containers"] = json::array({json{{"name", "c1"}, {"keyFlags", 1u}}});
  Insert("Reader A", d);
  PressButton("Reader A");
  confirm.Answer(true);
  const CallResult r = control.Call("initKey", {Text("Reader A")});
  EXPECT_EQ(r.number(), 0);
  EXPECT_EQ(press.Opened(), 1);
  EXPECT_EQ(press.Closed(), 1);
  EXPECT_EQ(Containers("Reader A"), 0u);
}

// Two SO tries left: a wrong key would leave the last one, so none is made
// and the token stays as it was.
TEST_F(InitServicesTest, SoKeyIsNotTriedWhenOnlyTwoTriesAreLeft) {
  // With 2 of 9 SO tries left, InitCard answers "304". It leaves the SO count at 2, the file tree
  // in place and the PIN at its default.
  json d = Description("KS0001", "0102030405060701", 0x43);
  d["soPin"] = {{"value", "SO-PIN-TEXT"}, {"retries", 2u}, {"max", 9u}};
  Insert("Reader A", d);
  confirm.Answer(true);
  EXPECT_EQ(control.Call("InitCard", {Text("12345678")}).text(), "304");
  const softcard::TokenImage image = Image("Reader A");
  EXPECT_EQ(image.soKey.retries, 2);
  EXPECT_TRUE(image.mfPresent);
  EXPECT_TRUE(UserPinIs("Reader A", kDefaultUserPin));
}

}  // namespace
