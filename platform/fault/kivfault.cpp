/*
 * Each counted allocation advances a per-thread counter, which is then compared with the armed
 * position to decide whether that allocation fails.
 */
#include "kivfault.h"

namespace {
struct FaultState {
    long nth = 0;
    bool andAfter = false;
    long count = 0;
};
thread_local FaultState t_fault;
} // namespace

extern "C" {

void KivFaultArm(long nth, int andAfter) {
    t_fault.nth = nth > 0 ? nth : 0;
    t_fault.andAfter = andAfter != 0;
    t_fault.count = 0;
}

void KivFaultDisarm(void) { KivFaultArm(0, 0); }

long KivFaultCount(void) { return t_fault.count; }

int KivFaultHit(void) {
    FaultState& s = t_fault;
    ++s.count;
    // The count has already advanced here, so a disarmed thread still counts but never fails.
    if (s.nth == 0)
        return 0;
    return (s.count == s.nth || (s.andAfter && s.count > s.nth)) ? 1 : 0;
}
}
