/*
 * Defines the opalgate.control logging category, with messages below warning level off by default.
 */
#include "control_log.h"

Q_LOGGING_CATEGORY(lcOpalgateControl, "opalgate.control", QtWarningMsg)
