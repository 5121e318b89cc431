// The one allocation for element arrays of the component, and its matching release.
//
// Every element array that changes hands (the decoded data of UnpackData, the copy that an
// enumerator makes of another's elements) comes from KivAllocElements and goes back
// through KivFreeElements, so whichever side ends up owning an array frees it the same
// way. The memory is task memory; on POSIX its allocations can be failed on purpose in
// tests like every other allocation of the platform.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// An array of n elements, or null when it cannot be had: out of memory, or n elements
// would not fit in the address space. n = 0 gives a valid non-null block of no elements
// (an empty array is an array: an enumerator over it is filled). The bytes are not set.
template <class T> T* KivAllocElements(std::size_t n) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "element arrays hold plain records: no constructor or destructor runs");
    if (n > SIZE_MAX / sizeof(T))
        return nullptr;
    // One byte for the empty array, so that it is a block of its own on every platform.
    std::size_t bytes = n == 0 ? 1 : n * sizeof(T);
    return static_cast<T*>(CoTaskMemAlloc(bytes));
}

// Releases an array from KivAllocElements; null is ignored.
inline void KivFreeElements(void* elements) noexcept {
    if (elements)
        CoTaskMemFree(elements);
}
