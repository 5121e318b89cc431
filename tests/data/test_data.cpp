// Data answers decoded into enumerators, and the data requests: the worked example, the
// decoded counts, the failures with what each leaves behind, the request texts and checks,
// and allocation failure.
#include "tests/support/KivUnloadCheck.h"
#include "tests/unit/UnitFixture.h"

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

// The exit check below asks this module whether it can unload, and the fixture compares its lock
// count around each test. It is defined ahead of kUnloadChecked because globals of one source file
// are constructed in order of definition.
CComModule _Module;

namespace {
// Every object and enumerator of the run is gone once the last test is done.
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("the program's module", [] { return _Module.DllCanUnloadNow(); });
} // namespace

// Stays outside the unnamed namespace so that argument-dependent lookup finds it from inside
// std::vector's comparison and the EXPECT_EQ templates.
bool operator==(const KivUnitData& a, const KivUnitData& b) {
    return a.mask == b.mask && a.data == b.data;
}
// The casts to int matter: a byte-sized member would otherwise be streamed as a character, and a
// failed comparison would print unreadable text instead of {255;1}.
void PrintTo(const KivUnitData& d, std::ostream* os) {
    *os << '{' << int(d.mask) << ';' << int(d.data) << '}';
}

namespace {

// Cursor words 2 to 4 are never written: preset, they must keep these values.
constexpr ULONG kWord2 = 0xA2A2A2A2u, kWord3 = 0xA3A3A3A3u, kWord4 = 0xA4A4A4A4u;

// Builds both the record passed in and the one expected back. The cc value travels in cursor word
// 0, and the other three words get their presets, so an expected record carries them without the
// test naming them.
KivRetrievalParams Record(ULONG mark, LONG noOfElts, LONG bLast = 0, ULONG cc = 0) {
    KivRetrievalParams r;
    // Clears the whole structure, including bytes that no assignment below reaches, because
    // SameRecord compares raw memory.
    std::memset(&r, 0, sizeof(r));
    r.mark = mark;
    r.cursor.cursor[0] = cc;
    r.cursor.cursor[1] = kWord2;
    r.cursor.cursor[2] = kWord3;
    r.cursor.cursor[3] = kWord4;
    r.noOfElts = noOfElts;
    r.bLast = bLast;
    return r;
}

::testing::AssertionResult SameRecord(const KivRetrievalParams& got,
                                      const KivRetrievalParams& want) {
    // Compares all bytes, not just the fields a test names, so a stray write to cursor words 2 to
    // 4 fails even when mark, counts and cc are right. The message below prints those words for
    // the record received only, since the expected ones are constants.
    if (std::memcmp(&got, &want, sizeof(got)) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "record {mark " << got.mark << ", cursor " << got.cursor.cursor[0] << ' ' << std::hex
           << got.cursor.cursor[1] << ' ' << got.cursor.cursor[2] << ' ' << got.cursor.cursor[3]
           << std::dec << ", noOfElts " << got.noOfElts << ", bLast " << got.bLast
           << "} expected {mark " << want.mark << ", cursor " << want.cursor.cursor[0]
           << ", noOfElts " << want.noOfElts << ", bLast " << want.bLast << "}";
}

// Reads to the end; an enumerator that is filled ends with S_FALSE.
std::vector<KivUnitData> ReadAll(IEnumKivUnitData* e) {
    std::vector<KivUnitData> out;
    // A missing enumerator must fail here: returning an empty vector alone would satisfy the tests
    // that expect no elements.
    if (!e) {
        ADD_FAILURE() << "no enumerator";
        return out;
    }
    KivUnitData d;
    HRESULT hr;
    // Takes one element per call. The size limit stops an enumerator that never ends; the loop
    // then leaves with hr still S_OK, so the S_FALSE expectation below reports it.
    while ((hr = e->RemNext(1, &d, nullptr)) == S_OK && out.size() < 100000)
        out.push_back(d);
    EXPECT_EQ(hr, S_FALSE) << "how the enumerator ends";
    return out;
}

// A non-null marker that is never dereferenced. Preset in an out-pointer, it tells "cleared to
// null" apart from "not written at all", which a null preset could not do.
IEnumKivUnitData* const kUntouched =
    reinterpret_cast<IEnumKivUnitData*>(static_cast<uintptr_t>(0x10));

// Ends with the blank after cc, so rows append the four numbers directly: element count, last
// flag, mark, cc. Rows that test the blank itself spell the header out.
const std::u16string kHeader = u"-noelts,all,mark,cc ";

} // namespace

class Data : public UnitFixture {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        // Taken after the base SetUp, so any lock held by the fixture's own objects is part of the
        // baseline and only locks added by the test count as a difference.
        baseLocks = _Module.GetLockCount();
    }
    void TearDown() override {
        // Must run before the base TearDown, which could release what the baseline includes.
        // Enumerators held in a CComPtr local to the test body are already released by now.
        EXPECT_EQ(_Module.GetLockCount(), baseLocks) << "an enumerator outlived the test";
        UnitFixture::TearDown();
    }

    // UnpackData on a VT_BSTR VARIANT with text (nullopt: a null string), checking that the
    // caller's VARIANT is left as it was.
    HRESULT Unpack(const std::optional<std::u16string>& text, KivRetrievalParams* ret,
                   IEnumKivUnitData** out) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = text ? KivAllocBstr(*text) : nullptr;
        // Keeps the pointer so that two kinds of damage are caught after the call: a replaced
        // string by the pointer comparison, and a string modified in place by the text comparison.
        BSTR held = V_BSTR(&v);
        HRESULT hr = unit->UnpackData(&v, ret, out);
        EXPECT_EQ(V_VT(&v), VT_BSTR);
        EXPECT_EQ(V_BSTR(&v), held);
        if (text) {
            EXPECT_EQ(KivText(V_BSTR(&v), SysStringLen(V_BSTR(&v))), *text);
        }
        // The string is freed here, before the caller reads the enumerator. Elements must
        // therefore not depend on the answer's text once UnpackData has returned.
        VariantClear(&v);
        return hr;
    }

    // Lock count at the start of the test, also used in mid-test to check that a failed call gives
    // its lock back at once.
    LONG baseLocks = 0;
    KivRecordingCallback callback;
};

TEST_F(Data, WorkedExample) {
    ASSERT_EQ(Bind(), S_OK);
    // The numbers 3,0,12,4 become noOfElts 3, bLast 0, mark 12 and cc 4. After the first tab come
    // the elements as mask;data pairs, so 255;1 has mask 255 and data 1.
    const std::u16string answer = kHeader + u"3,0,12,4\t255;1\t15;8\t0;0";
    KivRetrievalParams ret = Record(0, 3);
    CComPtr<IEnumKivUnitData> e;
    ASSERT_EQ(Unpack(answer, &ret, &e), S_OK);
    EXPECT_EQ(ReadAll(e), (std::vector<KivUnitData>{{255, 1}, {15, 8}, {0, 0}}));
    EXPECT_TRUE(SameRecord(ret, Record(12, 3, 0, 4)));

    // -3 on entry: the elements are not read
    ret = Record(0, -3);
    // The smart pointer must be empty before its address is passed again. Overwriting a held
    // pointer would lose a reference, and the lock check in TearDown would fail.
    e.Release();
    ASSERT_EQ(Unpack(answer, &ret, &e), S_OK);
    EXPECT_EQ(ReadAll(e), std::vector<KivUnitData>{});
    EXPECT_TRUE(SameRecord(ret, Record(12, 3, 0, 4)));

    // An empty answer is a success that means the end: no elements, noOfElts 0 and bLast 1.
    ret = Record(0, 3);
    e.Release();
    ASSERT_EQ(Unpack(u"", &ret, &e), S_OK);
    EXPECT_EQ(ReadAll(e), std::vector<KivUnitData>{});
    EXPECT_TRUE(SameRecord(ret, Record(0, 0, 1, 0)));
}

// How many elements an answer decodes to, and what it leaves in the record.
struct CountRow {
    const char* name;
    // Optional, because an empty string and a null string are different inputs, though both rows
    // expect the same result.
    std::optional<std::u16string> text; // nullopt: a VT_BSTR with a null string
    // Only -3 changes the decoding: it skips the list. Other values do not limit it;
    // FirstTwoOfThree enters with 0 and still gets the two elements its header announces.
    LONG entryNoOfElts;
    // The rows with no text enter with 77 and expect 77 back, which shows that the mark is kept
    // there, whereas any header replaces it.
    ULONG entryMark;
    // Values keep their low eight bits: 256 gives 0, 511 gives 255, -1 gives 255, and 4294967551,
    // which is 2^32 + 255, gives 255. In 1;2-3;4 the minus sign begins the second element, whose
    // mask -3 becomes 253.
    std::vector<KivUnitData> elements;
    ULONG mark;
    // Holds the header's count, not the number of elements delivered: -4 comes back as -4 with an
    // empty list, and 2147483647 comes back unchanged when the list is skipped.
    LONG noOfElts;
    // The header's number as it stands, not reduced to 0 or 1: the row with -1 expects -1.
    LONG bLast;
    ULONG cc;
};

class DecodedCount : public Data, public ::testing::WithParamInterface<CountRow> {};

TEST_P(DecodedCount, ElementsAndRecord) {
    const CountRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // The presets for bLast and cc occur in no row's expected result, so each successful decode
    // has to write both fields, even where the result is 0.
    KivRetrievalParams ret = Record(r.entryMark, r.entryNoOfElts, 0x5A5A, 0x6B6B);
    // Kept as a raw pointer so that it can start with the marker. It is handed to the CComPtr only
    // after the ASSERT has passed; otherwise the destructor could call Release on the marker.
    IEnumKivUnitData* e = kUntouched;
    ASSERT_EQ(Unpack(r.text, &ret, &e), S_OK);
    CComPtr<IEnumKivUnitData> owned;
    owned.Attach(e);
    EXPECT_EQ(ReadAll(e), r.elements);
    EXPECT_TRUE(SameRecord(ret, Record(r.mark, r.noOfElts, r.bLast, r.cc)));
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
struct FailRow {
    const char* name;
    VARTYPE vt; // VT_NULL here: no VARIANT at all
    std::u16string text;
    // Rows with -3 show that skipping the list does not skip the checks before it: a bad header,
    // or a missing tab with a count of 2, still fails.
    LONG entryNoOfElts;
    HRESULT status;
    const char* message;
    // One tag when the failure is found in UnpackData itself, two when it comes from
    // createObjectArray, since the caller then adds its own to the report.
    size_t tags;
};

class DecodeFailure : public Data, public ::testing::WithParamInterface<FailRow> {};

TEST_P(DecodeFailure, LeavesNullAndTheRecord) {
    const FailRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // Each field gets a different nonzero value, so a failed call that writes or clears even one
    // of them shows up in the comparison.
    const KivRetrievalParams entry = Record(0x11, r.entryNoOfElts, 0x33, 0x22);
    KivRetrievalParams ret = entry;
    IEnumKivUnitData* e = kUntouched;
    HRESULT hr;
    if (r.vt == VT_BSTR) {
        hr = Unpack(r.text, &ret, &e);
    } else if (r.vt == VT_NULL) {
        hr = unit->UnpackData(nullptr, &ret, &e);
    } else {
        // The KivBstr keeps ownership in this branch and the VARIANT at most refers to it, which
        // is why there is no VariantClear here.
        KivBstr s(r.text);
        BSTR held = s.Get();
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = r.vt;
        // The referenced text would decode if passed by value, so this row fails on the type
        // alone: VT_BSTR has to match exactly, without the VT_BYREF bit.
        if (r.vt == (VT_BSTR | VT_BYREF))
            V_BSTRREF(&v) = &held;
        else if (r.vt == VT_I4)
            V_I4(&v) = 3;
        hr = unit->UnpackData(&v, &ret, &e);
        EXPECT_EQ(V_VT(&v), r.vt);
    }
    EXPECT_EQ(hr, r.status);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(SameRecord(ret, entry));
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), r.message);
    EXPECT_TRUE(t.colon);
    EXPECT_TRUE(t.wellFormed);
    EXPECT_EQ(t.lines.size(), r.tags);
}

// Built by count because a null inside a literal would end it when appended with +. The rows using
// it expect both the tab search and the list parse to stop at the null, although the BSTR goes on
// behind it.
const std::u16string kNull(1, u'\0');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeFailure,
    ::testing::Values(
        FailRow{"NoVariant", VT_NULL, u"", 0, E_INVALIDARG, "UnpackData. VARIANT NULL", 1},
        FailRow{"I4", VT_I4, u"", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        FailRow{"Empty", VT_EMPTY, u"", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        FailRow{"BstrByReference", VT_BSTR | VT_BYREF, kHeader + u"0,1,0,0", 0, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", 1},
        FailRow{"HeaderLacksANumber", VT_BSTR, kHeader + u"3,0,12", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"HeaderLeadingBlank", VT_BSTR, u" " + kHeader + u"1,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"HeaderUpperCase", VT_BSTR, u"-NOELTS,ALL,MARK,CC 1,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"HeaderBlankBeforeComma", VT_BSTR, kHeader + u"1 ,0,1,1\t1;1", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"NotAHeader", VT_BSTR, u"hello", 0, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"HeaderCutShort", VT_BSTR, u"-noelts,all", -3, E_FAIL, "UnpackData. Invalid variant", 1},
        FailRow{"NoTab", VT_BSTR, kHeader + u"2,0,1,1 1;1 2;2", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        FailRow{"NoTabMinusThree", VT_BSTR, kHeader + u"2,0,1,1 1;1 2;2", -3, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        FailRow{"TabBehindNull", VT_BSTR, kHeader + u"1,0,1,1" + kNull + u"\t1;1", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        FailRow{"HugeCountNoTab", VT_BSTR, kHeader + u"2147483647,0,1,1", 0, E_FAIL, "UnpackData. Invalid format of controller response", 1},
        FailRow{"TooFewElements", VT_BSTR, kHeader + u"2,0,1,1\t1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"BlankBeforeSemicolon", VT_BSTR, kHeader + u"1,0,1,1\t1 ;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"CommaForSemicolon", VT_BSTR, kHeader + u"1,0,1,1\t1,1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"LetterForNumber", VT_BSTR, kHeader + u"2,0,1,1\t1;1\tx;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"TabForTheBlankAfterCc", VT_BSTR, u"-noelts,all,mark,cc\t2,0,1,1\t1;1\t2;2", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"ListEndsAtNull", VT_BSTR, kHeader + u"2,0,1,1\t1;1" + kNull + u" 2;2", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"CountFarBeyondTheText", VT_BSTR, kHeader + u"2147483647,0,0,0\t1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2},
        FailRow{"CountJustBeyondTheText", VT_BSTR, kHeader + u"3,0,0,0\t0;0 1;1", 0, E_FAIL, "createObjectArray. Invalid format", 2}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Data, NullPointersAndUnboundObject) {
    KivRetrievalParams ret = Record(1, 2, 3, 4);
    IEnumKivUnitData* e = kUntouched;
    const std::u16string answer = kHeader + u"1,0,1,1\t1;1";
    // A null record is refused before the out-pointer is touched. The report then consists of a
    // tag with no message in front, as the text comparison below spells out.
    EXPECT_EQ(Unpack(answer, nullptr, &e), E_POINTER);
    EXPECT_EQ(e, kUntouched) << "nothing written";
    EXPECT_EQ(Text(), ":KivIOUnitImpl[" + std::to_string(Tags().lines.at(0)) + "]; ");
    EXPECT_EQ(Unpack(answer, &ret, nullptr), E_POINTER);
    EXPECT_TRUE(SameRecord(ret, Record(1, 2, 3, 4)));

    // checks come before the bound test, and the out-pointer is cleared before them
    EXPECT_EQ(unit->UnpackData(nullptr, &ret, &e), E_INVALIDARG);
    EXPECT_EQ(e, nullptr);
    e = kUntouched;
    // The same answer with valid pointers gets past the argument checks, so the missing Bind is
    // what stops it. The marker was set again because the call before had cleared the pointer.
    EXPECT_EQ(Unpack(answer, &ret, &e), E_ABORT);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(IsOwnReport(Text(), "KivIOUnit used before Initialized"));
    EXPECT_TRUE(SameRecord(ret, Record(1, 2, 3, 4)));
}

#if !defined(_WIN32)
// A count that the rest of the answer cannot hold fails before its array is allocated:
// the same report as a short list, one allocation fewer.
TEST_F(Data, CountBeyondTheTextAllocatesNoArray) {
    ASSERT_EQ(Bind(), S_OK);
    auto allocationsOf = [&](const std::u16string& text) {
        KivRetrievalParams ret = Record(0, 0);
        IEnumKivUnitData* e = nullptr;
        KivFaultDisarm();
        EXPECT_EQ(Unpack(text, &ret, &e), E_FAIL);
        // Read before Tags() runs, so that nothing allocated there can enter the number.
        long n = KivFaultCount();
        EXPECT_EQ(KivNarrow(Tags().message), "createObjectArray. Invalid format");
        EXPECT_EQ(Tags().lines.size(), 2u);
        return n;
    };
    // Unpack's own VARIANT takes one allocation in both; this list has the room for two
    // elements, so only the parse finds it short
    long shortList = allocationsOf(kHeader + u"2,0,0,0\t0;0 ;;;;");
    // The shortest element, such as 0;0, takes three characters and neighbours need a separator or
    // sign, so two elements need at least 7 characters. The text above has 8 and reaches the
    // parse; here a million elements face 4 characters, and the array is never allocated.
    long farBeyond = allocationsOf(kHeader + u"1000000,0,0,0\t0;0 ");
    EXPECT_EQ(farBeyond, shortList - 1);
}
#endif

// ---------------------------------------------------------------------------------------
// The requests

struct ArgsRow {
    const char* name;
    // Each row holds its call as a function, so reads and writes with different parameter lists
    // share one test body.
    std::function<HRESULT(IKivIOUnit*)> call;
    const char16_t* verb;
    const char16_t* category;
    // Compared literally, including letter case: reads send -mark, writes send -Mark. Data and
    // mask are written as unsigned decimals, so 0x80000000 must appear as 2147483648 and 0xF00F as
    // 61455.
    const char16_t* args;
};

class RequestArgs : public Data, public ::testing::WithParamInterface<ArgsRow> {};

TEST_P(RequestArgs, TupleSent) {
    const ArgsRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // An empty answer suits both kinds of call: a read decodes it to no elements with S_OK, and a
    // write needs only the status.
    fake.SetAnswer({S_OK, S_OK, u""});
    EXPECT_EQ(r.call(unit), S_OK);
    std::vector<KivFakeCall> calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, KivFakeCallKind::Request);
    EXPECT_EQ(calls[0].verb, r.verb);
    EXPECT_EQ(calls[0].url, kAddress);
    EXPECT_EQ(calls[0].category, r.category);
    EXPECT_EQ(calls[0].args, r.args);
}

// The local record and CComPtr absorb the results, so a row can check the request alone and no
// enumerator is left over.
HRESULT ReadIn(IKivIOUnit* u, ULONG mark, LONG noOfElts) {
    KivRetrievalParams ret = Record(mark, noOfElts);
    CComPtr<IEnumKivUnitData> e;
    return u->ReadInputData(nullptr, &ret, &e);
}
HRESULT ReadOut(IKivIOUnit* u, ULONG mark, LONG noOfElts) {
    KivRetrievalParams ret = Record(mark, noOfElts);
    CComPtr<IEnumKivUnitData> e;
    return u->ReadOutputData(nullptr, &ret, &e);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RequestArgs,
    ::testing::Values(
        ArgsRow{"FirstInputRead", [](IKivIOUnit* u) { return ReadIn(u, 0, 8); }, u"Get", u"InputData", u"-mark 0 -noelts 8 -cc 0"},
        ArgsRow{"InputReadLargeMark", [](IKivIOUnit* u) { return ReadIn(u, 4294967295u, -3); }, u"Get", u"InputData", u"-mark 4294967295 -noelts -3 -cc 0"},
        ArgsRow{"OutputRead", [](IKivIOUnit* u) { return ReadOut(u, 12, 3); }, u"Get", u"OutputData", u"-mark 12 -noelts 3 -cc 0"},
        ArgsRow{"OutputWrite", [](IKivIOUnit* u) { return u->WriteOutputData(nullptr, 2, 0x0F, 0xFF); }, u"Set", u"OutputData", u"-Mark 2 -Data 15 -Mask 255"},
        ArgsRow{"InputWriteExtremes", [](IKivIOUnit* u) { return u->WriteInputData(nullptr, 65535, 0xFFFFFFFFu, 0); }, u"Set", u"InputData", u"-Mark 65535 -Data 4294967295 -Mask 0"},
        ArgsRow{"InputWrite", [](IKivIOUnit* u) { return u->WriteInputData(nullptr, 0, 0x80000000u, 0x0000F00Fu); }, u"Set", u"InputData", u"-Mark 0 -Data 2147483648 -Mask 61455"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Data, SynchronousReadDecodesAndContinues) {
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_OK, kHeader + u"3,0,12,4\t255;1\t15;8\t0;0"});
    KivRetrievalParams ret = Record(0, 3);
    CComPtr<IEnumKivUnitData> e;
    ASSERT_EQ(unit->ReadOutputData(nullptr, &ret, &e), S_OK);
    EXPECT_EQ(ReadAll(e), (std::vector<KivUnitData>{{255, 1}, {15, 8}, {0, 0}}));
    EXPECT_TRUE(SameRecord(ret, Record(12, 3, 0, 4)));
    e.Release();
    ASSERT_EQ(unit->ReadOutputData(nullptr, &ret, &e), S_OK);
    ASSERT_EQ(fake.Calls().size(), 2u);
    // The second request continues from the record the first one filled: mark 12 and count 3. The
    // cc of 4 stored there is not sent back; the request still says -cc 0.
    EXPECT_EQ(fake.Calls()[1].args, u"-mark 12 -noelts 3 -cc 0");
}

TEST_F(Data, AsynchronousReadLeavesDecodingToTheClient) {
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_OK, kHeader + u"1,0,12,4\t1;1"});
    KivInParams rip = callback.Params(Async, 9);
    KivRetrievalParams ret = Record(5, 1);
    IEnumKivUnitData* e = kUntouched;
    EXPECT_EQ(unit->ReadInputData(&rip, &ret, &e), S_OK);
    EXPECT_EQ(e, nullptr);
    // The record keeps mark 5 although the answer carries 12, and the out-pointer is null: the
    // asynchronous call issues the request and decodes nothing itself.
    EXPECT_TRUE(SameRecord(ret, Record(5, 1)));
    EXPECT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(callback.Count(), 0u);
}

// A synchronous read whose answer does not decode: the decoder's report and a tag of the
// read; the callback hears nothing; no enumerator, the record as it was.
struct ReadFailRow {
    const char* name;
    KivFakeAnswer answer;
    HRESULT status;
    const char* message;
    // True for the decoder's own messages, false when the controller's text is passed on, as with
    // "unit offline; ".
    bool colon;
    // The read adds one tag to what the decoder reports: 1 becomes 2 and 2 becomes 3. A controller
    // failure never reaches the decoder and carries the read's tag alone.
    size_t tags;
};

class ReadFailure : public Data, public ::testing::WithParamInterface<ReadFailRow> {};

TEST_P(ReadFailure, ReportedWithTheReadsTag) {
    const ReadFailRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer(r.answer);
    KivInParams rip = callback.Params(Sync, 1);
    // Both reads run against the same unit. Equal tag counts in both passes also show that a new
    // report replaces the previous one instead of growing it.
    for (bool input : {true, false}) {
        KivRetrievalParams ret = Record(5, 2, 0, 9);
        IEnumKivUnitData* e = kUntouched;
        HRESULT hr =
            input ? unit->ReadInputData(&rip, &ret, &e) : unit->ReadOutputData(&rip, &ret, &e);
        EXPECT_EQ(hr, r.status);
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(SameRecord(ret, Record(5, 2, 0, 9)));
        KivTaggedText t = Tags();
        EXPECT_EQ(KivNarrow(t.message), r.message);
        EXPECT_EQ(t.colon, r.colon);
        EXPECT_EQ(t.lines.size(), r.tags);
    }
    EXPECT_EQ(callback.Count(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailure,
    ::testing::Values(
        ReadFailRow{"BadHeader", {S_OK, S_OK, u"-noelts 1"}, E_FAIL, "UnpackData. Invalid variant", true, 2},
        ReadFailRow{"ShortList", {S_OK, S_OK, kHeader + u"2,0,1,1\t1;1"}, E_FAIL, "createObjectArray. Invalid format", true, 3},
        ReadFailRow{"NotText", {S_OK, S_OK, std::nullopt}, E_INVALIDARG, "UnpackData. Non-BSTR VARIANT.", true, 2},
        ReadFailRow{"ControllerFailure", {S_OK, E_FAIL, u"unit offline; "}, E_FAIL, "unit offline; ", false, 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The checks of the four operations, in order, with the callback told where the path says.
struct CheckRow {
    const char* name;
    bool read;  // a read (else a write)
    bool input; // of the input data (else the output data)
};

class RequestChecks : public Data, public ::testing::WithParamInterface<CheckRow> {
protected:
    // Writes ignore ret and e, which lets the test pass the same arguments for all four operations
    // and expect the marker to survive a write.
    HRESULT Call(KivInParams* rip, KivRetrievalParams* ret, IEnumKivUnitData** e) {
        const CheckRow& r = GetParam();
        if (r.read)
            return r.input ? unit->ReadInputData(rip, ret, e) : unit->ReadOutputData(rip, ret, e);
        return r.input ? unit->WriteInputData(rip, 1, 2, 3) : unit->WriteOutputData(rip, 1, 2, 3);
    }
    // Gives the method name that the operation's own messages begin with, for example
    // "ReadInputData: Invalid pointer".
    std::string Name() {
        const CheckRow& r = GetParam();
        return std::string(r.read ? "Read" : "Write") + (r.input ? "InputData" : "OutputData");
    }
};

// Bind is deliberately not called: each step corrects one argument error, until the unbound state
// is the only reason left to fail.
TEST_P(RequestChecks, InOrder) {
    const bool read = GetParam().read;
    KivRetrievalParams ret = Record(1, 1);
    IEnumKivUnitData* e = kUntouched;

    // a callback without the request callback's identifier: no notification
    KivInParams bad = callback.Params(Sync);
    bad.riid = const_cast<GUID*>(&IID_IUnknown);
    EXPECT_EQ(Call(&bad, &ret, &e), E_INVALIDARG);
    EXPECT_TRUE(IsOwnReport(Text(), Name() + ": Invalid KivInParams"));
    EXPECT_EQ(callback.Count(), 0u);
    // Holds for reads too, so the callback parameters are checked before the out-pointer is
    // cleared.
    EXPECT_EQ(e, kUntouched);

    KivInParams rip = callback.Params(Sync, 7);
    if (read) {
        // a null pointer comes before the bound test, and is told
        EXPECT_EQ(Call(&rip, nullptr, &e), E_POINTER);
        EXPECT_TRUE(IsOwnReport(Text(), Name() + ": Invalid pointer"));
        EXPECT_EQ(e, kUntouched);
        EXPECT_EQ(Call(&rip, &ret, nullptr), E_POINTER);
        ASSERT_EQ(callback.Count(), 2u);
        EXPECT_EQ(callback.Records()[1].status, E_POINTER);
        EXPECT_EQ(callback.Records()[1].userDef, 7u);
    }
    // Two notifications for a read, from the null-pointer calls above, and none for a write. The
    // unbound call must add exactly one.
    size_t told = callback.Count();

    // unbound: the out-enumerator was cleared first
    EXPECT_EQ(Call(&rip, &ret, &e), E_ABORT);
    EXPECT_TRUE(IsOwnReport(Text(), "KivIOUnit used before Initialized"));
    EXPECT_EQ(e, read ? nullptr : kUntouched);
    ASSERT_EQ(callback.Count(), told + 1);
    EXPECT_EQ(callback.Records().back().status, E_ABORT);
    EXPECT_TRUE(SameRecord(ret, Record(1, 1)));
    EXPECT_TRUE(fake.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RequestChecks,
                         ::testing::Values(CheckRow{"ReadInput", true, true},
                                           CheckRow{"ReadOutput", true, false},
                                           CheckRow{"WriteInput", false, true},
                                           CheckRow{"WriteOutput", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Data, SynchronousWriteReturnsTheAnswersStatus) {
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_FALSE, u"ignored"});
    // S_FALSE is a success code other than S_OK and must come through as it is; the answer's text
    // plays no part.
    EXPECT_EQ(unit->WriteInputData(nullptr, 0, 1, 1), S_FALSE);
    fake.SetAnswer({S_OK, static_cast<HRESULT>(0x80040201), u"bit locked; "});
    KivInParams rip = callback.Params(Sync);
    EXPECT_EQ(unit->WriteOutputData(&rip, 0, 1, 1), static_cast<HRESULT>(0x80040201));
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), "bit locked; ");
    EXPECT_FALSE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
    // With a valid callback supplied, a synchronous failure from the controller is still reported
    // only through the return value and the error text.
    EXPECT_EQ(callback.Count(), 0u);
}

// Every allocation of UnpackData failed in turn: out of memory reported, no enumerator,
// the record unchanged, nothing left behind; then the call goes through.
TEST_F(Data, AllocationFailureInUnpackData) {
    ASSERT_EQ(Bind(), S_OK);
    const std::u16string answer = kHeader + u"3,0,12,4\t255;1\t15;8\t0;0";
    // Made outside the fault scope, so the allocations counted in the loop are those of the
    // UnpackData call and not of its input.
    VARIANT v = KivBstrVariant(answer);
    SetText(u"earlier failure");
#if !defined(_WIN32)
    const LONG blocks = KivComLiveAllocations();
#endif
    std::set<std::string> messages;
    int failures = 0;
    // Fails the first allocation, then the second, and so on. When nth passes the number the call
    // makes, nothing fails, the call succeeds and the loop ends.
    for (long nth = 1;; ++nth) {
        KivRetrievalParams ret = Record(0, 3);
        IEnumKivUnitData* e = kUntouched;
        HRESULT hr;
        {
            // The scope covers the call alone; the checks after it allocate as well and must not
            // hit the fault.
            KivFaultScope fault(nth, false);
            hr = unit->UnpackData(&v, &ret, &e);
        }
        if (hr == S_OK) {
            CComPtr<IEnumKivUnitData> owned;
            owned.Attach(e);
            EXPECT_EQ(ReadAll(e).size(), 3u);
            break;
        }
        ++failures;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << nth;
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(SameRecord(ret, Record(0, 3)));
        EXPECT_EQ(_Module.GetLockCount(), baseLocks);
#if !defined(_WIN32)
        // At most, not equal: the baseline was taken while the unit held the text set above, and a
        // failed call may drop that.
        EXPECT_LE(KivComLiveAllocations(), blocks) << "allocation " << nth;
#endif
        messages.insert(KivNarrow(Tags().message));
        // Ends the test if the call keeps failing, since the loop has no other limit.
        ASSERT_LT(nth, 50);
    }
    VariantClear(&v);
    EXPECT_TRUE(messages.count("UnpackData. Failed to create enumerator")) << "object and lock";
#if !defined(_WIN32)
    // Failure of the record array is reported with an empty message, unlike that of the
    // enumerator, so finding both in the set proves that both places were reached.
    EXPECT_TRUE(messages.count("")) << "the record array";
    EXPECT_GE(failures, 3);
#else
    EXPECT_GE(failures, 2);
#endif
}
