// GUID texts: the braced upper-case form, parsing, and task-memory strings.
#include <gtest/gtest.h>

#include <windows.h>

#include <kivfault.h>
#include <objbase.h>

#include "platform_test_util.h"

#ifndef _WIN32
#include <kivcom.h>
#endif

using plat_test::Narrow;

namespace {

// The sixteen bytes all differ, so a swapped byte or field order shows up in the text.
const GUID kSample = {0x1A2B3C4D, 0x5E6F, 0x7A8B, {0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};
const char kSampleText[] = "{1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6D}";

} // namespace

TEST(Guid, StringFromGuid2WritesBracedUpperCase) {
    WCHAR buf[64];
    // 39 is the count with the terminator: 2 braces, 32 hex digits and 4 hyphens make 38
    // characters, plus 1. A buffer of exactly 39, as used below, is therefore just enough.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 64), 39);
    EXPECT_EQ(Narrow(buf), kSampleText);
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, buf, 39), 39);
    EXPECT_EQ(Narrow(buf), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0); // no room for the terminator
}

TEST(Guid, RoundTripThroughText) {
    // The null GUID is included because its all-zero fields must keep their leading zeros to give
    // a text of full length.
    for (const GUID& g : {kSample, IID_IUnknown, IID_IClassFactory, GUID_NULL}) {
        WCHAR buf[39];
        ASSERT_EQ(StringFromGUID2(g, buf, 39), 39);
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(buf, &clsid), S_OK);
        EXPECT_TRUE(IsEqualGUID(clsid, g));
        IID iid;
        EXPECT_EQ(IIDFromString(buf, &iid), S_OK);
        EXPECT_TRUE(iid == g);
    }
}

TEST(Guid, LowerCaseHexIsAccepted) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(OLESTR("{1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d}"), &clsid), S_OK);
    EXPECT_TRUE(clsid == kSample);
}

TEST(Guid, MalformedBracedTextIsABadClassString) {
    const WCHAR* bad[] = {
        OLESTR("{1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6}"),   // a digit short
        OLESTR("{1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6DD}"), // a digit too many
        OLESTR("{1A2B3C4G-5E6F-7A8B-9C0D-1E2F3A4B5C6D}"),  // not hex
        OLESTR("{1A2B3C4D+5E6F-7A8B-9C0D-1E2F3A4B5C6D}"),  // wrong separator
        OLESTR("{1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6D"),   // no closing brace
        OLESTR("{}"),
    };
    for (const WCHAR* text : bad) {
        SCOPED_TRACE(Narrow(text));
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
    }
}

TEST(Guid, IidTextMustBeBraced) {
    IID iid;
    // The same kind of malformed text gives E_INVALIDARG here but CO_E_CLASSSTRING from
    // CLSIDFromString, so callers cannot share one error check.
    EXPECT_EQ(IIDFromString(OLESTR("00000000-0000-0000-C000-000000000046"), &iid), E_INVALIDARG);
    EXPECT_EQ(IIDFromString(OLESTR("{zz}"), &iid), E_INVALIDARG);
    CLSID clsid;
    // Null text is no error for a class id; it yields the null identifier.
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_NULL);
}

TEST(Guid, UnknownProgIdIsABadClassString) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(OLESTR("Kiv.NoSuchProgId.1"), &clsid), CO_E_CLASSSTRING);
}

TEST(Guid, StringFromClsidGivesTaskMemory) {
#ifndef _WIN32
    // The count is compared with its earlier value and not with 0, as other blocks may be live
    // already.
    LONG before = KivComLiveAllocations();
#endif
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Narrow(text), kSampleText);
    // The caller owns the returned string and frees it with CoTaskMemFree, which must happen
    // before text is reused for the next one.
    CoTaskMemFree(text);
    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    EXPECT_EQ(Narrow(text), "{00000000-0000-0000-C000-000000000046}");
    CoTaskMemFree(text);
#ifndef _WIN32
    EXPECT_EQ(KivComLiveAllocations(), before);
    // Makes the next allocation fail, which here is the one for the string. The scope is opened
    // after the successful calls and the count check so that it does not disturb them.
    KivFaultScope fail(1, false);
    // text still holds the address freed above and is cleared first, so that the check below does
    // not see that old value.
    text = nullptr;
    EXPECT_EQ(StringFromCLSID(kSample, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
#endif
}

TEST(Guid, WellKnownIdentifiersAndUuidof) {
    EXPECT_TRUE(IsEqualIID(__uuidof(IUnknown), IID_IUnknown));
    EXPECT_TRUE(IsEqualIID(__uuidof(IClassFactory), IID_IClassFactory));
    // The pointer stays null because __uuidof needs just the static type of the expression.
    IClassFactory* factory = nullptr;
    EXPECT_TRUE(IsEqualIID(__uuidof(*factory), IID_IClassFactory));
    EXPECT_TRUE(IsEqualGUID(IID_NULL, GUID_NULL));
    EXPECT_FALSE(IID_IUnknown == IID_IClassFactory);
    EXPECT_TRUE(IID_IUnknown != IID_IClassFactory);
}
