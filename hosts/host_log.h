// The hosts' logging categories: opalgate.host (command line) and
// opalgate.bridge (the web bridge). Off below warnings unless
// QT_LOGGING_RULES turns them on; events and codes only.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcOpalgateHost)
Q_DECLARE_LOGGING_CATEGORY(lcOpalgateBridge)
