// The control's logging category, opalgate.control: binding and method
// failure codes. Off below warnings unless QT_LOGGING_RULES turns it on
// ("opalgate.control.info=true"); never a PIN, a key or a certificate.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcOpalgateControl)
