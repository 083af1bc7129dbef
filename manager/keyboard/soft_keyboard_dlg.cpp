/*
 * Builds the keyboard window from a dialog template, one KeyButton per key, and sends each press
 * through OnCommand: Esc closes through CloseSoftKeyboard, Shift, Ctrl and Alt toggle the shared
 * latches, and any control found in the key table is delivered by its code. Only Create builds a
 * window, because OnInitDialog registers it, shuffles the digit codes and marks buttons subclassed
 * by mode. A failed shuffle leaves no window. The mouse handlers let the caption-less window be
 * dragged, opened as a window menu and moved.
 */
#include "soft_keyboard_dlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QWindow>

#include "dialog_units.h"
#include "digit_shuffle.h"
#include "key_button.h"
#include "key_table.h"
#include "soft_keyboard.h"

namespace kestrand {
namespace {

// The window menu's texts; without a pair in the language data the menu
// keeps the window system's own wording.
constexpr const char* kTextSection = "SoftKeyboard";

const DialogTemplate& TemplateOf(CSoftKeyboardDlg::Kind kind) {
  return kind == CSoftKeyboardDlg::Kind::NumericPad ? NumericPadTemplate() : FullKeyboardTemplate();
}

}  // namespace

CSoftKeyboardDlg* CSoftKeyboardDlg::Create(Kind kind) {
  auto* window = new CSoftKeyboardDlg(kind);
  // On failure the half-built window is deleted here, so its destructor's ForgetWindow runs as
  // well.
  if (!window->OnInitDialog()) {
    delete window;
    return nullptr;
  }
  return window;
}

CSoftKeyboardDlg::CSoftKeyboardDlg(Kind kind)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      kind_(kind) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  // A tray program must not end because its keyboard closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFocusPolicy(Qt::NoFocus);

  const QFont font = KeyboardDialogFont();
  setFont(font);
  const DialogUnits units(font);
  const DialogTemplate& tmpl = TemplateOf(kind);
  // Template sizes are dialog units converted through the dialog font, so the window and every key
  // scale with that font.
  setFixedSize(units.toPixels(tmpl.cx, tmpl.cy));
  for (const KeyTemplate& key : tmpl.keys) {
    auto* button = new KeyButton(key.control, QString::fromUtf8(key.caption), this);
    button->setGeometry(units.toPixels(key.x, key.y, key.cx, key.cy));
    connect(button, &KeyButton::keyUp, this, &CSoftKeyboardDlg::onKeyUp);
    // A key that stays a plain button reaches us as an ordinary click.
    const uint32_t control = key.control;
    // A key reaches OnCommand either through keyUp (when subclassed) or through this click.
    connect(button, &QPushButton::clicked, this, [this, control] { OnCommand(control); });
    // Keyed by control number; a duplicate control in a template would replace the earlier map
    // entry, leaving that button on the window but unreachable through keyButton.
    keys_[key.control] = button;
  }
}

CSoftKeyboardDlg::~CSoftKeyboardDlg() { keyboard_detail::ForgetWindow(this); }

KeyButton* CSoftKeyboardDlg::keyButton(uint32_t control) const {
  auto it = keys_.find(control);
  return it == keys_.end() ? nullptr : it->second;
}

bool CSoftKeyboardDlg::OnInitDialog() {
  // Registered before the shuffle and forgotten again if it fails, so no window that will be
  // deleted stays registered.
  keyboard_detail::RegisterWindow(this);

  // Never fall back to a guessable order: without secure randomness the
  // keyboard stays closed.
  if (!ShuffleDigitCodes(KeyTable())) {
    keyboard_detail::ForgetWindow(this);
    return false;
  }
  // Each digit button's caption comes from its shuffled code, so it shows the character it will
  // deliver.
  for (uint32_t control : kDigitControls) {
    const KeyEntry* entry = FindKeyEntry(control);
    if (KeyButton* button = keyButton(control); button && entry)
      button->setText(QString(QChar(entry->code)));
  }

  // The two keys drawn without a caption still need a name a screen
  // reader speaks.
  if (KeyButton* space = keyButton(1160))
    space->setAccessibleName(keyboard_detail::Text(kTextSection, "IDS_KEY_SPACE", "Space"));
  if (KeyButton* down = keyButton(1163))
    down->setAccessibleName(keyboard_detail::Text(kTextSection, "IDS_KEY_DOWN", "Down"));

  // Mode 1 subclasses only the digits, Enter and Esc; mode 2 subclasses every key; any other mode
  // leaves all keys plain buttons that act on click.
  const uint32_t mode = keyboard_detail::SoftKeyboardMode();
  if (mode == 1) {
    for (uint32_t control : kDigitControls)
      if (KeyButton* button = keyButton(control)) button->setSubclassed(true);
    for (uint32_t control : {kKeyEnter, kKeyEsc})
      if (KeyButton* button = keyButton(control)) button->setSubclassed(true);
  } else if (mode == 2) {
    for (auto& [control, button] : keys_) button->setSubclassed(true);
  }

  const int thumb = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // With a scroll-bar extent of 16 px the window starts at (716, 266).
  move(thumb + 700, thumb + 250);
  return true;
}

void CSoftKeyboardDlg::onKeyUp(uint32_t control) {
  // The receiving window is raised first so the delivered key reaches the field.
  keyboard_detail::BringReturnFocusToFront();
  OnCommand(control);
}

void CSoftKeyboardDlg::OnCommand(uint32_t control) {
  if (control == kKeyEsc) {
    CloseSoftKeyboard();
    return;
  }
  // Latches only change state and repaint their button; nothing is delivered.
  if (control == kKeyShift || control == kKeyCtrl || control == kKeyAlt) {
    keyboard_detail::ToggleLatch(control);
    repaintKey(control);
    return;
  }
  // A control with no key-table entry does nothing.
  if (const KeyEntry* entry = FindKeyEntry(control)) keyboard_detail::DeliverKey(entry->code);
}

void CSoftKeyboardDlg::repaintKey(uint32_t control) {
  if (KeyButton* button = keyButton(control)) button->update();
}

void CSoftKeyboardDlg::OnSysCommand(SysCommand command) {
  switch (command) {
    case SysCommand::Minimize:
      showMinimized();
      break;
    case SysCommand::Restore:
      showNormal();
      break;
    case SysCommand::Move:
      startFollowingMouse();
      break;
    case SysCommand::Close:
      close();
      break;
  }
}

void CSoftKeyboardDlg::mousePressEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  // While following the mouse, any press ends it and releases the grab; that press does nothing
  // else.
  if (following_) {
    following_ = false;
    releaseMouse();
    setMouseTracking(false);
    return;
  }
  if (event->button() == Qt::LeftButton) {
    dragging_ = true;
    systemMoveTried_ = false;
    dragStartGlobal_ = global;
    dragStartPos_ = pos();
  } else if (event->button() == Qt::RightButton) {
    showSystemMenu(global);
  }
}

void CSoftKeyboardDlg::mouseMoveEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  if (following_) {
    move(global - followOffset_);
    return;
  }
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) return;
  // Let the window manager move us as it moves a caption; where it cannot,
  // follow the mouse ourselves.
  if (!systemMoveTried_) {
    systemMoveTried_ = true;
    if (windowHandle() && windowHandle()->startSystemMove()) {
      dragging_ = false;
      return;
    }
  }
  move(dragStartPos_ + (global - dragStartGlobal_));
}

void CSoftKeyboardDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

// A close from the window menu or the system ends like Esc: the keyboard is destroyed and the
// shown flag cleared.
void CSoftKeyboardDlg::closeEvent(QCloseEvent* event) {
  event->accept();
  CloseSoftKeyboard();
}

void CSoftKeyboardDlg::showSystemMenu(const QPoint& globalPos) {
  QMenu menu(this);
  // Restore is enabled only when minimised, Move and Minimize only when not; Close always.
  const bool minimised = isMinimized();
  QAction* restore =
      menu.addAction(keyboard_detail::Text(kTextSection, "IDS_SC_RESTORE", "&Restore"));
  restore->setEnabled(minimised);
  QAction* moveAction = menu.addAction(keyboard_detail::Text(kTextSection, "IDS_SC_MOVE", "&Move"));
  moveAction->setEnabled(!minimised);
  QAction* minimise =
      menu.addAction(keyboard_detail::Text(kTextSection, "IDS_SC_MINIMIZE", "Mi&nimize"));
  minimise->setEnabled(!minimised);
  menu.addSeparator();
  QAction* closeAction =
      menu.addAction(keyboard_detail::Text(kTextSection, "IDS_SC_CLOSE", "&Close"));

  // Blocks until the menu closes; a dismissed menu returns null and matches no action.
  QAction* chosen = menu.exec(globalPos);
  if (chosen == restore)
    OnSysCommand(SysCommand::Restore);
  else if (chosen == moveAction)
    OnSysCommand(SysCommand::Move);
  else if (chosen == minimise)
    OnSysCommand(SysCommand::Minimize);
  else if (chosen == closeAction)
    OnSysCommand(SysCommand::Close);
}

void CSoftKeyboardDlg::startFollowingMouse() {
  following_ = true;
  // Keeps the cursor's offset inside the window so it moves without jumping; the grab sends every
  // mouse event here until the next press.
  followOffset_ = QCursor::pos() - pos();
  setMouseTracking(true);
  grabMouse();
}

}  // namespace kestrand
