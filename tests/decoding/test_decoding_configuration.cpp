// Decoding configuration answers: the text handed on as a new string, up to its first null.
#include "tests/support/KivUnitFixture.h"

#include <kivfault.h>

namespace {

using Decoder = HRESULT (*)(IKivIOUnit2*, VARIANT*, BSTR*);
// Giving both decoders one free-function shape lets a suite carry the decoder as a plain function
// pointer, and lets the name generator further down compare it with &First.
HRESULT First(IKivIOUnit2* u, VARIANT* v, BSTR* out) {
    return u->UnpackConfiguration(v, out);
}
HRESULT Second(IKivIOUnit2* u, VARIANT* v, BSTR* out) {
    return u->UnpackConfiguration2(v, out);
}

// A non-null value with no string behind it, so it must not be read or freed. Preset in an
// out-parameter, it tells a decoder that wrote null from one that wrote nothing.
BSTR Marker() {
    return reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x10));
}

} // namespace

class ConfigDecoding : public UnitFixture, public ::testing::WithParamInterface<Decoder> {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        ASSERT_EQ(unit->QueryInterface(IID_IKivIOUnit2, reinterpret_cast<void**>(&unit2)), S_OK);
    }
    void TearDown() override {
        // gtest destroys the fixture's members after TearDown returns, so without this line the
        // reference would still be held while the base tears down.
        unit2.Release();
        UnitFixture::TearDown();
    }
    HRESULT Decode(VARIANT* v, BSTR* out) { return GetParam()(unit2, v, out); }
    CComPtr<IKivIOUnit2> unit2;
};

struct CopyCase {
    std::u16string stored; // the BSTR's whole content
    std::u16string copied;
};

TEST_P(ConfigDecoding, CopiesTextUpToFirstNull) {
    ASSERT_EQ(Bind(), S_OK);
    // The explicit length 9 (4 + 1 + 4) keeps the embedded null and the text behind it in the
    // stored string; only the first 4 characters may come back.
    const CopyCase cases[] = {{u"<unit name=\"u1\"/>", u"<unit name=\"u1\"/>"},
                              {u"", u""},
                              {std::u16string(u"<a/>\0<b/>", 9), u"<a/>"}};
    for (const CopyCase& c : cases) {
        VARIANT v = KivBstrVariant(c.stored);
        BSTR original = V_BSTR(&v);
        BSTR out = Marker();
        EXPECT_EQ(Decode(&v, &out), S_OK);
        // This holds for the empty text too: it must come back as an allocated string of length 0,
        // unlike the null string in the next test.
        ASSERT_NE(out, nullptr);
        // The copy must be a string of its own, because the loop ends by freeing out and then
        // clearing v, which would otherwise free the same string twice.
        EXPECT_NE(out, original);
        EXPECT_EQ(SysStringLen(out), c.copied.size());
        EXPECT_EQ(KivText(out, SysStringLen(out)), c.copied);
        EXPECT_EQ(V_VT(&v), VT_BSTR);
        EXPECT_EQ(V_BSTR(&v), original);
        SysFreeString(out);
        VariantClear(&v);
    }
}

TEST_P(ConfigDecoding, NullStringGivesNull) {
    ASSERT_EQ(Bind(), S_OK);
    VARIANT v;
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = nullptr;
    BSTR out = Marker();
    EXPECT_EQ(Decode(&v, &out), S_OK);
    EXPECT_EQ(out, nullptr);
}

struct ConfigFail {
    const char* name;
    int variant; // 0 null pData, 1 VT_BSTR "<x/>", 2 VT_I4, 3 VT_BSTR|VT_BYREF
    bool nullOut;
    bool unbound;
    HRESULT expected;
    const char* message;
};

// Both decoders share every message; each reports from its own lines.
TEST_P(ConfigDecoding, MessagesSharedTagsOwn) {
    ASSERT_EQ(Bind(), S_OK);
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = 3;
    BSTR out = Marker();
    EXPECT_EQ(unit2->UnpackConfiguration(&v, &out), E_INVALIDARG);
    // Taken before the second call, so that the two reports can be compared side by side.
    KivTaggedText first = Tags();
    EXPECT_EQ(unit2->UnpackConfiguration2(&v, &out), E_INVALIDARG);
    KivTaggedText second = Tags();
    EXPECT_EQ(first.message, u"UnpackConfiguration. Non-BSTR VARIANT.");
    EXPECT_EQ(second.message, first.message);
    ASSERT_EQ(first.lines.size(), 1u);
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_NE(first.lines[0], second.lines[0]);
}

// gtest expands this when it registers tests, so it also covers the ConfigDecoding tests defined
// further down.
INSTANTIATE_TEST_SUITE_P(BothDecoders, ConfigDecoding, ::testing::Values(&First, &Second));

class ConfigFailures : public UnitFixture,
                       public ::testing::WithParamInterface<std::tuple<Decoder, ConfigFail>> {};

TEST_P(ConfigFailures, StatusMessageAndOut) {
    const auto& [decode, r] = GetParam();
    if (!r.unbound) {
        ASSERT_EQ(Bind(), S_OK);
    }
    CComPtr<IKivIOUnit2> unit2;
    ASSERT_EQ(unit->QueryInterface(IID_IKivIOUnit2, reinterpret_cast<void**>(&unit2)), S_OK);
    // Allocated for each row, even those that pass no string. The VARIANT merely borrows it, so
    // the test frees it once at the end and does not call VariantClear.
    BSTR text = KivAllocBstr(u"<x/>");
    VARIANT v;
    VariantInit(&v);
    if (r.variant == 1) {
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = text;
    } else if (r.variant == 2) {
        V_VT(&v) = VT_I4;
    } else if (r.variant == 3) {
        V_VT(&v) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&v) = &text;
    }
    BSTR out = Marker();
    EXPECT_EQ(decode(unit2, r.variant ? &v : nullptr, r.nullOut ? nullptr : &out), r.expected);
    EXPECT_TRUE(IsOwnReport(Text(), r.message));
    // Every path past the pointer test leaves null, replacing what the caller had there.
    EXPECT_EQ(out, r.nullOut ? Marker() : nullptr);
    SysFreeString(text);
}

// Two decoders times nine rows give 18 tests. The rows also pin the order of the checks: null
// out-pointer, null VARIANT, wrong type, then unbound object. NullOutUnbound breaks three of these
// rules at once and must still answer E_POINTER.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFailures,
    ::testing::Combine(
        ::testing::Values(&First, &Second),
        ::testing::Values(ConfigFail{"NullOut", 1, true, false, E_POINTER, ""},
                          ConfigFail{"NullOutAndVariant", 0, true, false, E_POINTER, ""},
                          ConfigFail{"NullOutUnbound", 0, true, true, E_POINTER, ""},
                          ConfigFail{"NullVariant", 0, false, false, E_INVALIDARG,
                                     "UnpackConfiguration. VARIANT is NULL"},
                          ConfigFail{"I4", 2, false, false, E_INVALIDARG,
                                     "UnpackConfiguration. Non-BSTR VARIANT."},
                          ConfigFail{"ByRef", 3, false, false, E_INVALIDARG,
                                     "UnpackConfiguration. Non-BSTR VARIANT."},
                          ConfigFail{"Unbound", 1, false, true, E_ABORT,
                                     "KivIOUnit used before Initialized"},
                          ConfigFail{"NullVariantBeatsUnbound", 0, false, true, E_INVALIDARG,
                                     "UnpackConfiguration. VARIANT is NULL"},
                          ConfigFail{"I4BeatsUnbound", 2, false, true, E_INVALIDARG,
                                     "UnpackConfiguration. Non-BSTR VARIANT."})),
    [](const auto& info) {
        // The prefix keeps names unique, as gtest requires: the row NullOut becomes FirstNullOut
        // and SecondNullOut.
        return std::string(std::get<0>(info.param) == &First ? "First" : "Second") +
               std::get<1>(info.param).name;
    });

#ifndef _WIN32
TEST_P(ConfigDecoding, FailedCopyLeavesNull) {
    ASSERT_EQ(Bind(), S_OK);
    VARIANT v = KivBstrVariant(u"<x/>");
    BSTR out = Marker();
    HRESULT hr;
    {
        // The input string is allocated before this block, so the first allocation to fail is one
        // made by the decoder. The block ends the fault before the checks run.
        KivFaultScope fault(1, false);
        hr = Decode(&v, &out);
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(IsOwnReport(Text(), ""));
    VariantClear(&v);
}
#endif
