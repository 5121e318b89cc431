// The data requests: the request texts, synchronous and asynchronous reads, a read whose
// answer does not decode, the checks of the four operations in order, and writes.
#include "tests/support/KivDataFixture.h"

#include <functional>
#include <string>
#include <vector>

using Data = DataFixture;

namespace {
// The flags name the header values in the order they follow, so a test appends noelts, all, mark
// and cc. "3,0,12,4" thus means noelts 3, all 0, mark 12, cc 4.
const std::u16string kHeader = u"-noelts,all,mark,cc ";
} // namespace

struct ArgsRow {
    const char* name;
    // Rows are built when the tests are registered, before a fixture has a unit, so the operation
    // takes the unit as its argument.
    std::function<HRESULT(IKivIOUnit*)> call;
    const char16_t* verb;
    const char16_t* category;
    // Compared as a whole. Write values must appear as unsigned decimals, so 0x80000000 is
    // expected as 2147483648, while the count of a read is signed and keeps its minus, as in -3.
    const char16_t* args;
};

class RequestArgs : public Data, public ::testing::WithParamInterface<ArgsRow> {};

// The rows pass null for the KivInParams, which makes the request synchronous. The unit must be
// bound first, or the operation would end with E_ABORT and nothing would be sent.
TEST_P(RequestArgs, TupleSent) {
    const ArgsRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_OK, u""});
    EXPECT_EQ(r.call(unit), S_OK);
    std::vector<KivFakeCall> calls = fake.Calls();
    // Stops the test here if nothing was sent, since calls[0] would then index an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, KivFakeCallKind::Request);
    EXPECT_EQ(calls[0].verb, r.verb);
    EXPECT_EQ(calls[0].url, kAddress);
    EXPECT_EQ(calls[0].category, r.category);
    EXPECT_EQ(calls[0].args, r.args);
}

// The enumerator lives in a CComPtr and the record is a local, so whatever the read hands back is
// dropped on return; the rows look at the request alone.
HRESULT ReadIn(IKivIOUnit* u, ULONG mark, LONG noOfElts) {
    KivRetrievalParams ret = KivRecord(mark, noOfElts);
    CComPtr<IEnumKivUnitData> e;
    return u->ReadInputData(nullptr, &ret, &e);
}
HRESULT ReadOut(IKivIOUnit* u, ULONG mark, LONG noOfElts) {
    KivRetrievalParams ret = KivRecord(mark, noOfElts);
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
    // Tabs separate the header values from the elements and the elements from each other; a
    // semicolon splits the two fields of an element, so "15;8" becomes {15, 8}.
    fake.SetAnswer({S_OK, S_OK, kHeader + u"3,0,12,4\t255;1\t15;8\t0;0"});
    KivRetrievalParams ret = KivRecord(0, 3);
    CComPtr<IEnumKivUnitData> e;
    ASSERT_EQ(unit->ReadOutputData(nullptr, &ret, &e), S_OK);
    EXPECT_EQ(KivReadAll(e), (std::vector<KivUnitData>{{255, 1}, {15, 8}, {0, 0}}));
    // The read writes the answer's header back into the caller's record: mark 0 becomes 12, and
    // the last field becomes 4.
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(12, 3, 0, 4)));
    // CComPtr's operator& expects an empty pointer and would overwrite a held one without
    // releasing it, so the first enumerator must go before the second read.
    e.Release();
    ASSERT_EQ(unit->ReadOutputData(nullptr, &ret, &e), S_OK);
    ASSERT_EQ(fake.Calls().size(), 2u);
    // Continuing works through the reused record: its new mark 12 is sent. The cc of 4 from the
    // answer is not; the request still says 0.
    EXPECT_EQ(fake.Calls()[1].args, u"-mark 12 -noelts 3 -cc 0");
}

TEST_F(Data, AsynchronousReadLeavesDecodingToTheClient) {
    ASSERT_EQ(Bind(), S_OK);
    // This text would decode to mark 12 and one element, so a record still at mark 5 shows that
    // the decoder did not run.
    fake.SetAnswer({S_OK, S_OK, kHeader + u"1,0,12,4\t1;1"});
    KivInParams rip = callback.Params(Async, 9);
    KivRetrievalParams ret = KivRecord(5, 1);
    // Starts from a marker that is not null, so that a null afterwards proves the read cleared the
    // pointer and did not merely leave it alone.
    IEnumKivUnitData* e = kKivUntouched;
    EXPECT_EQ(unit->ReadInputData(&rip, &ret, &e), S_OK);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(5, 1)));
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
    // True where the unit's side wrote the message and set a colon before the tags; false where
    // the controller's own text is passed on.
    bool colon;
    // Number of tag lines after the message. ShortList announces 2 elements but carries one, and
    // its report gathers three tags; the controller's failure gets a single one.
    size_t tags;
};

class ReadFailure : public Data, public ::testing::WithParamInterface<ReadFailRow> {};

TEST_P(ReadFailure, ReportedWithTheReadsTag) {
    const ReadFailRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer(r.answer);
    KivInParams rip = callback.Params(Sync, 1);
    for (bool input : {true, false}) {
        // These values differ from every header in the table, so even a partial write shows:
        // ShortList's "2,0,1,1" would turn mark 5 into 1.
        KivRetrievalParams ret = KivRecord(5, 2, 0, 9);
        IEnumKivUnitData* e = kKivUntouched;
        HRESULT hr =
            input ? unit->ReadInputData(&rip, &ret, &e) : unit->ReadOutputData(&rip, &ret, &e);
        EXPECT_EQ(hr, r.status);
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(KivSameRecord(ret, KivRecord(5, 2, 0, 9)));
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
struct DataCheckRow {
    const char* name;
    bool read;  // a read (else a write)
    bool input; // of the input data (else the output data)
};

class RequestChecks : public Data, public ::testing::WithParamInterface<DataCheckRow> {
protected:
    // Gives the four operations one signature. A write ignores ret and e, which is why the test
    // expects both unchanged after it.
    HRESULT Call(KivInParams* rip, KivRetrievalParams* ret, IEnumKivUnitData** e) {
        const DataCheckRow& r = GetParam();
        if (r.read)
            return r.input ? unit->ReadInputData(rip, ret, e) : unit->ReadOutputData(rip, ret, e);
        return r.input ? unit->WriteInputData(rip, 1, 2, 3) : unit->WriteOutputData(rip, 1, 2, 3);
    }
    // Rebuilds the operation name that opens its reports: read true and input false give
    // "ReadOutputData".
    std::string Name() {
        const DataCheckRow& r = GetParam();
        return std::string(r.read ? "Read" : "Write") + (r.input ? "InputData" : "OutputData");
    }
};

// The unit is never bound here, so each status other than E_ABORT proves that its check runs
// before the bound test.
TEST_P(RequestChecks, InOrder) {
    const bool read = GetParam().read;
    KivRetrievalParams ret = KivRecord(1, 1);
    IEnumKivUnitData* e = kKivUntouched;

    // a callback without the request callback's identifier: no notification
    KivInParams bad = callback.Params(Sync);
    bad.riid = const_cast<GUID*>(&IID_IUnknown);
    EXPECT_EQ(Call(&bad, &ret, &e), E_INVALIDARG);
    EXPECT_TRUE(IsOwnReport(Text(), Name() + ": Invalid KivInParams"));
    EXPECT_EQ(callback.Count(), 0u);
    EXPECT_EQ(e, kKivUntouched);

    KivInParams rip = callback.Params(Sync, 7);
    if (read) {
        // a null pointer comes before the bound test, and is told
        EXPECT_EQ(Call(&rip, nullptr, &e), E_POINTER);
        EXPECT_TRUE(IsOwnReport(Text(), Name() + ": Invalid pointer"));
        EXPECT_EQ(e, kKivUntouched);
        EXPECT_EQ(Call(&rip, &ret, nullptr), E_POINTER);
        ASSERT_EQ(callback.Count(), 2u);
        EXPECT_EQ(callback.Records()[1].status, E_POINTER);
        EXPECT_EQ(callback.Records()[1].userDef, 7u);
    }
    // Two for a read, from the two null pointers, and zero for a write, which has no pointers to
    // check.
    size_t told = callback.Count();

    // unbound: the out-enumerator was cleared first
    EXPECT_EQ(Call(&rip, &ret, &e), E_ABORT);
    EXPECT_TRUE(IsOwnReport(Text(), "KivIOUnit used before Initialized"));
    // A read clears the pointer after its null checks but before the bound test; a write never
    // receives it.
    EXPECT_EQ(e, read ? nullptr : kKivUntouched);
    ASSERT_EQ(callback.Count(), told + 1);
    EXPECT_EQ(callback.Records().back().status, E_ABORT);
    EXPECT_TRUE(KivSameRecord(ret, KivRecord(1, 1)));
    EXPECT_TRUE(fake.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RequestChecks,
                         ::testing::Values(DataCheckRow{"ReadInput", true, true},
                                           DataCheckRow{"ReadOutput", true, false},
                                           DataCheckRow{"WriteInput", false, true},
                                           DataCheckRow{"WriteOutput", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Data, SynchronousWriteReturnsTheAnswersStatus) {
    ASSERT_EQ(Bind(), S_OK);
    // S_FALSE is a success code and must come back as it is, not turned into S_OK.
    fake.SetAnswer({S_OK, S_FALSE, u"ignored"});
    EXPECT_EQ(unit->WriteInputData(nullptr, 0, 1, 1), S_FALSE);
    // The cast is needed because the literal is unsigned and does not fit a signed HRESULT, and
    // braces forbid narrowing.
    fake.SetAnswer({S_OK, static_cast<HRESULT>(0x80040201), u"bit locked; "});
    KivInParams rip = callback.Params(Sync);
    EXPECT_EQ(unit->WriteOutputData(&rip, 0, 1, 1), static_cast<HRESULT>(0x80040201));
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), "bit locked; ");
    EXPECT_FALSE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
    // A failing status in a synchronous answer goes to the caller as the return value, so the
    // callback is left out although the record carries one.
    EXPECT_EQ(callback.Count(), 0u);
}
