// A read-only field that shows a value the holder reads but never types:
// when the value is wider than the field (a long product name, a Chinese
// text at another scale), it is shown elided in the middle so both its start
// and its end stay visible, and the whole value becomes the tooltip.
// text(), selecting and copying keep the whole value.
#pragma once

#include <QLineEdit>

class CValueField : public QLineEdit {
  Q_OBJECT

 public:
  explicit CValueField(QWidget* parent = nullptr);

  // Whether the value is wider than the field, and what is drawn.
  bool Elided() const;
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The font the field takes from its window decides the width too: the
  // tooltip follows it.
  void changeEvent(QEvent* event) override;

 private:
  QRect textRect() const;
  void updateTip();
};
