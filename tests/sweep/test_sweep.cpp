// The allocation-failure sweep. For every public operation of the unit object and of the
// enumerator, a representative successful call is run once to count the allocations it
// reaches; then, for each of them, the call is repeated with that one allocation failing
// and with it and every later one failing. Each time: the status is the failure the path
// gives (a success must be a whole success), no exception escapes, nothing is leaked (live
// BSTRs and task memory where the platform counts them, living objects, the module's lock
// count, and AddressSanitizer at exit), another thread can take the error-text lock, and
// the same call with allocation working succeeds on the same object.
#include <gtest/gtest.h>

#include <kivfault.h>

#include "enum/KivEnum.h"
#include "server/KivIOUnitClasses.h"
#include "tests/support/KivFakeController.h"
#include "tests/support/KivUnloadCheck.h"
#include "tests/sweep/SweepController.h"
#include "tests/sweep/SweepLive.h"
#include "unit/KivFixedText.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// ATL code expects the module object under this name. Its lock count rises with living objects, so
// the sweep compares it before and after each round to find any left behind.
CComModule _Module;

namespace {

const std::u16string kAddress = u"/c1/IOSYSTEM/IOBUSES/b1/u1";
const std::u16string kOtherUnit = u"/c1/IOSYSTEM/IOBUSES/b1/u2";
// Decodes to logical state Enabled, physical state Running and the value 7, which is what the
// success checks below look for.
const std::u16string kProps = u"-Value u/r/7";
const std::u16string kConfig = u"<IOUnit name='u1'><Inputs bytes='3'/></IOUnit>";
// The header announces 3 elements, mark 12 and 4 for the first cursor field; the elements follow
// as mask;data pairs, each after a tab. They must come out as kElements.
const std::u16string kData = u"-noelts,all,mark,cc 3,0,12,4\t255;1\t15;8\t0;0";

VARIANT BstrVariant(const std::u16string& text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = KivAllocBstr(text);
    // The caller owns the text and frees it with VariantClear.
    return v;
}

KivRetrievalParams EntryRecord() {
    KivRetrievalParams r;
    // The whole record is zeroed first because ExpectRecordUnchanged compares it byte by byte.
    std::memset(&r, 0, sizeof(r));
    r.noOfElts = 3;
    // A mark that decoding has to leave alone: ExpectDecodedRecord still looks for 0x11 here after
    // a success.
    r.cursor.cursor[1] = 0x11;
    return r;
}

// The outer object of an aggregate; lives in the sweep's scope, so its count (m_dwRef)
// only has to add up.
class OuterUnknownObject : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
public:
    BEGIN_COM_MAP(OuterUnknownObject)
    COM_INTERFACE_ENTRY(IUnknown)
    END_COM_MAP()
};
typedef CComObjectStackEx<OuterUnknownObject> OuterUnknown;

// Everything one swept call works on. Objects are made before the call is armed.
struct Sweep {
    // The order of these members matters. COM must be running before ctl registers its class, and
    // the class must be registered before the constructor binds the unit object. Destruction runs
    // the other way: the smart pointers below let go of the unit object while ctl and the
    // apartment still exist.
    KivComApartment com;
    SweepController ctl;

    // The bound unit object that the operations run on.
    CComObject<CKivIOUnit3>* obj = nullptr;
    CComPtr<IKivIOUnit> unit;
    CComPtr<IKivIOUnit2> unit2;
    CComPtr<IKivIOUnit3> unit3;
    CComPtr<IKivSubscribe> sub;
    CComPtr<IKivHelperBase> helper;

    // Per call: objects, inputs and out-slots.
    CComPtr<IKivIOUnit> fresh;        // an unbound unit object
    CComPtr<IEnumKivUnitData> source; // an enumerator over kData's three elements
    VARIANT in{};                     // the answer text handed to a decoder
    KivIOUnitLogicalState ls{};
    KivIOUnitPhysicalState ps{};
    ULONG count = 0, cookie = 0, fetched = 0;
    KivUnitData buf[4]{};
    BSTR text = nullptr;
    IEnumKivUnitData* e = nullptr;
    IEnumKivUnitData* clone = nullptr;
    CComObject<CKivIOUnit3>* created = nullptr;
    OuterUnknown outer;
    CComAggObject<CKivIOUnit3>* aggregate = nullptr;
    KivRetrievalParams ret{};
    KivEventParams ep{};
    GUID sinkIid{};
    KivRecordingCallback callback;
    KivInParams rip{};

    Sweep() {
        EXPECT_EQ(com.Status(), S_OK);
        EXPECT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&obj), S_OK);
        // CreateInstance returns an object with a count of 0. This reference holds it while the
        // interfaces are fetched; after the Release below, the smart pointers alone keep obj
        // alive.
        obj->AddRef();
        obj->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit));
        obj->QueryInterface(IID_IKivIOUnit2, reinterpret_cast<void**>(&unit2));
        obj->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit3));
        obj->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&sub));
        obj->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper));
        obj->Release();
        KivBstr a(kAddress);
        // Binds the shared unit object once for the whole test. Most operations run on it, while
        // "Init" and "UnboundWithCallback" use the unbound one in fresh.
        EXPECT_EQ(unit->Init(a.Get()), S_OK);
        VariantInit(&in);
    }
    ~Sweep() {
        // A failed ASSERT can end the test with slots still filled, so both tidy steps run here as
        // well. They null what they release, which makes a second run harmless.
        TidyCall();
        TidyObjects();
    }

    // The error text is set to a known text between calls, so live counts compare.
    void SetText(const std::u16string& t) {
        VARIANT v = BstrVariant(t);
        EXPECT_EQ(helper->SetLastErrorInfo(&v), S_OK);
        VariantClear(&v);
    }
    std::u16string Text() {
        KivBstr t;
        helper->GetLastErrorInfo(t.Out());
        return t.Text();
    }

    void ArrangeObjects() {
        CComObject<CKivIOUnit3>* f = nullptr;
        ASSERT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&f), S_OK);
        f->AddRef();
        f->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&fresh));
        f->Release();
        VARIANT v = BstrVariant(kData);
        // A record of its own, so that making the enumerator does not touch ret, the record the
        // swept call is checked on.
        KivRetrievalParams r = EntryRecord();
        ASSERT_EQ(unit->UnpackData(&v, &r, &source), S_OK);
        VariantClear(&v);
    }
    void TidyObjects() {
        // Both objects are made anew for each round of the sweep, so damage from one failed
        // allocation cannot carry over into the next round.
        fresh.Release();
        source.Release();
    }
    void TidyCall() {
        // An answer or a status that the call did not reach would otherwise be taken by the next
        // request.
        ctl.DropAnswer();
        ctl.FailNextCall(S_OK);
        VariantClear(&in);
        // The slots must be null again before the next call: the failure checks read a null text,
        // e, clone, created or aggregate as proof that nothing was handed out.
        SysFreeString(text);
        text = nullptr;
        if (e)
            e->Release();
        e = nullptr;
        if (clone)
            clone->Release();
        clone = nullptr;
        if (created)
            created->Release();
        created = nullptr;
        if (aggregate)
            aggregate->Release();
        aggregate = nullptr;
        // Every call makes the fixed request texts it uses, so each of their allocations is
        // swept and the live count after a call is exact.
        KivReleaseFixedTexts();
    }
    void ResetSlots() {
        // The slots start with values that no successful call here returns, so a call that reports
        // success without writing its results is caught: Unknown is not Enabled, 0xC0FFEE is not
        // 7.
        ls = IOUnitLogicalState_Unknown;
        ps = IOUnitPhysicalState_Unknown;
        count = cookie = fetched = 0xC0FFEEu;
        std::memset(buf, 0xEE, sizeof(buf));
        ret = EntryRecord();
        std::memset(&ep, 0, sizeof(ep));
        // The record points at a member of this object, so the interface id stays valid for as
        // long as the call may read it.
        ep.riid = &sinkIid;
        ep.subscriptionType = IOUnit_StateAndBitValues;
        rip = callback.Params(Sync, 5);
    }
};

// Reads what an enumerator hands out from where it stands.
std::vector<std::pair<int, int>> Rest(IEnumKivUnitData* e) {
    std::vector<std::pair<int, int>> out;
    KivUnitData d[8];
    ULONG got = 0;
    // The status is not looked at, because asking for 8 of at most 3 elements is a short read by
    // design. The read also moves the enumerator to its end, so a second Rest on it finds nothing.
    e->RemNext(8, d, &got);
    for (ULONG i = 0; i < got; ++i)
        out.emplace_back(d[i].mask, d[i].data);
    return out;
}
const std::vector<std::pair<int, int>> kElements = {{255, 1}, {15, 8}, {0, 0}};

void ExpectDecodedRecord(const KivRetrievalParams& r) {
    // Mark 12 and cursor 4 come from kData's header, and 0x11 is what EntryRecord put in before
    // the call.
    EXPECT_EQ(r.mark, 12u);
    EXPECT_EQ(r.cursor.cursor[0], 4u);
    EXPECT_EQ(r.cursor.cursor[1], 0x11u);
    EXPECT_EQ(r.noOfElts, 3);
    EXPECT_EQ(r.bLast, 0);
}
void ExpectRecordUnchanged(const KivRetrievalParams& r) {
    KivRetrievalParams entry = EntryRecord();
    EXPECT_EQ(std::memcmp(&r, &entry, sizeof(r)), 0) << "the retrieval record changed";
}

// One row of the tables below. The rows fill the fields by position, so a new field belongs at the
// end with a default value, and the order of the first five must not change.
struct SweepOp {
    const char* name;
    // Before arming: the answer the controller gives and the call's inputs.
    std::function<void(Sweep&)> prepare;
    std::function<HRESULT(Sweep&)> act;
    // After a success (under failing allocations too): the whole result.
    std::function<void(Sweep&)> succeeded;
    // After a failure: what the operation promises to leave.
    std::function<void(Sweep&)> failed;
    // Statuses a failed allocation may give besides E_OUTOFMEMORY.
    std::vector<HRESULT> alsoAllowed = {};
    // The operation must reach no allocation at all.
    bool allocatesNothing = false;
    // What the working call returns.
    HRESULT works = S_OK;
};

// GoogleTest calls this to print a parameter; without it a failure would show the bytes of the
// struct.
void PrintTo(const SweepOp& op, std::ostream* os) {
    *os << op.name;
}

auto Nothing = [](Sweep&) {};

void Answer(Sweep& s, const std::u16string& text) {
    // The text is allocated while the operation is prepared, before faults are armed, so it is
    // neither counted nor made to fail.
    s.ctl.SetNextAnswer(KivAllocBstr(text));
}

// The rows for the unit object. Their checks run after the fault scope has ended, so they may
// allocate freely. A row whose working call returns a failure lists that status twice: in
// alsoAllowed for the runs with faults, and in works for the runs without.
std::vector<SweepOp> UnitOps() {
    return {
        {"CreateInstance", Nothing,
         [](Sweep& s) {
             HRESULT hr = CComObject<CKivIOUnit3>::CreateInstance(&s.created);
             // The new object has a count of 0; this reference is the one that TidyCall releases.
             if (SUCCEEDED(hr))
                 s.created->AddRef();
             return hr;
         },
         [](Sweep& s) { EXPECT_NE(s.created, nullptr); },
         [](Sweep& s) { EXPECT_EQ(s.created, nullptr); }},
        {"CreateAggregated", Nothing,
         [](Sweep& s) {
             HRESULT hr = CComAggObject<CKivIOUnit3>::CreateInstance(&s.outer, &s.aggregate);
             // As above, TidyCall releases this reference and with it the aggregate.
             if (SUCCEEDED(hr))
                 s.aggregate->AddRef();
             return hr;
         },
         [](Sweep& s) {
             ASSERT_NE(s.aggregate, nullptr);
             IKivIOUnit* inner = nullptr;
             // The interface of an aggregated object counts on the outer object: the query raises
             // the outer count to 1 and the Release brings it back to 0, which the last check
             // confirms.
             EXPECT_EQ(
                 s.aggregate->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&inner)),
                 S_OK);
             if (inner)
                 inner->Release(); // goes to the outer object
             EXPECT_EQ(s.outer.m_dwRef, 0);
         },
         [](Sweep& s) {
             EXPECT_EQ(s.aggregate, nullptr);
             // A creation that fails halfway must also give back whatever it took on the outer
             // object.
             EXPECT_EQ(s.outer.m_dwRef, 0);
         }},
        {"Init", [](Sweep& s) { s.in = BstrVariant(kAddress); },
         [](Sweep& s) { return s.fresh->Init(V_BSTR(&s.in)); },
         [](Sweep& s) {
             VARIANT v = BstrVariant(kProps);
             KivIOUnitLogicalState l{};
             // UnpackState doubles as the test for being bound: S_OK on a bound object, E_ABORT on
             // an unbound one, as the failure check below expects.
             EXPECT_EQ(s.fresh->UnpackState(&v, &l), S_OK) << "bound after Init";
             VariantClear(&v);
         },
         [](Sweep& s) {
             VARIANT v = BstrVariant(kProps);
             KivIOUnitLogicalState l{};
             EXPECT_EQ(s.fresh->UnpackState(&v, &l), E_ABORT) << "a failed Init binds nothing";
             VariantClear(&v);
         }},
        {"InitRebind", [](Sweep& s) { s.in = BstrVariant(kOtherUnit); },
         [](Sweep& s) { return s.unit->Init(V_BSTR(&s.in)); }, Nothing, Nothing},
        {"SetLogicalState", Nothing,
         [](Sweep& s) { return s.unit->SetLogicalState(nullptr, IOUnitLogicalState_Disabled); },
         Nothing, Nothing},
        {"GetProperties", [](Sweep& s) { Answer(s, kProps); },
         [](Sweep& s) { return s.unit->GetProperties(nullptr, &s.ls, &s.ps); },
         [](Sweep& s) {
             EXPECT_EQ(s.ls, IOUnitLogicalState_Enabled);
             EXPECT_EQ(s.ps, IOUnitPhysicalState_Running);
         },
         Nothing},
        {"GetConfiguration", [](Sweep& s) { Answer(s, kConfig); },
         [](Sweep& s) { return s.unit->GetConfiguration(nullptr, &s.text); },
         [](Sweep& s) { EXPECT_EQ(KivText(s.text), kConfig); },
         [](Sweep& s) { EXPECT_EQ(s.text, nullptr); }},
        {"GetConfiguration2", [](Sweep& s) { Answer(s, kConfig); },
         [](Sweep& s) {
             return s.unit2->GetConfiguration2(nullptr, KivIOConfigurationGeneral, &s.text);
         },
         [](Sweep& s) { EXPECT_EQ(KivText(s.text), kConfig); },
         [](Sweep& s) { EXPECT_EQ(s.text, nullptr); }},
        {"ReadInputData", [](Sweep& s) { Answer(s, kData); },
         [](Sweep& s) { return s.unit->ReadInputData(nullptr, &s.ret, &s.e); },
         [](Sweep& s) {
             // ASSERT leaves only this lambda, which is enough to keep Rest from using a null
             // enumerator.
             ASSERT_NE(s.e, nullptr);
             EXPECT_EQ(Rest(s.e), kElements);
             ExpectDecodedRecord(s.ret);
         },
         [](Sweep& s) {
             EXPECT_EQ(s.e, nullptr);
             // The record and the enumerator change together or not at all: without an enumerator,
             // the caller must not find the mark 12 or the cursor 4 of an answer it did not get.
             ExpectRecordUnchanged(s.ret);
         }},
        {"ReadOutputData", [](Sweep& s) { Answer(s, kData); },
         [](Sweep& s) { return s.unit->ReadOutputData(nullptr, &s.ret, &s.e); },
         [](Sweep& s) {
             ASSERT_NE(s.e, nullptr);
             EXPECT_EQ(Rest(s.e), kElements);
             ExpectDecodedRecord(s.ret);
         },
         [](Sweep& s) {
             EXPECT_EQ(s.e, nullptr);
             ExpectRecordUnchanged(s.ret);
         }},
        {"WriteInputData", Nothing,
         [](Sweep& s) { return s.unit->WriteInputData(nullptr, 2, 0x0F, 0xFF); }, Nothing, Nothing},
        {"WriteOutputData", Nothing,
         [](Sweep& s) { return s.unit->WriteOutputData(nullptr, 0, 0x01, 0x01); }, Nothing,
         Nothing},
        {"Subscribe", Nothing, [](Sweep& s) { return s.sub->Subscribe(nullptr, &s.ep, &s.cookie); },
         [](Sweep& s) { EXPECT_EQ(s.cookie, 7u); }, Nothing},
        {"Unsubscribe", Nothing, [](Sweep& s) { return s.sub->Unsubscribe(nullptr, 7); }, Nothing,
         Nothing},
        {"UnpackProperties", [](Sweep& s) { s.in = BstrVariant(kProps); },
         [](Sweep& s) { return s.unit->UnpackProperties(&s.in, &s.ls, &s.ps); },
         [](Sweep& s) {
             EXPECT_EQ(s.ls, IOUnitLogicalState_Enabled);
             EXPECT_EQ(s.ps, IOUnitPhysicalState_Running);
         },
         Nothing},
        {"UnpackState", [](Sweep& s) { s.in = BstrVariant(kProps); },
         [](Sweep& s) { return s.unit->UnpackState(&s.in, &s.ls); },
         [](Sweep& s) { EXPECT_EQ(s.ls, IOUnitLogicalState_Enabled); }, Nothing},
        {"UnpackStateAndBitValueChange", [](Sweep& s) { s.in = BstrVariant(kProps); },
         [](Sweep& s) {
             // The only row that reads the third part of kProps, so count has to become 7.
             return s.unit3->UnpackStateAndBitValueChange(&s.in, &s.ls, &s.ps, &s.count);
         },
         [](Sweep& s) { EXPECT_EQ(s.count, 7u); }, Nothing},
        {"UnpackConfiguration", [](Sweep& s) { s.in = BstrVariant(kConfig); },
         [](Sweep& s) { return s.unit->UnpackConfiguration(&s.in, &s.text); },
         [](Sweep& s) { EXPECT_EQ(KivText(s.text), kConfig); },
         [](Sweep& s) { EXPECT_EQ(s.text, nullptr); }},
        {"UnpackConfiguration2", [](Sweep& s) { s.in = BstrVariant(kConfig); },
         [](Sweep& s) { return s.unit2->UnpackConfiguration2(&s.in, &s.text); },
         [](Sweep& s) { EXPECT_EQ(KivText(s.text), kConfig); },
         [](Sweep& s) { EXPECT_EQ(s.text, nullptr); }},
        {"UnpackData", [](Sweep& s) { s.in = BstrVariant(kData); },
         [](Sweep& s) { return s.unit->UnpackData(&s.in, &s.ret, &s.e); },
         [](Sweep& s) {
             ASSERT_NE(s.e, nullptr);
             EXPECT_EQ(Rest(s.e), kElements);
             ExpectDecodedRecord(s.ret);
         },
         [](Sweep& s) {
             EXPECT_EQ(s.e, nullptr);
             ExpectRecordUnchanged(s.ret);
         }},
        {"UnpackDataEmpty", [](Sweep& s) { s.in = BstrVariant(u""); },
         [](Sweep& s) { return s.unit->UnpackData(&s.in, &s.ret, &s.e); },
         [](Sweep& s) {
             ASSERT_NE(s.e, nullptr);
             KivUnitData d;
             // An empty text still gives an enumerator, and its first read reports the end at
             // once.
             EXPECT_EQ(s.e->RemNext(1, &d, nullptr), S_FALSE) << "filled, with no element";
         },
         [](Sweep& s) {
             EXPECT_EQ(s.e, nullptr);
             ExpectRecordUnchanged(s.ret);
         }},
        // Failing calls: the failure's own status, or E_OUTOFMEMORY when its report could
        // not be made; the callback's reference is never kept.
        {"GetPropertiesDecodeFails",
         [](Sweep& s) { Answer(s, u"-Value u"); },
         [](Sweep& s) { return s.unit->GetProperties(nullptr, &s.ls, &s.ps); },
         Nothing,
         Nothing,
         {E_FAIL},
         false,
         E_FAIL},
        {"ReadInputDataDecodeFails",
         [](Sweep& s) { Answer(s, u"-noelts,all,mark,cc 2,0,0,0\t1;1"); },
         [](Sweep& s) { return s.unit->ReadInputData(nullptr, &s.ret, &s.e); },
         Nothing,
         [](Sweep& s) {
             // The answer for this row announces 2 elements but carries one, so decoding fails
             // even with allocation working. The out-values must look as they do after a failed
             // allocation.
             EXPECT_EQ(s.e, nullptr);
             ExpectRecordUnchanged(s.ret);
         },
         {E_FAIL},
         false,
         E_FAIL},
        {"ControllerCallFailsWithCallback",
         [](Sweep& s) { s.ctl.FailNextCall(E_ACCESSDENIED); },
         [](Sweep& s) { return s.unit->GetConfiguration(&s.rip, &s.text); },
         Nothing,
         [](Sweep& s) {
             EXPECT_EQ(s.text, nullptr);
             // The call was given a callback through rip. Any reference taken on it must be back
             // by the time the call has failed, at whatever point that was.
             EXPECT_EQ(s.callback.ExtraRefs(), 0);
         },
         {E_ACCESSDENIED},
         false,
         E_ACCESSDENIED},
        {"UnboundWithCallback",
         Nothing,
         [](Sweep& s) { return s.fresh->GetProperties(&s.rip, &s.ls, &s.ps); },
         Nothing,
         [](Sweep& s) { EXPECT_EQ(s.callback.ExtraRefs(), 0); },
         {E_ABORT},
         false,
         E_ABORT},
        {"SetLastErrorInfo", [](Sweep& s) { s.in = BstrVariant(u"set by the client"); },
         [](Sweep& s) { return s.helper->SetLastErrorInfo(&s.in); },
         [](Sweep& s) { EXPECT_EQ(s.Text(), u"set by the client"); }, Nothing},
        // Never fails; a copy that cannot be made is handed out as null.
        {"GetLastErrorInfo", Nothing, [](Sweep& s) { return s.helper->GetLastErrorInfo(&s.text); },
         [](Sweep& s) {
             // S_OK with a null text is accepted, since this call has no other way to show that
             // the copy failed. A text that does arrive must be the one SetText left.
             if (s.text) {
                 EXPECT_EQ(KivText(s.text), u"before");
             }
         },
         Nothing},
    };
}

// The rows for the enumerator. Apart from the two clone rows, they must reach no allocation, so
// the sweep loop does not run for them and the working call is the whole test. EnumRemNext asks
// for 4 elements with 2 left, hence its S_FALSE.
std::vector<SweepOp> EnumOps() {
    auto rewind = [](Sweep& s) {
        // Puts the enumerator on its second element, (15, 8). From there a test can tell whether
        // the position is kept, copied or ignored.
        s.source->Reset();
        s.source->Skip(1);
    };
    return {
        {"EnumClone", rewind, [](Sweep& s) { return s.source->Clone(&s.clone); },
         [](Sweep& s) {
             ASSERT_NE(s.clone, nullptr);
             // The clone starts where the source stands, so it hands out two elements and not
             // three.
             EXPECT_EQ(Rest(s.clone), (std::vector<std::pair<int, int>>{{15, 8}, {0, 0}}));
         },
         [](Sweep& s) {
             EXPECT_EQ(s.clone, nullptr);
             EXPECT_EQ(Rest(s.source), (std::vector<std::pair<int, int>>{{15, 8}, {0, 0}}))
                 << "a failed clone leaves the source as it was";
         }},
        {"EnumCloneOfClone",
         [](Sweep& s) {
             IEnumKivUnitData* first = nullptr;
             ASSERT_EQ(s.source->Clone(&first), S_OK);
             // The original goes before the clone takes its place, so the swept call works on a
             // clone whose source no longer exists. Attach takes over the reference in first
             // without adding one.
             s.source.Release();
             s.source.Attach(first);
             s.source->Reset();
         },
         [](Sweep& s) { return s.source->Clone(&s.clone); },
         [](Sweep& s) {
             ASSERT_NE(s.clone, nullptr);
             EXPECT_EQ(Rest(s.clone), kElements);
         },
         [](Sweep& s) { EXPECT_EQ(s.clone, nullptr); }},
        {"EnumRemNext",
         rewind,
         [](Sweep& s) { return s.source->RemNext(4, s.buf, &s.fetched); },
         [](Sweep& s) { EXPECT_EQ(s.fetched, 2u); },
         Nothing,
         {},
         true,
         S_FALSE},
        {"EnumSkip",
         rewind,
         [](Sweep& s) { return s.source->Skip(2); },
         Nothing,
         Nothing,
         {},
         true},
        {"EnumReset",
         rewind,
         [](Sweep& s) { return s.source->Reset(); },
         Nothing,
         Nothing,
         {},
         true},
        {"EnumSort",
         rewind,
         [](Sweep& s) { return s.source->Sort(1); },
         Nothing,
         Nothing,
         {},
         true},
        {"EnumFilter",
         rewind,
         [](Sweep& s) { return s.source->Filter(2); },
         Nothing,
         Nothing,
         {},
         true},
        {"EnumUnFilter",
         rewind,
         [](Sweep& s) { return s.source->UnFilter(); },
         Nothing,
         Nothing,
         {},
         true},
        {"EnumGetElements",
         rewind,
         [](Sweep& s) {
             // The pointer is released when the lambda returns, so the query leaves no reference
             // behind. The expected count is 3 although rewind skipped one element: GetElements
             // does not follow the position.
             CComPtr<IKivEnumInternal> internal;
             HRESULT hr = s.source->QueryInterface(IID_IKivEnumInternal,
                                                   reinterpret_cast<void**>(&internal));
             if (FAILED(hr))
                 return hr;
             KivUnitData* elems = nullptr;
             return internal->GetElements(&s.fetched, &elems);
         },
         [](Sweep& s) { EXPECT_EQ(s.fetched, 3u); },
         Nothing,
         {},
         true},
    };
}

class SweepTest : public ::testing::TestWithParam<SweepOp> {
protected:
    // The call, with anything it throws caught: an exception must never leave it.
    HRESULT Run(const SweepOp& op) {
        // A caught exception is recorded as a failure and turned into E_UNEXPECTED, a status that
        // no row allows. The sweep then goes on with the next allocation instead of ending here.
        try {
            return op.act(s);
        } catch (...) {
            ADD_FAILURE() << op.name << " let an exception out";
            return E_UNEXPECTED;
        }
    }
    // Another thread sets and reads the text: the error-text lock is not held.
    void ExpectLockFree() {
        // It has to be another thread, because some locks let the thread that holds them in again,
        // which would hide one left locked. If the lock were still held, the join below would not
        // return.
        std::thread other([this] {
            // COM is set up per thread, so the new thread needs an apartment of its own before it
            // calls the object.
            KivComApartment com;
            VARIANT v = BstrVariant(u"other thread");
            EXPECT_EQ(s.helper->SetLastErrorInfo(&v), S_OK);
            VariantClear(&v);
        });
        other.join();
        EXPECT_EQ(s.Text(), u"other thread");
        // The repeated call that follows needs this text back: "GetLastErrorInfo" compares its
        // result with "before".
        s.SetText(u"before");
    }
    // One call on freshly made objects, from the slots' reset state.
    void Prepare(const SweepOp& op) {
        // The slots are reset before the row's own preparation, so anything the row sets there
        // would win.
        s.ResetSlots();
        op.prepare(s);
    }

    // GoogleTest builds a new fixture for each test, so every row starts with its own apartment,
    // controller and bound unit object.
    Sweep s;
};

// One plain run counts the allocations, then each is made to fail in two ways. A call that reaches
// 3 allocations gives 3 x 2 = 6 runs with faults, each followed by a working run on the same
// objects, and one last run with the fault set on the 4th.
TEST_P(SweepTest, EveryAllocationOfTheCallFails) {
    const SweepOp& op = GetParam();
    // The stored error text "before" is itself a live block and belongs to the base count. That is
    // why it is set before the count is taken and set again before each comparison.
    s.SetText(u"before");
    KivReleaseFixedTexts();
    const long live = SweepLiveAllocations();
    const LONG locks = _Module.GetLockCount();

    // The allocations that a working call reaches.
    s.ArrangeObjects();
    Prepare(op);
    // Comes after the objects and inputs are made, directly before the call, so that the count
    // read below is the call's own.
    KivFaultDisarm();
    HRESULT hr = Run(op);
    const long reached = KivFaultCount();
    RecordProperty("allocations", static_cast<int>(reached));
    // If the call does not work with allocation intact, a sweep over its allocations would tell
    // nothing, so the test ends here.
    ASSERT_EQ(hr, op.works);
    op.succeeded(s);
    s.TidyCall();
    s.TidyObjects();
    if (op.allocatesNothing) {
        EXPECT_EQ(reached, 0) << op.name << " allocates";
    }

    for (long n = 1; n <= reached; ++n) {
        for (bool andAfter : {false, true}) {
            SCOPED_TRACE(std::string(op.name) + ": allocation " + std::to_string(n) +
                         (andAfter ? " and every later one" : " alone") + " fails");
            s.ArrangeObjects();
            Prepare(op);
            {
                // The scope holds the call and nothing else. The checks, the tidying and
                // GoogleTest's own messages allocate too, and must not meet the fault.
                KivFaultScope fault(n, andAfter);
                hr = Run(op);
            }
            // Success with a failed allocation is accepted if the code could do without that
            // block, but then the full result is checked, so a partial one does not pass.
            if (hr == S_OK) {
                op.succeeded(s);
            } else {
                bool allowed = hr == E_OUTOFMEMORY;
                for (HRESULT a : op.alsoAllowed)
                    allowed = allowed || hr == a;
                EXPECT_TRUE(allowed) << "status 0x" << std::hex << static_cast<unsigned long>(hr);
                op.failed(s);
            }
            // Only the call's results are tidied here. The fresh unit object and the enumerator
            // stay, because the repeat below has to show that they survived the failure.
            s.TidyCall();
            ExpectLockFree();

            // The same call on the same objects, allocation working again.
            Prepare(op);
            EXPECT_EQ(Run(op), op.works);
            op.succeeded(s);
            s.TidyCall();
            s.TidyObjects();

            s.SetText(u"before");
            // Where the platform keeps no count, both sides are -1 and this check holds by itself;
            // the next two still find leaked objects.
            EXPECT_EQ(SweepLiveAllocations(), live) << "BSTRs or task memory leaked";
            EXPECT_EQ(_Module.GetLockCount(), locks) << "an object or enumerator leaked";
            // The one object left is the controller that the bound unit got in Sweep's
            // constructor. The fresh unit and its connection, if any, went with TidyObjects.
            EXPECT_EQ(s.ctl.LiveObjects(), 1) << "the controller reference leaked";
        }
    }

    // Past the last allocation the call reaches, nothing fails any more.
    s.ArrangeObjects();
    Prepare(op);
    {
        // A fault placed one past the counted allocations must not be hit. If the call fails here,
        // it reached more allocations than in the first run, and the sweep did not cover them all.
        KivFaultScope fault(reached + 1, true);
        hr = Run(op);
    }
    EXPECT_EQ(KivFaultCount(), 0) << "the fault scope disarmed";
    EXPECT_EQ(hr, op.works);
    s.TidyCall();
    s.TidyObjects();
}

std::string OpName(const ::testing::TestParamInfo<SweepOp>& info) {
    // GoogleTest accepts only letters, digits and underscores in these names and wants them unique
    // within a table, so a row's name must keep to that.
    return info.param.name;
}

// The row names end the test names, so a single row can be run with the filter
// Unit/SweepTest.EveryAllocationOfTheCallFails/Init.
INSTANTIATE_TEST_SUITE_P(Unit, SweepTest, ::testing::ValuesIn(UnitOps()), OpName);
INSTANTIATE_TEST_SUITE_P(Enumerator, SweepTest, ::testing::ValuesIn(EnumOps()), OpName);

// After the last test every object and enumerator is gone.
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("this program's module", [] { return _Module.DllCanUnloadNow(); });

} // namespace
