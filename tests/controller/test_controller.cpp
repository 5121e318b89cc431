// The controller access component through its own interfaces: connection, requests
// (synchronous, asynchronous, timed out, refused), subscriptions, the simulator's control
// interface, threads and unloading, and registration.
#include "tests/controller/controller_env.h"

#include <cstring>
#include <set>
#include <tuple>
#include <thread>

#include "tests/support/KivUnloadCheck.h"

namespace {

// The variable exists for its initializer, which hands over the check during static
// initialization. The lambda puts off loading the module until the check is really made.
[[maybe_unused]] const bool kUnloadChecked = KivCheckUnloadAtExit(
    "the controller access module", [] { return ControllerModule().CanUnloadNow(); });

// The two units sit on different controllers, c1 and c2, so a test can disturb one controller and
// use the other for comparison.
const std::u16string kD8 = u"/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::u16string kPartial = u"/c2/IOSYSTEM/IOBUSES/b1/partial";
const HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
const HRESULT kNotReady = HRESULT(0x80070015); // ERROR_NOT_READY as an HRESULT

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Keeps apart the two places a failure can appear: call is what the method returned, status is
// what the output record says. Both start as E_UNEXPECTED so that an answer never filled in cannot
// pass for success.
struct Answer {
    HRESULT call = E_UNEXPECTED;
    HRESULT status = E_UNEXPECTED;
    VARTYPE vt = VT_NULL;
    std::u16string text;
    ULONG userDef = 0;
};

// Sends one request and copies the whole output record into an Answer. A null rip makes the call
// synchronous. For an asynchronous call the Answer tells only whether the request was accepted;
// the result goes to the callback.
Answer Ask(IKivController* c, KivInParams* rip, const char16_t* verb, const std::u16string& url,
           const char16_t* category, const char16_t* args = u"") {
    KivOutParams out{};
    KivBstr v(verb), u(url), cat(category), a(args);
    Answer r;
    r.call = c->Request(rip, &out, v.Get(), u.Get(), cat.Get(), a.Get());
    r.status = out.status;
    r.vt = out.data.vt;
    r.text = VariantText(out.data);
    r.userDef = out.userDef;
    // Frees the string, so the text has to be copied out before this line.
    VariantClear(&out.data);
    return r;
}

// Every case runs against both back ends, each from the system description.
class ControllerBase : public ::testing::Test {
protected:
    // The order matters. The back end is chosen before any object exists, and Reset comes before
    // connecting because the simulated system keeps its state from one test to the next.
    void Start(KivBackend backend) {
        ASSERT_TRUE(ControllerModule().Loaded());
        KivUseBackend(backend);
        sim_ = KivRef<IKivSimulator>(NewSimulatorControl());
        ASSERT_TRUE(sim_);
        ASSERT_EQ(sim_->Reset(), S_OK) << KivBstr(ErrorText(sim_.Get())).Text().size();
        ctl_ = KivRef<IKivController>(ConnectTo(kD8));
        ASSERT_TRUE(ctl_);
    }
    void SetLatency(const char16_t* controller, ULONG ms) {
        KivBstr c(controller);
        ASSERT_EQ(sim_->SetLatency(c.Get(), ms), S_OK);
    }
    void SetOnline(const char16_t* controller, bool online) {
        KivBstr c(controller);
        ASSERT_EQ(sim_->SetControllerOnline(c.Get(), online ? TRUE : FALSE), S_OK);
    }
    // Releases every object of the test: the simulator stops and drains its work.
    void ReleaseAll() {
        // Reset leaves a null pointer behind, so calling this twice, or letting the destructors
        // follow it, releases nothing a second time.
        ctl_.Reset();
        sim_.Reset();
    }

    // Declared first and therefore destroyed last: the interface pointers below are released while
    // COM is still initialized on this thread.
    KivComApartment com_;
    KivRef<IKivSimulator> sim_;
    KivRef<IKivController> ctl_;
};

class ControllerTest : public ControllerBase, public ::testing::WithParamInterface<KivBackend> {
protected:
    void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Backends, ControllerTest, KivBothBackends(), KivBackendParamName);

// A table of cases, each against both back ends.
template <class Case>
class ControllerTable : public ControllerBase,
                        public ::testing::WithParamInterface<std::tuple<KivBackend, Case>> {
protected:
public:
    // Makes names such as Embedded_NoUnit. It is public because the instantiations outside the
    // class refer to it.
    static std::string Name(const ::testing::TestParamInfo<std::tuple<KivBackend, Case>>& i) {
        return std::string(KivBackendName(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
    }

protected:
    // The base class depends on the template parameter, so GetParam is found only through this.
    void SetUp() override { Start(std::get<0>(this->GetParam())); }
    const Case& Row() const { return std::get<1>(this->GetParam()); }
};

struct ConnectCase {
    const char* name;
    std::u16string url;
    // A fragment that the error text must contain, so the rest of the wording may change.
    const char16_t* what;
};

class ControllerConnect : public ControllerTable<ConnectCase> {};

// Each row must fail with the same E_INVALIDARG; only the text tells the reasons apart. Controller
// c2 is offline in all rows, which matters just for the row that addresses it.
TEST_P(ControllerConnect, RefusesWhatIsNotThereWithAText) {
    SetOnline(u"c2", false);
    KivRef<IKivConnector> connector(NewConnector());
    ASSERT_TRUE(connector);
    KivOutParams out{};
    KivBstr url(Row().url);
    // A non-null start value proves that Connect writes null on failure and does not merely leave
    // the pointer alone.
    IKivController* c = reinterpret_cast<IKivController*>(&out); // must be overwritten
    EXPECT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivController,
                                 reinterpret_cast<void**>(&c)),
              E_INVALIDARG);
    EXPECT_EQ(c, nullptr);
    std::u16string text = ErrorText(connector.Get());
    EXPECT_NE(text.find(Row().what), std::u16string::npos) << KivBstr(text).Text().size();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControllerConnect,
    ::testing::Combine(
        KivBothBackends(),
        ::testing::Values(
            ConnectCase{"NoUnit", u"/c1/IOSYSTEM/IOBUSES/b1/none", u"no unit"},
            ConnectCase{"NoController", u"/c9/IOSYSTEM/IOBUSES/b1/d8", u"no controller /c9"},
            ConnectCase{"Offline", kPartial, u"controller /c2 is offline"},
            ConnectCase{"NoLeadingSlash", u"c1/IOSYSTEM/IOBUSES/b1/d8", u"not a unit address"},
            ConnectCase{"SixSlashes", u"/c1/IOSYSTEM/IOBUSES/b1/d8/x", u"not a unit address"},
            ConnectCase{"Empty", u"", u"not a unit address"})),
    ControllerConnect::Name);

TEST_P(ControllerTest, ConnectGivesOnlyItsInterfaces) {
    KivRef<IKivConnector> connector(NewConnector());
    KivOutParams out{};
    KivBstr url(kD8);
    KivRef<IUnknown> p;
    // The connector itself answers this interface, as NewSimulatorControl shows, but the
    // controller object that Connect hands out must not.
    EXPECT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivSimulator,
                                 reinterpret_cast<void**>(p.Out())),
              E_NOINTERFACE);
    EXPECT_FALSE(p);
    EXPECT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivErrorSource,
                                 reinterpret_cast<void**>(p.Out())),
              S_OK);
    EXPECT_TRUE(p);
    EXPECT_EQ(out.status, S_OK);
    // A null output pointer is reported as E_POINTER, although the address and the interface asked
    // for are good.
    EXPECT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivController, nullptr), E_POINTER);
}

// The answer comes back in the caller's own record, together with the userDef value of the
// request: 77 goes in and 77 comes out.
TEST_P(ControllerTest, SyncRequestAnswersInTheRecord) {
    KivInParams rip{};
    rip.callType = Sync;
    rip.userDef = 77;
    Answer a = Ask(ctl_.Get(), &rip, u"Get", kD8, u"Prop");
    EXPECT_EQ(a.call, S_OK);
    EXPECT_EQ(a.status, S_OK);
    EXPECT_EQ(a.vt, VT_BSTR);
    EXPECT_EQ(a.text, u"-Value u/r/0");
    EXPECT_EQ(a.userDef, 77u);
    // No record at all is a synchronous call too.
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Prop").text, u"-Value u/r/0");
}

// Separates two kinds of failure. A request that is not accepted fails the call and leaves the
// record's data empty, with the reason in the error source. A request that was accepted and then
// failed returns S_OK, with status and text in the record.
TEST_P(ControllerTest, RefusedRequestFailsTheCallAndRanRequestFailsInTheRecord) {
    Answer refused = Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Nothing");
    EXPECT_EQ(refused.call, E_INVALIDARG);
    EXPECT_EQ(refused.vt, VT_EMPTY);
    EXPECT_NE(ErrorText(ctl_.Get()).find(u"unknown request \"Get\" \"Nothing\""),
              std::u16string::npos);

    // The category and the verb are known, so the call is accepted; start byte 9 is rejected only
    // when the request runs.
    Answer ran = Ask(ctl_.Get(), nullptr, u"Set", kD8, u"OutputData", u"-Mark 9 -Data 1 -Mask 1");
    EXPECT_EQ(ran.call, S_OK);
    EXPECT_EQ(ran.status, E_INVALIDARG);
    EXPECT_EQ(ran.vt, VT_BSTR);
    EXPECT_NE(ran.text.find(u"start byte 9"), std::u16string::npos);

    // A unit of another controller is not reachable through this connection.
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kPartial, u"Prop").call, E_INVALIDARG);
    EXPECT_NE(ErrorText(ctl_.Get()).find(u"is not on controller /c1"), std::u16string::npos);
}

// The second thread fails with its own text between this thread's failure and the moment this
// thread reads its text. If the text were kept per object, the later "Bogus" would have replaced
// "Bad".
TEST_P(ControllerTest, ErrorTextIsKeptPerThread) {
    Ask(ctl_.Get(), nullptr, u"Bad", kD8, u"Prop");
    std::u16string other;
    std::thread t([&] {
        // The new thread needs its own COM initialization before it calls the component.
        KivComApartment com;
        Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Bogus");
        other = ErrorText(ctl_.Get());
    });
    // Joining first fixes the order: the other failure is certainly over when this thread's text
    // is read.
    t.join();
    EXPECT_NE(other.find(u"\"Bogus\""), std::u16string::npos);
    std::u16string mine = ErrorText(ctl_.Get());
    EXPECT_NE(mine.find(u"\"Bad\""), std::u16string::npos);
    EXPECT_EQ(mine.find(u"Bogus"), std::u16string::npos);
}

TEST_P(ControllerTest, AsyncRequestCompletesOnceAndNeedsNoRecordAfterTheCall) {
    KivRecordingCallback* cb = new KivRecordingCallback();
    {
        // The inner scope ends the life of the request record early, so the component must have
        // copied what it needs before Request returned.
        KivInParams rip = cb->Params(Async, 4242);
        Answer a = Ask(ctl_.Get(), &rip, u"Get", kD8, u"OutputData", u"-mark 0 -noelts 0 -cc 0");
        EXPECT_EQ(a.call, S_OK);
        // The caller's record is gone (overwritten) right after the call.
        memset(&rip, 0xCD, sizeof rip);
    }
    ASSERT_TRUE(cb->WaitFor(1, kPatienceMs));
    ReleaseAll(); // drains: no second completion can be on its way
    auto records = cb->Records();
    // Counted after the drain, so this says exactly one completion and not merely at least one.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, S_OK);
    EXPECT_EQ(records[0].vt, VT_BSTR);
    EXPECT_EQ(records[0].text, u"-noelts,all,mark,cc 1,1,1,0\t255;0");
    EXPECT_EQ(records[0].userDef, 4242u);
    EXPECT_EQ(cb->ExtraRefs(), 0); // the queued reference is released
    ReleaseAll();
    delete cb; // its Release does not delete; nothing holds it now
}

TEST_P(ControllerTest, AsyncRefusalIsTheCallsStatusAndNeverCallsBack) {
    // Connected while c2 is still online, because Connect refuses an offline controller and the
    // test is about a request on an existing connection.
    KivRef<IKivController> c2(ConnectTo(kPartial));
    ASSERT_TRUE(c2);
    // The control interface takes the controller name with a leading slash as well as without.
    SetOnline(u"/c2", false);
    KivRecordingCallback* cb = new KivRecordingCallback();
    KivInParams rip = cb->Params(Async);
    EXPECT_EQ(Ask(c2.Get(), &rip, u"Get", kPartial, u"Prop").call, E_INVALIDARG);
    EXPECT_NE(ErrorText(c2.Get()).find(u"offline"), std::u16string::npos);
    c2.Reset();
    ReleaseAll();
    // Checked after everything has been released and drained, so a late completion would have been
    // counted.
    EXPECT_EQ(cb->Count(), 0u);
    EXPECT_EQ(cb->ExtraRefs(), 0);
    ReleaseAll();
    delete cb; // its Release does not delete; nothing holds it now
}

// A latency of 60 seconds against a timeout of 20 milliseconds leaves no doubt which ends first.
// The synchronous call reports the timeout in its record, the asynchronous one through its
// callback.
TEST_P(ControllerTest, TimeoutBoundsSyncAndAsyncRequests) {
    SetLatency(u"c1", 60000);
    KivRecordingCallback* cb = new KivRecordingCallback();
    KivInParams sync{};
    sync.callType = Sync;
    sync.timeOut = 20;
    Answer a = Ask(ctl_.Get(), &sync, u"Set", kD8, u"State", u"-S blk");
    EXPECT_EQ(a.call, S_OK);
    EXPECT_EQ(a.status, kTimeout);
    EXPECT_NE(a.text.find(u"timed out"), std::u16string::npos);
    KivInParams async = cb->Params(Async);
    async.timeOut = 20;
    EXPECT_EQ(Ask(ctl_.Get(), &async, u"Set", kD8, u"State", u"-S blk").call, S_OK);
    ASSERT_TRUE(cb->WaitFor(1, kPatienceMs));
    EXPECT_EQ(cb->Records()[0].status, kTimeout);
    // Neither ran.
    SetLatency(u"c1", 0);
    // Had one of the two Set requests taken effect, the first two parts would read b/d, as they do
    // in the callback test below.
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Prop").text, u"-Value u/r/0");
    ReleaseAll();
    delete cb; // its Release does not delete; nothing holds it now
}

// A synchronous request from inside a completion must not deadlock, so the component may not hold
// a lock the request needs, nor wait for the thread that is busy delivering.
TEST_P(ControllerTest, CallbackMayCallTheComponentAgain) {
    KivSignal done;
    Answer inner;
    IKivController* c = ctl_.Get();
    KivHookCallback* cb = new KivHookCallback([&](KivOutParams*) {
        // Written before done is set and read only after Wait returns, so the signal orders the
        // two threads' access to inner.
        inner = Ask(c, nullptr, u"Get", kD8, u"Prop");
        done.Set();
    });
    KivInParams rip = cb->Params(Async);
    ASSERT_EQ(Ask(ctl_.Get(), &rip, u"Set", kD8, u"State", u"-S blk").call, S_OK);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(inner.call, S_OK);
    // The blocked state shows that the outer Set had already taken effect when its completion
    // arrived.
    EXPECT_EQ(inner.text, u"-Value b/d/0");
    cb->Release();
}

// With 60 seconds of latency the three requests are still pending when the last object goes. Each
// must then complete with E_ABORT, not be dropped and not be waited out.
TEST_P(ControllerTest, LastReleaseCompletesQueuedWorkOnce) {
    SetLatency(u"c1", 60000);
    KivRecordingCallback* cb = new KivRecordingCallback();
    KivInParams rip = cb->Params(Async, 5);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Ask(ctl_.Get(), &rip, u"Get", kD8, u"Prop").call, S_OK);
    ReleaseAll();
    // Read without waiting: the last release returns only after the pending completions were
    // delivered.
    auto records = cb->Records();
    ASSERT_EQ(records.size(), 3u);
    for (auto& r : records) {
        EXPECT_EQ(r.status, E_ABORT);
        EXPECT_EQ(r.userDef, 5u);
    }
    EXPECT_EQ(cb->ExtraRefs(), 0);
    ReleaseAll();
    delete cb; // its Release does not delete; nothing holds it now
}

// Covers the moment when no object is left but a module thread is still inside a callback. If the
// module were unloaded then, the thread would return into code that is gone.
TEST_P(ControllerTest, ModuleStaysLoadedWhileAWorkerLives) {
    EXPECT_EQ(ControllerModule().CanUnloadNow(), S_FALSE);
    // The callback waits until the test has let go of everything, releases the last
    // object on the worker thread, then holds the worker there.
    KivSignal go, released, proceed;
    IKivController* last = ctl_.Get();
    last->AddRef(); // the reference the callback releases
    KivHookCallback* cb = new KivHookCallback([&](KivOutParams*) {
        go.Wait();
        // This is the final release only because go is set after the test has dropped its own two
        // pointers.
        last->Release();
        released.Set();
        proceed.Wait();
    });
    KivInParams rip = cb->Params(Async);
    ASSERT_EQ(Ask(last, &rip, u"Get", kD8, u"Prop").call, S_OK);
    ctl_.Reset();
    sim_.Reset();
    go.Set();
    ASSERT_TRUE(released.Wait());
    // The objects are gone and the worker is held in the callback by proceed, so the thread alone
    // must keep the module loaded.
    EXPECT_EQ(ControllerModule().CanUnloadNow(), S_FALSE);
    proceed.Set();
    bool unloadable = false;
    // The worker needs a moment to leave after proceed is set, so the state is polled: 2000 rounds
    // of 10 milliseconds, about 20 seconds at most.
    for (int i = 0; i < 2000 && !unloadable; ++i) {
        unloadable = ControllerModule().CanUnloadNow() == S_OK;
        if (!unloadable)
            Sleep(10);
    }
    EXPECT_TRUE(unloadable);
    cb->Release();
}

// --- subscriptions ---

struct SubscribeCase {
    const char* name;
    HRESULT expected;
    // Damages one part of otherwise valid parameters, so that a refusal can come only from that
    // part.
    std::function<void(KivEventParams&)> spoil;
    const char16_t* category;
};

class ControllerSubscribe : public ControllerTable<SubscribeCase> {};

TEST_P(ControllerSubscribe, RefusesBadParameters) {
    // This row spoils the sink instead of the parameters: the sink is made so that it does not
    // answer the event interface. Renaming the row would turn it into a valid subscription.
    KivRecordingSink* sink = new KivRecordingSink(std::string(Row().name) != "SinkWithoutEvents");
    KivEventParams rep = sink->Params(0);
    Row().spoil(rep);
    KivOutParams out{};
    KivBstr url(kD8), cat(Row().category), args(u"");
    // Starts non-zero, so the check below shows that a refused Subscribe clears it.
    ULONG cookie = 99;
    EXPECT_EQ(ctl_->Subscribe(nullptr, &out, &rep, url.Get(), cat.Get(), args.Get(), &cookie),
              Row().expected);
    EXPECT_EQ(cookie, 0u);
    EXPECT_NE(ErrorText(ctl_.Get()), u"");
    // A refused subscription must not keep a reference to the sink.
    EXPECT_EQ(sink->ExtraRefs(), 0);
    sink->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, ControllerSubscribe,
                         ::testing::Combine(
                             KivBothBackends(),
                             ::testing::Values(SubscribeCase{"WrongRiid", E_INVALIDARG,
                                                             [](KivEventParams& p) {
                                                                 p.riid = const_cast<GUID*>(
                                                                     &IID_IKivRequestCallback);
                                                             },
                                                             u"State"},
                                               SubscribeCase{
                                                   "NullRiid", E_INVALIDARG,
                                                   [](KivEventParams& p) { p.riid = nullptr; },
                                                   u"State"},
                                               SubscribeCase{
                                                   "NoSink", E_INVALIDARG,
                                                   [](KivEventParams& p) { p.pSink = nullptr; },
                                                   u"State"},
                                               SubscribeCase{"SinkWithoutEvents", E_NOINTERFACE,
                                                             [](KivEventParams&) {}, u"State"},
                                               SubscribeCase{"BinaryData", E_NOTIMPL,
                                                             [](KivEventParams& p) {
                                                                 // A known member that is not supported gives
                                                                 // E_NOTIMPL, while the next row's value outside the
                                                                 // enumeration gives E_INVALIDARG.
                                                                 p.containData = BinaryData;
                                                             },
                                                             u"State"},
                                               SubscribeCase{
                                                   "UnknownContain", E_INVALIDARG,
                                                   [](KivEventParams& p) {
                                                       int nine = 9; // no member of the enumeration
                                                       // Copying the bytes puts the value into the field
                                                       // without converting 9 to the enumeration type.
                                                       memcpy(&p.containData, &nine, sizeof nine);
                                                   },
                                                   u"State"},
                                               SubscribeCase{"UnknownCategory", E_INVALIDARG,
                                                             [](KivEventParams&) {}, u"Values"})),
                         ControllerSubscribe::Name);

class ControllerEvents : public ControllerTest {
protected:
    // Returns the cookie, which Unsubscribe needs and which each event repeats as its eventId.
    ULONG Subscribe(KivRecordingSink* sink, const char16_t* category, KivContainData contain = data,
                    ULONG userDef = 0) {
        KivEventParams rep = sink->Params(0, 0, contain, userDef);
        KivOutParams out{};
        KivBstr url(kD8), cat(category), args(u"");
        ULONG cookie = 0;
        EXPECT_EQ(ctl_->Subscribe(nullptr, &out, &rep, url.Get(), cat.Get(), args.Get(), &cookie),
                  S_OK);
        return cookie;
    }
    void Set(const char16_t* cat, const char16_t* args) {
        EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Set", kD8, cat, args).status, S_OK);
    }
};

// A derived fixture is a suite of its own for googletest: it does not take over the instantiation
// of ControllerTest, and its tests would have no parameters without this line.
INSTANTIATE_TEST_SUITE_P(Backends, ControllerEvents, KivBothBackends(), KivBackendParamName);

// Three subscriptions see the same change in different ways: State gives "-Value b/d",
// StateAndValue adds the value as "-Value b/d/0", and NoData leaves the data empty. One of them is
// then ended while the others go on.
TEST_P(ControllerEvents, EventsCarryTheRecordUntilUnsubscribe) {
    KivRecordingSink* a = new KivRecordingSink();
    KivRecordingSink* b = new KivRecordingSink();
    KivRecordingSink* n = new KivRecordingSink();
    ULONG ca = Subscribe(a, u"State", data, 11);
    ULONG cb = Subscribe(b, u"StateAndValue", data, 22);
    Subscribe(n, u"State", NoData);
    EXPECT_NE(ca, cb);
    Set(u"State", u"-S blk");
    ASSERT_TRUE(a->WaitFor(1));
    ASSERT_TRUE(b->WaitFor(1));
    ASSERT_TRUE(n->WaitFor(1));
    KivEventRecord e = a->Records()[0];
    EXPECT_EQ(e.text, u"-Value b/d");
    EXPECT_EQ(e.vt, VT_BSTR);
    EXPECT_EQ(e.eventId, ca);
    EXPECT_EQ(e.userDef, 11u);
    EXPECT_EQ(e.status, S_OK);
    EXPECT_NE(e.time.dwHighDateTime, 0u);
    EXPECT_EQ(b->Records()[0].text, u"-Value b/d/0");
    EXPECT_EQ(n->Records()[0].vt, VT_EMPTY);

    KivOutParams out{};
    EXPECT_EQ(ctl_->Unsubscribe(nullptr, &out, ca), S_OK);
    // Unsubscribe has already dropped the reference to the sink when it returns, so the client may
    // destroy the sink at once.
    EXPECT_EQ(a->ExtraRefs(), 0);
    // A cookie is good for one Unsubscribe; using it again is refused and not silently accepted.
    EXPECT_EQ(ctl_->Unsubscribe(nullptr, &out, ca), E_INVALIDARG);
    EXPECT_NE(ErrorText(ctl_.Get()).find(u"unknown cookie"), std::u16string::npos);
    Set(u"State", u"-S unblk");
    ASSERT_TRUE(b->WaitFor(2)); // the marker: the other subscription saw the change
    EXPECT_EQ(a->Records().size(), 1u);
    ReleaseAll(); // subscriptions left are ended with the simulator
    EXPECT_EQ(b->ExtraRefs(), 0);
    EXPECT_EQ(n->ExtraRefs(), 0);
    a->Release();
    b->Release();
    n->Release();
}

// The cookie is valid as soon as Subscribe returns, so Unsubscribe may be sent before the first
// completion has arrived. Both calls share one request record, hence two completions with the same
// userDef.
TEST_P(ControllerEvents, AsyncSubscribeAndUnsubscribeCompleteThroughTheCallback) {
    KivRecordingSink* sink = new KivRecordingSink();
    KivRecordingCallback* cb = new KivRecordingCallback();
    KivInParams rip = cb->Params(Async, 3);
    KivEventParams rep = sink->Params(0);
    KivOutParams out{};
    KivBstr url(kD8), cat(u"State"), args(u"");
    ULONG cookie = 0;
    ASSERT_EQ(ctl_->Subscribe(&rip, &out, &rep, url.Get(), cat.Get(), args.Get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    ASSERT_EQ(ctl_->Unsubscribe(&rip, &out, cookie), S_OK);
    ASSERT_TRUE(cb->WaitFor(2, kPatienceMs));
    for (auto& r : cb->Records()) {
        EXPECT_EQ(r.status, S_OK);
        EXPECT_EQ(r.userDef, 3u);
    }
    sink->Release();
    ReleaseAll();
    delete cb; // its Release does not delete; nothing holds it now
}

TEST_P(ControllerEvents, SinkMayCallTheComponentFromItsEvent) {
    KivRecordingSink* sink = new KivRecordingSink();
    Answer inner;
    IKivController* c = ctl_.Get();
    // Set before subscribing, because the delivery thread reads it without a lock.
    sink->onEvent = [&](const KivEventRecord&) { inner = Ask(c, nullptr, u"Get", kD8, u"Prop"); };
    Subscribe(sink, u"State");
    Set(u"State", u"-S blk");
    ASSERT_TRUE(sink->WaitFor(1));
    // Safe to read after WaitFor, because the sink stores its record only when the hook has
    // returned.
    EXPECT_EQ(inner.text, u"-Value b/d/0");
    ReleaseAll();
    sink->Release();
}

// --- the control interface ---

// One unit as GetUnit and GetUnits tell it: address, controller, bus, bytes.
struct UnitRow {
    std::u16string url, controller, bus;
    ULONG in, out;
    // Compares member by member, so comparing two vectors of rows also compares their order.
    bool operator==(const UnitRow&) const = default;
};

// Walks controllers, buses and units by index, then fetches the same units in one call and expects
// equal lists in equal order.
TEST_P(ControllerTest, ControlInterfaceListsTheSystem) {
    ULONG controllers = 0;
    ASSERT_EQ(sim_->GetControllerCount(&controllers), S_OK);
    ASSERT_GE(controllers, 2u);
    std::set<std::u16string> urls;
    std::vector<UnitRow> oneByOne;
    for (ULONG c = 0; c < controllers; ++c) {
        KivBstr name;
        BOOL online = FALSE;
        // Latency starts at 1 so that the expected 0 must really have been written.
        ULONG latency = 1, buses = 0;
        ASSERT_EQ(sim_->GetController(c, name.Out(), &online, &latency, &buses), S_OK);
        EXPECT_TRUE(online);
        EXPECT_EQ(latency, 0u);
        EXPECT_GE(buses, 2u);
        for (ULONG b = 0; b < buses; ++b) {
            KivBstr bus;
            ULONG units = 0;
            ASSERT_EQ(sim_->GetBus(c, b, bus.Out(), &units), S_OK);
            for (ULONG u = 0; u < units; ++u) {
                KivBstr url;
                ULONG in = 0, outBytes = 0;
                ASSERT_EQ(sim_->GetUnit(c, b, u, url.Out(), &in, &outBytes), S_OK);
                // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for
                // literal + string temporaries.
                std::u16string prefix = u"/";
                prefix.append(name.Text())
                    .append(u"/IOSYSTEM/IOBUSES/")
                    .append(bus.Text())
                    .append(u"/");
                // Searching backwards from position 0 can match only at the start, so this checks
                // that the address begins with the prefix.
                EXPECT_EQ(url.Text().rfind(prefix, 0), 0u);
                urls.insert(url.Text());
                oneByOne.push_back(UnitRow{url.Text(), name.Text(), bus.Text(), in, outBytes});
            }
            KivBstr none;
            ULONG a = 0, z = 0;
            // Valid indexes run from 0 to units - 1, so the count itself is the first one out of
            // range.
            EXPECT_EQ(sim_->GetUnit(c, b, units, none.Out(), &a, &z), E_INVALIDARG);
        }
    }
    EXPECT_TRUE(urls.count(kD8));

    // The same in one call, with the controllers' online state beside each unit.
    SetOnline(u"c2", false);
    ULONG count = 99;
    KivSimUnit* units = reinterpret_cast<KivSimUnit*>(&count); // must be overwritten
    ASSERT_EQ(sim_->GetUnits(&count, &units), S_OK);
    std::vector<UnitRow> atOnce;
    for (ULONG i = 0; i < count; ++i) {
        const KivSimUnit& u = units[i];
        atOnce.push_back(UnitRow{KivText(u.url, SysStringLen(u.url)),
                                 KivText(u.controller, SysStringLen(u.controller)),
                                 KivText(u.bus, SysStringLen(u.bus)), u.inputBytes, u.outputBytes});
        // Must hold in both directions: the units of c2 are offline, and the units of other
        // controllers are not.
        EXPECT_EQ(u.controllerOnline == FALSE, atOnce.back().controller == u"c2");
        // The caller owns the three strings in each entry as well as the array, and must free the
        // strings first because the array holds the pointers to them.
        SysFreeString(u.url);
        SysFreeString(u.controller);
        SysFreeString(u.bus);
    }
    CoTaskMemFree(units);
    EXPECT_TRUE(atOnce == oneByOne);
    EXPECT_EQ(sim_->GetUnits(nullptr, &units), E_POINTER);

    KivBstr name;
    BOOL online;
    ULONG l, n;
    EXPECT_EQ(sim_->GetController(controllers, name.Out(), &online, &l, &n), E_INVALIDARG);
    EXPECT_EQ(sim_->GetController(0, nullptr, &online, &l, &n), E_POINTER);
    KivBstr json;
    ASSERT_EQ(sim_->Describe(json.Out()), S_OK);
    EXPECT_NE(json.Text().find(u"\"controllers\""), std::u16string::npos);
    KivBstr bad(u"c7");
    EXPECT_EQ(sim_->SetControllerOnline(bad.Get(), FALSE), E_INVALIDARG);
    EXPECT_NE(ErrorText(sim_.Get()).find(u"no controller"), std::u16string::npos);
}

// A unit fault changes what Prop reports and makes writing input data fail with the not-ready
// status. Both requests carry client id 31, and the one that failed is counted too.
TEST_P(ControllerTest, UnitErrorAndClientIdsThroughTheControlInterface) {
    KivBstr url(kD8);
    ASSERT_EQ(sim_->SetUnitError(url.Get(), TRUE), S_OK);
    KivInParams rip{};
    rip.callType = Sync;
    rip.cid = 31;
    EXPECT_EQ(Ask(ctl_.Get(), &rip, u"Get", kD8, u"Prop").text, u"-Value u/e/0");
    Answer w = Ask(ctl_.Get(), &rip, u"Set", kD8, u"InputData", u"-Mark 0 -Data 0 -Mask 255");
    EXPECT_EQ(w.status, kNotReady);
    ULONG count = 0;
    ASSERT_EQ(sim_->GetRequestCount(31, &count), S_OK);
    EXPECT_EQ(count, 2u);
}

TEST_P(ControllerTest, GetServerNamesWhereTheSystemRuns) {
    KivBstr where;
    ASSERT_EQ(sim_->GetServer(where.Out()), S_OK);
    // The embedded simulator has no address and answers with an empty string; the network back end
    // gives the address of the shared server.
    EXPECT_EQ(where.Text(),
              GetParam() == KivBackend::Embedded ? std::u16string() : Wide(KivSharedServer()));
    EXPECT_EQ(sim_->GetServer(nullptr), E_POINTER);
}

// A controller keeps its outputs and faults when a client lets go of everything, while
// the module is free to unload; Reset goes back to the description.
TEST_P(ControllerTest, StateOutlivesItsObjectsUntilReset) {
    // Mask 255 selects all eight bits, so the byte becomes 165 whatever it held before.
    EXPECT_EQ(
        Ask(ctl_.Get(), nullptr, u"Set", kD8, u"OutputData", u"-Mark 0 -Data 165 -Mask 255").status,
        S_OK);
    KivBstr url(kD8);
    ASSERT_EQ(sim_->SetUnitError(url.Get(), TRUE), S_OK);
    KivInParams rip{};
    rip.callType = Sync;
    rip.cid = 77;
    Ask(ctl_.Get(), &rip, u"Get", kD8, u"Prop");
    // From here the client holds no object, so what is read back later was kept by the simulated
    // system and not by an interface pointer.
    ReleaseAll();
    bool unloadable = false;
    for (int i = 0; i < 2000 && !unloadable; ++i) {
        unloadable = ControllerModule().CanUnloadNow() == S_OK;
        if (!unloadable)
            Sleep(10);
    }
    EXPECT_TRUE(unloadable) << "no thread may outlive the last object";

    // The objects are made by hand and not through Start, whose Reset would wipe the state this
    // test is about to look for.
    sim_ = KivRef<IKivSimulator>(NewSimulatorControl());
    ctl_ = KivRef<IKivController>(ConnectTo(kD8));
    ASSERT_TRUE(sim_ && ctl_);
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"OutputData", u"-mark 0 -noelts 0 -cc 0").text,
              u"-noelts,all,mark,cc 1,1,1,1\t255;165");
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Prop").text, u"-Value u/e/4");
    ULONG count = 0;
    ASSERT_EQ(sim_->GetRequestCount(77, &count), S_OK);
    // The count kept for client id 77 survived too: it is the single Prop request sent before the
    // release.
    EXPECT_EQ(count, 1u);

    // Data, fault and request count must all return to their starting values, not just the
    // outputs.
    ASSERT_EQ(sim_->Reset(), S_OK);
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"OutputData", u"-mark 0 -noelts 0 -cc 0").text,
              u"-noelts,all,mark,cc 1,1,1,0\t255;0");
    EXPECT_EQ(Ask(ctl_.Get(), nullptr, u"Get", kD8, u"Prop").text, u"-Value u/r/0");
    ASSERT_EQ(sim_->GetRequestCount(77, &count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Reset must raise an event only where it alters a unit. The unit d8 goes from u/r to b/d and
// back, which makes two events; the other unit was never touched and must hear nothing.
TEST_P(ControllerTest, ResetTellsTheSubscriptionsWhoseUnitChanged) {
    KivRecordingSink* changed = new KivRecordingSink();
    KivRecordingSink* same = new KivRecordingSink();
    KivEventParams a = changed->Params(0), b = same->Params(0);
    KivOutParams out{};
    KivBstr d8(kD8), partial(kPartial), cat(u"State"), args(u"");
    ULONG c1 = 0, c2 = 0;
    ASSERT_EQ(ctl_->Subscribe(nullptr, &out, &a, d8.Get(), cat.Get(), args.Get(), &c1), S_OK);
    // The second unit belongs to c2 and cannot be reached through the connection to c1, so it
    // needs its own connection, kept until the end of the test.
    KivRef<IKivController> other(ConnectTo(kPartial));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->Subscribe(nullptr, &out, &b, partial.Get(), cat.Get(), args.Get(), &c2), S_OK);
    ASSERT_EQ(Ask(ctl_.Get(), nullptr, u"Set", kD8, u"State", u"-S blk").status, S_OK);
    ASSERT_TRUE(changed->WaitFor(1));
    ASSERT_EQ(sim_->Reset(), S_OK);
    ASSERT_TRUE(changed->WaitFor(2));
    EXPECT_EQ(changed->Records()[1].text, u"-Value u/r");
    // The marker: a change after the reset reaches the other subscription, and it had
    // nothing before.
    ASSERT_EQ(Ask(other.Get(), nullptr, u"Set", kPartial, u"State", u"-S blk").status, S_OK);
    ASSERT_TRUE(same->WaitFor(1));
    // Exactly one event, the one from the marker. An event caused by the reset would have come
    // earlier and made it two.
    EXPECT_EQ(same->Records().size(), 1u);
    other.Reset();
    ReleaseAll();
    changed->Release();
    same->Release();
}

// --- registration ---

std::u16string ReadValue(const std::u16string& key, const char16_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, KivOle(key), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return u"<none>";
    OLECHAR buf[1024] = {};
    // The size offered is one character short of the buffer, so the last zero stays in place and
    // the text is terminated even if the stored string is not.
    DWORD size = sizeof buf - sizeof(OLECHAR), type = 0;
    LSTATUS s = RegQueryValueExW(h, name ? KivOle(name) : nullptr, nullptr, &type,
                                 reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return s == ERROR_SUCCESS ? KivText(buf) : u"<none>";
}

// Registers the module for real, reads the keys back and removes them. It needs the right to write
// below HKEY_CLASSES_ROOT, and afterwards the connector is no longer registered, even if it was
// before.
TEST(ControllerRegistration, RegistersTheConnectorAndRemovesItAgain) {
    KivComApartment com;
    ASSERT_TRUE(ControllerModule().Loaded());
    // The text form of a GUID with braces takes 38 characters and a terminator, so 40 is enough.
    OLECHAR guid[40] = {};
    StringFromGUID2(CLSID_KivConnector, guid, 40);
    std::u16string clsidKey = u"CLSID\\" + KivText(guid);
    ASSERT_EQ(ControllerModule().Register(), S_OK);
    // The registered path must be that of the loaded file itself, or COM would start a different
    // copy.
    EXPECT_EQ(ReadValue(clsidKey + u"\\InprocServer32", nullptr), ControllerModule().Path());
    EXPECT_EQ(ReadValue(clsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_EQ(ReadValue(u"KivController.KivConnector\\CLSID", nullptr), KivText(guid));
    EXPECT_EQ(ReadValue(u"KivController.KivConnector\\CurVer", nullptr),
              u"KivController.KivConnector.1");
    ASSERT_EQ(ControllerModule().Unregister(), S_OK);
    EXPECT_EQ(ReadValue(clsidKey + u"\\InprocServer32", nullptr), u"<none>");
    EXPECT_EQ(ReadValue(u"KivController.KivConnector\\CLSID", nullptr), u"<none>");
}

} // namespace
