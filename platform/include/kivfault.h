// Allocation-failure injection for tests.
//
// Every allocation site that tests can fail asks KivFaultHit() first. Counting is per
// thread, so the worker threads of other components never consume a test's failure.
// On POSIX the counter lives in the platform library and so covers BSTR, task memory,
// object and lock allocations of every module; on Windows each module carries its own
// counter and only the object layer's allocations ask it.
#pragma once

#if defined(_WIN32)
#define KIVFAULT_API
#else
#define KIVFAULT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Makes the nth counted allocation on this thread from now on fail (1 is the next one);
// with a non-zero andAfter, every allocation after it fails too. nth <= 0 disarms.
KIVFAULT_API void KivFaultArm(long nth, int andAfter);
// Stops failing and restarts the count.
KIVFAULT_API void KivFaultDisarm(void);
// Allocations counted on this thread since the last arm or disarm.
KIVFAULT_API long KivFaultCount(void);
// Counts one allocation; non-zero when it is to fail.
KIVFAULT_API int KivFaultHit(void);

#ifdef __cplusplus
}

// Disarms when it goes out of scope, so a failed assertion never leaves the switch armed.
struct KivFaultScope {
    KivFaultScope(long nth, bool andAfter) { KivFaultArm(nth, andAfter ? 1 : 0); }
    ~KivFaultScope() { KivFaultDisarm(); }
    KivFaultScope(const KivFaultScope&) = delete;
    KivFaultScope& operator=(const KivFaultScope&) = delete;
};
#endif
