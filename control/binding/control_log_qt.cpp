/*
 * Routes the control's log lines into the Qt category opalgate.control through one
 * process-lifetime sink.
 */
#include "control_log_qt.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOpalgateControl, "opalgate.control", QtWarningMsg)

namespace opalgate {
namespace {

class QtLog final : public LogSink {
 public:
  bool InfoEnabled() override { return lcOpalgateControl().isInfoEnabled(); }
  // Passing "%s" keeps any percent sign in the formatted line literal.
  void Info(const std::string& line) override { qCInfo(lcOpalgateControl, "%s", line.c_str()); }
};

}  // namespace

LogSink* QtLogSink() {
  static QtLog sink;
  return &sink;
}

}  // namespace opalgate
