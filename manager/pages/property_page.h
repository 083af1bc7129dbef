// The property-page base of Kestrand's sheet: a fixed-size form laid out in
// dialog units, whose controls are found by their template numbers, created
// once (OnInitDialog) and rebuilt on every activation (OnSetActive).
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <map>

#include "dialog_units.h"

class CPropertyPage : public QWidget {
  Q_OBJECT

 public:
  // Template size in dialog units of the dialog font ("Arial", 9 points).
  CPropertyPage(int widthDlu, int heightDlu, QWidget* parent = nullptr);
  ~CPropertyPage() override;

  void SetTitle(const QString& title) { title_ = title; }
  const QString& Title() const { return title_; }

  // A page's window exists once the sheet has shown it the first time.
  bool HasWindow() const { return created_; }
  void EnsureCreated();

  // Rebuilds the page from the current device record; runs each time the
  // page is shown.
  virtual bool OnSetActive() { return true; }

  // The control with this template number, or null.
  QWidget* GetDlgItem(int id) const;
  template <typename T>
  T* Item(int id) const {
    return qobject_cast<T*>(GetDlgItem(id));
  }

  const kestrand::DialogUnits& Units() const { return units_; }

 protected:
  virtual bool OnInitDialog() { return true; }
  // Places a control at a template rectangle and files it under its number.
  template <typename T>
  T* Place(T* control, int id, int x, int y, int cx, int cy) {
    control->setParent(this);
    control->setGeometry(units_.toPixels(x, y, cx, cy));
    control->setObjectName(QStringLiteral("ctl%1").arg(id));
    items_[id] = control;
    return control;
  }

 private:
  kestrand::DialogUnits units_;
  QString title_;
  bool created_ = false;
  std::map<int, QWidget*> items_;
};
