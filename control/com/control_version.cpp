// The control module's own version resource; kept in the module's own
// sources so the link always carries it. The same version as GetCntlVersion.
#include "version_resource.h"

KS_VERSION_RESOURCE(2, 0, 2013, 4231);
