#pragma once
// The keyboard window: the numeric pad (template 154) or the full keyboard
// (template 130), a caption-less, topmost window without owner that never
// takes the focus.

#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <map>

namespace kestrand {

class KeyButton;

class CSoftKeyboardDlg : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { NumericPad, Full };
  enum class SysCommand { Restore, Move, Minimize, Close };

  // Builds the window from its template and initialises it (shuffle,
  // subclassing). Null when it cannot be initialised.
  static CSoftKeyboardDlg* Create(Kind kind);
  ~CSoftKeyboardDlg() override;

  Kind kind() const { return kind_; }
  KeyButton* keyButton(uint32_t control) const;

  // The key action for a control number (Esc, the latches, or a key to deliver).
  void OnCommand(uint32_t control);
  // The window menu's commands.
  void OnSysCommand(SysCommand command);
  void repaintKey(uint32_t control);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  explicit CSoftKeyboardDlg(Kind kind);
  bool OnInitDialog();
  void onKeyUp(uint32_t control);
  void showSystemMenu(const QPoint& globalPos);
  void startFollowingMouse();

  Kind kind_;
  std::map<uint32_t, KeyButton*> keys_;
  bool dragging_ = false;
  bool systemMoveTried_ = false;
  QPoint dragStartGlobal_;
  QPoint dragStartPos_;
  bool following_ = false;  // "Move" from the window menu: the window follows the mouse
  QPoint followOffset_;
};

}  // namespace kestrand
