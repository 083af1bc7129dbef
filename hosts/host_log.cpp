/*
 * Defines the two logging categories, each on for warnings and above by default.
 */
#include "host_log.h"

Q_LOGGING_CATEGORY(lcOpalgateHost, "opalgate.host", QtWarningMsg)
Q_LOGGING_CATEGORY(lcOpalgateBridge, "opalgate.bridge", QtWarningMsg)
