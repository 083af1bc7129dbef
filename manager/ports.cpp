/*
 * Sends fixed waits to the platform clock, so a test clock can skip them.
 */
#include "ports.h"

#include "platform/clock.h"

void WaitMs(unsigned ms) { plat::CurrentClock().SleepMs(ms); }
