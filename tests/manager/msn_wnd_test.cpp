/*
 * Drives the sliding notice popup, CMsnWnd, through a fake timer host, so each Advance call fires
 * whatever timer the window has set and the tests can count its steps in milliseconds. The fixture
 * routes every fired timer id back into OnTimer and fixes the work area at 1024 by 740. A notice
 * is shown by calling ShowNotice and then ShowWindow. The tests follow the window through its
 * slide-in, hold and slide-out timers, and check hover, click, replacement, text placement and the
 * length limit. The last test gives the popup a notice service, and then no window is made.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPointer>

#include "fake_middleware.h"
#include "fake_timers.h"
#include "msn_wnd.h"
#include "startup_values.h"

namespace {

class Popup : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeMiddleware();
    Fake().texts["MsnWnd/IDS_HINT"] = "notice";
    SetStartupValuesForTesting("Kestrand", "USB Key", "Kestrand notice");
    msn = std::make_unique<CMsnWnd>(&timers, nullptr);
    // Without this bridge the fake host would fire timers that nothing handles, and the popup
    // would never move.
    timers.onTimer = [this](int id) { msn->OnTimer(id); };
    // Fixed so the expected rectangles below can be written as 1024 or 740 minus a size.
    msn->SetWorkAreaForTesting(QSize(1024, 740));
  }
  void Notice(const std::string& text = "Reader 0 reports that your USB Key has been inserted.") {
    msn->ShowNotice(text);
    msn->ShowWindow();
  }
  FakeTimerHost timers;
  std::unique_ptr<CMsnWnd> msn;
};

TEST_F(Popup, SlidesInTwoPixelsPerTickHoldsFiveSecondsAndSlidesOut) {
  EXPECT_EQ(msn->Header(), "USB Key notice");
  Notice();
  ASSERT_NE(msn->Window(), nullptr);
  EXPECT_EQ(msn->Window()->windowTitle(), "Kestrand notice");
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_SLIDE_IN);
  // One 10 ms tick raises the popup by 2 pixels. Its rectangle sits on the work area's bottom edge
  // and is only as tall as the offset so far.
  timers.Advance(10);
  EXPECT_EQ(msn->Offset(), 2);
  EXPECT_EQ(msn->PlacedGeometry(), QRect(1024 - 181, 740 - 2, 181, 116));
  // 57 more ticks bring the offset to 58 times 2, which is 116 and the full height, while the
  // popup is still sliding in.
  timers.Advance(570);  // 58 steps in all
  EXPECT_EQ(msn->Offset(), 116);
  EXPECT_EQ(msn->PlacedGeometry(), QRect(1024 - 181, 740 - 116, 181, 116));
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_SLIDE_IN);
  timers.Advance(10);  // offset exceeds 114: the hold starts
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_HOLD);
  // The hold lasts 5000 ms, so one millisecond short of it the timer is unchanged.
  timers.Advance(4999);
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_HOLD);
  timers.Advance(1);
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_SLIDE_OUT);
  timers.Advance(10);
  EXPECT_EQ(msn->Offset(), 114);
  // Shrinks from the top while the bottom edge stays put.
  EXPECT_EQ(msn->PlacedGeometry(), QRect(1024 - 181, 740 - 114, 181, 114));
  // 57 ticks of 2 pixels take the offset from 114 to 0. The window survives until the next tick
  // ends it.
  timers.Advance(570);
  EXPECT_EQ(msn->Offset(), 0);
  ASSERT_NE(msn->Window(), nullptr);
  timers.Advance(10);
  EXPECT_EQ(msn->Window(), nullptr);
  // Zero stands for no timer set.
  EXPECT_EQ(msn->CurrentTimer(), 0);
}

TEST_F(Popup, HoverHoldsItAnywhereAndLeavingSlidesOutThreeSecondsLater) {
  Notice();
  // 30 ticks of 2 pixels give the offset of 60 checked below.
  timers.Advance(300);  // halfway in
  const int half = msn->Offset();
  EXPECT_EQ(half, 60);
  // Hovering stops whichever timer ran, so even a minute later the popup has not moved.
  msn->OnMouseMove();
  EXPECT_TRUE(msn->Hover());
  EXPECT_EQ(msn->CurrentTimer(), 0);
  timers.Advance(60000);
  EXPECT_EQ(msn->Offset(), half);
  ASSERT_NE(msn->Window(), nullptr);
  // Leaving starts a 3000 ms hold, shorter than the 5000 ms hold that follows a full slide-in.
  msn->OnMouseLeave();
  EXPECT_FALSE(msn->Hover());
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_HOLD);
  timers.Advance(2999);
  EXPECT_EQ(msn->Offset(), half);
  // The slide-out starts at 3000 ms, and its first tick lowers the offset from 60 by 2.
  timers.Advance(1 + 10);
  EXPECT_EQ(msn->Offset(), half - 2);  // slides out from where it stopped
  // Leaving again without hovering first does not restart the hold.
  msn->OnMouseLeave();
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_SLIDE_OUT);
}

TEST_F(Popup, AClickClosesItAtOnce) {
  Notice();
  timers.Advance(100);
  msn->OnLButtonDown();
  EXPECT_EQ(msn->Window(), nullptr);
  EXPECT_EQ(msn->CurrentTimer(), 0);
  timers.Advance(10000);
  EXPECT_EQ(msn->Window(), nullptr);
}

TEST_F(Popup, ANewNoticeReplacesTheCurrentOne) {
  Notice("first");
  // 600 ms is past the 59 ticks of the slide-in, so the first window is already holding when the
  // second notice arrives.
  timers.Advance(600);
  // A QPointer becomes null when its widget is deleted, which shows that the first window was
  // destroyed rather than hidden.
  QPointer<QWidget> first = msn->Window();
  ASSERT_FALSE(first.isNull());
  Notice("second");
  EXPECT_TRUE(first.isNull());  // destroyed at once, without sliding out
  ASSERT_NE(msn->Window(), nullptr);
  EXPECT_STREQ(msn->Body(), "second");
  EXPECT_EQ(msn->Offset(), 0);
  EXPECT_EQ(msn->CurrentTimer(), CMsnWnd::TIMER_SLIDE_IN);
  EXPECT_FALSE(timers.Running(CMsnWnd::TIMER_HOLD));
}

TEST_F(Popup, TheBodyStartsAtItsTopLine) {
  // The rows where a short body differs from an empty one are where its
  // text is drawn; it must start just below y 40, not in the middle.
  auto render = [&](const std::string& body) {
    Notice(body);
    // Each render calls Notice, so each grab is of a fresh window that has fully slid in.
    timers.Advance(600);
    return msn->Window()->grab().toImage();
  };
  const QImage empty = render("");
  const QImage text = render("Reader 0 is in.");
  ASSERT_EQ(empty.size(), text.size());
  // Rows from y 40 down are scanned for the first row where any pixel differs. first stays -1 if
  // none does.
  int first = -1;
  for (int y = 40; y < text.height() && first < 0; ++y) {
    for (int x = 0; x < text.width(); ++x) {
      if (text.pixel(x, y) != empty.pixel(x, y)) {
        first = y;
        break;
      }
    }
  }
  ASSERT_GE(first, 40);
  EXPECT_LT(first, 52);
}

TEST_F(Popup, ATextOf1023CharactersOrMoreKeepsThePreviousBody) {
  Notice("previous");
  // 1023 characters is the first length that is refused. 1022 is accepted, and it is checked
  // whole.
  Notice(std::string(1023, 'x'));
  EXPECT_STREQ(msn->Body(), "previous");
  Notice(std::string(1022, 'y'));
  EXPECT_EQ(std::string(msn->Body()), std::string(1022, 'y'));
}

class RecordingNotices : public INoticeService {
 public:
  uint32_t Notify(uint32_t replacesId, const std::string& summary,
                  const std::string& body) override {
    calls.push_back({replacesId, summary, body});
    // The first call returns 41 and the second 42, so the replaced id on the second call shows
    // that the popup passed back the id from the first call.
    return 40 + static_cast<uint32_t>(calls.size());
  }
  struct Call {
    uint32_t replaces;
    std::string summary, body;
  };
  std::vector<Call> calls;
};

TEST(PopupService, WhereWindowsCannotBePlacedEachNoticeReplacesThePreviousOne) {
  InstallFakeMiddleware();
  SetStartupValuesForTesting("Kestrand", "USB Key", "Kestrand notice");
  Fake().texts["MsnWnd/IDS_HINT"] = "notice";
  FakeTimerHost timers;
  RecordingNotices notices;
  // When a notice service is given, ShowWindow makes no window and sets no timer, as the checks at
  // the end show.
  CMsnWnd msn(&timers, &notices);
  msn.ShowNotice("one");
  msn.ShowWindow();
  msn.ShowNotice("two");
  ASSERT_EQ(notices.calls.size(), 2u);
  EXPECT_EQ(notices.calls[0].replaces, 0u);
  EXPECT_EQ(notices.calls[0].summary, "USB Key notice");
  EXPECT_EQ(notices.calls[0].body, "one");
  EXPECT_EQ(notices.calls[1].replaces, 41u);
  EXPECT_EQ(msn.Window(), nullptr);
  EXPECT_EQ(msn.CurrentTimer(), 0);
}

}  // namespace
