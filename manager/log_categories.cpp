/*
 * Defines both categories, showing warnings and above unless rules change them.
 */
#include "log_categories.h"

Q_LOGGING_CATEGORY(lcKestrandApp, "kestrand.app", QtWarningMsg)
Q_LOGGING_CATEGORY(lcKestrandDevice, "kestrand.device", QtWarningMsg)
