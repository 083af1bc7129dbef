/*
 * Loads a picture from a file or from memory and shows it on a widget that only copies an
 * off-screen canvas to the screen. LoadFromMemory first clears everything. It keeps a non-GIF or
 * single-frame GIF as one still image, or splits a multi-frame GIF into decoded frame records;
 * each success ends in prepareCanvas, which sets canvasReady_. StartShow then either paints the
 * still once or starts a thread running animate, which draws frames into the canvas under
 * canvasMutex_ and queues repaints. paintEvent reads the canvas under the same mutex, and StopShow
 * signals and joins the thread before ClearAll frees anything.
 */
#include "picture_ex.h"

#include <QApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPalette>

#include <chrono>
#include <fstream>
#include <iterator>

#include "gif_frames.h"

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent) {}

CPictureEx::~CPictureEx() { ClearAll(); }

bool CPictureEx::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened fails before anything is cleared, so the old picture stays. An
  // empty file reaches LoadFromMemory with length 0, which clears the old picture and then fails.
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return LoadFromMemory(bytes.data(), bytes.size());
}

bool CPictureEx::LoadFromMemory(const uint8_t* data, size_t length) {
  // Clearing first also stops any running animation, so a failed load leaves nothing loaded and
  // nothing animating.
  ClearAll();
  if (!data || length == 0) return false;
  const auto asBytes = [](const uint8_t* p, size_t n) {
    // Wraps the bytes without copying them; this is sound because each image is decoded before
    // this call returns.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
  };
  opalgate::GifFrames gif;
  if (!gif.Parse(data, length)) {
    QImage image;
    // Lengths above INT32_MAX are refused before the narrowing to the byte array's size type.
    if (length > static_cast<size_t>(INT32_MAX) || !image.loadFromData(asBytes(data, length)))
      return false;
    still_ = image;
    // A still picture's canvas takes the decoded image's own size.
    prepareCanvas(image.width(), image.height());
    return true;
  }
  isGif_ = true;
  const std::vector<opalgate::GifFrameInfo> found = gif.Frames();
  if (found.empty()) {
    isGif_ = false;
    return false;
  }
  // With one frame, the whole file is decoded as a GIF, and the canvas takes the logical screen
  // size rather than the frame's.
  if (found.size() == 1) {
    QImage image;
    if (!image.loadFromData(asBytes(data, length), "GIF")) {
      isGif_ = false;
      return false;
    }
    still_ = image;
    prepareCanvas(gif.ScreenWidth(), gif.ScreenHeight());
    return true;
  }
  for (const auto& f : found) {
    if (f.plainText) continue;  // text blocks have nothing to decode
    const std::vector<uint8_t> single = gif.SingleFrameGif(f);
    QImage image;
    // A frame that cannot be rebuilt or decoded is skipped, so frames_ can hold fewer records than
    // the file has frames; the load fails only if none decode.
    if (single.empty() || !image.loadFromData(asBytes(single.data(), single.size()), "GIF"))
      continue;
    // Converted to the canvas's premultiplied ARGB format, so frames and canvas share one pixel
    // format.
    frames_.push_back({image.convertToFormat(QImage::Format_ARGB32_Premultiplied), f.width,
                       f.height, f.left, f.top, f.delay, f.disposal});
  }
  if (frames_.empty()) {
    isGif_ = false;
    return false;
  }
  prepareCanvas(gif.ScreenWidth(), gif.ScreenHeight());
  return true;
}

void CPictureEx::prepareCanvas(int width, int height) {
  width_ = width;
  height_ = height;
  resize(width, height);  // keeps its position and stacking
  // background_ (Button role) fills areas disposed with mode 2 and the canvas at each loop
  // restart; fill_ (Window role) is used only for this first fill.
  background_ = palette().color(QPalette::Button);
  fill_ = palette().color(QPalette::Window);
  std::lock_guard<std::mutex> lock(canvasMutex_);
  // At least 1x1, so a zero-size picture still yields a non-null canvas.
  canvas_ = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
  canvas_.fill(fill_);
  canvasReady_ = true;
}

int CPictureEx::StartShow() {
  // With nothing loaded, or after ClearAll, this returns 0 and does nothing.
  if (!canvasReady_) return 0;
  if (isGif_ && frames_.size() > 1) {
    // While a thread exists, a second StartShow returns 0 and does nothing.
    if (thread_.joinable()) return 0;
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      // Cleared before the thread starts, so the new thread's first wait does not end at once on
      // an earlier stop.
      stopSignalled_ = false;
    }
    stop_ = false;
    running_ = true;  // already while the thread starts, so a caller sees it at once
    thread_ = std::thread([this] { animate(); });
    return 0;
  }
  // Non-GIF pictures and single-frame GIFs reach this point; both are held in still_.
  if (still_.isNull()) return 0;
  {
    std::lock_guard<std::mutex> lock(canvasMutex_);
    QPainter painter(&canvas_);
    // The image is scaled into the picture size; for a single-frame GIF, that is the logical
    // screen size.
    painter.drawImage(QRect(0, 0, width_, height_), still_);
  }
  update();
  return 1;
}

void CPictureEx::StopShow() {
  // stop_ is set before the notification, so both animate's checks between steps and the predicate
  // wait see the stop.
  running_ = false;
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopSignalled_ = true;
  }
  stopEvent_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // never joins itself
    else
      thread_.join();
  }
  // Both flags are reset after the join, so a later StartShow begins clean; with no thread
  // running, StopShow only sets and then resets them.
  std::lock_guard<std::mutex> lock(stopMutex_);
  stopSignalled_ = false;
  stop_ = false;
}

void CPictureEx::ClearAll() {
  StopShow();
  still_ = QImage();
  frames_.clear();
  {
    std::lock_guard<std::mutex> lock(canvasMutex_);
    canvas_ = QImage();
    saved_ = QImage();
    savedRect_ = QRect();
  }
  width_ = height_ = 0;
  isGif_ = false;
  canvasReady_ = false;
  current_ = 0;
  background_ = Qt::white;
}

int64_t CPictureEx::FrameDelayMs(int delay) {
  // A delay from -1 to 4 gives 100 ms; e.g. 5 gives 50 ms and 10 gives 100 ms.
  return delay <= 4 ? 100 : static_cast<int64_t>(delay) * 10;
}

QImage CPictureEx::Canvas() const {
  std::lock_guard<std::mutex> lock(canvasMutex_);
  // A deep copy taken under the mutex, so later frames drawn by the thread do not change the
  // caller's image.
  return canvas_.copy();
}

bool CPictureEx::waitForStop(int64_t ms) {
  // When a test hook is set, its answer counts as stopped, and so does a stop_ set during the
  // hooked wait.
  if (frameWait_) return frameWait_(ms) || stop_.load();
  std::unique_lock<std::mutex> lock(stopMutex_);
  // Wakes early only when StopShow signals; the predicate re-checks stopSignalled_ after a
  // spurious wake. The result comes from stop_, not from whether the wait timed out.
  stopEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopSignalled_; });
  return stop_.load();
}

void CPictureEx::invalidate() {
  // Queued to the widget's own thread; dropped if the widget is gone by then.
  QMetaObject::invokeMethod(
      this, [this] { update(); }, Qt::QueuedConnection);
}

void CPictureEx::applyDisposal(const FrameRecord& f) {
  std::lock_guard<std::mutex> lock(canvasMutex_);
  // Disposal 2 resets the frame's rectangle to background_; Source mode replaces the pixels, alpha
  // included, instead of blending.
  if (f.disposal == 2) {
    QPainter painter(&canvas_);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRect(f.left, f.top, f.width, f.height), background_);
  } else if (f.disposal == 3 && !saved_.isNull()) {
    QPainter painter(&canvas_);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(savedRect_.topLeft(), saved_);
    saved_ = QImage();
  }
}

void CPictureEx::drawFrame(const FrameRecord& f) {
  std::lock_guard<std::mutex> lock(canvasMutex_);
  const QRect target(f.left, f.top, f.width, f.height);
  if (f.disposal == 3) {
    // Saved before drawing, so that disposal 3 can undo exactly this frame.
    saved_ = canvas_.copy(target);
    savedRect_ = target;
  }
  QPainter painter(&canvas_);
  // A single-frame GIF decodes at the logical screen size with the frame at
  // its place; only the frame's own rectangle is drawn.
  if (f.picture.size() == target.size())
    painter.drawImage(target.topLeft(), f.picture);
  else
    painter.drawImage(target.topLeft(), f.picture.copy(target));
}

void CPictureEx::animate() {
  running_ = true;
  current_ = 0;
  // Applies the first frame's disposal to the fresh canvas before anything is drawn.
  applyDisposal(frames_[0]);
  for (;;) {
    if (stop_) break;
    // A reference into frames_; ClearAll clears the vector only after StopShow has joined this
    // thread.
    const FrameRecord& f = frames_[current_];
    if (!f.picture.isNull()) {
      drawFrame(f);
      invalidate();
      if (stop_) break;
      // The stop checks around the wait keep a stop from drawing or disposing one more frame.
      if (waitForStop(FrameDelayMs(f.delay))) break;
      if (stop_) break;
      applyDisposal(f);
    }
    // Past the last frame, the index wraps and the canvas is wiped to background_, so each loop
    // replays on a blank canvas; e.g. three frames play 0, 1, 2, then clear and play 0 again.
    if (++current_ >= frames_.size()) {
      current_ = 0;
      std::lock_guard<std::mutex> lock(canvasMutex_);
      canvas_.fill(background_);
    }
  }
  running_ = false;
}

void CPictureEx::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  std::lock_guard<std::mutex> lock(canvasMutex_);
  // Copies only the picture-size part of the canvas, which is at least 1x1 even for a 0x0 picture.
  if (!canvas_.isNull()) painter.drawImage(QPoint(0, 0), canvas_, QRect(0, 0, width_, height_));
}
