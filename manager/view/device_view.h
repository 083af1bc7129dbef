// What the main window's device-change and tray handling asks of the device
// view. The composition root connects the frame's signals to it, so neither
// side includes the other.
#pragma once

#include <string>

class IDeviceView {
 public:
  virtual ~IDeviceView() = default;
  // WM_DEVICES_CHANGED: list the tokens again.
  virtual void RefreshDevices() = 0;
  // Button 1013: list again, then publish every token again.
  virtual void OnRefreshButton() = 0;
  // After a PIN-tag tip: select the token in `reader` (when listed) and turn
  // to its PIN page.
  virtual void ShowPinPage(const std::string& reader) = 0;
};
