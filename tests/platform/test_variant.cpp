// VARIANT clearing and copying for the types the project passes: the numbers, BSTR,
// interfaces (one reference each) and by-reference values (never owned).
#include <gtest/gtest.h>

#include <windows.h>

#include <kivfault.h>
#include <oleauto.h>

#include <cstring>

#include "platform_test_util.h"

#ifndef _WIN32
#include <kivcom.h>
#endif

using plat_test::CountingUnknown;
using plat_test::Narrow;

namespace {

// Exercises VariantInit, VariantClear and VariantCopy on plain values, strings, interfaces and
// by-reference values. Copy tests use Holder as the destination: it starts empty, because
// VariantCopy clears what the destination held, and its destructor clears it even when an ASSERT
// leaves the test early. Sources are bare VARIANTs, cleared by hand where they own something.
// Ownership is checked through CountingUnknown's addRefs and releases and, off Windows, by
// comparing KivComLiveAllocations before and after.
struct Holder {
    VARIANT v;
    Holder() { VariantInit(&v); }
    ~Holder() { VariantClear(&v); }
};

} // namespace

TEST(Variant, InitMakesEmpty) {
    VARIANT v;
    // VT_EMPTY is 0, so a zeroed VARIANT would pass even if VariantInit did nothing. The fill
    // makes sure that the tag is really written.
    std::memset(&v, 0xAB, sizeof v);
    VariantInit(&v);
    EXPECT_EQ(V_VT(&v), VT_EMPTY);
}

TEST(Variant, ClearFreesBstrAndEmpties) {
#ifndef _WIN32
    // Baseline for the check below: the string is allocated after this point, so an equal count
    // later means VariantClear freed it.
    LONG before = KivComLiveAllocations();
#endif
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(OLESTR("text"));
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(V_VT(&v), VT_EMPTY);
#ifndef _WIN32
    EXPECT_EQ(KivComLiveAllocations(), before);
#endif
    // A null BSTR is a valid (empty) value.
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = nullptr;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(V_VT(&v), VT_EMPTY);
}

TEST(Variant, ClearReleasesInterfaceOnce) {
    for (VARTYPE vt : {VARTYPE(VT_UNKNOWN), VARTYPE(VT_DISPATCH)}) {
        SCOPED_TRACE(vt);
        // A fresh counter for each type. The test itself never calls AddRef or Release on it, so
        // the counts come from VariantClear alone.
        CountingUnknown unk;
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = vt;
        V_UNKNOWN(&v) = &unk; // the same union member as pdispVal
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(unk.releases, 1);
        EXPECT_EQ(unk.addRefs, 0);
        EXPECT_EQ(V_VT(&v), VT_EMPTY);
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(unk.releases, 1); // an empty VARIANT owns nothing
    }
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_UNKNOWN;
    // A null interface pointer must clear without a call through it.
    V_UNKNOWN(&v) = nullptr;
    EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, ClearLeavesByRefTargetsAlone) {
    BSTR text = SysAllocString(OLESTR("still mine"));
    CountingUnknown unk;
    // A by-reference interface holds the address of a pointer variable, not the object's own
    // address, so the case table needs this variable to point at.
    IUnknown* punk = &unk;
    LONG number = 7;
    struct Case {
        VARTYPE vt;
        void* target;
    } cases[] = {
        {VT_BYREF | VT_BSTR, &text},
        {VT_BYREF | VT_UNKNOWN, &punk},
        {VT_BYREF | VT_I4, &number},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = c.vt;
        V_BYREF(&v) = c.target;
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(V_VT(&v), VT_EMPTY);
    }
    // The string, the reference count and the number must all have survived the three clears. The
    // test still owns the string and therefore frees it itself.
    EXPECT_EQ(plat_test::Whole(text), "still mine");
    EXPECT_EQ(unk.releases, 0);
    EXPECT_EQ(number, 7);
    SysFreeString(text);
}

TEST(Variant, ClearRejectsInvalidTypesAndTouchesNothing) {
    for (VARTYPE vt : {VARTYPE(15), VARTYPE(0x0FFF), VARTYPE(VT_BYREF | VT_EMPTY),
                       VARTYPE(VT_BYREF | VT_NULL)}) {
        SCOPED_TRACE(vt);
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = vt;
        V_I4(&v) = 1234;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
        // A refused clear keeps the tag, where a successful one would leave VT_EMPTY.
        EXPECT_EQ(V_VT(&v), vt);
    }
}

TEST(Variant, CopyOfPlainValuesKeepsTypeAndValue) {
    struct Case {
        VARTYPE vt;
        LONGLONG bits; // written through llVal, compared over the value's own size
        // Size 0 suits VT_EMPTY and VT_NULL, which carry no value: memcmp over no bytes passes,
        // and the type check alone decides.
        size_t size;
    } cases[] = {
        {VT_I1, 0x7F, 1},
        {VT_UI1, 0xFE, 1},
        {VT_I2, -2, 2},
        {VT_UI2, 0xFFFE, 2},
        {VT_I4, -123456, 4},
        {VT_UI4, 0xFFFFFFF0, 4},
        {VT_INT, 99, 4},
        {VT_UINT, 100, 4},
        {VT_BOOL, -1, 2},
        {VT_ERROR, E_FAIL, 4},
        {VT_I8, -1234567890123LL, 8},
        {VT_UI8, 0x0123456789ABCDEFLL, 8},
        {VT_R8, 0x400921FB54442D18LL, 8},
        {VT_DATE, 0x40E5F5C000000000LL, 8},
        {VT_R4, 0x40490FDB, 4},
        {VT_EMPTY, 0, 0},
        {VT_NULL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        VARIANT src;
        VariantInit(&src);
        V_VT(&src) = c.vt;
        // The value members share one union, so this one write fills the storage of whichever type
        // the tag names. Floating types get their raw bit pattern, which makes the comparison
        // exact, with no rounding.
        src.llVal = c.bits;
        Holder dst;
        EXPECT_EQ(VariantCopy(&dst.v, &src), S_OK);
        EXPECT_EQ(V_VT(&dst.v), c.vt);
        EXPECT_EQ(std::memcmp(&dst.v.llVal, &src.llVal, c.size), 0);
    }
}

TEST(Variant, CopyOfBstrIsANewEqualString) {
    static const OLECHAR text[] = {OLECHAR('a'), 0, OLECHAR('b')};
    VARIANT src;
    VariantInit(&src);
    V_VT(&src) = VT_BSTR;
    // The length is given because the text has a null in the middle. SysAllocString would stop
    // there and keep only 'a', and the test could not tell a counted copy from a terminated one.
    V_BSTR(&src) = SysAllocStringLen(text, 3);
    Holder dst;
    ASSERT_EQ(VariantCopy(&dst.v, &src), S_OK);
    ASSERT_EQ(V_VT(&dst.v), VT_BSTR);
    // A shared pointer would be freed twice, once when src is cleared and again by dst's
    // destructor.
    EXPECT_NE(V_BSTR(&dst.v), V_BSTR(&src));
    EXPECT_EQ(SysStringLen(V_BSTR(&dst.v)), 3u);
    EXPECT_EQ(plat_test::Whole(V_BSTR(&dst.v)), std::string("a\0b", 3));
    EXPECT_EQ(VariantClear(&src), S_OK); // the copy outlives its source
    EXPECT_EQ(plat_test::Whole(V_BSTR(&dst.v)), std::string("a\0b", 3));

#ifndef _WIN32
    // A null BSTR copies as null. (Wine's oleaut32 leaves the destination's old, freed
    // pointer in place here, so this part runs on POSIX only.)
    VARIANT nullText;
    VariantInit(&nullText);
    V_VT(&nullText) = VT_BSTR;
    V_BSTR(&nullText) = nullptr;
    // dst still holds the earlier copy, so this also covers replacing a live string with null.
    EXPECT_EQ(VariantCopy(&dst.v, &nullText), S_OK);
    EXPECT_EQ(V_VT(&dst.v), VT_BSTR);
    EXPECT_EQ(V_BSTR(&dst.v), nullptr);
#endif
}

TEST(Variant, CopyOfInterfaceAddsOneReference) {
    CountingUnknown unk;
    VARIANT src;
    VariantInit(&src);
    V_VT(&src) = VT_UNKNOWN;
    // Stored without AddRef and never cleared through src, so the counts below belong to the copy
    // alone.
    V_UNKNOWN(&src) = &unk;
    {
        // The inner block ends dst's life before the last check: its destructor must give back the
        // one reference that the copy took.
        Holder dst;
        ASSERT_EQ(VariantCopy(&dst.v, &src), S_OK);
        EXPECT_EQ(V_UNKNOWN(&dst.v), &unk);
        EXPECT_EQ(unk.addRefs, 1);
        EXPECT_EQ(unk.releases, 0);
    }
    EXPECT_EQ(unk.releases, 1);
}

TEST(Variant, CopyOfByRefCopiesThePointerOnly) {
    BSTR text = SysAllocString(OLESTR("referenced"));
    VARIANT src;
    VariantInit(&src);
    V_VT(&src) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&src) = &text;
    Holder dst;
    ASSERT_EQ(VariantCopy(&dst.v, &src), S_OK);
    EXPECT_EQ(V_VT(&dst.v), VT_BYREF | VT_BSTR);
    // Both VARIANTs hold the address of the same BSTR variable. No string was duplicated, so
    // clearing dst must leave the text readable.
    EXPECT_EQ(V_BSTRREF(&dst.v), &text);
    EXPECT_EQ(VariantClear(&dst.v), S_OK);
    EXPECT_EQ(plat_test::Whole(text), "referenced");
    SysFreeString(text);
}

TEST(Variant, CopyClearsTheDestinationFirst) {
    CountingUnknown held;
    Holder dst;
    V_VT(&dst.v) = VT_UNKNOWN;
    V_UNKNOWN(&dst.v) = &held;
    VARIANT src;
    VariantInit(&src);
    V_VT(&src) = VT_I4;
    V_I4(&src) = 5;
    ASSERT_EQ(VariantCopy(&dst.v, &src), S_OK);
    // The release comes from VariantCopy. dst is a VT_I4 from then on, so its destructor does not
    // release the object again.
    EXPECT_EQ(held.releases, 1);
    EXPECT_EQ(V_VT(&dst.v), VT_I4);
    EXPECT_EQ(V_I4(&dst.v), 5);
}

TEST(Variant, CopyOntoItselfKeepsTheValue) {
    Holder v;
    V_VT(&v.v) = VT_BSTR;
    V_BSTR(&v.v) = SysAllocString(OLESTR("self"));
    // Since a copy clears its destination first, copying a VARIANT onto itself must be recognised,
    // or the string would be freed before it is read.
    EXPECT_EQ(VariantCopy(&v.v, &v.v), S_OK);
    ASSERT_EQ(V_VT(&v.v), VT_BSTR);
    EXPECT_EQ(plat_test::Whole(V_BSTR(&v.v)), "self");
}

TEST(Variant, VariantByValueOwnsNothing) {
    VARIANT v;
    VariantInit(&v);
    // Without VT_BYREF this tag is accepted by both copy and clear, and there is nothing behind it
    // to free.
    V_VT(&v) = VT_VARIANT;
    Holder dst;
    EXPECT_EQ(VariantCopy(&dst.v, &v), S_OK);
    EXPECT_EQ(V_VT(&dst.v), VT_VARIANT);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(V_VT(&v), VT_EMPTY);
}

TEST(Variant, CopyRejectsInvalidSource) {
    VARIANT src;
    VariantInit(&src);
    V_VT(&src) = 15;
    Holder dst;
    // A tag that VariantClear refuses must be refused in the source of a copy as well.
    EXPECT_EQ(VariantCopy(&dst.v, &src), DISP_E_BADVARTYPE);
}

#ifndef _WIN32
TEST(Variant, FailedBstrCopyReportsOutOfMemoryAndLeaksNothing) {
    LONG before = KivComLiveAllocations();
    {
        VARIANT src;
        VariantInit(&src);
        V_VT(&src) = VT_BSTR;
        V_BSTR(&src) = SysAllocString(OLESTR("text"));
        Holder dst;
        V_VT(&dst.v) = VT_BSTR;
        V_BSTR(&dst.v) = SysAllocString(OLESTR("old"));
        {
            // Both strings are allocated before this scope opens, so the failure falls on the
            // allocation for the new string.
            KivFaultScope fail(1, false);
            EXPECT_EQ(VariantCopy(&dst.v, &src), E_OUTOFMEMORY);
        }
        // The old string was already freed when the allocation failed. The destination must
        // therefore end up empty, or its destructor would free that string a second time.
        EXPECT_EQ(V_VT(&dst.v), VT_EMPTY);
        VariantClear(&src);
    }
    // Read after the block, when dst's destructor has run and src has been cleared.
    EXPECT_EQ(KivComLiveAllocations(), before);
}
#endif
