// Concurrent use of the component.
#include "server/KivIOUnitClasses.h"
#include "tests/controller/controller_env.h"
#include "tests/support/KivUnloadCheck.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The three tests here run unit objects from several threads at once and count whatever comes out
// wrong. The first shares one object, made in this program, over a fake controller; the other two
// create theirs through the component module's class factory, once per back end. Worker threads
// don't assert: they add to atomic counters, which the main thread checks after joining them. Each
// test then releases its objects and asks the module whether it can unload, so a reference left
// behind shows as a wrong answer. Threads must be joined before the objects they borrow are
// released.
CComModule _Module;

namespace {

const std::u16string kAddress = u"/c1/IOSYSTEM/IOBUSES/b1/u1";
const std::u16string kConfig = u"<IOUnit name='u1'/>";
// The first test expects mark 12 and the three mask and data pairs in kElements from this text.
const std::u16string kData = u"-noelts,all,mark,cc 3,0,12,4\t255;1\t15;8\t0;0";
const std::u16string kD8 = u"/c1/IOSYSTEM/IOBUSES/b1/d8";
constexpr int kThreads = 16;

// The returned VARIANT owns its BSTR and has no destructor, so each caller must pass it to
// VariantClear.
VARIANT BstrVariant(const std::u16string& text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = KivAllocBstr(text);
    return v;
}

// Needs a unit that answers IKivHelperBase, since the queried pointer is used straight away. The
// interface is reached from the unit itself, so the text is the one stored in that object.
std::u16string ErrorTextOf(IUnknown* unit) {
    CComPtr<IKivHelperBase> h;
    unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&h));
    KivBstr t;
    h->GetLastErrorInfo(t.Out());
    return t.Text();
}

// A text as the error-text lock promises it: a message and at least one whole tag, never
// a message whose tag is still missing or a mix of two reports.
bool WholeReport(const std::u16string& t) {
    // An empty text already fails the search. The size test keeps t.size() - 3 from wrapping below
    // zero, although a found tag alone makes the text at least 14 characters long.
    const std::u16string tag = u"KivIOUnitImpl[";
    size_t at = t.find(tag);
    return at != std::u16string::npos && t.size() >= 3 && t.compare(t.size() - 3, 3, u"]; ") == 0;
}

// Starts at the enumerator's current position and leaves it at the end, so a second walk would
// come back empty. A failing call ends the loop just as the end does and shows up as a list that
// is too short.
std::vector<std::pair<int, int>> Walk(IEnumKivUnitData* e) {
    std::vector<std::pair<int, int>> out;
    KivUnitData d;
    while (e->RemNext(1, &d, nullptr) == S_OK)
        out.emplace_back(d.mask, d.data);
    return out;
}
const std::vector<std::pair<int, int>> kElements = {{255, 1}, {15, 8}, {0, 0}};

// 16 threads issue requests and decodes of every kind, failing ones among them, on one
// unit object bound before it is shared.
TEST(Threads, SixteenThreadsShareOneBoundUnit) {
    // Declared first so that it is destroyed last, after the fake controller and the unit pointer.
    KivComApartment com;
    ASSERT_EQ(com.Status(), S_OK);
    KivFakeController fake;
    // The category is tested before the verb, so property and configuration requests get their own
    // texts and only the remaining Get requests receive kData. Writes fall through to a plain
    // S_OK. The lambda captures nothing, so it adds no shared state of its own.
    fake.SetResponder([](const KivFakeCall& c) {
        if (c.category == u"Prop")
            return KivFakeAnswer(S_OK, S_OK, u"-Value u/r");
        if (c.category == u"Config")
            return KivFakeAnswer(S_OK, S_OK, kConfig);
        if (c.verb == u"Get")
            return KivFakeAnswer(S_OK, S_OK, kData);
        return KivFakeAnswer(S_OK);
    });
    CComObject<CKivIOUnit3>* obj = nullptr;
    ASSERT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&obj), S_OK);
    CComPtr<IKivIOUnit3> unit;
    // CreateInstance hands out an object with a reference count of zero. This reference keeps it
    // alive during QueryInterface; after the Release below, unit is the sole owner.
    obj->AddRef();
    obj->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit));
    obj->Release();
    KivBstr address(kAddress);
    // Binding is finished before any thread starts, and the workers never call Init.
    ASSERT_EQ(unit->Init(address.Get()), S_OK);
    // A borrowed pointer: the workers take no reference, so unit has to be held until all of them
    // are joined.
    IKivIOUnit3* shared = unit;

    // Two counters, so that a failure tells wrong results apart from damaged error texts.
    std::atomic<int> wrong{0}, torn{0};
    auto worker = [&](int id) {
        // COM is initialised per thread, so the apartment of the main thread doesn't serve the
        // workers.
        KivComApartment threadCom;
        for (int i = 0; i < 60; ++i) {
            // Both states are reset in every round; otherwise values left by the previous round
            // could pass the check below.
            KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
            KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
            if (shared->GetProperties(nullptr, &l, &p) != S_OK || l != IOUnitLogicalState_Enabled ||
                p != IOUnitPhysicalState_Running)
                ++wrong;

            KivRetrievalParams ret{};
            ret.noOfElts = 3;
            CComPtr<IEnumKivUnitData> e;
            // Odd ids read inputs and even ids read outputs, so eight threads run each path at the
            // same time. The null test stands before Walk, which would otherwise call through an
            // empty pointer.
            if ((id % 2 ? shared->ReadInputData(nullptr, &ret, &e)
                        : shared->ReadOutputData(nullptr, &ret, &e)) != S_OK ||
                !e || Walk(e) != kElements || ret.mark != 12)
                ++wrong;

            BSTR xml = nullptr;
            if (shared->GetConfiguration2(nullptr, KivIOConfigurationRunTime, &xml) != S_OK ||
                KivText(xml) != kConfig)
                ++wrong;
            // Freed whether or not the check passed; SysFreeString accepts null, so a request that
            // returned no text is covered too.
            SysFreeString(xml);

            if (shared->WriteOutputData(nullptr, static_cast<unsigned short>(id), 1, 1) != S_OK ||
                shared->SetLogicalState(nullptr, IOUnitLogicalState_Enabled) != S_OK)
                ++wrong;

            // Decodes, one of them failing: the text is always one whole report.
            VARIANT good = BstrVariant(u"-Value b/e/3"), bad = BstrVariant(u"-Value b");
            // The good text must yield a count of 3, taken from its last piece. The bad one stops
            // after its first piece and must give E_FAIL.
            ULONG count = 0;
            if (shared->UnpackStateAndBitValueChange(&good, &l, &p, &count) != S_OK || count != 3)
                ++wrong;
            if (shared->UnpackProperties(&bad, &l, &p) != E_FAIL)
                ++wrong;
            VariantClear(&good);
            VariantClear(&bad);
            // Another thread may report between the failed decode and this read. The text
            // therefore need not be this thread's own, and only its form can be checked.
            if (!WholeReport(ErrorTextOf(shared)))
                ++torn;
            // A refused request with a callback: the notification comes on this thread.
            KivRecordingCallback cb;
            // The thread id travels as user data and must come back in the record, so a
            // notification meant for another thread's callback would be noticed.
            KivInParams rip = cb.Params(Sync, static_cast<ULONG>(id));
            // Exactly one notification must have arrived by the time the call returns, carrying
            // the same status. No extra reference may remain either, because cb is a local object
            // and is gone at the end of the round.
            if (shared->GetConfiguration2(&rip, static_cast<KivIOConfigurationType>(9), &xml) !=
                    E_INVALIDARG ||
                cb.Count() != 1 || cb.Records()[0].status != E_INVALIDARG ||
                cb.Records()[0].userDef != static_cast<ULONG>(id) || cb.ExtraRefs() != 0)
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Dropping the last reference destroys the unit, which must let go of its controller; only
    // then can the two checks below hold.
    unit.Release();
    EXPECT_EQ(fake.LiveControllers(), 0);
    EXPECT_EQ(_Module.DllCanUnloadNow(), S_OK);
}

// Against both back ends of the controller access component.
class WithComponentModules : public ::testing::TestWithParam<KivBackend> {
protected:
    // The back end is chosen before the factory is fetched, and so before any unit is created. The
    // assertions stop the setup at the first step that fails, since the later ones build on it.
    void SetUp() override {
        ASSERT_EQ(com_.Status(), S_OK);
        ASSERT_EQ(reg_.Status(), S_OK);
        KivUseBackend(GetParam());
        ASSERT_TRUE(UnitModule().Loaded());
        ASSERT_EQ(UnitModule().GetClassObject(CLSID_KivIOUnit3, IID_IClassFactory,
                                              reinterpret_cast<void**>(&factory_)),
                  S_OK);
    }
    // Tests that release factory_ themselves are not harmed by this second call, because releasing
    // an empty CComPtr does nothing. For a test that stopped early it is the call that lets the
    // factory go.
    void TearDown() override { factory_.Release(); }

    // Returns null both when creation fails and when binding fails; in the second case the local
    // pointer releases the unbound unit. Worker threads call this concurrently, so factory_ must
    // not change while they run.
    CComPtr<IKivIOUnit> NewUnit(const std::u16string& url) {
        CComPtr<IKivIOUnit> unit;
        if (factory_->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&unit)) !=
            S_OK)
            return nullptr;
        KivBstr u(url);
        if (unit->Init(u.Get()) != S_OK)
            return nullptr;
        return unit;
    }

    // Members are destroyed in reverse order, so the apartment outlasts both the registration and
    // the factory.
    KivComApartment com_;
    KivConnectorRegistration reg_;
    CComPtr<IClassFactory> factory_;
};

INSTANTIATE_TEST_SUITE_P(Backends, WithComponentModules, KivBothBackends(), KivBackendParamName);

// Objects and enumerators are made and released on many threads, some released on another
// thread than the one that made them, while one more thread keeps asking the module whether
// it can unload. One object is held throughout, so the answer must always be no; once
// everything is released, yes.
TEST_P(WithComponentModules, ObjectsComeAndGoWhileUnloadIsAsked) {
    CComPtr<IKivIOUnit> keeper = NewUnit(kD8);
    ASSERT_TRUE(keeper);
    std::atomic<bool> done{false};
    std::atomic<int> unloadSaidYes{0}, wrong{0};
    // Polls without a pause, to hit as many moments as possible in which objects are being created
    // or destroyed.
    std::thread asker([&] {
        while (!done.load())
            if (UnitModule().CanUnloadNow() == S_OK)
                ++unloadSaidYes;
    });

    std::mutex handOverMutex;
    // Each entry owns the reference that Clone returned. An entry is null if Clone failed, which
    // is why every use tests it first.
    std::vector<IEnumKivUnitData*> handOver; // released by whichever thread comes next
    auto worker = [&](int id) {
        KivComApartment threadCom;
        for (int i = 0; i < 25; ++i) {
            // Ids 0, 4, 8 and 12 create a unit of their own in every round, while the other twelve
            // threads share keeper.
            CComPtr<IKivIOUnit> unit = id % 4 == 0 ? NewUnit(kD8) : nullptr;
            IKivIOUnit* use = unit ? unit.p : keeper.p;
            if (id % 4 == 0 && !unit) {
                ++wrong;
                continue;
            }
            VARIANT v = BstrVariant(kData);
            KivRetrievalParams ret{};
            ret.noOfElts = 3;
            IEnumKivUnitData* e = nullptr;
            if (use->UnpackData(&v, &ret, &e) != S_OK || !e) {
                ++wrong;
            } else {
                IEnumKivUnitData* clone = nullptr;
                // Moves past the pair 255;1 before cloning. The clone must keep that position, so
                // whoever walks it later expects only 15;8 and 0;0.
                e->Skip(1);
                if (e->Clone(&clone) != S_OK || !clone)
                    ++wrong;
                // The original goes before the clone is passed on, so the clone has to live
                // without it.
                e->Release();
                // Held to the end of this branch, so walking and releasing the older enumerator
                // also happen under the lock.
                std::lock_guard<std::mutex> lock(handOverMutex);
                handOver.push_back(clone);
                // The fifth entry pushes out the oldest, so at most four stay behind. If all 400
                // rounds succeed, 396 enumerators are released here and the last four after the
                // join.
                if (handOver.size() > 4) {
                    IEnumKivUnitData* other = handOver.front();
                    handOver.erase(handOver.begin());
                    if (other && Walk(other) != std::vector<std::pair<int, int>>{{15, 8}, {0, 0}})
                        ++wrong;
                    if (other)
                        other->Release();
                }
            }
            VariantClear(&v);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (auto& t : threads)
        t.join();
    for (IEnumKivUnitData* e : handOver)
        if (e)
            e->Release();
    // Set only after the leftover enumerators are gone, so the asker watches their release as
    // well. It is joined before keeper and factory_ go, because from then on S_OK is the right
    // answer.
    done = true;
    asker.join();
    EXPECT_EQ(unloadSaidYes.load(), 0) << "the module offered to unload while objects lived";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(UnitModule().CanUnloadNow(), S_FALSE);
    keeper.Release();
    factory_.Release();
    EXPECT_EQ(UnitModule().CanUnloadNow(), S_OK) << "every object and enumerator released";
}

// Subscriptions are made and ended on several threads while the controller access
// component delivers their events on its own threads, and the sinks decode each event with
// the unit object. Once Unsubscribe has returned its sink gets no further event and is
// released.
TEST_P(WithComponentModules, UnsubscribeWhileEventsAreDelivered) {
    // Checked before the writer starts, because leaving the test with an unjoined std::thread
    // would terminate the program.
    CComPtr<IKivIOUnit> writerUnit = NewUnit(kD8);
    ASSERT_TRUE(writerUnit);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        KivComApartment threadCom;
        ULONG bits = 0;
        while (!stop.load()) {
            // The low eight bits count from 0 to 255 and start over, so each write carries a
            // different value from the one before.
            writerUnit->WriteInputData(nullptr, 0, bits++ & 0xFF, 0xFF);
            std::this_thread::yield();
        }
    });

    std::atomic<int> wrong{0}, late{0};
    auto subscriber = [&](int id) {
        KivComApartment threadCom;
        // Every subscriber has a unit of its own, bound to the address the writer writes to. The
        // same object subscribes and decodes, so event threads use it while this thread subscribes
        // and unsubscribes.
        CComPtr<IKivIOUnit> unit = NewUnit(kD8);
        if (!unit) {
            ++wrong;
            return;
        }
        CComPtr<IKivSubscribe> sub;
        CComPtr<IKivIOUnit3> unit3;
        unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&sub));
        unit->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit3));
        for (int i = 0; i < 8; ++i) {
            KivRecordingSink* sink = new KivRecordingSink();
            // Atomic because the handler reads it on a delivery thread while this thread sets it.
            std::atomic<bool> ended{false};
            // Installed before Subscribe, so that even the very first event finds it.
            sink->onEvent = [&](const KivEventRecord& r) {
                if (ended.load())
                    ++late;
                VARIANT v = BstrVariant(r.text);
                KivIOUnitLogicalState l;
                KivIOUnitPhysicalState p;
                ULONG count = 0;
                if (unit3->UnpackStateAndBitValueChange(&v, &l, &p, &count) != S_OK)
                    ++wrong;
                VariantClear(&v);
            };
            KivEventParams rep = sink->Params(IOUnit_StateAndBitValues, 0, data, ULONG(id));
            ULONG cookie = 0;
            if (sub->Subscribe(nullptr, &rep, &cookie) != S_OK) {
                ++wrong;
            } else {
                // Even rounds wait for one event first; odd rounds unsubscribe at once, perhaps
                // before any has arrived.
                if (i % 2 == 0)
                    sink->WaitFor(1); // some end in the middle of a stream of events
                if (sub->Unsubscribe(nullptr, cookie) != S_OK)
                    ++wrong;
                // Set only after Unsubscribe has returned, so events delivered during the call
                // don't count as late.
                ended = true;
                // The component must have given back its references to the sink by now; the
                // Release below drops the test's own.
                if (sink->ExtraRefs() != 0)
                    ++wrong;
            }
            sink->Release();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(subscriber, t);
    for (auto& t : threads)
        t.join();
    // The writer has to outlast the subscribers, whose even rounds wait for the events it causes.
    stop = true;
    writer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(late.load(), 0) << "an event arrived after Unsubscribe returned";
    writerUnit.Release();
    factory_.Release();
    EXPECT_EQ(UnitModule().CanUnloadNow(), S_OK);
}

// After the last test nothing made in this program or in the component module is left.
[[maybe_unused]] const bool kProgramChecked =
    KivCheckUnloadAtExit("this program's module", [] { return _Module.DllCanUnloadNow(); });
// The constant exists only so that its initialiser runs and registers the check. Passing a lambda
// puts the question to the module later, not during static initialisation.
[[maybe_unused]] const bool kUnitChecked =
    KivCheckUnloadAtExit("the component module", [] { return UnitModule().CanUnloadNow(); });

} // namespace
