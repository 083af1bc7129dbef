/*
 * Builds a fixed-size page from dialog-unit measurements and keeps a lookup from template numbers
 * to controls.
 */
#include "property_page.h"

#include "page_support.h"

CPropertyPage::CPropertyPage(int widthDlu, int heightDlu, QWidget* parent)
    : QWidget(parent), units_(pages::DialogFont()) {
  setFont(pages::DialogFont());
  setFixedSize(units_.toPixels(widthDlu, heightDlu));
}

CPropertyPage::~CPropertyPage() = default;

void CPropertyPage::EnsureCreated() {
  if (created_) return;
  // The flag is set before OnInitDialog, so a call made from inside it does not run initialisation
  // twice.
  created_ = true;
  OnInitDialog();
}

QWidget* CPropertyPage::GetDlgItem(int id) const {
  auto it = items_.find(id);
  // Unknown numbers give null, which Item passes on.
  return it == items_.end() ? nullptr : it->second;
}
