// Decoding state and property answers: the letter tables and the failure table, each row
// checking the status, the message and which out-values were written.
#include "tests/support/KivUnitFixture.h"

#include <cstring>

namespace {

// Out-values are preset to this pattern, which no decoder writes.
constexpr LONG kMarker = 0x5A5A5A5A;

// Copying bytes puts the pattern into an enum without naming it as an enumerator. E must be at
// least as large as a LONG, since that many bytes are written.
template <class E> void Preset(E& e) {
    std::memcpy(&e, &kMarker, sizeof(kMarker));
}
// The counterpart of Preset: it reads the same bytes back as a LONG, so enums and the ULONG count
// can all be compared with kMarker.
template <class E> LONG Raw(const E& e) {
    LONG v;
    std::memcpy(&v, &e, sizeof(v));
    return v;
}

struct Outs {
    KivIOUnitLogicalState logical;
    KivIOUnitPhysicalState physical;
    ULONG count;
    // Presetting in the constructor means that a new Outs per call starts unmarked by earlier
    // results; a reused one could pass on values left by the call before.
    Outs() {
        Preset(logical);
        Preset(physical);
        Preset(count);
    }
};

} // namespace

class StateDecoding : public UnitFixture {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        // Binding here suits tables that expect decoding to work. FailTable has a fixture of its
        // own because some of its rows need an unbound object.
        ASSERT_EQ(Bind(), S_OK);
        ASSERT_EQ(unit->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit3)), S_OK);
    }
    void TearDown() override {
        // Released by hand because members are destroyed after TearDown, when the base has already
        // finished its own cleanup.
        unit3.Release();
        UnitFixture::TearDown();
    }
    CComPtr<IKivIOUnit3> unit3;
};

// The letters behind "-Value ", decoded by all three operations.
struct LetterRow {
    // Letters are found by position: logical at 0, a slash at 1, physical at 2, a slash at 3, then
    // the count. So //r is valid, with a slash as its unknown logical letter, while ur fails
    // because r stands where the slash belongs.
    const char16_t* rest; // the text after the prefix
    HRESULT props;        // UnpackProperties
    // Where props is a failure, logical holds what UnpackState alone must give, and the 0 in
    // physical is not compared with anything.
    LONG logical, physical;
    // UnpackState needs just the first letter, so even "u" and "ur" succeed here while
    // UnpackProperties rejects them.
    HRESULT state; // UnpackState (same logical letter)
    // Fails whenever no count can be read, even if both letters are good: u/r has none, u/r/x has
    // no digits, and u/r7 lacks the second slash.
    HRESULT bits;  // UnpackStateAndBitValueChange
    // White space and a sign may come before the digits and other text after them, so "/ 12" gives
    // 12 and "/+3 rest" gives 3.
    LONG count;    // kMarker: not written
};

class LetterTable : public StateDecoding, public ::testing::WithParamInterface<LetterRow> {};

TEST_P(LetterTable, ThreeDecoders) {
    const LetterRow& r = GetParam();
    // The same VARIANT goes through all three decoders in turn, which works only if none of them
    // changes or frees it; the end of the test checks that.
    VARIANT v = KivBstrVariant(std::u16string(u"-Value ") + r.rest);
    BSTR original = V_BSTR(&v);

    Outs a;
    EXPECT_EQ(unit->UnpackProperties(&v, &a.logical, &a.physical), r.props);
    // Success writes both states and failure writes neither, even when the logical letter itself
    // was readable, as in "u/".
    EXPECT_EQ(Raw(a.logical), SUCCEEDED(r.props) ? r.logical : kMarker);
    EXPECT_EQ(Raw(a.physical), SUCCEEDED(r.props) ? r.physical : kMarker);
    if (FAILED(r.props)) {
        EXPECT_TRUE(IsOwnReport(Text(), "UnpackProperties failed."));
    }

    Outs b;
    EXPECT_EQ(unit->UnpackState(&v, &b.logical), r.state);
    // Compared without a condition, because each row expects UnpackState to succeed. Unknown
    // letters, including capitals such as U, count as success with the Unknown state.
    EXPECT_EQ(Raw(b.logical), r.logical);

    Outs c;
    EXPECT_EQ(unit3->UnpackStateAndBitValueChange(&v, &c.logical, &c.physical, &c.count), r.bits);
    // The states are written once UnpackProperties succeeded, even if the count is missing.
    EXPECT_EQ(Raw(c.logical), SUCCEEDED(r.props) ? r.logical : kMarker);
    EXPECT_EQ(Raw(c.physical), SUCCEEDED(r.props) ? r.physical : kMarker);
    EXPECT_EQ(Raw(c.count), r.count);
    if (FAILED(r.bits)) {
        // A missing count is reported under the UnpackProperties text as well, although
        // UnpackProperties itself accepts the same input.
        EXPECT_TRUE(IsOwnReport(Text(), "UnpackProperties failed."));
    }

    // The caller's VARIANT is left as it was.
    EXPECT_EQ(V_VT(&v), VT_BSTR);
    EXPECT_EQ(V_BSTR(&v), original);
    // Clearing is what frees the string, so it has to follow the check that v still holds the
    // original pointer.
    VariantClear(&v);
}

constexpr LONG En = IOUnitLogicalState_Enabled, Di = IOUnitLogicalState_Disabled,
               LU = IOUnitLogicalState_Unknown;

INSTANTIATE_TEST_SUITE_P(
    Letters, LetterTable,
    ::testing::Values(
        // logical letters, each with a physical letter
        LetterRow{u"u/r", S_OK, En, IOUnitPhysicalState_Running, S_OK, E_FAIL, kMarker},
        LetterRow{u"b/d", S_OK, Di, IOUnitPhysicalState_Deactivated, S_OK, E_FAIL, kMarker},
        LetterRow{u"u/u", S_OK, En, IOUnitPhysicalState_Unconnected, S_OK, E_FAIL, kMarker},
        LetterRow{u"b/f", S_OK, Di, IOUnitPhysicalState_Unconfigured, S_OK, E_FAIL, kMarker},
        LetterRow{u"x/e", S_OK, LU, IOUnitPhysicalState_Error, S_OK, E_FAIL, kMarker},
        LetterRow{u"u/s", S_OK, En, IOUnitPhysicalState_Startup, S_OK, E_FAIL, kMarker},
        LetterRow{u"u/i", S_OK, En, IOUnitPhysicalState_Init, S_OK, E_FAIL, kMarker},
        LetterRow{u"x/z", S_OK, LU, IOUnitPhysicalState_Unknown, S_OK, E_FAIL, kMarker},
        LetterRow{u"U/R", S_OK, LU, IOUnitPhysicalState_Unknown, S_OK, E_FAIL, kMarker},
        LetterRow{u"B/D", S_OK, LU, IOUnitPhysicalState_Unknown, S_OK, E_FAIL, kMarker},
        LetterRow{u"//r", S_OK, LU, IOUnitPhysicalState_Running, S_OK, E_FAIL, kMarker},
        // counts
        LetterRow{u"u/r/7", S_OK, En, IOUnitPhysicalState_Running, S_OK, S_OK, 7},
        LetterRow{u"u/r/-1", S_OK, En, IOUnitPhysicalState_Running, S_OK, S_OK, LONG(-1)},
        LetterRow{u"u/r/ 12", S_OK, En, IOUnitPhysicalState_Running, S_OK, S_OK, 12},
        LetterRow{u"b/d/+3 rest", S_OK, Di, IOUnitPhysicalState_Deactivated, S_OK, S_OK, 3},
        LetterRow{u"u/r/x", S_OK, En, IOUnitPhysicalState_Running, S_OK, E_FAIL, kMarker},
        LetterRow{u"u/r7", S_OK, En, IOUnitPhysicalState_Running, S_OK, E_FAIL, kMarker},
        // short or misplaced letters
        // (where UnpackProperties fails, logical is UnpackState's result)
        LetterRow{u"u", E_FAIL, En, 0, S_OK, E_FAIL, kMarker},
        LetterRow{u"u/", E_FAIL, En, 0, S_OK, E_FAIL, kMarker},
        LetterRow{u"ur", E_FAIL, En, 0, S_OK, E_FAIL, kMarker},
        LetterRow{u" u/r", E_FAIL, LU, 0, S_OK, E_FAIL, kMarker}));

// UnpackState takes whatever follows the one-blank prefix as the letter, so the second blank
// decodes to Unknown. The same text fails in UnpackProperties, row PropsSecondBlank, because u
// then stands where the slash should be.
TEST_F(StateDecoding, BlankAfterPrefixIsTheLogicalLetter) {
    VARIANT v = KivBstrVariant(u"-Value  u/r");
    Outs o;
    EXPECT_EQ(unit->UnpackState(&v, &o.logical), S_OK);
    EXPECT_EQ(o.logical, IOUnitLogicalState_Unknown);
    VariantClear(&v);
}

// The letter table compares counts as LONG, where this one reads as -1. Here the out-value is
// checked in its own unsigned type: -1 must arrive as 2^32 - 1.
TEST_F(StateDecoding, CountKeepsItsBitPattern) {
    VARIANT v = KivBstrVariant(u"-Value u/r/-1");
    Outs o;
    ASSERT_EQ(unit3->UnpackStateAndBitValueChange(&v, &o.logical, &o.physical, &o.count), S_OK);
    EXPECT_EQ(o.count, 4294967295u);
    VariantClear(&v);
}

// The failure table: each row names the operation, what it gets, and what it must leave.
enum class Op { Props, State, Bits };

struct FailRow {
    const char* name;
    Op op;
    int variant; // 0 null pData, 1 VT_BSTR text, 2 VT_I4, 3 VT_BSTR|VT_BYREF, 4 VT_BSTR null
    // Null means that no string is allocated, for rows that pass no text.
    const char16_t* text;
    bool nullOut;   // the states' out-pointer(s) null
    bool nullCount; // Bits: the count pointer null
    // True leaves out Bind(), to show which checks run before the object has to be bound.
    bool unbound;
    HRESULT expected;
    // Empty in the E_POINTER rows, whose report carries no message.
    const char* message;
};

class FailTable : public UnitFixture, public ::testing::WithParamInterface<FailRow> {};

TEST_P(FailTable, StatusMessageAndUntouchedOuts) {
    const FailRow& r = GetParam();
    if (!r.unbound) {
        ASSERT_EQ(Bind(), S_OK);
    }
    CComPtr<IKivIOUnit3> unit3;
    // Must succeed on an unbound object too, since this runs for the unbound rows as well.
    ASSERT_EQ(unit->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit3)), S_OK);
    // The test keeps ownership and v merely refers to the string, so SysFreeString at the end is
    // the single release. VariantClear on a VT_BSTR would free it a second time. Freeing null does
    // nothing.
    BSTR text = r.text ? KivAllocBstr(r.text) : nullptr;
    VARIANT v;
    VariantInit(&v);
    // Variant 0 has no case: v stays empty and a null pointer is passed in its place.
    switch (r.variant) {
    case 1:
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = text;
        break;
    case 2:
        V_VT(&v) = VT_I4;
        V_I4(&v) = 1;
        break;
    case 3:
        // The string behind the reference is well formed, so the type alone must cause the
        // refusal.
        V_VT(&v) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&v) = &text;
        break;
    case 4:
        // The type is right but there is no string, which these decoders treat as a bad format,
        // whereas the configuration decoders accept it and hand back null.
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = nullptr;
        break;
    }
    VARIANT* pData = r.variant == 0 ? nullptr : &v;
    Outs o;
    // No row expects this value, so an operation the switch did not run would fail the test.
    HRESULT hr = E_UNEXPECTED;
    switch (r.op) {
    case Op::Props:
        // Only the logical pointer is nulled; physical stays valid and must still be left
        // unwritten.
        hr = unit->UnpackProperties(pData, r.nullOut ? nullptr : &o.logical, &o.physical);
        break;
    case Op::State:
        hr = unit->UnpackState(pData, r.nullOut ? nullptr : &o.logical);
        break;
    case Op::Bits:
        // Here the physical pointer is the null one. The logical marker must survive, so the null
        // has to be noticed before the first state is written.
        hr = unit3->UnpackStateAndBitValueChange(
            pData, &o.logical, r.nullOut ? nullptr : &o.physical, r.nullCount ? nullptr : &o.count);
        break;
    }
    EXPECT_EQ(hr, r.expected);
    EXPECT_TRUE(IsOwnReport(Text(), r.message));
    // Each row is a failure, so nothing may be written. That includes texts which match the prefix
    // and break later, such as StateNothingAfterPrefix.
    EXPECT_EQ(Raw(o.logical), kMarker);
    EXPECT_EQ(Raw(o.physical), kMarker);
    EXPECT_EQ(Raw(o.count), kMarker);
    SysFreeString(text);
}

// The "Beats" rows fix the order of checks: null VARIANT, wrong type, null out-pointer, unbound
// object, then format. The configuration decoders differ in testing the out-pointer first.
// UnpackStateAndBitValueChange checks its count pointer before all of these, so
// BitsNullCountFirst, wrong in every argument it can be, gets that operation's own message; the
// other Bits rows expect the texts of UnpackProperties. "Invalid format" means the prefix did not
// match, and "failed." means it matched but the letters behind it did not.
INSTANTIATE_TEST_SUITE_P(
    Table, FailTable,
    ::testing::Values(
        FailRow{"PropsNullVariant", Op::Props, 0, nullptr, false, false, false, E_INVALIDARG,
                "UnpackProperties. NULL VARIANT"},
        FailRow{"PropsI4", Op::Props, 2, nullptr, false, false, false, E_INVALIDARG,
                "UnpackProperties. Non-BSTR VARIANT."},
        FailRow{"PropsByRef", Op::Props, 3, u"-Value u/r", false, false, false, E_INVALIDARG,
                "UnpackProperties. Non-BSTR VARIANT."},
        FailRow{"PropsNullOut", Op::Props, 1, u"-Value u/r", true, false, false, E_POINTER, ""},
        FailRow{"PropsNullVariantBeatsNullOut", Op::Props, 0, nullptr, true, false, false,
                E_INVALIDARG, "UnpackProperties. NULL VARIANT"},
        FailRow{"PropsI4BeatsNullOut", Op::Props, 2, nullptr, true, false, false, E_INVALIDARG,
                "UnpackProperties. Non-BSTR VARIANT."},
        FailRow{"PropsNullOutBeatsUnbound", Op::Props, 1, u"-Value u/r", true, false, true,
                E_POINTER, ""},
        FailRow{"PropsUnbound", Op::Props, 1, u"-Value u/r", false, false, true, E_ABORT,
                "KivIOUnit used before Initialized"},
        FailRow{"PropsUnboundBeatsFormat", Op::Props, 1, u"-value u", false, false, true, E_ABORT,
                "KivIOUnit used before Initialized"},
        FailRow{"PropsLowerPrefix", Op::Props, 1, u"-value u/r", false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"PropsNoBlank", Op::Props, 1, u"-Valueu/r", false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"PropsEmpty", Op::Props, 1, u"", false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"PropsShortPrefix", Op::Props, 1, u"-Val", false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"PropsNullString", Op::Props, 4, nullptr, false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"PropsSecondBlank", Op::Props, 1, u"-Value  u/r", false, false, false, E_FAIL,
                "UnpackProperties failed."},
        FailRow{"StateNullVariant", Op::State, 0, nullptr, false, false, false, E_INVALIDARG,
                "UnpackState. VARIANT NULL"},
        FailRow{"StateI4", Op::State, 2, nullptr, false, false, false, E_INVALIDARG,
                "UnpackState. Non-BSTR VARIANT."},
        FailRow{"StateByRef", Op::State, 3, u"-Value u", false, false, false, E_INVALIDARG,
                "UnpackState. Non-BSTR VARIANT."},
        FailRow{"StateNullOut", Op::State, 1, u"-Value u", true, false, false, E_POINTER, ""},
        FailRow{"StateNullVariantBeatsNullOut", Op::State, 0, nullptr, true, false, false,
                E_INVALIDARG, "UnpackState. VARIANT NULL"},
        FailRow{"StateI4BeatsNullOut", Op::State, 2, nullptr, true, false, false, E_INVALIDARG,
                "UnpackState. Non-BSTR VARIANT."},
        FailRow{"StateNullOutBeatsUnbound", Op::State, 1, u"-Value u", true, false, true, E_POINTER,
                ""},
        FailRow{"StateUnbound", Op::State, 1, u"-Value u", false, false, true, E_ABORT,
                "KivIOUnit used before Initialized"},
        FailRow{"StateUnboundBeatsFormat", Op::State, 1, u"-value u", false, false, true, E_ABORT,
                "KivIOUnit used before Initialized"},
        FailRow{"StateLowerPrefix", Op::State, 1, u"-value u", false, false, false, E_FAIL,
                "UnpackState - Invalid format"},
        FailRow{"StateEmpty", Op::State, 1, u"", false, false, false, E_FAIL,
                "UnpackState - Invalid format"},
        FailRow{"StateNullString", Op::State, 4, nullptr, false, false, false, E_FAIL,
                "UnpackState - Invalid format"},
        FailRow{"StateNothingAfterPrefix", Op::State, 1, u"-Value ", false, false, false, E_FAIL,
                "UnpackState failed."},
        FailRow{"BitsNullCountFirst", Op::Bits, 0, nullptr, true, true, true, E_INVALIDARG,
                "UnpackStateAndBitValueChange. Invalid input param."},
        FailRow{"BitsNullVariant", Op::Bits, 0, nullptr, false, false, false, E_INVALIDARG,
                "UnpackProperties. NULL VARIANT"},
        FailRow{"BitsI4", Op::Bits, 2, nullptr, false, false, false, E_INVALIDARG,
                "UnpackProperties. Non-BSTR VARIANT."},
        FailRow{"BitsNullOut", Op::Bits, 1, u"-Value u/r/1", true, false, false, E_POINTER, ""},
        FailRow{"BitsUnbound", Op::Bits, 1, u"-Value u/r/1", false, false, true, E_ABORT,
                "KivIOUnit used before Initialized"},
        FailRow{"BitsNullString", Op::Bits, 4, nullptr, false, false, false, E_FAIL,
                "UnpackProperties - Invalid format"},
        FailRow{"BitsShort", Op::Bits, 1, u"-Value u", false, false, false, E_FAIL,
                "UnpackProperties failed."}),
    [](const auto& info) { return std::string(info.param.name); });
