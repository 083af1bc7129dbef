// The GIF block walk: frame counting and extraction into single-frame GIFs.
#include <gtest/gtest.h>

#include "gif_builder.h"
#include "gif_frames.h"

namespace {

using gif_test::Bytes;
using gif_test::GifBuilder;

// Any Parse failure is reported as a test failure, but the frames are still returned so the test
// can go on.
std::vector<opalgate::GifFrameInfo> framesOf(const Bytes& file, opalgate::GifFrames& gif) {
  EXPECT_TRUE(gif.Parse(file.data(), file.size()));
  return gif.Frames();
}

// Application and comment blocks before a frame's control extension are not part of that frame.
// The ones between the control extension and the image are.
TEST(GifFrames, ExtensionsCommentsAndLocalTables) {
  GifBuilder g(20, 10);
  g.Application();
  g.Comment("first");
  auto gce0 = g.Gce(7, 1);
  auto img0 = g.Image(0, 0, 20, 10, gif_test::kRed);
  g.Comment("between frames");
  auto gce1 = g.Gce(300, 3);
  g.Comment("inside the frame");
  g.Application();
  auto img1 = g.Image(4, 2, 6, 5, gif_test::kGreen, true);
  g.Trailer();

  opalgate::GifFrames gif;
  const auto frames = framesOf(g.bytes(), gif);
  EXPECT_EQ(gif.ScreenWidth(), 20);
  EXPECT_EQ(gif.ScreenHeight(), 10);
  EXPECT_EQ(gif.GlobalColorTableSize(), 12u);
  EXPECT_EQ(gif.CountFrames(), 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].delay, 7);
  EXPECT_EQ(frames[0].disposal, 1);
  // Expected bytes: the 13-byte screen header plus the 12-byte global table, the span from gce0 to
  // the end of img0, and a trailer.
  EXPECT_EQ(gif.SingleFrameGif(frames[0]), g.SingleFrame(gce0, img0))
      << "leading extensions are left out";
  EXPECT_EQ(frames[1].delay, 300);
  EXPECT_EQ(frames[1].disposal, 3);
  EXPECT_EQ(frames[1].left, 4);
  EXPECT_EQ(frames[1].top, 2);
  EXPECT_EQ(frames[1].width, 6);
  EXPECT_EQ(frames[1].height, 5);
  EXPECT_EQ(gif.SingleFrameGif(frames[1]), g.SingleFrame(gce1, img1))
      << "extensions inside the frame stay";
}

// An image without a control extension is a frame with delay -1 and disposal 0. A plain-text
// extension is a frame of its own.
TEST(GifFrames, ImagesWithoutControlAndPlainText) {
  GifBuilder g(8, 8);
  auto img0 = g.Image(0, 0, 8, 8, gif_test::kBlue);
  auto text = g.PlainText("hello");
  auto gce = g.Gce(0, 2);
  auto img2 = g.Image(1, 1, 2, 2, gif_test::kRed);
  g.Trailer();

  opalgate::GifFrames gif;
  const auto frames = framesOf(g.bytes(), gif);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(gif.CountFrames(), 3);
  EXPECT_EQ(frames[0].delay, -1);
  EXPECT_EQ(frames[0].disposal, 0);
  EXPECT_FALSE(frames[0].plainText);
  EXPECT_EQ(gif.SingleFrameGif(frames[0]), g.SingleFrame(img0, img0));
  EXPECT_TRUE(frames[1].plainText);
  EXPECT_EQ(gif.SingleFrameGif(frames[1]), g.SingleFrame(text, text));
  EXPECT_EQ(frames[2].disposal, 2);
  EXPECT_EQ(gif.SingleFrameGif(frames[2]), g.SingleFrame(gce, img2));
}

TEST(GifFrames, TruncatedAndUnknownDataEndTheWalk) {
  GifBuilder g(8, 8);
  g.Gce(5, 0);
  g.Image(0, 0, 8, 8, gif_test::kBlue);
  const size_t firstEnd = g.bytes().size();
  g.Gce(5, 0);
  g.Image(0, 0, 8, 8, gif_test::kRed);
  g.Trailer();
  const Bytes& whole = g.bytes();

  // Cut at every point of the second frame: only the first one remains.
  for (size_t cut = firstEnd; cut < whole.size() - 1; ++cut) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
    opalgate::GifFrames gif;
    ASSERT_TRUE(gif.Parse(part.data(), part.size()));
    EXPECT_EQ(gif.CountFrames(), 1) << "cut at " << cut;
  }
  // Cut inside the first frame: none.
  const Bytes early(whole.begin(), whole.begin() + static_cast<long>(firstEnd - 3));
  opalgate::GifFrames gif;
  ASSERT_TRUE(gif.Parse(early.data(), early.size()));
  EXPECT_EQ(gif.CountFrames(), 0);

  // An unknown block after the first frame ends the walk there.
  Bytes odd(whole.begin(), whole.begin() + static_cast<long>(firstEnd));
  // Byte 0x99 is not a block the walk knows, so everything after it is ignored.
  odd.push_back(0x99);
  odd.insert(odd.end(), whole.begin() + static_cast<long>(firstEnd), whole.end());
  ASSERT_TRUE(gif.Parse(odd.data(), odd.size()));
  EXPECT_EQ(gif.CountFrames(), 1);
}

TEST(GifFrames, HeaderChecks) {
  opalgate::GifFrames gif;
  // The PNG signature is not a GIF header.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(gif.Parse(png.data(), png.size()));
  GifBuilder g(4, 4);
  // 20 bytes stop inside the global table, which runs to byte 25.
  const Bytes header(g.bytes().begin(), g.bytes().begin() + 20);  // global table cut short
  EXPECT_FALSE(gif.Parse(header.data(), header.size()));
  // 12 bytes are one short of the 13-byte screen header.
  EXPECT_FALSE(gif.Parse(g.bytes().data(), 12));
  // A complete header with no blocks parses and holds zero frames.
  ASSERT_TRUE(gif.Parse(g.bytes().data(), g.bytes().size()));
  EXPECT_EQ(gif.CountFrames(), 0);
}

}  // namespace
