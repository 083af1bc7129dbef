// The only view of Kestrand's main window: the token selector, its refresh
// button and the property sheet whose pages follow the selected token.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "current_device.h"
#include "device_info_page.h"
#include "device_view.h"

class CBXCSPSheet;
class CChangePINPage;
class CPropertyPage;
class QComboBox;
class QGroupBox;
class QPushButton;

class CKestrandView : public QWidget, public IDeviceView {
  Q_OBJECT

 public:
  static constexpr int IDC_GROUP = 1026;
  static constexpr int IDC_DEVICE_LIST = 1003;
  static constexpr int IDC_REFRESH = 1013;

  // The pages of other folders are handed in by the composition root
  // (certificate page, slot 5; web settings page, slot 1); without one the
  // slot stays empty.
  explicit CKestrandView(QWidget* parent = nullptr, std::unique_ptr<CPropertyPage> certPage = {},
                         std::unique_ptr<CPropertyPage> webSetPage = {});
  ~CKestrandView() override;

  // Builds the sheet and its first page, places it and sizes the frame.
  bool Create();
  // Texts, first fill and selection, centring of the frame.
  void OnInitialUpdate();

  // 0, or the error that stopped the fill (the holder is told).
  uint32_t FillDeviceList();
  void RefreshDevices() override;
  void ShowPinPage(const std::string& reader) override;
  // Selection changed (and after every fill).
  void OnSelectDevice();
  // Button 1013: refresh, then publish again every listed token.
  void OnRefreshButton() override;

  QComboBox* DeviceList() const { return list_; }
  // The reader an entry of the selector stands for (its text also shows the
  // token's label), and the entry of a reader (-1: not listed).
  QString ReaderAt(int index) const;
  int IndexOfReader(const QString& reader) const;
  QPushButton* RefreshButton() const { return refresh_; }
  QGroupBox* GroupBox() const { return group_; }
  CBXCSPSheet* Sheet() const { return sheet_.get(); }
  CDeviceInfoPage* DeviceInfoPage() { return &deviceInfo_; }
  CChangePINPage* PinPage() const { return pinPage_.get(); }
  CPropertyPage* CertPage() const { return certPage_.get(); }
  CPropertyPage* WebSetPage() const { return webPage_.get(); }

 signals:
  // The first fill has set the pages: the window around the view fits
  // itself to them now, before the view centres it.
  void PagesSettled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void addSorted(const QString& name);
  void adjustPages(uint32_t now, uint32_t before, uint32_t deviceCount);
  // The user-PIN attempts a token has after its PIN was set from defaults;
  // a counter below it is never drawn on by the automatic check.
  static constexpr uint32_t kStandardUserPinTries = 6;
  // Whether selecting this token may verify the default PIN by itself.
  bool mayVerifyDefaultPin(const std::string& name, const char* serial, bool& pinChanged);

  QGroupBox* group_;
  QComboBox* list_;
  QPushButton* refresh_;
  CDeviceInfoPage deviceInfo_;
  std::unique_ptr<CBXCSPSheet> sheet_;
  std::unique_ptr<CChangePINPage> pinPage_;
  std::unique_ptr<CPropertyPage> certPage_;
  std::unique_ptr<CPropertyPage> webPage_;
};
