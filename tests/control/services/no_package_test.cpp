// Methods when the bank package is not installed: nothing can be bound.
#include "services_fixture.h"

namespace services_test {
namespace {

class NoPackageTest : public ServicesTest {};

// Run without the bank package, so nothing can be bound. GetUsbkeyState answers 1 here; with the
// package it gives 2 for no token, 3 for one token and 4 for two.
TEST_F(NoPackageTest, DeviceMethodsReportMissingMiddleware) {
  Control control;
  EXPECT_EQ(control.Call("GetUsbkeyState").number(), 1);
  EXPECT_EQ(control.Call("opalgate").number(), -1);
  EXPECT_EQ(control.Call("Initialize").number(), 1);
  CallResult slots = control.Call("GetSlotCount");
  EXPECT_EQ(slots.hr, S_OK);
  EXPECT_EQ(slots.number(), 0);
  // 1001 marks the missing middleware. With the package present but no token, the same call gives
  // 1002.
  EXPECT_EQ(control.Call("getErrorCode").number(), 1001);
  CallResult count = control.Call("GetDeviceCount");
  EXPECT_EQ(count.hr, S_OK);
  EXPECT_FALSE(count.written());
  EXPECT_EQ(control.Call("CheckKeyWorkStatus").number(), -1);
  EXPECT_EQ(control.Call("HWSelectKey").hr, S_FALSE);
}

TEST_F(NoPackageTest, InformationAndCertificateMethodsFail) {
  Control control;
  struct Case {
    const char* method;
    HRESULT hr;
    std::string text;  // "<none>": nothing written
  };
  const Case cases[] = {
      {"GetMediaID", S_FALSE, "101"},
      {"GetCertNA", S_FALSE, "-1"},
      {"GetSN", S_OK, "-1"},
      {"HWGetCspName", S_FALSE, "<none>"},
      {"getCertCN", S_FALSE, "<none>"},
      {"getAllCertCn", S_FALSE, "<none>"},
      {"GetCertSN", S_FALSE, "<none>"},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call(c.method);
    EXPECT_EQ(r.hr, c.hr) << c.method;
    EXPECT_EQ(r.text(), c.text) << c.method;
  }
  // ChangeLable reports the same 101 as GetMediaID.
  EXPECT_EQ(control.Call("ChangeLable", {Text("NewLabel")}).text(), "101");
  CallResult num = control.Call("getAllCertNum");
  EXPECT_EQ(num.hr, S_FALSE);
  EXPECT_EQ(num.number(), -1);
  // getHardId answers S_OK without a value when nothing can be bound.
  CallResult hard = control.Call("getHardId", {Text("Anyone")});
  EXPECT_EQ(hard.hr, S_OK);
  EXPECT_FALSE(hard.written());
  EXPECT_EQ(control.Call("getErrorCode").number(), 1001);
}

}  // namespace
}  // namespace services_test
