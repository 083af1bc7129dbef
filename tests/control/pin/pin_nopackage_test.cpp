// Without the bank package the PIN, selection and installation methods fail
// with 1001 ("The Tool Application not installed") and touch no dialog;
// only the control's own version is still answered.
#include <optional>

#include "last_error.h"
#include "services_fixture.h"

namespace services_test {
namespace {

// Adds nothing to ServicesTest, so the package folder stays as the base fixture leaves it.
class PinNoPackageTest : public ServicesTest {};

TEST_F(PinNoPackageTest, MethodsFailWithToolNotInstalled) {
  Control control;
  struct Case {
    const char* method;
    std::vector<Arg> args;
    HRESULT hr;
    std::optional<LONG> number;  // nullopt: nothing written
  };
  // SotrePIN differs from the other rows: hr is S_OK yet the value is -1. CheckInstallNew writes
  // 0, and the rows with nullopt write nothing at all.
  const Case cases[] = {
      {"LoginToken", {Text("12345678")}, S_FALSE, -1},
      {"LoginTokenUI", {}, S_FALSE, -1},
      {"VerifyPin", {Text("Alice"), Text("12345678")}, S_FALSE, -1},
      {"getPinInfoBySN", {Text("KSA0001")}, S_FALSE, -1},
      {"getPinInfo", {}, S_FALSE, std::nullopt},
      {"SotrePIN", {Text("12345678")}, S_OK, -1},
      {"HWSelectCert", {}, S_FALSE, 1},
      {"HWSelectCertBySN", {Text("00")}, S_FALSE, 1},
      {"HWGetKeyType", {Text("Alice")}, S_FALSE, -1},
      {"HWSSLClear", {}, S_FALSE, std::nullopt},
      {"getCertInfo", {}, S_FALSE, std::nullopt},
      {"CheckInstallNew", {}, S_FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Resetting the code before each call makes the 1001 seen afterwards come from that call
    // alone.
    opalgate::SetLastErrorCode(0);
    CallResult r = control.Call(c.method, c.args);
    EXPECT_EQ(r.hr, c.hr);
    if (c.number)
      EXPECT_EQ(r.number(), *c.number);
    else
      EXPECT_FALSE(r.written());
    EXPECT_EQ(control.Call("getErrorCode").number(), 1001);
  }
  opalgate::SetLastErrorCode(0);
  EXPECT_EQ(control.Call("changePassword", {Text("KSA0001"), Text("1"), Text("2")}).hr, S_FALSE);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1001);
  // Login reports its failure as the text "101" rather than as a number. The dialog counters,
  // checked after every call above, show that no PIN or certificate dialog opened.
  CallResult login = control.Call("Login", {Text("12345678")});
  EXPECT_EQ(login.hr, S_FALSE);
  EXPECT_EQ(login.text(), "101");
  EXPECT_EQ(dialogs.EnterPinCalls(), 0);
  EXPECT_EQ(dialogs.SelectCertificateCalls(), 0);
}

TEST_F(PinNoPackageTest, ControlVersionNeedsNoMiddleware) {
  Control control;
  // GetCntlVersion gives a fixed string and sets no error code.
  CallResult r = control.Call("GetCntlVersion");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.text(), "2.0.2013.4231");
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);
}

}  // namespace
}  // namespace services_test
