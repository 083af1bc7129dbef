// Saves both keyboards as PNG files: keyboard_snapshot FULL.png NUMERIC.png
// (run under a real display server, e.g. xvfb-run -a).
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "soft_keyboard.h"
#include "soft_keyboard_dlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyboard_snapshot FULL.png NUMERIC.png\n");
    return 2;
  }
  uint32_t mode = 2;
  // The lambda captures mode by reference, so each loop assignment changes what the keyboard
  // services report when the keyboard is next shown.
  kestrand::SetKeyboardServices({[&mode] { return mode; }, {}});
  QLineEdit field;
  field.show();
  kestrand::SetReturnFocusWindow(&field);

  int failures = 0;
  // Mode 2 goes with the first path (FULL) and mode 1 with the second (NUMERIC), matching the
  // usage line.
  for (const auto& [m, path] : {std::pair{2u, argv[1]}, std::pair{1u, argv[2]}}) {
    mode = m;
    kestrand::ShowSoftKeyboard();
    kestrand::CSoftKeyboardDlg* dlg = kestrand::SoftKeyboardWindow();
    // A missing dialog counts as a failure, and the other snapshot is still attempted.
    if (!dlg) {
      ++failures;
      continue;
    }
    // Lets the dialog lay out and paint before grab() captures it.
    QApplication::processEvents();
    if (!dlg->grab().save(QString::fromLocal8Bit(path))) ++failures;
    kestrand::CloseSoftKeyboard();
    QApplication::processEvents();
  }
  // Exits 1 if either snapshot failed; a wrong argument count already exited with 2.
  return failures == 0 ? 0 : 1;
}
