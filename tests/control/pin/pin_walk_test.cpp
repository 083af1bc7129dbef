// Every method of the control, called as a page would call it with wrong
// credentials everywhere, on tokens where every way to a PIN comparison is
// open: the object remembers a login and the PIN InitKeyWithPin set, both
// stale, the PIN tag is unset, the default user PIN and the bank record's SO
// key are wrong, and one token erases itself instead of being formatted. A
// comparison of a wrong credential costs the token an attempt, so the
// token's counters show which methods compare a PIN, whatever the list says.
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "binding.h"
#include "confirm_port.h"
#include "init_service.h"
#include "method_table.h"
#include "platform/cardkey.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "press_button.h"
#include "services_fixture.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "token_table.h"

namespace {

using namespace services_test;
namespace og = opalgate;

constexpr const char* kReader = "Reader A";
constexpr const char* kKeySerial = "KS0001";
constexpr const char* kFactorySeed = "Kestrand factory seed 2026";
constexpr const char* kDefaultUserPin = "123456";
constexpr const char* kSetPin = "24681357";    // what InitKeyWithPin sets and Login remembers
constexpr const char* kTokenPin = "97531864";  // what the token holds when the walk starts
constexpr const char* kWrongPin = "99999999";

// What a page may pass: the selected token, a certificate name, a key
// serial, a PIN, a small count.
const std::vector<std::string> kFirstArguments = {"0", "Alice", kKeySerial, kWrongPin, "6"};
const std::vector<std::string> kOtherArguments = {kWrongPin, "6"};

struct Counters {
  int user = 0, so = 0, admin = 0;
};

// The site of a page host that never lets a page spend an attempt.
class HoldAllSite final : public IHostPinGate {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IHostPinGate) {
      *object = static_cast<IHostPinGate*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT MayComparePin(BSTR, LONG, LONG) override {
    ++asked;
    return S_FALSE;
  }
  HRESULT PinCompared(LONG) override { return S_OK; }
  int asked = 0;
};

class PinWalk : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    const std::string ini = (PackageFolder() / "RUCSP20961" / "RUControl.ini").string();
    std::ofstream(ini, std::ios::trunc) << "[RUControl]\nPressButtonOverTime=300\n";
    for (auto [key, value] : {std::pair{"DefaultUserPin", kDefaultUserPin},
                              {"DefaultSoPin", "SOPIN-0000000015"},
                              {"FactorySeed", kFactorySeed}})
      ASSERT_TRUE(
          plat::WriteProfileString("RUControl", key, plat::ScrambleSetting(value).c_str(), ini));
    og::SetConfirmPort(&confirm);
    og::SetPressButtonUi(&press);
    plat::SetClockForTesting(&clock);
  }
  void TearDown() override {
    plat::SetClockForTesting(nullptr);
    og::SetPressButtonUi(nullptr);
    og::SetConfirmPort(nullptr);
    ServicesTest::TearDown();
  }

  // A token that starts with the default user PIN and an unset PIN tag,
  // whose bank record holds an SO PIN the token does not have.
  static json Description(bool erasesItself) {
    json d = Token(kKeySerial, "0102030405060701", "Walk",
                   json::array({Container("c1", CertRequest("CN=Alice"))}));
    d["factorySeed"] = kFactorySeed;
    d["userPin"] = {{"value", kDefaultUserPin}, {"retries", 6u}};
    d["soPin"] = {{"value", "SO-PIN-TEXT"}, {"retries", 9u}};
    d["bankRecord"] = {{"web", "bank.example"},
                       {"soPin", "NOT-THE-SO-PIN"},
                       {"soRetries", 9u},
                       {"userPin", "user9999"},
                       {"userRetries", 6u}};
    if (erasesItself) {
      d["pressKeyType"] = 3u;
      d["encMac"] = true;
    }
    return d;
  }

  // A fresh token and object: the object sets the PIN and logs in with it,
  // then the PIN is changed and the tag cleared behind its back.
  std::unique_ptr<Control> Prepare(bool erasesItself, HoldAllSite* gate) {
    ServicesTest::SetUp();
    Insert(kReader, Description(erasesItself));
    auto control = std::make_unique<Control>();
    EXPECT_EQ(control->Call("InitKeyWithPin", {Text(kSetPin), Text(kSetPin)}).number(), 0);
    EXPECT_EQ(control->Call("Login", {Text(kSetPin)}).text(), "0");
    const og::EntryPoints& api = og::Api();
    uint8_t extra = 0;
    EXPECT_EQ(api.HC_ChangeUserPin(nullptr, kReader, kSetPin, kTokenPin, &extra), 0u);
    const uint8_t unset = 0;
    EXPECT_EQ(api.HC_WriteFile(nullptr, kReader, 0, 0, nullptr, &unset, 1, &extra), 0u);
    if (gate) {
      IObjectWithSite* withSite = nullptr;
      EXPECT_EQ(control->dispatch()->QueryInterface(IID_IObjectWithSite,
                                                    reinterpret_cast<void**>(&withSite)),
                S_OK);
      if (withSite) {
        withSite->SetSite(gate);
        withSite->Release();
      }
    }
    snapshot_ = Image();
    return control;
  }
  // The token as Prepare left it, again.
  void Restore() {
    std::string error;
    ASSERT_TRUE(softcard::SaveImageFile(softcard::ReaderImagePath(kReader), snapshot_, &error))
        << error;
    og::ForgetRefusedSoKeys();
  }

  static softcard::TokenImage Image() {
    softcard::TokenImage image;
    EXPECT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath(kReader), image),
              softcard::LoadStatus::Ok);
    return image;
  }
  static Counters Read() {
    const softcard::TokenImage image = Image();
    return {image.userPin.retries, image.soKey.retries, image.adminKey.retries};
  }

  // The ways to fill a method's inputs: the first names a token or a
  // certificate (or is a PIN), the others are PINs or counts, as in every
  // method of the interface.
  static std::vector<std::vector<Arg>> ArgumentSets(const og::MethodInfo& m) {
    std::vector<std::vector<Arg>> sets = {{}};
    for (size_t i = 0; i < m.InputCount(); ++i) {
      std::vector<std::vector<Arg>> longer;
      for (const auto& set : sets)
        for (const std::string& v : i == 0 ? kFirstArguments : kOtherArguments) {
          longer.push_back(set);
          longer.back().push_back(Text(v));
        }
      sets = std::move(longer);
    }
    return sets;
  }

  struct Drop {
    const og::MethodInfo* method;
    std::string call;
    Counters by;
  };
  // Calls every method with each argument set on one kind of token, and
  // lists the calls that cost the token an attempt. The token is put back
  // after each such call, the object made again after each method that
  // cost an attempt or asked the host.
  std::vector<Drop> Walk(bool erasesItself, HoldAllSite* gate) {
    std::vector<Drop> drops;
    std::unique_ptr<Control> control;
    for (const og::MethodInfo& m : og::Methods()) {
      if (!control) control = Prepare(erasesItself, gate);
      const int asked = gate ? gate->asked : 0;
      bool dropped = false;
      for (const std::vector<Arg>& args : ArgumentSets(m)) {
        const Counters before = Read();
        dialogs.Clear();
        dialogs.AnswerPin(kWrongPin);
        dialogs.AnswerChooseToken(kReader);
        confirm.Clear();
        confirm.Answer(true);
        control->Call(m.name, args);
        const Counters after = Read();
        const Counters by{before.user - after.user, before.so - after.so,
                          before.admin - after.admin};
        if (!by.user && !by.so && !by.admin) continue;
        std::string call = std::string(m.name) + "(";
        for (size_t i = 0; i < args.size(); ++i) call += (i ? ", " : "") + args[i].text;
        call += erasesItself ? ") on a token that erases itself" : ")";
        drops.push_back({&m, call, by});
        Restore();
        dropped = true;
      }
      // What the object remembered may be spent.
      if (dropped || (gate && gate->asked != asked)) control.reset();
    }
    return drops;
  }

  softcard::TokenImage snapshot_;
  og::ScriptedConfirmPort confirm;
  og::ScriptedPressButtonUi press;
  plat::ManualClock clock;
};

// A method that makes the token compare a PIN says so in the list, with the
// PIN's kind: the bridge paces it and keeps the last attempts from that.
TEST_F(PinWalk, EveryMethodThatComparesAPinSaysWhichInTheList) {
  std::set<std::string> comparing;
  for (bool erasesItself : {false, true}) {
    for (const Drop& d : Walk(erasesItself, nullptr)) {
      SCOPED_TRACE(d.call);
      comparing.insert(d.method->name);
      if (d.by.user) {
        EXPECT_NE(d.method->pins & (og::kPinUser | og::kPinDefaultUser | og::kPinInitialUser), 0)
            << "the user PIN's counter dropped";
      }
      if (d.by.so || d.by.admin) {
        EXPECT_NE(d.method->pins & og::kPinSo, 0) << "an administrator key's counter dropped";
      }
    }
  }
  // The walk reaches the comparisons it is meant to reach (else it proves nothing).
  for (const char* name : {"VerifyPin", "LoginToken", "LoginTokenUI", "Login", "changePassword",
                           "ChangeLable", "InitKeyWithPin", "VerifyUserInitPin", "initKey"})
    EXPECT_TRUE(comparing.count(name)) << name << " compared no PIN in the walk";
}

// With a host that keeps every attempt for the holder, no method makes the
// token compare the user PIN: each comparison asks the host first.
TEST_F(PinWalk, NoMethodComparesTheUserPinWithoutAskingTheHost) {
  HoldAllSite site;
  for (bool erasesItself : {false, true})
    for (const Drop& d : Walk(erasesItself, &site))
      EXPECT_EQ(d.by.user, 0) << d.call << " spent a user PIN attempt the host kept";
  EXPECT_GT(site.asked, 0);
}

}  // namespace
