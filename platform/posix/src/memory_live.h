// The live-allocation count of BSTRs and task-memory blocks. Private to the platform
// library; read through KivComLiveAllocations().
#pragma once

#include <atomic>

namespace kivplat {

inline std::atomic<long>& LiveAllocations() {
    static std::atomic<long> count{0};
    return count;
}
inline void CountAllocation() {
    LiveAllocations().fetch_add(1, std::memory_order_relaxed);
}
inline void CountRelease() {
    LiveAllocations().fetch_sub(1, std::memory_order_relaxed);
}

} // namespace kivplat
