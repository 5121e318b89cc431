// Data answers decoded into enumerators: the worked example, the decoded counts, the
// failures with what each leaves behind, and allocation failure.
#include "tests/support/KivDataFixture.h"

#include <kivfault.h>
#if !defined(_WIN32)
#include <kivcom.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

using Data = DataFixture;

namespace {
// Rows append four numbers to this prefix in its own order, noelts, all, mark, cc, then a tab and
// the elements as pairs such as 255;1. The trailing blank is optional to the decoder, as the row
// NoBlankAfterCc shows.
const std::u16string kHeader = u"-noelts,all,mark,cc ";
} // namespace

TEST_F(Data, WorkedExample) {
    ASSERT_EQ(Bind(), S_OK);
    const std::u16string answer = kHeader + u"3,0,12,4\t255;1\t15;8\t0;0";
    KivRetrievalParams ret = KivRecord(0, 3);
    CComPtr<IEnumKivUnitData> e;
    ASSERT_EQ(Unpack(answer, &ret, &e), S_OK);
    EXPECT_EQ(KivReadAll(e), (std::vector<KivUnitData>{{255, 1}, {15, 8}, {0, 0}}));
    // KivRecord takes its values in another order than the text: mark, count, bLast, cc. The
    // header 3,0,12,4 therefore becomes (12, 3, 0, 4).
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(12, 3, 0, 4)));

    // -3 on entry: the elements are not read
    ret = KivRecord(0, -3);
    // The pointer must be empty before its address is handed out again, or the reference to the
    // previous enumerator would be overwritten and lost.
    e.Release();
    ASSERT_EQ(Unpack(answer, &ret, &e), S_OK);
    EXPECT_EQ(KivReadAll(e), std::vector<KivUnitData>{});
    // The record is filled from the header although the list was skipped, so the caller learns the
    // count of 3 while the enumerator is empty.
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(12, 3, 0, 4)));

    ret = KivRecord(0, 3);
    e.Release();
    ASSERT_EQ(Unpack(u"", &ret, &e), S_OK);
    EXPECT_EQ(KivReadAll(e), std::vector<KivUnitData>{});
    // An empty answer is a success: no elements, bLast 1 and cc 0. That the mark keeps its entry
    // value shows only in the table below, where it starts at 77.
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(0, 0, 1, 0)));
}

// How many elements an answer decodes to, and what it leaves in the record.
struct CountRow {
    const char* name;
    std::optional<std::u16string> text; // nullopt: a VT_BSTR with a null string
    // Of the entry counts used in the table, -3 is the one that changes the result: the list is
    // not parsed, so neither "not;a list" nor a count of 2147483647 does harm. Entry counts of 0
    // and 5 do not limit what is read.
    LONG entryNoOfElts;
    ULONG entryMark;
    // Numbers keep their low eight bits: 256 gives 0, 511 gives 255, and 4294967551, which is 2^32
    // + 255, gives 255. A sign can begin the next element without a separator, so 1;2-3;4 reads as
    // {1, 2} and {253, 4}, with 253 being 256 - 3.
    std::vector<KivUnitData> elements;
    ULONG mark;
    // Copied from the header even when negative: a count of -4 yields an empty enumerator, needs
    // no tab, and still appears here as -4.
    LONG noOfElts;
    // The header's second number passes through unchanged, so -1 stays -1 and is not reduced to 1.
    LONG bLast;
    ULONG cc;
};

class DecodedCount : public Data, public ::testing::WithParamInterface<CountRow> {};

TEST_P(DecodedCount, ElementsAndRecord) {
    const CountRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // No row expects 0x5A5A or 0x6B6B, so a call that forgot to write bLast or cc would be caught.
    KivRetrievalParams ret = KivRecord(r.entryMark, r.entryNoOfElts, 0x5A5A, 0x6B6B);
    // A raw pointer is used because it can start from a non-null marker, which a CComPtr would try
    // to release.
    IEnumKivUnitData* e = kKivUntouched;
    ASSERT_EQ(Unpack(r.text, &ret, &e), S_OK);
    CComPtr<IEnumKivUnitData> owned;
    // Attach takes over the reference without adding one. It comes after the ASSERT, so a failed
    // call cannot get the marker wrapped and released.
    owned.Attach(e);
    EXPECT_EQ(KivReadAll(e), r.elements);
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(r.mark, r.noOfElts, r.bLast, r.cc)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, DecodedCount,
    ::testing::Values(
        CountRow{"EmptyText", u"", 5, 77, {}, 77, 0, 1, 0},
        CountRow{"NullString", std::nullopt, 5, 77, {}, 77, 0, 1, 0},
        CountRow{"ZeroWithoutTab", kHeader + u"0,1,7,0", 5, 77, {}, 7, 0, 1, 0},
        CountRow{"NegativeWithoutTab", kHeader + u"-4,0,9,2", 5, 0, {}, 9, -4, 0, 2},
        CountRow{"FirstTwoOfThree", kHeader + u"2,0,1,1\t1;2\t3;4\t5;6", 0, 0, {{1, 2}, {3, 4}}, 1, 2, 0, 1},
        CountRow{"MinusThreeSkipsTheList", kHeader + u"2,0,5,6\tnot;a list", -3, 0, {}, 5, 2, 0, 6},
        CountRow{"MinusThreeHugeCount", kHeader + u"2147483647,1,5,6\t", -3, 0, {}, 5, 2147483647, 1, 6},
        CountRow{"MinusThreeZeroCount", kHeader + u"0,1,5,6", -3, 0, {}, 5, 0, 1, 6},
        CountRow{"TextBeforeTheTabIgnored", kHeader + u"1,0,3,4 more words\t9;8", 0, 0, {{9, 8}}, 3, 1, 0, 4},
        CountRow{"WhiteSpaceBeforeData", kHeader + u"2,0,0,0\t1; 2\t3;\t4", 0, 0, {{1, 2}, {3, 4}}, 0, 2, 0, 0},
        CountRow{"BlanksAndLineBreaks", kHeader + u"3,0,0,0\t1;2 3;4\r\n5;6", 0, 0, {{1, 2}, {3, 4}, {5, 6}}, 0, 3, 0, 0},
        CountRow{"LowEightBits", kHeader + u"2,0,0,0\t256;511\t-1;4294967551", 0, 0, {{0, 255}, {255, 255}}, 0, 2, 0, 0},
        CountRow{"SignsAndWhiteSpaceInHeader", kHeader + u"+1, -1,4294967295, 4294967295\t7;7", 0, 0, {{7, 7}}, 4294967295u, 1, -1, 4294967295u},
        CountRow{"NoBlankAfterCc", u"-noelts,all,mark,cc1,0,2,3\t1;1", 0, 0, {{1, 1}}, 2, 1, 0, 3},
        CountRow{"OneShortestElement", kHeader + u"1,0,0,0\t0;0", 0, 0, {{0, 0}}, 0, 1, 0, 0},
        CountRow{"TwoShortestElements", kHeader + u"2,0,0,0\t0;0 1;1", 0, 0, {{0, 0}, {1, 1}}, 0, 2, 0, 0},
        CountRow{"SignStartsTheNextElement", kHeader + u"2,0,0,0\t1;2-3;4", 0, 0, {{1, 2}, {253, 4}}, 0, 2, 0, 0},
        CountRow{"EmbeddedNullAfterTheList", kHeader + u"1,0,0,0\t5;6" + std::u16string(1, u'\0') + u"x", 0, 0, {{5, 6}}, 0, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Failures: status, message and its tags; null in the out-pointer, the record unchanged.
struct DataFailRow {
    const char* name;
    VARTYPE vt; // VT_NULL here: no VARIANT at all
    // Where the text breaks decides the message. A header without its four numbers, such as
    // 3,0,12, is an "Invalid variant"; a missing tab is an "Invalid format of controller
    // response"; a bad or short list fails in createObjectArray. White space may follow a comma or
    // semicolon but not precede one.
    std::u16string text;
    // An entry count of -3 skips the elements but not the checks before them: a cut header or a
    // missing tab still fails.
    LONG entryNoOfElts;
    HRESULT status;
    const char* message;
    // Rows whose message comes from createObjectArray expect two tags, the others one.
    size_t tags;
};

class DecodeFailure : public Data, public ::testing::WithParamInterface<DataFailRow> {};

// The list starts behind the first tab of the whole text, not the first one after the header
// numbers. In TabForTheBlankAfterCc that tab follows cc, so the list begins with 2,0 and fails on
// the comma, although two good elements come later. A null ends the text, which hides a tab or an
// element placed behind it.
TEST_P(DecodeFailure, LeavesNullAndTheRecord) {
    const DataFailRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // Distinct non-zero values, so that a stray write to one of these fields, or a swap between
    // them, shows in the comparison.
    const KivRetrievalParams entry = KivRecord(0x11, r.entryNoOfElts, 0x33, 0x22);
    KivRetrievalParams ret = entry;
    IEnumKivUnitData* e = kKivUntouched;
    HRESULT hr;
    if (r.vt == VT_BSTR) {
        hr = Unpack(r.text, &ret, &e);
    } else if (r.vt == VT_NULL) {
        hr = unit->UnpackData(nullptr, &ret, &e);
    } else {
        KivBstr s(r.text);
        // The by-reference VARIANT stores the address of this variable, so it has to stay in scope
        // until the call returns. The string remains owned by s, and v needs no clearing.
        BSTR held = s.Get();
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = r.vt;
        if (r.vt == (VT_BSTR | VT_BYREF))
            V_BSTRREF(&v) = &held;
        else if (r.vt == VT_I4)
            V_I4(&v) = 3;
        hr = unit->UnpackData(&v, &ret, &e);
        EXPECT_EQ(V_VT(&v), r.vt);
    }
    EXPECT_EQ(hr, r.status);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(KivSameRecord(ret, entry));
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), r.message);
    EXPECT_TRUE(t.colon);
    EXPECT_TRUE(t.wellFormed);
    EXPECT_EQ(t.lines.size(), r.tags);
}

// Built by count, because a string made from the literal u"\0" would stop at the null and be
// empty.
const std::u16string kNull(1, u'\0');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeFailure,
    ::testing::Values(
        DataFailRow{"NoVariant", VT_NULL, u"", 0, E_INVALIDARG, "UnpackData. VARIANT NULL", 1},
        DataFailRow{"I4", VT_I4, u"", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        DataFailRow{"Empty", VT_EMPTY, u"", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        DataFailRow{"BstrByReference", VT_BSTR | VT_BYREF, kHeader + u"0,1,0,0", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        DataFailRow{"HeaderLacksANumber", VT_BSTR, kHeader + u"3,0,12", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"HeaderLeadingBlank", VT_BSTR, u" " + kHeader + u"1,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"HeaderUpperCase", VT_BSTR, u"-NOELTS,ALL,MARK,CC 1,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"HeaderBlankBeforeComma", VT_BSTR, kHeader + u"1 ,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"NotAHeader", VT_BSTR, u"hello", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"HeaderCutShort", VT_BSTR, u"-noelts,all", -3, E_FAIL, "UnpackData. Invalid variant", 1},
        DataFailRow{"NoTab", VT_BSTR, kHeader + u"2,0,1,1 1;1 2;2", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        DataFailRow{"NoTabMinusThree", VT_BSTR, kHeader + u"2,0,1,1 1;1 2;2", -3, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        DataFailRow{"TabBehindNull", VT_BSTR, kHeader + u"1,0,1,1" + kNull + u"\t1;1", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        DataFailRow{"HugeCountNoTab", VT_BSTR, kHeader + u"2147483647,0,1,1", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        DataFailRow{"TooFewElements", VT_BSTR, kHeader + u"2,0,1,1\t1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"BlankBeforeSemicolon", VT_BSTR, kHeader + u"1,0,1,1\t1 ;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"CommaForSemicolon", VT_BSTR, kHeader + u"1,0,1,1\t1,1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"LetterForNumber", VT_BSTR, kHeader + u"2,0,1,1\t1;1\tx;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"TabForTheBlankAfterCc", VT_BSTR, u"-noelts,all,mark,cc\t2,0,1,1\t1;1\t2;2", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"ListEndsAtNull", VT_BSTR, kHeader + u"2,0,1,1\t1;1" + kNull + u" 2;2", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"CountFarBeyondTheText", VT_BSTR, kHeader + u"2147483647,0,0,0\t1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        DataFailRow{"CountJustBeyondTheText", VT_BSTR, kHeader + u"3,0,0,0\t0;0 1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Data, NullPointersAndUnboundObject) {
    // Bind() is not called in this test, so the E_POINTER and E_INVALIDARG results also show that
    // those checks run ahead of the one for a bound object.
    KivRetrievalParams ret = KivRecord(1, 2, 3, 4);
    IEnumKivUnitData* e = kKivUntouched;
    const std::u16string answer = kHeader + u"1,0,1,1\t1;1";
    EXPECT_EQ(Unpack(answer, nullptr, &e), E_POINTER);
    EXPECT_EQ(e, kKivUntouched) << "nothing written";
    // The whole text is one tag with no message. The line number is taken from the report itself,
    // so the test does not depend on where the source line stands.
    EXPECT_EQ(Text(), ":KivIOUnitImpl[" + std::to_string(Tags().lines.at(0)) + "]; ");
    EXPECT_EQ(Unpack(answer, &ret, nullptr), E_POINTER);
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(1, 2, 3, 4)));

    // checks come before the bound test, and the out-pointer is cleared before them
    EXPECT_EQ(unit->UnpackData(nullptr, &ret, &e), E_INVALIDARG);
    EXPECT_EQ(e, nullptr);
    // Set again because the previous call left null here, which would hide whether the next call
    // clears the pointer itself.
    e = kKivUntouched;
    EXPECT_EQ(Unpack(answer, &ret, &e), E_ABORT);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(IsOwnReport(Text(), "KivIOUnit used before Initialized"));
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(1, 2, 3, 4)));
}

#if !defined(_WIN32)
// A count that the rest of the answer cannot hold fails before its array is allocated:
// the same report as a short list, one allocation fewer.
TEST_F(Data, CountBeyondTheTextAllocatesNoArray) {
    ASSERT_EQ(Bind(), S_OK);
    auto allocationsOf = [&](const std::u16string& text) {
        KivRetrievalParams ret = KivRecord(0, 0);
        IEnumKivUnitData* e = nullptr;
        KivFaultDisarm();
        EXPECT_EQ(Unpack(text, &ret, &e), E_FAIL);
        // Read straight after the call, before the checks on the report, so that their work cannot
        // enter the figure.
        long n = KivFaultCount();
        EXPECT_EQ(KivNarrow(Tags().message), "createObjectArray. Invalid format");
        EXPECT_EQ(Tags().lines.size(), 2u);
        return n;
    };
    // Unpack's own VARIANT takes one allocation in both; this list has the room for two
    // elements, so only the parse finds it short
    long shortList = allocationsOf(kHeader + u"2,0,0,0\t0;0 ;;;;");
    // A million elements cannot fit in four characters, so this call must stop before the array
    // allocation that the short list still reaches.
    long farBeyond = allocationsOf(kHeader + u"1000000,0,0,0\t0;0 ");
    EXPECT_EQ(farBeyond, shortList - 1);
}
#endif
// Every allocation of UnpackData failed in turn: out of memory reported, no enumerator,
// the record unchanged, nothing left behind; then the call goes through.
TEST_F(Data, AllocationFailureInUnpackData) {
    ASSERT_EQ(Bind(), S_OK);
    const std::u16string answer = kHeader + u"3,0,12,4\t255;1\t15;8\t0;0";
    // Built once, outside the fault scope, and passed straight to UnpackData. Going through Unpack
    // would add that helper's own VARIANT allocation to the ones being failed.
    VARIANT v = KivBstrVariant(answer);
    SetText(u"earlier failure");
#if !defined(_WIN32)
    // Taken after the VARIANT and the error text exist, so both are part of the baseline.
    const LONG blocks = KivComLiveAllocations();
#endif
    std::set<std::string> messages;
    int failures = 0;
    // Each round fails one later allocation. Once nth exceeds the number the call makes, the fault
    // no longer strikes, the call returns S_OK and the loop ends.
    for (long nth = 1;; ++nth) {
        KivRetrievalParams ret = KivRecord(0, 3);
        IEnumKivUnitData* e = kKivUntouched;
        HRESULT hr;
        {
            KivFaultScope fault(nth, false);
            hr = unit->UnpackData(&v, &ret, &e);
        }
        if (hr == S_OK) {
            CComPtr<IEnumKivUnitData> owned;
            owned.Attach(e);
            EXPECT_EQ(KivReadAll(e).size(), 3u);
            break;
        }
        ++failures;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << nth;
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(KivSameRecord(ret, KivRecord(0, 3)));
        // An enumerator given up halfway must also give back its hold on the module, or the lock
        // count would stay above its starting value.
        EXPECT_EQ(_Module.GetLockCount(), baseLocks);
#if !defined(_WIN32)
        // The count may fall below the baseline but must not rise, since a rise would mean a block
        // left behind by the failed call.
        EXPECT_LE(KivComLiveAllocations(), blocks) << "allocation " << nth;
#endif
        messages.insert(KivNarrow(Tags().message));
        // Bounds the loop should the call never succeed.
        ASSERT_LT(nth, 50);
    }
    VariantClear(&v);
    EXPECT_TRUE(messages.count("UnpackData. Failed to create enumerator")) << "object and lock";
#if !defined(_WIN32)
    EXPECT_TRUE(messages.count("")) << "the record array";
    EXPECT_GE(failures, 3);
#else
    EXPECT_GE(failures, 2);
#endif
}
