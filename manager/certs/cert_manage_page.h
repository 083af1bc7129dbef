// The certificate page: the selected token's key containers as a tree with
// their certificates below, a description of the selected entry, and the
// view action that shows a certificate in Kestrand's own viewer.
#pragma once

#include <QIcon>
#include <QRect>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "property_page.h"

class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CCertManagePage : public CPropertyPage {
  Q_OBJECT

 public:
  static constexpr int IDC_TREE = 1006;
  static constexpr int IDC_DESCRIPTION = 1007;
  static constexpr int IDC_VIEW_CERT = 1010;
  static constexpr int kPageIndex = 2;

  // Entry data kept with each tree entry.
  static constexpr uint32_t kContainerBit = 0x1000;
  static constexpr uint32_t kCertificateBit = 0x100000;
  static constexpr uint32_t kExchangeEntry = 0x110000;
  static constexpr uint32_t kSignatureEntry = 0x120000;

  explicit CCertManagePage(QWidget* parent = nullptr);
  ~CCertManagePage() override;

  bool OnSetActive() override;
  // Tree notifications and button 1010.
  void OnSelChanged();
  void OnDblClick(QTreeWidgetItem* item);
  void OnViewCert();

  // Shows the written file in Kestrand's certificate viewer (modal).
  // Tests replace it to see what would be opened.
  using FileOpener = std::function<void(const std::string& path)>;
  static FileOpener& Opener();

  QTreeWidget* Tree() const { return tree_; }
  QPlainTextEdit* Description() const { return description_; }
  QPushButton* ViewButton() const { return view_; }
  // The description exactly as composed (line breaks "\r\n").
  const std::string& DescriptionText() const { return descriptionText_; }
  static uint32_t EntryData(const QTreeWidgetItem* item);

 protected:
  bool OnInitDialog() override;

 private:
  void buildTree();
  bool isActivePage() const;
  void setDescription(std::string text);
  void showContainer(QTreeWidgetItem* item);
  void showCertificate(const std::string& container, uint32_t keySpec);
  QTreeWidgetItem* addEntry(QTreeWidgetItem* parent, const QString& text, int image, uint32_t data);
  // A certificate entry's label with the certificate's validity state.
  std::string withState(const std::string& label, const std::string& container,
                        uint32_t keySpec) const;

  QTreeWidget* tree_;
  QPlainTextEdit* description_;
  QPushButton* view_;
  std::vector<uint8_t> certificate_;  // certificate buffer, allocated at creation
  uint32_t certificateLength_ = 0;
  QIcon images_[3];
  QRect treeRect_, descriptionRect_;
  std::string exchangeLabel_, signatureLabel_;
  std::string descriptionText_;
};
