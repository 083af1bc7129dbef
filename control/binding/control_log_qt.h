// The control's log lines in the Qt logging category opalgate.control. Off
// below warnings unless QT_LOGGING_RULES turns it on
// ("opalgate.control.info=true").
#pragma once

#include "control_log.h"

namespace opalgate {

// The sink for SetLogSink; lives as long as the process.
LogSink* QtLogSink();

}  // namespace opalgate
