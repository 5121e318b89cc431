// BSTR allocation: the byte-length prefix, the terminator, embedded nulls, null sources.
#include <gtest/gtest.h>

#include <windows.h>

#include <kivfault.h>
#include <oleauto.h>

#include <cstring>

#include "platform_test_util.h"

#ifndef _WIN32
#include <kivcom.h>
#endif

using plat_test::Narrow;

namespace {

// Tests BSTRs from the outside, through the length functions, and from the inside, through the raw
// memory around the text. PrefixOf copies the four bytes just before the first character, where
// the byte length is stored. Most strings are handed to a Bstr holder, but the reallocation tests
// keep a plain variable because the call may replace the pointer. The tests outside Windows also
// compare the count of live allocations and force allocations to fail.
uint32_t PrefixOf(BSTR b) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const char*>(b) - sizeof n, sizeof n);
    return n;
}

// Frees the BSTR it holds when the test ends, pass or fail.
struct Bstr {
    BSTR b = nullptr;
    explicit Bstr(BSTR x) : b(x) {}
    ~Bstr() { SysFreeString(b); }
    // A copy would free the same string twice.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

} // namespace

TEST(Bstr, LengthPrefixAndTerminatorForEachAllocator) {
    static const OLECHAR text[] = OLESTR("hello");
    // The expected length is in characters and is scaled to bytes for the byte count and the
    // prefix. The byte-length row asks for 8 bytes and so expects 4 characters.
    struct Case {
        const char* name;
        BSTR b;
        UINT chars;
    } cases[] = {
        {"SysAllocString", SysAllocString(text), 5},
        {"SysAllocStringLen prefix", SysAllocStringLen(text, 3), 3},
        {"SysAllocStringLen empty", SysAllocStringLen(text, 0), 0},
        {"SysAllocString empty", SysAllocString(OLESTR("")), 0},
        {"SysAllocStringByteLen", SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), 8), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes ownership before the first assertion, so a failed check still frees this row's
        // string.
        Bstr holder(c.b);
        ASSERT_NE(c.b, nullptr);
        EXPECT_EQ(SysStringLen(c.b), c.chars);
        EXPECT_EQ(SysStringByteLen(c.b), c.chars * sizeof(OLECHAR));
        EXPECT_EQ(PrefixOf(c.b), c.chars * sizeof(OLECHAR));
        EXPECT_EQ(c.b[c.chars], 0);
        EXPECT_EQ(std::memcmp(c.b, text, c.chars * sizeof(OLECHAR)), 0);
    }
}

TEST(Bstr, OddByteLengthKeepsExactBytesAndIsTerminated) {
    Bstr b(SysAllocStringByteLen("abc", 3));
    ASSERT_NE(b.b, nullptr);
    EXPECT_EQ(SysStringByteLen(b.b), 3u);
    // Three bytes divided by a two-byte character give 1; the odd byte shows only in the byte
    // length.
    EXPECT_EQ(SysStringLen(b.b), 1u); // whole characters only
    const char* bytes = reinterpret_cast<const char*>(b.b);
    EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
    EXPECT_EQ(bytes[3], 0);
}

TEST(Bstr, EmbeddedNullsAreKept) {
    static const OLECHAR text[] = {OLECHAR('a'), 0, OLECHAR('b'), 0, OLECHAR('c')};
    // The explicit count is needed because the array has nulls inside it and no terminator at its
    // end.
    Bstr b(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), 5));
    ASSERT_NE(b.b, nullptr);
    EXPECT_EQ(SysStringLen(b.b), 5u);
    EXPECT_EQ(plat_test::Units(b.b, 5),
              plat_test::Units(reinterpret_cast<const OLECHAR*>(text), 5));
    EXPECT_EQ(b.b[5], 0);

    // A copy through SysAllocString stops at the first null; the length form does not.
    Bstr first(SysAllocString(b.b));
    EXPECT_EQ(SysStringLen(first.b), 1u);
    Bstr whole(SysAllocStringLen(b.b, SysStringLen(b.b)));
    EXPECT_EQ(SysStringLen(whole.b), 5u);
    // The expected string also needs its length of 5, or it would end at the first null.
    EXPECT_EQ(plat_test::Whole(whole.b), std::string("a\0b\0c", 5));
}

TEST(Bstr, NullSourceWithLengthGivesTerminatedBufferOfThatLength) {
    Bstr chars(SysAllocStringLen(nullptr, 10));
    ASSERT_NE(chars.b, nullptr);
    EXPECT_EQ(SysStringLen(chars.b), 10u);
    // Only the terminator is checked, since without a source the characters before it have no
    // promised contents.
    EXPECT_EQ(chars.b[10], 0);
    for (int i = 0; i < 10; ++i)
        chars.b[i] = OLECHAR('x'); // the buffer is writable to its full length

    Bstr bytes(SysAllocStringByteLen(nullptr, 7));
    ASSERT_NE(bytes.b, nullptr);
    EXPECT_EQ(SysStringByteLen(bytes.b), 7u);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes.b)[7], 0);
}

TEST(Bstr, NullBstrIsEmptyAndFreeingItIsHarmless) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

TEST(Bstr, ReAllocReplacesTextAndLength) {
    BSTR b = SysAllocString(OLESTR("short"));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(SysReAllocString(&b, OLESTR("a longer text")));
    EXPECT_EQ(plat_test::Whole(b), "a longer text");
    EXPECT_EQ(SysStringLen(b), 13u);

    // Only 2 of the 3 source characters are asked for, so the result is "xy" with the terminator
    // where the "z" would be.
    ASSERT_TRUE(SysReAllocStringLen(&b, OLESTR("xyz"), 2));
    EXPECT_EQ(plat_test::Whole(b), "xy");
    EXPECT_EQ(b[2], 0);

    // From a null BSTR, re-allocation simply allocates.
    BSTR fresh = nullptr;
    ASSERT_TRUE(SysReAllocStringLen(&fresh, OLESTR("abc"), 3));
    EXPECT_EQ(plat_test::Whole(fresh), "abc");
    SysFreeString(fresh);
    SysFreeString(b);
}

#ifndef _WIN32
TEST(Bstr, LiveCountFollowsAllocationAndFree) {
    LONG before = KivComLiveAllocations();
    BSTR a = SysAllocString(OLESTR("a"));
    BSTR b = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(KivComLiveAllocations(), before + 2);
    ASSERT_TRUE(SysReAllocString(&a, OLESTR("longer")));
    // Reallocation swaps one string for another, so the count is still two above the start.
    EXPECT_EQ(KivComLiveAllocations(), before + 2);
    SysFreeString(a);
    SysFreeString(b);
    EXPECT_EQ(KivComLiveAllocations(), before);
}

TEST(Bstr, InjectedFailureFailsEachAllocatorAndKeepsTheOldString) {
    LONG before = KivComLiveAllocations();
    {
        // The scope covers three allocations and each must fail, so one failure alone would not be
        // enough here.
        KivFaultScope fail(1, true);
        EXPECT_EQ(SysAllocString(OLESTR("x")), nullptr);
        EXPECT_EQ(SysAllocStringLen(OLESTR("x"), 1), nullptr);
        EXPECT_EQ(SysAllocStringByteLen("x", 1), nullptr);
    }
    // Allocated between the failure scopes, so that there is a real string for the failed
    // reallocations to leave alone.
    BSTR b = SysAllocString(OLESTR("keep"));
    ASSERT_NE(b, nullptr);
    {
        KivFaultScope fail(1, false);
        EXPECT_FALSE(SysReAllocString(&b, OLESTR("replacement")));
    }
    EXPECT_EQ(plat_test::Whole(b), "keep");
    {
        KivFaultScope fail(1, false);
        // A null source with a length takes the same rule: on failure, b still points to the old
        // text.
        EXPECT_FALSE(SysReAllocStringLen(&b, nullptr, 100));
    }
    EXPECT_EQ(plat_test::Whole(b), "keep");
    SysFreeString(b);
    // Equal counts show that the failed calls left no allocation behind.
    EXPECT_EQ(KivComLiveAllocations(), before);
}

TEST(Bstr, ReAllocFromInsideTheOldString) {
    BSTR b = SysAllocString(OLESTR("hello world"));
    ASSERT_NE(b, nullptr);
    // The source is the "world" part of the very string being replaced, so its 5 characters must
    // be copied before the old buffer is freed.
    ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));
    EXPECT_EQ(plat_test::Whole(b), "world");
    SysFreeString(b);
}

TEST(Bstr, OversizedLengthFailsInsteadOfWrapping) {
    // At two bytes each, 0x80000000 characters need 0x100000000 bytes, which wraps to 0 in 32
    // bits; a wrapped size would yield a tiny buffer with a huge length.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    // Here the byte count itself fits in 32 bits, but adding room for the prefix and terminator
    // would wrap.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}
#endif
