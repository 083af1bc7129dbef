// Kestrand's logging categories. Off below warnings unless QT_LOGGING_RULES
// turns them on (for example "kestrand.*.info=true"): Kestrand stays quiet
// in normal use. Lines carry events and codes only, never a PIN, a key or a
// certificate.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcKestrandApp)     // kestrand.app: start-up, binding, exit
Q_DECLARE_LOGGING_CATEGORY(lcKestrandDevice)  // kestrand.device: tokens inserted and removed
