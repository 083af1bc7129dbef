// The property sheet under the token selector. Pages are added once per
// slot; a presence mask remembers which slots are in the sheet.
#pragma once

#include <QTabWidget>
#include <array>
#include <cstdint>

class CPropertyPage;

class CBXCSPSheet : public QTabWidget {
  Q_OBJECT

 public:
  // Slots of the pages (2 and 3 are free).
  static constexpr int SLOT_DEVINFO = 0;
  static constexpr int SLOT_WEBSET = 1;
  static constexpr int SLOT_PIN = 4;
  static constexpr int SLOT_CERT = 5;
  static constexpr int SLOT_COUNT = 6;

  explicit CBXCSPSheet(const QString& caption, QWidget* parent = nullptr);
  ~CBXCSPSheet() override;

  // Appends the page unless its slot is present already. 0 for a slot
  // outside 0..5 (or no page), non-zero otherwise.
  int AddPageOnce(CPropertyPage* page, int slot);
  // Removes the page of a present slot.
  void RemovePageOnce(CPropertyPage* page, int slot);
  // Removes the page at a tab index and clears its slot's bit.
  void RemovePageAt(int index);

  uint32_t PresenceMask() const { return mask_; }
  int GetPageCount() const { return count(); }
  int GetActiveIndex() const { return currentIndex(); }
  CPropertyPage* GetPage(int index) const;
  CPropertyPage* GetActivePage() const { return GetPage(currentIndex()); }
  // Makes a page current; it rebuilds itself. False for an index out of range.
  bool SetActivePage(int index);
  bool ActivatePage(CPropertyPage* page);
  // The largest page, so the sheet keeps one size whatever the page set.
  void FitPages(const QSize& largestPage);

 private:
  void pageChanged(int index);

  uint32_t mask_ = 0;
  std::array<CPropertyPage*, SLOT_COUNT> slots_{};
};
