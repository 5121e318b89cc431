// The component's unit object and the controller access component together, as a client
// uses both: every request kind against the simulated I/O system, events, faults, and
// several threads at once.
#include "tests/controller/controller_env.h"

#include <thread>
#include <tuple>

#include "tests/support/KivUnloadCheck.h"

namespace {

// Runs during static initialization, before any test; the lambda puts off the question to the
// module until it is called. CanUnloadNow answers for the objects and locks still outstanding, so
// a reference that a test forgets to release counts against the whole program, not just that test.
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("the component module", [] { return UnitModule().CanUnloadNow(); });

// The tests depend on the sizes and places of these units. d8 has one output byte and d32 has
// four, both on controller c1, while d512 has 64 input bytes and sits on c2. The last one reports
// Unconnected as long as it is enabled. A change to the system description must keep these facts.
const std::u16string kD8 = u"/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::u16string kD32 = u"/c1/IOSYSTEM/IOBUSES/b2/d32";
const std::u16string kBig = u"/c2/IOSYSTEM/IOBUSES/b2/d512";
const std::u16string kUnwired = u"/c2/IOSYSTEM/IOBUSES/b1/unwired";

// Every case runs against both back ends, each from the system description.
class UnitControllerBase : public ::testing::Test {
protected:
    // The order matters: the back end is chosen before the simulator control is created, and Reset
    // comes last so that each test starts from the same states, data and change counters. Several
    // tests check absolute values, such as a cursor of 0 or of 320, and would fail on leftovers
    // from an earlier test.
    void Start(KivBackend backend) {
        ASSERT_EQ(reg_.Status(), S_OK);
        ASSERT_TRUE(UnitModule().Loaded());
        KivUseBackend(backend);
        sim_ = KivRef<IKivSimulator>(NewSimulatorControl());
        ASSERT_TRUE(sim_);
        ASSERT_EQ(sim_->Reset(), S_OK);
    }

    // A bound unit object of the given class, answering IKivIOUnit3 when the class does.
    template <class I = IKivIOUnit>
    KivRef<I> Unit(const std::u16string& url, const CLSID& clsid = CLSID_KivIOUnit3,
                   const IID& iid = IID_IKivIOUnit) {
        KivRef<IClassFactory> cf;
        KivRef<I> unit;
        // EXPECT is used because the ASSERT macros need a function that returns void. When
        // creation fails the reference comes back empty, which is why the callers follow up with
        // ASSERT_TRUE(unit).
        EXPECT_EQ(UnitModule().GetClassObject(clsid, IID_IClassFactory,
                                              reinterpret_cast<void**>(cf.Out())),
                  S_OK);
        if (!cf)
            return unit;
        EXPECT_EQ(cf->CreateInstance(nullptr, iid, reinterpret_cast<void**>(unit.Out())), S_OK);
        if (!unit)
            return unit;
        KivBstr u(url);
        // A failing Init is recorded with the unit's error text, but the unit is still returned; a
        // non-empty result therefore proves creation, not binding.
        EXPECT_EQ(unit->Init(u.Get()), S_OK) << LastError(unit.Get());
        return unit;
    }
    static std::string LastError(IUnknown* unit) { return KivUnitErrorText(unit); }
    void SetOnline(const char16_t* controller, bool online) {
        KivBstr n(controller);
        ASSERT_EQ(sim_->SetControllerOnline(n.Get(), online ? TRUE : FALSE), S_OK);
    }
    // Fetches one portion and drains its enumerator into a vector. ret goes both ways: the caller
    // sets noOfElts and passes the same structure again to continue. With hr given, the caller
    // judges the status; without it, anything but S_OK fails the test.
    std::vector<KivUnitData> Read(IKivIOUnit* unit, bool inputs, KivRetrievalParams* ret,
                                  HRESULT* hr = nullptr) {
        KivRef<IEnumKivUnitData> e;
        HRESULT r = inputs ? unit->ReadInputData(nullptr, ret, e.Out())
                           : unit->ReadOutputData(nullptr, ret, e.Out());
        if (hr)
            *hr = r;
        else
            EXPECT_EQ(r, S_OK) << LastError(unit);
        std::vector<KivUnitData> out;
        if (!e)
            return out;
        KivUnitData buf[16];
        ULONG got = 0;
        // Testing got as well as the status keeps a short last batch even if it arrives with a
        // status other than S_OK. A portion of 10 ends after one call because 10 is below 16; a
        // portion of 32 takes two full batches and a third call that brings nothing.
        while (e->RemNext(16, buf, &got) == S_OK || got) {
            out.insert(out.end(), buf, buf + got);
            if (got < 16)
                break;
        }
        return out;
    }
    // Members are destroyed in reverse order, so the apartment must stay first: it then outlives
    // the registration and the simulator reference, whose release needs COM.
    KivComApartment com_;
    KivConnectorRegistration reg_;
    KivRef<IKivSimulator> sim_;
};

class UnitWithController : public UnitControllerBase,
                           public ::testing::WithParamInterface<KivBackend> {
protected:
    // A fatal failure inside Start only leaves Start itself, but since it happens during SetUp,
    // googletest skips the test body.
    void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Backends, UnitWithController, KivBothBackends(), KivBackendParamName);

TEST_P(UnitWithController, ReadsEveryInputBytePortionByPortion) {
    auto unit = Unit(kBig);
    ASSERT_TRUE(unit);
    KivRetrievalParams ret{};
    std::vector<KivUnitData> all;
    int portions = 0;
    // ret carries the position from one call to the next until bLast is set. 64 bytes in portions
    // of 10 make six full portions and one of 4, hence 7. The limit of 100 ends the loop if bLast
    // never comes.
    while (!ret.bLast && portions < 100) {
        ret.noOfElts = 10;
        auto part = Read(unit.Get(), true, &ret);
        ++portions;
        EXPECT_EQ(ret.cursor.cursor[0], 0u); // one image throughout
        all.insert(all.end(), part.begin(), part.end());
        // mark is the running total of bytes delivered: 10, 20 and so on up to 64.
        EXPECT_EQ(ret.mark, all.size());
    }
    EXPECT_EQ(portions, 7);
    ASSERT_EQ(all.size(), 64u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].mask, 255);
        // Byte i starts as i * 3 + 1, so the values run from 1 to 190 without wrapping, and a
        // skipped or repeated byte shows at once.
        EXPECT_EQ(all[i].data, uint8_t(i * 3 + 1)) << i;
    }
    // A change between two portions shows in the cursor.
    ret = KivRetrievalParams{};
    ret.noOfElts = 32;
    Read(unit.Get(), true, &ret);
    // Byte 40 lies in the half not yet read and holds 121, so writing 0 really changes the image
    // and moves the counter in the cursor. A write of the same value would not prove this.
    ASSERT_EQ(unit->WriteInputData(nullptr, 40, 0, 0xFF), S_OK);
    ULONG before = ret.cursor.cursor[0];
    ret.noOfElts = 32;
    auto rest = Read(unit.Get(), true, &ret);
    EXPECT_NE(ret.cursor.cursor[0], before);
    EXPECT_EQ(ret.bLast, 1);
    ASSERT_EQ(rest.size(), 32u);
    // The second portion covers bytes 32 to 63, so byte 40 is at index 8. It shows the new value:
    // a later portion comes from the current image, not from a copy taken at the first read.
    EXPECT_EQ(rest[40 - 32].data, 0);
}

TEST_P(UnitWithController, WritesOutputBitsAndReadsThemBack) {
    auto unit = Unit(kD32);
    ASSERT_TRUE(unit);
    // Value and mask are laid out low byte first from start byte 1. 0xFF under 0x0F goes to byte
    // 1, 0xF0 under 0xFF to byte 2, and 0xA5 under 0x00 leaves byte 3 alone. The topmost value
    // byte would fall beyond the unit, but its mask is zero and the call succeeds.
    ASSERT_EQ(unit->WriteOutputData(nullptr, 1, 0x00A5F0FF, 0x0000FF0F), S_OK);
    KivRetrievalParams ret{};
    auto bytes = Read(unit.Get(), false, &ret);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[0].data, 0x00);
    EXPECT_EQ(bytes[1].data, 0x0F); // 0xFF under 0x0F
    EXPECT_EQ(bytes[2].data, 0xF0); // 0xF0 under 0xFF
    EXPECT_EQ(bytes[3].data, 0x00); // not under the mask
    EXPECT_EQ(ret.bLast, 1);
    // A start byte beyond the unit ran and failed: its text comes back with the status.
    EXPECT_EQ(unit->WriteOutputData(nullptr, 4, 1, 1), E_INVALIDARG);
    EXPECT_NE(LastError(unit.Get()).find("start byte 4 is beyond the 4 output bytes"),
              std::string::npos)
        << LastError(unit.Get());
}

TEST_P(UnitWithController, DisablesEnablesAndReadsTheStates) {
    struct {
        std::u16string url;
        KivIOUnitLogicalState set;
        KivIOUnitPhysicalState physical;
    } cases[] = {{kD8, IOUnitLogicalState_Disabled, IOUnitPhysicalState_Deactivated},
                 {kD8, IOUnitLogicalState_Enabled, IOUnitPhysicalState_Running},
                 {kUnwired, IOUnitLogicalState_Enabled, IOUnitPhysicalState_Unconnected},
                 {kUnwired, IOUnitLogicalState_Disabled, IOUnitPhysicalState_Deactivated}};
    // The rows run in order on one simulator with a new unit object each time, so the state is
    // kept by the controller, not by the object. Row two shows d8 coming back from Deactivated;
    // the last two show that Disabled outranks the missing connection.
    for (auto& c : cases) {
        auto unit = Unit(c.url);
        ASSERT_TRUE(unit);
        ASSERT_EQ(unit->SetLogicalState(nullptr, c.set), S_OK) << LastError(unit.Get());
        KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
        KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
        ASSERT_EQ(unit->GetProperties(nullptr, &l, &p), S_OK) << LastError(unit.Get());
        EXPECT_EQ(l, c.set);
        EXPECT_EQ(p, c.physical);
    }
}

TEST_P(UnitWithController, ReadsBothConfigurations) {
    auto unit = Unit<IKivIOUnit2>(kD8, CLSID_KivIOUnit2, IID_IKivIOUnit2);
    ASSERT_TRUE(unit);
    KivBstr plain, runTime, general;
    ASSERT_EQ(unit->GetConfiguration(nullptr, plain.Out()), S_OK) << LastError(unit.Get());
    ASSERT_EQ(unit->GetConfiguration2(nullptr, KivIOConfigurationRunTime, runTime.Out()), S_OK);
    ASSERT_EQ(unit->GetConfiguration2(nullptr, KivIOConfigurationGeneral, general.Out()), S_OK);
    // The call without a kind must give the run-time configuration, not the general one.
    EXPECT_EQ(plain.Text(), runTime.Text());
    EXPECT_NE(runTime.Text(), general.Text());
    EXPECT_NE(general.Text().find(kD8), std::u16string::npos);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(general.Text().rfind(u"<?xml", 0), 0u);
}

// Pairs a unit class with the event type it is asked for. withCount tells whether the event text
// carries a third field, the number of changed bits.
struct SubscriptionCase {
    const char* name;
    const CLSID* clsid;
    ULONG type;
    bool withCount;
};

class UnitSubscriptions
    : public UnitControllerBase,
      public ::testing::WithParamInterface<std::tuple<KivBackend, SubscriptionCase>> {
protected:
    void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(UnitSubscriptions, OneEventPerChangeAndOneForChangesHeldBack) {
    const SubscriptionCase& c = std::get<1>(GetParam());
    auto unit = Unit(kD8, *c.clsid);
    ASSERT_TRUE(unit);
    KivRef<IKivSubscribe> sub;
    ASSERT_EQ(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out())), S_OK);
    KivRecordingSink* sink = new KivRecordingSink();
    KivEventParams rep = sink->Params(c.type, 0, data, 9);
    ULONG cookie = 0;
    ASSERT_EQ(sub->Subscribe(nullptr, &rep, &cookie), S_OK) << LastError(unit.Get());

    // One change, one event; decoded by the unit object's own operation.
    ASSERT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Disabled), S_OK);
    ASSERT_TRUE(sink->WaitFor(1));
    KivEventRecord e = sink->Records()[0];
    EXPECT_EQ(e.eventId, cookie);
    EXPECT_EQ(e.userDef, 9u);
    // The first letter is the logical state and the second the physical one: b/d unpacks below to
    // Disabled and Deactivated, and u/e later stands for Enabled with an error. The count is 0
    // because no data bit changed.
    EXPECT_EQ(e.text, c.withCount ? u"-Value b/d/0" : u"-Value b/d");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = KivAllocBstr(e.text);
    KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
    EXPECT_EQ(unit->UnpackProperties(&v, &l, &p), S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled);
    EXPECT_EQ(p, IOUnitPhysicalState_Deactivated);
    VariantClear(&v);

    // Changes while delivery is held give one event with the latest values.
    ASSERT_EQ(sim_->HoldEvents(TRUE), S_OK);
    ASSERT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Enabled), S_OK);
    KivBstr url(kD8);
    ASSERT_EQ(sim_->SetUnitError(url.Get(), TRUE), S_OK);
    ASSERT_EQ(sim_->HoldEvents(FALSE), S_OK);
    ASSERT_TRUE(sink->WaitFor(2));
    EXPECT_EQ(sink->Records()[1].text, c.withCount ? u"-Value u/e/0" : u"-Value u/e");
    // The marker: the next change is the third event, so nothing came in between.
    ASSERT_EQ(sim_->SetUnitError(url.Get(), FALSE), S_OK);
    ASSERT_TRUE(sink->WaitFor(3));
    EXPECT_EQ(sink->Records().size(), 3u);

    // Unsubscribe has to come before the reference check: afterwards the component may hold no
    // reference to the sink, and the Release below gives up the test's own.
    ASSERT_EQ(sub->Unsubscribe(nullptr, cookie), S_OK);
    EXPECT_EQ(sink->ExtraRefs(), 0);
    sink->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnitSubscriptions,
    ::testing::Combine(
        KivBothBackends(),
        ::testing::Values(SubscriptionCase{"State", &CLSID_KivIOUnit, 0, false},
                          SubscriptionCase{"LogicalAndPhysical", &CLSID_KivIOUnit2, 1, false},
                          SubscriptionCase{"StateAndBitValues", &CLSID_KivIOUnit3, 2, true})),
    [](const ::testing::TestParamInfo<std::tuple<KivBackend, SubscriptionCase>>& i) {
        // Googletest needs a unique name of letters, digits and underscores for each combination,
        // so both parts are joined.
        return std::string(KivBackendName(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
    });

TEST_P(UnitWithController, BitValueEventsCountTheChangedBits) {
    auto unit = Unit<IKivIOUnit3>(kD8, CLSID_KivIOUnit3, IID_IKivIOUnit3);
    ASSERT_TRUE(unit);
    KivRef<IKivSubscribe> sub;
    ASSERT_EQ(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out())), S_OK);
    KivRecordingSink* sink = new KivRecordingSink();
    KivEventParams rep = sink->Params(2);
    ULONG cookie = 0;
    ASSERT_EQ(sub->Subscribe(nullptr, &rep, &cookie), S_OK);
    ASSERT_EQ(unit->WriteInputData(nullptr, 0, 0xA5, 0xFF), S_OK); // 0x5A -> 0xA5: 8 bits
    ASSERT_TRUE(sink->WaitFor(1));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = KivAllocBstr(sink->Records()[0].text);
    KivIOUnitLogicalState l;
    KivIOUnitPhysicalState p;
    ULONG count = 0;
    EXPECT_EQ(unit->UnpackStateAndBitValueChange(&v, &l, &p, &count), S_OK);
    // Bits are counted, not bytes: 0x5A and 0xA5 differ in all eight positions of a single byte.
    EXPECT_EQ(count, 8u);
    VariantClear(&v);
    ASSERT_EQ(sub->Unsubscribe(nullptr, cookie), S_OK);
    sink->Release();
}

TEST_P(UnitWithController, AsyncRequestsAnswerTheCallback) {
    auto unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRecordingCallback* cb = new KivRecordingCallback();
    KivInParams rip = cb->Params(Async, 61);
    KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
    ASSERT_EQ(unit->SetLogicalState(&rip, IOUnitLogicalState_Disabled), S_OK);
    ASSERT_EQ(unit->GetProperties(&rip, &l, &p), S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Unknown); // nothing decoded for an asynchronous call
    ASSERT_TRUE(cb->WaitFor(2, kPatienceMs));
    auto records = cb->Records();
    EXPECT_EQ(records[0].status, S_OK);
    EXPECT_EQ(records[1].userDef, 61u);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = KivAllocBstr(records[1].text);
    EXPECT_EQ(unit->UnpackProperties(&v, &l, &p), S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled); // in order: the state was set first
    EXPECT_EQ(p, IOUnitPhysicalState_Deactivated);
    VariantClear(&v);
    // The unit and the simulator control go before the callback is deleted, so that neither can
    // still call into it. The count staying at 2 shows that letting go of them brings no further
    // answer.
    unit.Reset();
    sim_.Reset();
    EXPECT_EQ(cb->Count(), 2u);
    unit.Reset();
    sim_.Reset();
    delete cb; // its Release does not delete; nothing holds it now
}

TEST_P(UnitWithController, SlowControllerTimesOut) {
    auto unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivBstr c1(u"c1");
    // The delay is set after Init so that only the request below meets it. 60000 ms against a
    // limit of 25 ms leaves no doubt which ends first, even on a slow machine.
    ASSERT_EQ(sim_->SetLatency(c1.Get(), 60000), S_OK);
    KivInParams rip{};
    rip.callType = Sync;
    rip.timeOut = 25;
    KivIOUnitLogicalState l;
    KivIOUnitPhysicalState p;
    EXPECT_EQ(unit->GetProperties(&rip, &l, &p), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_NE(LastError(unit.Get()).find("timed out after 25 ms"), std::string::npos)
        << LastError(unit.Get());
}

TEST_P(UnitWithController, OfflineControllerAndItsReturnWithRearmedSubscriptions) {
    auto unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRef<IKivSubscribe> sub;
    ASSERT_EQ(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out())), S_OK);
    KivRecordingSink* sink = new KivRecordingSink();
    KivEventParams rep = sink->Params(0);
    ULONG cookie = 0;
    ASSERT_EQ(sub->Subscribe(nullptr, &rep, &cookie), S_OK);

    SetOnline(u"c1", false);
    KivIOUnitLogicalState l;
    KivIOUnitPhysicalState p;
    EXPECT_EQ(unit->GetProperties(nullptr, &l, &p), E_INVALIDARG);
    std::string text = LastError(unit.Get());
    EXPECT_NE(text.find("controller /c1 is offline; KivIOUnitImpl["), std::string::npos) << text;
    KivBstr url(kD8);
    ASSERT_EQ(sim_->SetUnitError(url.Get(), TRUE), S_OK); // changes while offline are not told

    SetOnline(u"c1", true);
    // Being the first record, this event also proves that neither subscribing nor going offline
    // sent one. The client does not subscribe again, and the old cookie still works for
    // Unsubscribe.
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->Records()[0].text, u"-Value u/e"); // one event, the current values
    EXPECT_EQ(unit->GetProperties(nullptr, &l, &p), S_OK);
    EXPECT_EQ(p, IOUnitPhysicalState_Error);
    ASSERT_EQ(sub->Unsubscribe(nullptr, cookie), S_OK);
    EXPECT_EQ(sink->Records().size(), 1u);
    sink->Release();
}

TEST_P(UnitWithController, CallbackCallsTheComponentAgain) {
    auto unit = Unit(kD8);
    ASSERT_TRUE(unit);
    IKivIOUnit* u = unit.Get();
    KivSignal done;
    HRESULT innerHr = E_UNEXPECTED;
    KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
    // The hook makes a synchronous call on the same unit while the answer to an asynchronous one
    // is being delivered. If delivery blocked that call, done would not be set and the wait below
    // would fail. Set comes last so that the results are complete before the test thread reads
    // them.
    KivHookCallback* cb = new KivHookCallback([&](KivOutParams*) {
        innerHr = u->GetProperties(nullptr, &l, &p);
        done.Set();
    });
    KivInParams rip = cb->Params(Async);
    ASSERT_EQ(unit->SetLogicalState(&rip, IOUnitLogicalState_Disabled), S_OK);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(innerHr, S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled);
    EXPECT_EQ(p, IOUnitPhysicalState_Deactivated);
    cb->Release();
}

TEST_P(UnitWithController, EightThreadsDriveOneUnit) {
    auto unit = Unit(kD8);
    ASSERT_TRUE(unit);
    // Each thread owns one output bit and toggles it an even number of times, reading
    // states and data between; the writes are atomic, so no bit disturbs another.
    constexpr int kRounds = 40;
    // The threads count failures here instead of using test macros; the total is checked once all
    // have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    IKivIOUnit* u = unit.Get();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // COM is initialized per thread, so each thread needs its own apartment object.
            KivComApartment com;
            ULONG bit = 1u << t;
            for (int i = 0; i < kRounds; ++i) {
                // Even rounds set the thread's bit and odd rounds clear it, with the mask limited
                // to that bit. kRounds must stay even: round 39 is the last and clears the bit,
                // which the final check for 0 relies on.
                if (u->WriteOutputData(nullptr, 0, i % 2 ? 0 : bit, bit) != S_OK)
                    ++failures;
                KivIOUnitLogicalState l;
                KivIOUnitPhysicalState p;
                if (u->GetProperties(nullptr, &l, &p) != S_OK || p != IOUnitPhysicalState_Running)
                    ++failures;
                KivRetrievalParams ret{};
                KivRef<IEnumKivUnitData> e;
                if (u->ReadOutputData(nullptr, &ret, e.Out()) != S_OK)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    KivRetrievalParams ret{};
    auto bytes = Read(unit.Get(), false, &ret);
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0].data, 0);
    // The counter moves once for each write that alters the image: 8 threads times 40 rounds give
    // 320. A lost or merged update would leave it lower even if the final byte were 0.
    EXPECT_EQ(ret.cursor.cursor[0], ULONG(8 * kRounds)); // every write changed one bit
}

} // namespace
