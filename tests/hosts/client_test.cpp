// The control module as a browser embeds it, in this process: loaded by path,
// created through its class factory, called through IDispatch only.
#include <gtest/gtest.h>

#include <filesystem>

#include "bank_package.h"
#include "dispatch_client.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using opalgate::client::Arg;
using opalgate::client::ControlInstance;

class Client : public ::testing::Test {
 protected:
  kstest::TempRoot root;
  // Each test loads its own copy, so each starts with fresh module-wide state.
  fs::path module = root.path() / "browser" / "Opalgate20961.so";

  void SetUp() override {
    fs::create_directories(module.parent_path());
    fs::copy_file(OPALGATE_MODULE, module);
  }
  ControlInstance create() {
    std::string error;
    auto control = ControlInstance::Create(module.string(), &error);
    EXPECT_TRUE(control) << error;
    return std::move(*control);
  }
};

TEST_F(Client, FreshModuleHasNoErrorYet) {
  auto control = create();
  auto r = control.Call("getErrorCode", {});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.result, 0);
  r = control.Call("GetLastErrorString", {Arg::Number(0)});
  EXPECT_EQ(r.result, "");
  r = control.Call("GetLastErrorString", {Arg::Missing()});
  EXPECT_EQ(r.result, "");
  r = control.Call("GetLastErrorString", {Arg::Number(1006)});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.result, "UKey SOPIN Error");
  r = control.Call("GetLastErrorString", {Arg::Number(999)});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.result, "");
}

TEST_F(Client, TwoObjectsShareTheLastError) {
  auto first = create();
  auto second = create();
  auto r = first.Call("Initialize", {});
  EXPECT_EQ(r.result, 1);
  r = second.Call("getErrorCode", {});
  EXPECT_EQ(r.result, 1001);
}

TEST_F(Client, CallSucceedsOnceThePackageIsInstalledWhileTheObjectLives) {
  if (!kstest::SoftTokenModulesBuilt())
    GTEST_SKIP() << "the software token's modules are not built";
  auto control = create();
  EXPECT_EQ(control.Call("Initialize", {}).result, 1);
  EXPECT_EQ(control.Call("getErrorCode", {}).result, 1001);

  opalgate::package::PackageOptions o;
  o.from = kstest::BuildOut();
  std::string error;
  ASSERT_TRUE(opalgate::package::InstallBankPackage(o, &error)) << error;

  EXPECT_EQ(control.Call("Initialize", {}).result, 0);
  EXPECT_EQ(control.Call("getErrorCode", {}).result, 1001);  // successes clear nothing

  // The bound libraries call back into the module: it must not be unloaded.
  auto again = plat::Module::Load(module.string(), nullptr);
  ASSERT_TRUE(again);
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(again->Resolve("DllCanUnloadNow"));
  { ControlInstance gone = std::move(control); }
  EXPECT_EQ(canUnload(), S_FALSE);
  again->Release();
}

TEST_F(Client, ModuleCountsItsObjects) {
  plat::Module::Load(module.string(), nullptr)->Release();  // keep it loaded for the checks below
  auto load = plat::Module::Load(module.string(), nullptr);
  ASSERT_TRUE(load);
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(load->Resolve("DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  {
    auto control = create();
    EXPECT_EQ(canUnload(), S_FALSE);
  }
  EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
