// A fixture for tests that run the manager against the real middleware and
// reader modules on a fake machine root, making and moving tokens with
// tokenctl. Tests that use it define KS_TOKENCTL, KS_DEMO_TOKEN,
// KS_MIDDLEWARE_MODULE and KS_READER_MODULE.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "device_table.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "fake_timers.h"
#include "main_frame.h"
#include "middleware_table.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "real_modules.h"

class RealTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mwIni = root.Write("mw/QuenGeneralCSP.ini", "[Middleware]\nMsnType=1\n");
    setenv("KS_MIDDLEWARE_INI", mwIni.c_str(), 1);
    std::filesystem::create_directories(plat::ReadersDir());
    plat::SetClockForTesting(&clock);
    SetMessageBoxes(&boxes);
    Devices().Clear();
  }
  void TearDown() override {
    frame.reset();
    UnloadMiddleware();
    SetMessageBoxes(nullptr);
    plat::SetClockForTesting(nullptr);
    unsetenv("KS_MIDDLEWARE_INI");
  }

  // A token from the demo description with some fields changed.
  std::filesystem::path MakeToken(const std::string& name, const nlohmann::json& changes) {
    nlohmann::json d = nlohmann::json::parse(std::ifstream(KS_DEMO_TOKEN));
    // One certificate with a small key keeps token making quick.
    d["containers"] = nlohmann::json::array(
        {{{"name", "Test-Holder"},
          {"exchange", {{"subject", "CN=Test Holder,O=Example Bank,C=CN"}, {"keyBits", 1024}}}}});
    d.merge_patch(changes);
    const std::filesystem::path desc = root.path() / (name + ".json");
    std::ofstream(desc) << d.dump();
    const std::filesystem::path image = root.path() / (name + ".img");
    EXPECT_EQ(Tokenctl({"create", QString::fromStdString(desc.string()), "--out",
                        QString::fromStdString(image.string())}),
              0);
    return image;
  }
  void Insert(const std::filesystem::path& image, const std::string& reader) {
    ASSERT_EQ(Tokenctl({"insert", QString::fromStdString(image.string()), "--reader",
                        QString::fromStdString(reader)}),
              0);
  }
  // Callbacks are registered per reader at start-up, so readers that get a
  // token later must exist by then.
  void AddReader(const std::string& reader) {
    ASSERT_EQ(Tokenctl({"add-reader", QString::fromStdString(reader)}), 0);
  }
  void Remove(const std::string& reader) {
    ASSERT_EQ(Tokenctl({"remove", "--reader", QString::fromStdString(reader)}), 0);
  }
  int Tokenctl(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KS_TOKENCTL), args);
    p.waitForFinished(30000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  FakeRoot root;
  std::filesystem::path mwIni;
  plat::ManualClock clock;
  RecordingMessageBoxes boxes;
  FakeTimerHost timers;
  std::unique_ptr<CMainFrame> frame;
};
