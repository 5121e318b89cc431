#include "tests/sweep/SweepLive.h"

// oleaut32 keeps no count a program can read; leaks there show under OANOCACHE with the
// system's own tools, and the module's lock count shows every object left behind.
long SweepLiveAllocations() {
    return -1;
}
