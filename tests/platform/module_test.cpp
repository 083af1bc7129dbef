/*
 * Tests loading a shared library by path or by a Windows-style name, looking up its exports, and
 * unloading it. A Module owns its handle: moving it hands the handle over, and destroying it
 * unloads the library. Release lets go of the handle but keeps the library mapped. ModulePathOf
 * maps a code address back to the absolute path of the file that holds it.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using plat::Module;

using AnswerFn = int (*)();

// Loaded by full path below; "KsTestModule.so" sits beside this program.
const std::string kModulePath = KS_TEST_MODULE_PATH;

// RTLD_NOLOAD only finds a library already in the process and never loads one. The extra reference
// this takes is dropped at once.
bool StillLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

TEST(ModuleTest, LoadsByPathAndResolves) {
  std::string error;
  auto m = Module::Load(kModulePath, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_TRUE(m->IsLoaded());
  auto fn = reinterpret_cast<AnswerFn>(m->Resolve("KsTestAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42) << "its dependency came from its own folder";
  EXPECT_EQ(m->Resolve("NoSuchExport"), nullptr);
  // Unknown and null symbol names both give null; the module stays usable.
  EXPECT_EQ(m->Resolve(nullptr), nullptr);
}

TEST(ModuleTest, DllNameIsTriedAsSo) {
  // Replaces the trailing ".so" (three characters) with ".dll".
  const std::string dllPath = kModulePath.substr(0, kModulePath.size() - 3) + ".dll";
  // A full path, a bare name and an upper-case extension must all end up on the .so file.
  for (const std::string& name :
       {dllPath, std::string("KsTestModule.dll"), std::string("KsTestModule.DLL")}) {
    std::string error;
    auto m = Module::Load(name, &error);
    ASSERT_TRUE(m) << name << ": " << error;
    EXPECT_EQ(fs::path(m->LoadedName()).extension(), ".so");
    EXPECT_NE(m->Resolve("KsTestAnswer"), nullptr);
  }
}

TEST(ModuleTest, MissingModuleGivesError) {
  for (const std::string& name :
       {std::string("KsNoSuchModule.dll"), std::string("/nonexistent/x.so"), std::string("")}) {
    std::string error;
    EXPECT_FALSE(Module::Load(name, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  // A null error pointer is accepted on failure.
  EXPECT_FALSE(Module::Load("KsNoSuchModule.dll", nullptr));
}

TEST(ModuleTest, UnloadsWhenDestroyedUnlessReleased) {
  {
    auto m = Module::Load(kModulePath, nullptr);
    ASSERT_TRUE(m);
    // After the move, the source holds nothing and the target holds the only handle, so the
    // library stays loaded until the scope ends.
    Module moved = std::move(*m);
    EXPECT_FALSE(m->IsLoaded());
    EXPECT_TRUE(moved.IsLoaded());
    EXPECT_TRUE(StillLoaded(kModulePath));
  }
  EXPECT_FALSE(StillLoaded(kModulePath));
  {
    auto m = Module::Load(kModulePath, nullptr);
    ASSERT_TRUE(m);
    // After Release the object resolves nothing, and destroying it leaves the library loaded.
    m->Release();
    EXPECT_FALSE(m->IsLoaded());
    EXPECT_EQ(m->Resolve("KsTestAnswer"), nullptr);
  }
  EXPECT_TRUE(StillLoaded(kModulePath));
}

TEST(ModuleTest, ModulePathOfFindsTheFile) {
  auto m = Module::Load(kModulePath, nullptr);
  ASSERT_TRUE(m);
  const std::string found = plat::ModulePathOf(m->Resolve("KsTestAnswer"));
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::path(found).is_absolute());
  EXPECT_TRUE(fs::equivalent(found, kModulePath));

  // Code of the program itself maps to the program file.
  const std::string self = plat::ModulePathOf(reinterpret_cast<const void*>(&StillLoaded));
  EXPECT_TRUE(fs::equivalent(self, plat::ExecutablePath()));
  EXPECT_EQ(fs::path(plat::ExecutablePath()).filename(), "platform_tests");
  // A null address gives an empty path.
  EXPECT_EQ(plat::ModulePathOf(nullptr), "");
}

}  // namespace
