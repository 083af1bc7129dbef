// The bridge's log: connection events, method names and result codes, one
// line each with the time. Never arguments or result values: they carry PINs
// and personal data.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace opalgate::bridge {

class BridgeLog {
 public:
  // Appends to `path`; an empty path, a file that cannot be opened, a
  // symbolic link anywhere on the path, a file with another name (hard
  // link), or anything but a regular file of this user logs nothing.
  explicit BridgeLog(const std::string& path);
  ~BridgeLog();
  BridgeLog(const BridgeLog&) = delete;
  BridgeLog& operator=(const BridgeLog&) = delete;

  bool Enabled() const { return file_ != nullptr; }
  // Any thread. What a log viewer would act on instead of showing is
  // written escaped: C0 controls and DEL as \xHH, bytes that are no UTF-8
  // as \xHH, C1 controls, line and paragraph separators and invisible or
  // bidirectional formatting characters as \u{XXXX}, the backslash as \\.
  void Write(std::string_view event);

  static std::string Escape(std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace opalgate::bridge
