// Dialog units of a dialog template in pixels of the dialog's font, so the
// control's dialogs keep the proportions their templates give.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>

namespace opalgate {

struct DialogUnits {
  explicit DialogUnits(const QFont& font) {
    QFontMetrics m(font);
    const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    baseX = (m.horizontalAdvance(sample) / 26 + 1) / 2;
    baseY = m.height();
    if (baseX <= 0) baseX = 6;
    if (baseY <= 0) baseY = 13;
  }
  QRect rect(int x, int y, int w, int h) const {
    return QRect(x * baseX / 4, y * baseY / 8, w * baseX / 4, h * baseY / 8);
  }
  int baseX = 6;
  int baseY = 13;
};

// The templates' font: "MS Shell Dlg" 8.
inline QFont DialogFont() {
  QFont font(QStringLiteral("MS Shell Dlg"));
  font.setPointSize(8);
  return font;
}

}  // namespace opalgate
