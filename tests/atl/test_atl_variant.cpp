// CComVariant: what it holds after each way of filling it, deep copies against moves, that
// every owned string and interface is released exactly once, and failed copies.
#include "tests/atl/atl_test_support.h"

#include <kivfault.h>
#if !defined(_WIN32)
#include <kivcom.h>
#endif

#include <string>

namespace {

using Text = std::basic_string<OLECHAR>;

Text Of(BSTR b) {
    return b ? Text(b, SysStringLen(b)) : Text();
}

// The platform's live allocations, where it counts them: every test ends where it began.
class VariantTest : public AtlModuleTest {
protected:
    void SetUp() override {
        AtlModuleTest::SetUp();
#if !defined(_WIN32)
        blocks = KivComLiveAllocations();
#endif
    }
    void TearDown() override {
#if !defined(_WIN32)
        EXPECT_EQ(KivComLiveAllocations(), blocks) << "a string or a block was not released";
#endif
        AtlModuleTest::TearDown();
    }
    LONG blocks = 0;
};

const OLECHAR kWithNull[] = {'a', 0, 'b'};

} // namespace

TEST_F(VariantTest, FilledFromTexts) {
    CComVariant empty;
    EXPECT_EQ(V_VT(&empty), VT_EMPTY);

    CComVariant text(OLESTR("abc"));
    EXPECT_EQ(V_VT(&text), VT_BSTR);
    EXPECT_EQ(Of(V_BSTR(&text)), Text(OLESTR("abc")));

    // a null text is a string all the same: VT_BSTR with a null pointer
    CComVariant none(static_cast<LPCOLESTR>(nullptr));
    EXPECT_EQ(V_VT(&none), VT_BSTR);
    EXPECT_EQ(V_BSTR(&none), nullptr);

    // from a CComBSTR every character counts, also past an embedded null
    CComBSTR source(3, kWithNull);
    CComVariant whole(source);
    EXPECT_EQ(V_VT(&whole), VT_BSTR);
    EXPECT_NE(V_BSTR(&whole), source.m_str);
    EXPECT_EQ(Of(V_BSTR(&whole)), Text(kWithNull, 3));

    // assigning replaces (and releases) what was held
    whole = OLESTR("x");
    EXPECT_EQ(Of(V_BSTR(&whole)), Text(OLESTR("x")));
}

TEST_F(VariantTest, CopiesAreDeepAndSurviveTheirSource) {
    CComVariant* source = new CComVariant(OLESTR("abc"));
    CComVariant copy(*source);
    CComVariant assigned;
    assigned = static_cast<const VARIANT&>(*source);
    EXPECT_NE(V_BSTR(&copy), V_BSTR(source));
    EXPECT_NE(V_BSTR(&assigned), V_BSTR(source));
    delete source;
    EXPECT_EQ(Of(V_BSTR(&copy)), Text(OLESTR("abc")));
    EXPECT_EQ(Of(V_BSTR(&assigned)), Text(OLESTR("abc")));

    BSTR held = V_BSTR(&copy);
    const CComVariant& same = copy;
    copy = same; // assigning itself keeps its own string
    EXPECT_EQ(V_BSTR(&copy), held);

    // Copy reports instead of raising
    EXPECT_EQ(copy.Copy(nullptr), E_POINTER);
    VARIANT i4;
    VariantInit(&i4);
    V_VT(&i4) = VT_I4;
    V_I4(&i4) = 7;
    EXPECT_EQ(copy.Copy(&i4), S_OK);
    EXPECT_EQ(V_VT(&copy), VT_I4);
    EXPECT_EQ(V_I4(&copy), 7);
}

TEST_F(VariantTest, AttachAndDetachMoveWithoutACopy) {
    VARIANT raw;
    VariantInit(&raw);
    V_VT(&raw) = VT_BSTR;
    V_BSTR(&raw) = SysAllocString(OLESTR("moved"));
    BSTR b = V_BSTR(&raw);

    CComVariant v(OLESTR("old")); // released by Attach
    ASSERT_EQ(v.Attach(&raw), S_OK);
    EXPECT_EQ(V_VT(&raw), VT_EMPTY);
    EXPECT_EQ(V_BSTR(&v), b);

    VARIANT out;
    VariantInit(&out);
    V_VT(&out) = VT_BSTR;
    V_BSTR(&out) = SysAllocString(OLESTR("overwritten")); // released by Detach
    ASSERT_EQ(v.Detach(&out), S_OK);
    EXPECT_EQ(V_VT(&v), VT_EMPTY);
    EXPECT_EQ(V_BSTR(&out), b);
    EXPECT_EQ(v.Attach(nullptr), E_INVALIDARG);
    EXPECT_EQ(v.Detach(nullptr), E_POINTER);
    VariantClear(&out);
}

// An interface held counts once per holder and is released by Clear and by the holder's end.
TEST_F(VariantTest, InterfacesAreCountedAndReleased) {
    CComObject<CAtlTestObject>* object = nullptr;
    ASSERT_EQ(CComObject<CAtlTestObject>::CreateInstance(&object), S_OK);
    CComPtr<IUnknown> unknown(object->GetUnknown());
    ASSERT_EQ(RefCount(unknown), 1u);
    {
        CComVariant v;
        V_VT(&v) = VT_UNKNOWN;
        V_UNKNOWN(&v) = unknown;
        unknown.p->AddRef(); // the holder's reference
        CComVariant copy(v);
        EXPECT_EQ(RefCount(unknown), 3u);
        EXPECT_EQ(copy.Clear(), S_OK);
        EXPECT_EQ(V_VT(&copy), VT_EMPTY);
        EXPECT_EQ(RefCount(unknown), 2u);
    }
    EXPECT_EQ(RefCount(unknown), 1u);
}

TEST_F(VariantTest, FailedCopyRaisesAndHoldsTheError) {
#if defined(_WIN32)
    GTEST_SKIP() << "string allocations cannot be failed on this target";
#else
    CComVariant source(OLESTR("abc"));
    HRESULT thrown = S_OK;
    try {
        KivFaultScope fault(1, false);
        CComVariant copy(source);
        ADD_FAILURE() << "no exception";
    } catch (const CAtlException& e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, E_OUTOFMEMORY);

    CComVariant target(OLESTR("kept?"));
    thrown = S_OK;
    try {
        KivFaultScope fault(1, false);
        target = OLESTR("new");
    } catch (const CAtlException& e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, E_OUTOFMEMORY);
    EXPECT_EQ(V_VT(&target), VT_ERROR);
    EXPECT_EQ(V_ERROR(&target), E_OUTOFMEMORY);

    KivFaultScope fault(1, false);
    EXPECT_EQ(target.Copy(&source), E_OUTOFMEMORY);
#endif
}
