// CPictureEx: the picture control of the press-button dialog. A still picture
// (one-frame GIF, JPEG, PNG, ...) is drawn once; a GIF of several frames is
// split into single-frame GIFs (GifFrames), each decoded with QImage, and
// played on a thread of its own that draws into an off-screen canvas. The
// widget only copies the canvas to the screen.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CPictureEx : public QWidget {
 public:
  struct FrameRecord {
    QImage picture;  // the decoded single-frame GIF
    int width = 0, height = 0, left = 0, top = 0;
    int delay = -1;    // hundredths of a second; -1: the file gave none
    int disposal = 0;  // 0-7
  };

  explicit CPictureEx(QWidget* parent = nullptr);
  ~CPictureEx() override;

  bool LoadFromFile(const std::string& path);
  bool LoadFromMemory(const uint8_t* data, size_t length);
  // Still picture: drawn, answers 1. Animation: thread started, answers 0.
  // Nothing loaded: 0.
  int StartShow();
  void StopShow();
  void ClearAll();

  // How long a frame stays: 100 ms for delays up to 4 hundredths (and for a
  // frame without a delay), else the delay.
  static int64_t FrameDelayMs(int delay);

  bool IsGif() const { return isGif_; }
  bool CanvasReady() const { return canvasReady_; }
  bool IsRunning() const { return running_.load(); }
  QSize PictureSize() const { return QSize(width_, height_); }
  QColor Background() const { return background_; }
  const std::vector<FrameRecord>& Frames() const { return frames_; }
  bool HasStill() const { return !still_.isNull(); }
  // A copy of the canvas as it is now.
  QImage Canvas() const;

  // The animation thread waits between frames through this; it answers true
  // when the wait ended because of StopShow. Tests replace it to step the
  // animation without real time; set it before StartShow.
  using FrameWait = std::function<bool(int64_t ms)>;
  void SetFrameWaitForTesting(FrameWait wait) { frameWait_ = std::move(wait); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void prepareCanvas(int width, int height);
  void animate();
  bool waitForStop(int64_t ms);
  void applyDisposal(const FrameRecord& frame);
  void drawFrame(const FrameRecord& frame);
  void invalidate();

  QImage still_;
  std::vector<FrameRecord> frames_;
  int width_ = 0, height_ = 0;
  QColor background_ = Qt::white;
  QColor fill_ = Qt::white;

  mutable std::mutex
      canvasMutex_;  // canvas and saved area: drawn by the thread, painted by the GUI
  QImage canvas_;
  QImage saved_;
  QRect savedRect_;

  bool isGif_ = false;
  bool canvasReady_ = false;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::condition_variable stopEvent_;
  bool stopSignalled_ = false;  // guarded by stopMutex_
  size_t current_ = 0;
  FrameWait frameWait_;
};
