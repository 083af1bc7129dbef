// Methods whose services are not built yet. Each service moves its methods
// out of this file into its own source file as it is implemented.
#include "chopalgate.h"
