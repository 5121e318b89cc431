/*
 * Passes on the live block count that the COM layer keeps.
 */
#include "tests/sweep/SweepLive.h"

#include <kivcom.h>

long SweepLiveAllocations() {
    return KivComLiveAllocations();
}
