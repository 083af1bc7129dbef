/*
 * A tab widget holding property pages, each tracked by a fixed slot and a bit mask so that a
 * slot's page is added at most once. Removing a page detaches it without deleting it. Each tab
 * switch runs pageChanged, which creates the page if needed and calls its OnSetActive.
 */
#include "bxcsp_sheet.h"

#include <QTabBar>

#include "property_page.h"

CBXCSPSheet::CBXCSPSheet(const QString& caption, QWidget* parent) : QTabWidget(parent) {
  setWindowTitle(caption);
  setUsesScrollButtons(false);
  connect(this, &QTabWidget::currentChanged, this, [this](int index) { pageChanged(index); });
}

CBXCSPSheet::~CBXCSPSheet() {
  // The pages belong to the view, which deletes them.
  blockSignals(true);
  while (count() > 0) {
    QWidget* w = widget(0);
    removeTab(0);
    w->setParent(nullptr);
  }
}

CPropertyPage* CBXCSPSheet::GetPage(int index) const {
  return qobject_cast<CPropertyPage*>(widget(index));
}

int CBXCSPSheet::AddPageOnce(CPropertyPage* page, int slot) {
  if (slot < 0 || slot >= SLOT_COUNT || !page) return 0;
  if (mask_ & (1u << slot)) return 1;
  slots_[slot] = page;
  mask_ |= 1u << slot;
  addTab(page, page->Title());
  return 1;
}

void CBXCSPSheet::RemovePageOnce(CPropertyPage* page, int slot) {
  if (slot < 0 || slot >= SLOT_COUNT) return;
  if (!(mask_ & (1u << slot))) return;
  // The stored page is preferred over the argument, so the page that was added is the one taken
  // out.
  CPropertyPage* present = slots_[slot] ? slots_[slot] : page;
  const int index = indexOf(present);
  if (index >= 0) removeTab(index);
  // Out of the sheet the page belongs to the view alone.
  present->hide();
  present->setParent(nullptr);
  mask_ &= ~(1u << slot);
  slots_[slot] = nullptr;
}

void CBXCSPSheet::RemovePageAt(int index) {
  CPropertyPage* page = GetPage(index);
  if (!page) return;
  removeTab(index);
  page->hide();
  page->setParent(nullptr);
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    if (slots_[slot] == page) {
      mask_ &= ~(1u << slot);
      slots_[slot] = nullptr;
    }
  }
}

bool CBXCSPSheet::SetActivePage(int index) {
  if (index < 0 || index >= count()) return false;
  // Choosing the tab that is already current emits no currentChanged, so the page is activated
  // here directly.
  if (index == currentIndex()) {
    pageChanged(index);
  } else {
    setCurrentIndex(index);  // currentChanged activates the page
  }
  return true;
}

bool CBXCSPSheet::ActivatePage(CPropertyPage* page) { return page && SetActivePage(indexOf(page)); }

void CBXCSPSheet::FitPages(const QSize& largestPage) {
  // Tab bar above the page area, as a property sheet frames its pages.
  const int bar = tabBar()->sizeHint().height();
  // For example, a 400x300 page under a 25-pixel tab bar gives a 404x329 sheet.
  setFixedSize(largestPage.width() + 4, largestPage.height() + bar + 4);
}

void CBXCSPSheet::pageChanged(int index) {
  if (CPropertyPage* page = GetPage(index)) {
    page->EnsureCreated();
    page->OnSetActive();
  }
}
