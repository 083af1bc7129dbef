// CPictureEx and the press-button dialog on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "confirm_port.h"
#include "gif_builder.h"
#include "picture_ex.h"
#include "platform/clock.h"
#include "press_button.h"
#include "press_button_dlg.h"
#include "qt_dialogs.h"
#include "test_root.h"

namespace {

using gif_test::GifBuilder;

// Drives CPictureEx and the press-button dialog under the offscreen Qt platform, with colorAt
// comparing canvas pixels with the alpha byte masked off. Stepper replaces the animation thread's
// frame wait so that each wait records its requested delay and a copy of the canvas, then ends the
// show after a set count, which makes each animation run repeatable. The dialog fixture installs a
// manual clock and writes a two-frame GIF into a temporary folder. The last two tests run
// TransmitWithButtonWait with a scripted transmit function that inspects or keys the live dialog.
QRgb colorAt(const QImage& canvas, int x, int y) { return canvas.pixel(x, y) & 0xFFFFFF; }

// Steps the animation: each wait records its length and a copy of the
// canvas; the thread is told to stop after `stopAfter` waits.
struct Stepper {
  explicit Stepper(CPictureEx& p, size_t stopAfter) : picture(p), limit(stopAfter) {}
  // The callback runs on the animation thread, so the mutex guards waits and canvases against
  // waitsSoFar on the test thread; canvases[i] is the canvas as it stands at wait i.
  CPictureEx::FrameWait wait() {
    return [this](int64_t ms) {
      std::lock_guard<std::mutex> lock(mutex);
      waits.push_back(ms);
      canvases.push_back(picture.Canvas());
      // Returning true ends the show: with a limit of 4, waits 1 to 3 return false and the fourth
      // returns true.
      return waits.size() >= limit;
    };
  }
  void run() {
    // The wait must be installed before StartShow so the thread never uses the real timed wait.
    picture.SetFrameWaitForTesting(wait());
    EXPECT_EQ(picture.StartShow(), 0);
    // The thread runs through its waits at once; this only waits for it.
    for (int i = 0; i < 5000 && waitsSoFar() < limit; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // StopShow runs even if the limit was never reached, after at most about 5000 one-millisecond
    // sleeps, so the thread does not outlive the test.
    picture.StopShow();
  }
  size_t waitsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits.size();
  }
  CPictureEx& picture;
  size_t limit;
  std::mutex mutex;
  std::vector<int64_t> waits;
  std::vector<QImage> canvases;
};

// The erase question names the page in its caption: the box is made wide
// enough for the whole caption, so no window manager cuts the page's name.
TEST(ConfirmBox, IsWideEnoughForItsCaption) {
  for (const char* caption :
       {"提示 - http://127.0.0.1:18765", "Confirm - https://pay.example:8443"}) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(caption), QStringLiteral("Erase?"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    opalgate::WidenForTitle(box);
    box.show();
    QFont bold = box.font();
    bold.setBold(true);
    // The title is measured in a bold copy of the box font, and the box must be at least 100
    // pixels wider than that advance.
    EXPECT_GE(box.width(), QFontMetrics(bold).horizontalAdvance(box.windowTitle()) + 100)
        << caption;
    box.hide();
  }
}

TEST(PictureEx, ThreeFramesFollowTheDelayRuleAndTheCycleClearsTheCanvas) {
  // A 30×10 canvas with three 10×10 frames side by side: red at x 0, green at x 10 and blue at x
  // 20, with delays of 0, 4 and 50 given to Gce.
  GifBuilder g(30, 10);
  g.Application();
  g.Gce(0, 1);
  g.Image(0, 0, 10, 10, gif_test::kRed);
  g.Gce(4, 1);
  g.Image(10, 0, 10, 10, gif_test::kGreen);
  g.Comment("last");
  g.Gce(50, 1);
  g.Image(20, 0, 10, 10, gif_test::kBlue);
  g.Trailer();

  CPictureEx picture;
  ASSERT_TRUE(picture.LoadFromMemory(g.bytes().data(), g.bytes().size()));
  EXPECT_TRUE(picture.IsGif());
  ASSERT_EQ(picture.Frames().size(), 3u);
  EXPECT_EQ(picture.PictureSize(), QSize(30, 10));
  EXPECT_EQ(picture.size(), QSize(30, 10));
  // The background defaults to the palette's button colour, compared without alpha.
  const QRgb face = picture.palette().color(QPalette::Button).rgb() & 0xFFFFFF;
  EXPECT_EQ(picture.Background().rgb() & 0xFFFFFF, face);

  Stepper s(picture, 4);
  s.run();
  ASSERT_EQ(s.waits.size(), 4u);
  // Gce delays of 0 and 4 both become 100 ms while 50 becomes 500 ms; the fourth wait belongs to
  // the first frame again, so the show loops.
  EXPECT_EQ(s.waits, (std::vector<int64_t>{100, 100, 500, 100}));
  // Frames accumulate within a cycle...
  EXPECT_EQ(colorAt(s.canvases[2], 5, 5), 0xFF0000u);
  EXPECT_EQ(colorAt(s.canvases[2], 15, 5), 0x00FF00u);
  EXPECT_EQ(colorAt(s.canvases[2], 25, 5), 0x0000FFu);
  // ...and the next cycle starts on a canvas cleared to the button face.
  EXPECT_EQ(colorAt(s.canvases[3], 5, 5), 0xFF0000u);
  EXPECT_EQ(colorAt(s.canvases[3], 15, 5), face);
  EXPECT_EQ(colorAt(s.canvases[3], 25, 5), face);
  // The fourth wait returned true, so the thread has ended by the time run returns.
  EXPECT_FALSE(picture.IsRunning());
}

TEST(PictureEx, DisposalMethodsTwoAndThree) {
  // Each canvas is captured after its frame is drawn, so the disposal of frame i shows up in
  // canvases[i+1].
  GifBuilder g(20, 10);
  g.Gce(10, 0);
  g.Image(0, 0, 20, 10, gif_test::kRed);  // whole canvas red
  g.Gce(10, 3);
  g.Image(2, 2, 4, 4, gif_test::kBlue);  // restored afterwards
  g.Gce(10, 2);
  g.Image(12, 2, 4, 4, gif_test::kGreen);  // cleared to the background afterwards
  g.Gce(10, 0);
  g.Image(19, 9, 1, 1, gif_test::kBlack);
  g.Trailer();

  CPictureEx picture;
  ASSERT_TRUE(picture.LoadFromMemory(g.bytes().data(), g.bytes().size()));
  const QRgb face = picture.Background().rgb() & 0xFFFFFF;
  Stepper s(picture, 4);
  s.run();
  ASSERT_EQ(s.canvases.size(), 4u);
  EXPECT_EQ(colorAt(s.canvases[1], 3, 3), 0x0000FFu);
  // Frame 1 used method 3, so before frame 2 is drawn its 4×4 area returns to the red it had in
  // canvases[0].
  EXPECT_EQ(s.canvases[2].copy(2, 2, 4, 4), s.canvases[0].copy(2, 2, 4, 4))
      << "method 3 restores the area";
  EXPECT_EQ(colorAt(s.canvases[2], 13, 3), 0x00FF00u);
  EXPECT_EQ(colorAt(s.canvases[3], 13, 3), face) << "method 2 fills the frame with the background";
  // Only the disposed area changes: the red of the first frame stays in the corner.
  EXPECT_EQ(colorAt(s.canvases[3], 0, 0), 0xFF0000u);
}

TEST(PictureEx, StillPicturesDrawOnceWithoutAThread) {
  // A single-frame GIF is kept as a still picture with an empty frame list; StartShow returns 1
  // for it and starts no thread.
  GifBuilder g(6, 4);
  g.Comment("one frame");
  g.Image(0, 0, 6, 4, gif_test::kGreen);
  g.Trailer();
  CPictureEx picture;
  ASSERT_TRUE(picture.LoadFromMemory(g.bytes().data(), g.bytes().size()));
  EXPECT_TRUE(picture.HasStill());
  EXPECT_TRUE(picture.Frames().empty());
  EXPECT_EQ(picture.StartShow(), 1);
  EXPECT_FALSE(picture.IsRunning());
  EXPECT_EQ(colorAt(picture.Canvas(), 3, 2), 0x00FF00u);

  // A PNG goes through the same loader; the fill of 10, 20, 30 reads back as 0x0A141E.
  QImage png(5, 3, QImage::Format_RGB32);
  png.fill(QColor(10, 20, 30));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(png.save(&buffer, "PNG"));
  ASSERT_TRUE(picture.LoadFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<size_t>(bytes.size())));
  EXPECT_FALSE(picture.IsGif());
  EXPECT_EQ(picture.PictureSize(), QSize(5, 3));
  EXPECT_EQ(picture.StartShow(), 1);
  EXPECT_EQ(colorAt(picture.Canvas(), 4, 2), 0x0A141Eu);
}

TEST(PictureEx, UnusableDataFailsAndClearAllEmpties) {
  CPictureEx picture;
  // A GIF header followed by data that cannot be decoded: loading fails, no canvas exists and
  // StartShow returns 0.
  const uint8_t junk[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x99};
  EXPECT_FALSE(picture.LoadFromMemory(junk, sizeof junk));
  EXPECT_FALSE(picture.CanvasReady());
  EXPECT_EQ(picture.StartShow(), 0);
  const uint8_t text[] = "not a picture";
  EXPECT_FALSE(picture.LoadFromMemory(text, sizeof text));

  // Frames without a graphic control block carry delay -1, which FrameDelayMs turns into 100 ms.
  GifBuilder g(4, 4);
  g.Image(0, 0, 4, 4, gif_test::kRed);
  g.Image(0, 0, 4, 4, gif_test::kBlue);
  g.Trailer();
  ASSERT_TRUE(picture.LoadFromMemory(g.bytes().data(), g.bytes().size()));
  EXPECT_EQ(picture.Frames()[0].delay, -1);
  EXPECT_EQ(CPictureEx::FrameDelayMs(-1), 100);
  picture.SetFrameWaitForTesting([](int64_t) { return false; });  // runs until stopped
  picture.StartShow();
  // ClearAll has to stop the still-running thread, empty the frames, reset the background to white
  // and set the size to 0×0.
  picture.ClearAll();
  EXPECT_FALSE(picture.IsRunning());
  EXPECT_TRUE(picture.Frames().empty());
  EXPECT_EQ(picture.Background(), QColor(Qt::white));
  EXPECT_EQ(picture.PictureSize(), QSize(0, 0));
}

TEST(PictureEx, TheShippedAnimationLoadsEveryFrame) {
  CPictureEx picture;
  // The shipped animation has eight frames; the delays checked are the values stored in each
  // frame, before FrameDelayMs converts them.
  ASSERT_TRUE(picture.LoadFromFile(KS_PRESS_BUTTON_GIF));
  EXPECT_TRUE(picture.IsGif());
  EXPECT_EQ(picture.PictureSize(), QSize(360, 120));
  ASSERT_EQ(picture.Frames().size(), 8u);
  std::vector<int> delays;
  for (const auto& f : picture.Frames()) delays.push_back(f.delay);
  EXPECT_EQ(delays, (std::vector<int>{60, 12, 8, 4, 70, 10, 12, 50}));
}

// ------------------------------------------------------------- the dialog

class PressButtonDialog : public ::testing::Test {
 protected:
  // The manual clock records sleeps instead of blocking, and TearDown removes it so that later
  // tests use the real clock.
  void SetUp() override {
    plat::SetClockForTesting(&clock);
    GifBuilder g(12, 6);
    g.Gce(10, 0);
    g.Image(0, 0, 12, 6, gif_test::kRed);
    g.Gce(10, 0);
    g.Image(0, 0, 12, 6, gif_test::kBlue);
    g.Trailer();
    // The dialog loads its animation from a path, so the two-frame GIF is written into the
    // temporary root.
    gif = (root.path() / "MVPressButtonKey.gif").string();
    std::ofstream(gif, std::ios::binary)
        .write(reinterpret_cast<const char*>(g.bytes().data()),
               static_cast<std::streamsize>(g.bytes().size()));
  }
  void TearDown() override { plat::SetClockForTesting(nullptr); }
  // Only a key press is sent, with no release.
  static void key(QWidget* w, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }
  kstest::TempRoot root;
  plat::ManualClock clock;
  std::string gif;
};

TEST_F(PressButtonDialog, ShowsTitleAndAnimationEscDismissesEnterDoesNot) {
  CPressButtonKeyGifDlg dialog({"请按下KEY上的按键", gif});
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("请按下KEY上的按键"));
  EXPECT_TRUE(dialog.Picture()->IsRunning());
  EXPECT_FALSE(dialog.HiddenText()->isVisible());
  // Return and Enter are ignored, so the dialog stays up and undismissed; only Escape dismisses
  // it, hides it and stops the animation.
  key(&dialog, Qt::Key_Return);
  key(&dialog, Qt::Key_Enter);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.Dismissed());
  key(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.Dismissed());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.Picture()->IsRunning());
}

TEST_F(PressButtonDialog, WithoutPictureTheDialogShowsEmpty) {
  // A missing file leaves the picture without a canvas, but the dialog still shows.
  CPressButtonKeyGifDlg dialog({"t", (root.path() / "missing.gif").string()});
  dialog.show();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.Picture()->CanvasReady());
}

TEST_F(PressButtonDialog, ClosingFromTheWaitLingersOneSecond) {
  CPressButtonKeyGifDlg dialog({"t", gif});
  dialog.show();
  // CloseFromWait hides the dialog without marking it dismissed and sleeps once for 1000 ms on the
  // manual clock, so the test does not really wait.
  dialog.CloseFromWait();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.Dismissed());
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{1000}));
}

// The wait on the GUI thread with the real dialog: shown while the token
// waits, gone (and never left behind) once the wait ends.
TEST_F(PressButtonDialog, WaitShowsTheQtDialogAndClosesItsOwnObject) {
  int visibleDuringWait = 0;
  int sent = 0;
  opalgate::TransmitFn transmit = [&](const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                      uint16_t* sw) -> uint32_t {
    // Counts the calls during which a visible press-button dialog is among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<CPressButtonKeyGifDlg*>(w) && w->isVisible()) ++visibleDuringWait;
    *sw = ++sent < 4 ? 0x6954 : 0x9000;
    return 0;
  };
  const uint8_t cmd[] = {0x00, 0x20, 0x00, 0x3D};
  uint32_t sw = 0, pressed = 0, n = 0;
  EXPECT_EQ(opalgate::TransmitWithButtonWait(transmit, 300, {"t", gif}, cmd, sizeof cmd, nullptr,
                                             &n, &sw, &pressed),
            0u);
  EXPECT_EQ(sw, 0x9000u);
  // Three of the four calls see the dialog visible.
  EXPECT_EQ(visibleDuringWait, 3);
  // Once the wait returns, no such dialog remains among the top-level widgets, so the wait
  // disposes of the object it created.
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_EQ(dynamic_cast<CPressButtonKeyGifDlg*>(w), nullptr);
}

TEST_F(PressButtonDialog, EscInTheQtDialogEndsTheWait) {
  int sent = 0;
  opalgate::TransmitFn transmit = [&](const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                      uint16_t* sw) -> uint32_t {
    // On the third call Escape is sent to the dialog; every reply is 0x6955, so only the dismissal
    // can end the wait.
    if (++sent == 3)
      for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<CPressButtonKeyGifDlg*>(w)) key(w, Qt::Key_Escape);
    *sw = 0x6955;
    return 0;
  };
  const uint8_t cmd[] = {0x00, 0x20, 0x00, 0x3D};
  uint32_t sw = 0, pressed = 0, n = 0;
  EXPECT_EQ(opalgate::TransmitWithButtonWait(transmit, 300, {"t", gif}, cmd, sizeof cmd, nullptr,
                                             &n, &sw, &pressed),
            0u);
  EXPECT_EQ(sw, 0x6955u);
  // The wait stops right after the call that pressed Escape and passes back that call's status
  // word.
  EXPECT_EQ(sent, 3);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform must be chosen before QApplication is constructed, so the widgets need no
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  opalgate::SetWindowDialogs(opalgate::QtWindowDialogs());  // as the module does where it starts
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
