// Task memory: CoTaskMemAlloc and friends over malloc.
#include <kivcom.h>
#include <kivfault.h>
#include <objbase.h>

#include <cstdlib>

#include "memory_live.h"

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
    if (KivFaultHit())
        return nullptr;
    // A request of zero bytes still gives a valid, distinct pointer.
    void* p = std::malloc(cb ? cb : 1);
    if (p)
        kivplat::CountAllocation();
    return p;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (!pv)
        return CoTaskMemAlloc(cb);
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    if (KivFaultHit())
        return nullptr; // the old block stays valid, as realloc leaves it
    return std::realloc(pv, cb);
}

void WINAPI CoTaskMemFree(LPVOID pv) {
    if (!pv)
        return;
    kivplat::CountRelease();
    std::free(pv);
}

LONG WINAPI KivComLiveAllocations(void) {
    return static_cast<LONG>(kivplat::LiveAllocations().load(std::memory_order_relaxed));
}
}
