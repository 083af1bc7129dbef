// End-to-end over PC/SC: Kestrand with the real modules, a private pcscd with
// vpcd, and ks-vicc presenting the token. Starting ks-vicc is the insertion,
// stopping it the removal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSystemTrayIcon>

#include "current_device.h"
#include "device_table.h"
#include "main_frame.h"
#include "messages.h"
#include "pcsc_fixture.h"
#include "real_token_test.h"

namespace {

class PcscEndToEnd : public RealTokenTest {
 protected:
  static void SetUpTestSuite() { kspcsc::SocketPath(); }

  void SetUp() override {
    if (!kspcsc::Available()) GTEST_SKIP() << "pcscd or vpcd is not installed";
    RealTokenTest::SetUp();
    daemon = kspcsc::Pcscd::StartOnFreePorts();
    ASSERT_TRUE(daemon);
  }
  void TearDown() override {
    vicc.reset();
    RealTokenTest::TearDown();
    daemon.reset();
  }

  template <typename F>
  bool WaitFor(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return true;
  }
  bool DeviceIcon() const { return frame->TrayIcon(TRAY_ICON_DEVICE)->isVisible(); }

  std::unique_ptr<kspcsc::Pcscd> daemon;
  std::unique_ptr<kspcsc::Vicc> vicc;
};

TEST_F(PcscEndToEnd, StartingAndStoppingKsViccInsertsAndRemovesTheToken) {
  const std::filesystem::path image = MakeToken("card", {{"pinTag", "01"}});
  BindRealModules(root);
  ASSERT_FALSE(HasFatalFailure());
  frame = std::make_unique<CMainFrame>(&timers, nullptr);
  ASSERT_TRUE(frame->Create());
  EXPECT_FALSE(DeviceIcon());

  const std::string reader = kspcsc::Pcscd::Reader();
  vicc = std::make_unique<kspcsc::Vicc>(KS_VICC, image, daemon->port());
  ASSERT_TRUE(vicc->Start());
  // The notice comes after the token counts as present: the reader's thread
  // posts it while it reads the token's certificates.
  ASSERT_TRUE(WaitFor([&] {
    return Devices().PresentFlag(reader.c_str()) == 1 && frame->Popup()->Window() != nullptr;
  }));
  EXPECT_TRUE(DeviceIcon());
  EXPECT_EQ(CurrentDeviceName(), reader);
  EXPECT_NE(std::string(frame->Popup()->Body()).find(reader), std::string::npos);

  vicc.reset();
  ASSERT_TRUE(WaitFor([&] { return !DeviceIcon(); }));
  EXPECT_EQ(Devices().PresentFlag(reader.c_str()), 0u);
}

// pcscd started after Kestrand: its reader did not exist at start-up.
TEST_F(PcscEndToEnd, ATokenInAReaderOfALaterPcscdShowsUp) {
  const std::filesystem::path image = MakeToken("late", {{"pinTag", "01"}});
  daemon->Stop();
  BindRealModules(root);
  ASSERT_FALSE(HasFatalFailure());
  frame = std::make_unique<CMainFrame>(&timers, nullptr);
  ASSERT_TRUE(frame->Create());
  vicc = std::make_unique<kspcsc::Vicc>(KS_VICC, image, daemon->port());
  ASSERT_TRUE(vicc->Start());
  ASSERT_TRUE(daemon->Start());
  const std::string reader = kspcsc::Pcscd::Reader();
  ASSERT_TRUE(WaitFor([&] { return Devices().PresentFlag(reader.c_str()) == 1; }));
  EXPECT_TRUE(DeviceIcon());
}

}  // namespace
