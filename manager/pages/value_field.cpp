/*
 * Paints a read-only line edit's value elided in the middle when it is wider than its text area,
 * and keeps the full value as the tooltip. textRect gives the width that decides eliding;
 * paintEvent, ShownText and updateTip all measure against it. The tooltip is updated on every
 * change of text, size, font or style, since each one changes that measurement.
 */
#include "value_field.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {
// QLineEdit keeps this many pixels free either side of its text.
constexpr int kTextMargin = 2;
}  // namespace

CValueField::CValueField(QWidget* parent) : QLineEdit(parent) {
  setReadOnly(true);
  connect(this, &QLineEdit::textChanged, this, [this] { updateTip(); });
}

QRect CValueField::textRect() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  r = r.marginsRemoved(textMargins());
  // The usable width is the style's content area, minus any text margins, minus the edit's own 2
  // pixels on each side.
  return r.adjusted(kTextMargin, 0, -kTextMargin, 0);
}

bool CValueField::Elided() const {
  return fontMetrics().horizontalAdvance(text()) > textRect().width();
}

QString CValueField::ShownText() const {
  return Elided() ? fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width()) : text();
}

void CValueField::paintEvent(QPaintEvent* event) {
  // A value that fits, or one being selected, is the edit's own business.
  if (!Elided() || hasSelectedText()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter p(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &p, this);
  // The text colour follows the enabled state, as the edit's own painting would.
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  p.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}

void CValueField::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  updateTip();
}

void CValueField::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateTip();
}

// A value that fits gets no tooltip.
void CValueField::updateTip() { setToolTip(Elided() ? text() : QString()); }
