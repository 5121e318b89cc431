// Task memory and the allocation-failure switch.
#include <gtest/gtest.h>

#include <windows.h>

#include <kivfault.h>
#include <objbase.h>

#include <cstring>

#ifndef _WIN32
#include <kivcom.h>
#endif

TEST(TaskMemory, AllocReallocFree) {
    char* p = static_cast<char*>(CoTaskMemAlloc(16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    p = static_cast<char*>(CoTaskMemRealloc(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0); // contents survive growth
    CoTaskMemFree(p);
    // Freeing null is allowed and does nothing.
    CoTaskMemFree(nullptr);

    void* zero = CoTaskMemAlloc(0);
    EXPECT_NE(zero, nullptr); // a zero-byte request still gives a valid pointer
    CoTaskMemFree(zero);

    // With a null block, reallocation acts as a plain allocation, and its result must be freed
    // like any other.
    void* fromNull = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(fromNull, nullptr);
    CoTaskMemFree(fromNull);
}

#ifndef _WIN32
TEST(TaskMemory, LiveCountAndInjectedFailure) {
    LONG before = KivComLiveAllocations();
    void* a = CoTaskMemAlloc(8);
    EXPECT_EQ(KivComLiveAllocations(), before + 1);
    // The count is of blocks, not bytes, so growing one block leaves it unchanged.
    a = CoTaskMemRealloc(a, 100);
    EXPECT_EQ(KivComLiveAllocations(), before + 1);
    {
        KivFaultScope fail(1, true);
        EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
        // The result is deliberately not stored in a: after a failed reallocation the old pointer
        // is still the one that must be freed.
        EXPECT_EQ(CoTaskMemRealloc(a, 1000), nullptr); // the old block stays valid
    }
    EXPECT_EQ(KivComLiveAllocations(), before + 1);
    // Here null does not mean failure. The block is gone, and a must not be freed again.
    EXPECT_EQ(CoTaskMemRealloc(a, 0), nullptr); // size 0 frees
    EXPECT_EQ(KivComLiveAllocations(), before);
}
#endif
