// The control's log: binding and method failure codes, never a PIN, a key or
// a certificate. The control itself writes nowhere; the module sends the
// lines where it starts (the Qt category opalgate.control, see
// control_log_qt.h). Without a sink they are dropped.
#pragma once

#include <string>

namespace opalgate {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether information lines are wanted at all; asked before one is built.
  virtual bool InfoEnabled() = 0;
  virtual void Info(const std::string& line) = 0;
};

// Replaces the sink (null: lines are dropped). Not owned.
void SetLogSink(LogSink* sink);

// True when an information line would go anywhere.
bool LogInfoEnabled();
// A printf-style information line.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace opalgate
