// The controller access component as a network client of kivsimd servers this program
// starts, kills and restarts: link loss and reconnection, two client processes, the token,
// and what the server does with bad input from one client while it serves the others.
#include "tests/controller/controller_env.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/KivRun.h"
#include "tests/net/KivRawClient.h"
#include "tests/support/KivServerProcess.h"
#include "tests/support/KivUnloadCheck.h"

namespace {

// The variable exists for its initializer, which registers the check before main runs. Nothing
// reads it afterwards, hence maybe_unused.
[[maybe_unused]] const bool kUnloadChecked = KivCheckUnloadAtExit(
    "the controller access module", [] { return ControllerModule().CanUnloadNow(); });

// The first two statuses tell a caller different things. kNotConnected is for a call made while
// the link is down, which was refused here. kAborted is for a request that was waiting when the
// link was lost; the server may have run it, so repeating it may do the work twice.
const HRESULT kNotConnected = HRESULT(0x800708CA); // ERROR_NOT_CONNECTED
const HRESULT kAborted = HRESULT(0x800704D4);      // ERROR_CONNECTION_ABORTED
const HRESULT kTooMany = HRESULT(0x80070038);      // ERROR_TOO_MANY_CMDS
const std::u16string kD8 = u"/c1/IOSYSTEM/IOBUSES/b1/d8";

// Cuts each UTF-16 unit down to one char, so it suits ASCII text such as the addresses and unit
// paths used here.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Polls `done` every 10 ms until it holds, at most `ms`.
template <class F> bool Eventually(F done, unsigned ms = kPatienceMs) {
    // The limit adds up the sleeps and not the time `done` itself takes, so slow checks stretch
    // it. With ms = 25 it checks after 0, 10 and 20 ms of sleep, then once more after the loop, so
    // that a condition met during the last sleep still counts.
    for (unsigned waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        Sleep(10);
    }
    return done();
}

std::string LastError(IUnknown* unit) {
    return KivUnitErrorText(unit);
}

// The short time-outs keep the cases fast; they are settings like any other.
class Net : public ::testing::Test {
protected:
    // Heartbeats every 50 ms and a link time-out of 1000 ms let a lost link show within about a
    // second. The token variable is cleared so that a value from the caller's environment cannot
    // reach the cases. The server address is left to StartServer or to the case itself.
    void SetUp() override {
        ASSERT_EQ(reg_.Status(), S_OK);
        ASSERT_TRUE(UnitModule().Loaded());
        KivSetEnv("KIVCONTROLLER_HEARTBEAT_MS", "50");
        KivSetEnv("KIVCONTROLLER_LINK_TIMEOUT_MS", "1000");
        KivSetEnv("KIVCONTROLLER_CONNECT_TIMEOUT_MS", "5000");
        KivSetEnv("KIVCONTROLLER_TOKEN_FILE", nullptr);
    }
    // The environment belongs to the whole process and outlives the fixture, so each variable is
    // taken out again before the next case.
    void TearDown() override {
        for (const char* v :
             {"KIVCONTROLLER_SERVER", "KIVCONTROLLER_HEARTBEAT_MS", "KIVCONTROLLER_LINK_TIMEOUT_MS",
              "KIVCONTROLLER_CONNECT_TIMEOUT_MS", "KIVCONTROLLER_TOKEN_FILE"})
            KivSetEnv(v, nullptr);
    }

    // Starts kivsimd and points the client at it. Port 0 lets the system pick a free port, and the
    // address put into the variable is the one the server reports, with the real port. Client
    // objects therefore have to be made after this call.
    bool StartServer(std::vector<std::string> extra = {},
                     const std::string& listen = "127.0.0.1:0") {
        std::vector<std::string> args{"--listen", listen};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!server_.Start(KIV_SIMD_FILE, args)) {
            ADD_FAILURE() << "kivsimd did not start: " << server_.Log();
            return false;
        }
        KivSetEnv("KIVCONTROLLER_SERVER", server_.Address().c_str());
        return true;
    }
    // The same port again, as a controller that comes back.
    bool Restart(std::vector<std::string> extra = {}) {
        // Taken before the start, while server_ still tells the address of the run that ended.
        std::string address = server_.Address();
        return StartServer(extra, address);
    }

    // Goes the way a COM client does: class object, instance, Init. An Init that fails with the
    // status in `expected` is no test failure. The object is returned even when Init failed, so a
    // caller's ASSERT_TRUE(unit) proves that it was created, while the status is checked in here.
    KivRef<IKivIOUnit> Unit(const std::u16string& url, HRESULT expected = S_OK) {
        KivRef<IClassFactory> cf;
        KivRef<IKivIOUnit> unit;
        EXPECT_EQ(UnitModule().GetClassObject(CLSID_KivIOUnit3, IID_IClassFactory,
                                              reinterpret_cast<void**>(cf.Out())),
                  S_OK);
        if (!cf || cf->CreateInstance(nullptr, IID_IKivIOUnit,
                                      reinterpret_cast<void**>(unit.Out())) != S_OK)
            return unit;
        KivBstr u(url);
        HRESULT hr = unit->Init(u.Get());
        EXPECT_EQ(hr, expected) << LastError(unit.Get());
        // Kept in the fixture so that a case can look at the text without asking the object again.
        if (FAILED(hr))
            initError_ = LastError(unit.Get());
        return unit;
    }
    KivRef<IKivSimulator> Sim() { return KivRef<IKivSimulator>(NewSimulatorControl()); }
    // Subscriptions through the unit object, as a client makes them; 0 when refused.
    static ULONG Subscribe(IKivIOUnit* unit, KivRecordingSink* sink, ULONG type,
                           ULONG userDef = 0) {
        // A refusal is recorded as a failure here and also gives cookie 0, so that the caller can
        // stop on it.
        KivRef<IKivSubscribe> sub;
        KivEventParams rep = sink->Params(type, 0, data, userDef);
        ULONG cookie = 0;
        if (FAILED(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out()))) ||
            sub->Subscribe(nullptr, &rep, &cookie) != S_OK)
            ADD_FAILURE() << "Subscribe: " << LastError(unit);
        return cookie;
    }
    // Hands the status back unjudged, because some cases expect a refusal, such as E_INVALIDARG
    // for a cookie that was ended before.
    static HRESULT Unsubscribe(IKivIOUnit* unit, ULONG cookie) {
        KivRef<IKivSubscribe> sub;
        if (FAILED(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out()))))
            return E_NOINTERFACE;
        return sub->Unsubscribe(nullptr, cookie);
    }
    // The cheapest question to the server used here: a synchronous call whose status tells whether
    // the link is up. The states it fetches are dropped.
    static HRESULT Props(IKivIOUnit* unit) {
        KivIOUnitLogicalState l;
        KivIOUnitPhysicalState p;
        return unit->GetProperties(nullptr, &l, &p);
    }

    // Members are destroyed in reverse order, so the COM apartment, declared first, is entered
    // before the others are set up and left after they are gone.
    KivComApartment com_;
    KivConnectorRegistration reg_;
    KivServerProcess server_;
    std::string initError_;
};

// --- link loss and reconnection ---

TEST_F(Net, InFlightRequestsCompleteOnceNewOnesFailFastAndAllComesBack) {
    ASSERT_TRUE(StartServer());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRecordingSink* sink = new KivRecordingSink();
    ULONG cookie = Subscribe(unit.Get(), sink, IOUnit_StateAndBitValues, 5);
    ASSERT_NE(cookie, 0u);
    KivRef<IKivSimulator> sim = Sim();
    KivBstr c1(u"c1");
    // Sixty seconds keep both requests unanswered until the server is killed.
    ASSERT_EQ(sim->SetLatency(c1.Get(), 60000), S_OK);

    // One asynchronous and one synchronous request wait behind the latency.
    KivRecordingCallback* cb = new KivRecordingCallback();
    // The ids 9 and 10 mark the two requests, so that GetRequestCount can find each of them on the
    // server.
    KivInParams rip = cb->Params(Async, 42);
    rip.cid = 9;
    KivRetrievalParams ret{};
    KivRef<IEnumKivUnitData> e;
    ASSERT_EQ(unit->ReadInputData(&rip, &ret, e.Out()), S_OK);
    HRESULT syncHr = E_UNEXPECTED;
    std::string syncText;
    // The synchronous call blocks until the link is lost, so it needs a thread of its own, with
    // its own COM apartment. The error text is fetched there too, before this thread makes its
    // next call on the same unit.
    std::thread waiting([&] {
        KivComApartment com;
        KivInParams s{};
        s.callType = Sync;
        s.cid = 10;
        KivIOUnitLogicalState l;
        KivIOUnitPhysicalState p;
        syncHr = unit->GetProperties(&s, &l, &p);
        syncText = LastError(unit.Get());
    });
    // The server has to hold both requests before it is killed. One that had not been sent by then
    // could be refused with kNotConnected, and the case would no longer be about requests in
    // flight.
    ASSERT_TRUE(Eventually([&] {
        ULONG a = 0, b = 0;
        return sim->GetRequestCount(9, &a) == S_OK && sim->GetRequestCount(10, &b) == S_OK &&
               a == 1 && b == 1;
    }));

    server_.Kill();
    waiting.join();
    ASSERT_TRUE(cb->WaitFor(1, kPatienceMs));
    EXPECT_EQ(syncHr, kAborted);
    EXPECT_TRUE(
        Has(syncText, "the link to the controller server " + server_.Address() + " was lost"))
        << syncText;
    EXPECT_TRUE(Has(syncText, "may have run")) << syncText;

    // New requests are refused at once, without waiting for a connection.
    auto before = std::chrono::steady_clock::now();
    // The limit of 2500 ms below is half of the 5000 ms connect time-out, so a call that waited
    // for a connection until that ran out would fail the check.
    EXPECT_EQ(Props(unit.Get()), kNotConnected);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    std::string refused = LastError(unit.Get());
    EXPECT_TRUE(Has(refused, "not connected to the controller server " + server_.Address()))
        << refused;
    // The latency goes with the killed process, so the new server answers promptly although this
    // call is refused.
    EXPECT_EQ(sim->SetLatency(c1.Get(), 0), kNotConnected);

    // A server on the same port: the subscription is made again and tells the values once;
    // the object bound before works without a new Init.
    ASSERT_TRUE(Restart());
    // Nothing was recorded before the link was lost, so record 0 comes from the subscription being
    // made again. It carries the cookie handed out before the loss: the client's cookie outlives
    // the server's side of the subscription.
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->Records()[0].text, u"-Value u/r/0");
    EXPECT_EQ(sink->Records()[0].eventId, cookie);
    EXPECT_EQ(Props(unit.Get()), S_OK) << LastError(unit.Get());
    // The input starts as 0x5A, whose lowest bit is 0. Writing 1 under mask 1 changes that one
    // bit, and the event text ends in 1; a write that flips eight bits ends in 8.
    ASSERT_EQ(unit->WriteInputData(nullptr, 0, 1, 1), S_OK);
    ASSERT_TRUE(sink->WaitFor(2));
    EXPECT_EQ(sink->Records()[1].text, u"-Value u/r/1");
    EXPECT_EQ(sink->Records().size(), 2u) << "the re-armed subscription told its values once";

    // The asynchronous request completed exactly once, as a request that may have run.
    auto records = cb->Records();
    // Looked at this late on purpose: a second completion caused by the reconnection would have
    // shown up by now.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, kAborted);
    EXPECT_EQ(records[0].userDef, 42u);
    EXPECT_TRUE(Has(Narrow(records[0].text), server_.Address())) << Narrow(records[0].text);

    EXPECT_EQ(Unsubscribe(unit.Get(), cookie), S_OK);
    // The client objects go first, so that references they hold are given up before the counts are
    // read. The sink is then released, while the callback is deleted outright and so must not be
    // referred to from anywhere.
    unit.Reset();
    sim.Reset();
    EXPECT_EQ(sink->ExtraRefs(), 0);
    EXPECT_EQ(cb->ExtraRefs(), 0);
    sink->Release();
    delete cb;
}

TEST_F(Net, AServerStoppedAndSilentIsFoundByTheHeartbeats) {
    ASSERT_TRUE(StartServer());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    if (!server_.Pause())
        GTEST_SKIP() << "this system cannot stop a process and keep its sockets";
    // Nothing answers and nothing closes: only the missing heartbeats tell.
    EXPECT_EQ(Props(unit.Get()), kAborted);
    EXPECT_TRUE(Has(LastError(unit.Get()), "no word from the server for 1000 ms"))
        << LastError(unit.Get());
    server_.Resume();
    // Reconnecting goes on in the background after the server wakes, so the first calls may still
    // be refused.
    EXPECT_TRUE(Eventually([&] { return Props(unit.Get()) == S_OK; }));
}

TEST_F(Net, UnsubscribeWhileDownEndsItHereAndItIsNotMadeAgain) {
    ASSERT_TRUE(StartServer());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRecordingSink* ended = new KivRecordingSink();
    KivRecordingSink* kept = new KivRecordingSink();
    ULONG ca = Subscribe(unit.Get(), ended, IOUnit_State);
    ULONG cb = Subscribe(unit.Get(), kept, IOUnit_State);
    ASSERT_TRUE(ca && cb);
    server_.Kill();
    // Waits until the client has noticed the loss. The first polls may still get kAborted; from
    // kNotConnected on, the Unsubscribe below cannot be answered by a server.
    ASSERT_TRUE(Eventually([&] { return Props(unit.Get()) == kNotConnected; }));
    EXPECT_EQ(Unsubscribe(unit.Get(), ca), S_OK) << LastError(unit.Get());
    EXPECT_EQ(ended->ExtraRefs(), 0);
    // The first call used up the cookie, even though no server heard of it.
    EXPECT_EQ(Unsubscribe(unit.Get(), ca), E_INVALIDARG) << "ended once";
    ASSERT_TRUE(Restart());
    // The first record is the remade subscription telling its state, the second the change made
    // below. Once that has arrived, the silence of the other sink means something.
    ASSERT_TRUE(kept->WaitFor(1));
    // The marker: a change reaches the kept one; the ended one heard nothing at all.
    ASSERT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Disabled), S_OK);
    ASSERT_TRUE(kept->WaitFor(2));
    EXPECT_EQ(ended->Records().size(), 0u);
    EXPECT_EQ(Unsubscribe(unit.Get(), cb), S_OK);
    unit.Reset();
    ended->Release();
    kept->Release();
}

// The second start loads another system file, which has the kept unit but no longer the other one.
TEST_F(Net, AServerRestartedWithoutTheUnitRefusesItByItsAddress) {
    ASSERT_TRUE(StartServer({"--system", KIV_NET_TEST_DATA "/before.json"}));
    const std::u16string gone = u"/c1/IOSYSTEM/IOBUSES/b1/gone";
    KivRef<IKivIOUnit> unit = Unit(gone);
    ASSERT_TRUE(unit);
    KivRef<IKivIOUnit> kept = Unit(u"/c1/IOSYSTEM/IOBUSES/b1/kept");
    ASSERT_TRUE(kept);
    KivRecordingSink* sink = new KivRecordingSink();
    ULONG cookie = Subscribe(unit.Get(), sink, IOUnit_State);
    ASSERT_NE(cookie, 0u);
    server_.Kill();
    ASSERT_TRUE(Restart({"--system", KIV_NET_TEST_DATA "/after.json"}));
    // The unit that still exists shows when the link is back. Polling the vanished one would not
    // do, as it fails before and after the reconnection.
    ASSERT_TRUE(Eventually([&] { return Props(kept.Get()) == S_OK; }));
    // E_INVALIDARG is the answer of a server that was reached, unlike the kNotConnected of a link
    // that is down.
    EXPECT_EQ(Props(unit.Get()), E_INVALIDARG);
    EXPECT_TRUE(Has(LastError(unit.Get()), "no unit at \"/c1/IOSYSTEM/IOBUSES/b1/gone\""))
        << LastError(unit.Get());
    // Its subscription could not be made again: it ends here without a word.
    EXPECT_EQ(Unsubscribe(unit.Get(), cookie), S_OK);
    EXPECT_EQ(sink->Records().size(), 0u);
    unit.Reset();
    kept.Reset();
    sink->Release();
}

TEST_F(Net, NoServerListeningFailsInitWithinTheConnectTimeout) {
    // Starting a server and killing it yields an address where nothing listens any more, without
    // guessing a free port.
    ASSERT_TRUE(StartServer());
    server_.Kill(); // its port is free now
    // The returned object is not used further; the check is the expected status inside Unit and
    // the text it leaves in initError_.
    KivRef<IKivIOUnit> unit = Unit(kD8, kNotConnected);
    EXPECT_TRUE(Has(initError_, "Init failed to connect")) << initError_;
    KivRef<IKivSimulator> sim = Sim();
    ASSERT_TRUE(sim);
    ULONG n = 0;
    // Counting the controllers needs the server, so this meets the missing link where GetServer
    // would just read the settings.
    EXPECT_EQ(sim->GetControllerCount(&n), kNotConnected);
    std::string text = Narrow(ErrorText(sim.Get()));
    EXPECT_TRUE(
        Has(text, "GetController: not connected to the controller server " + server_.Address()))
        << text;
}

TEST_F(Net, AServerOnIpv6LoopbackIsReachedByItsBracketedAddress) {
    // Started directly and not through StartServer, which would record a failure where a system
    // without IPv6 should merely skip the case.
    if (!server_.Start(KIV_SIMD_FILE, {"--listen", "[::1]:0"}))
        GTEST_SKIP() << "no IPv6 loopback here: " << server_.Log();
    // A search from the end that may match at position 0 alone is a test for how the text begins.
    EXPECT_EQ(server_.Address().rfind("[::1]:", 0), 0u) << server_.Address();
    KivSetEnv("KIVCONTROLLER_SERVER", server_.Address().c_str());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    EXPECT_EQ(Props(unit.Get()), S_OK) << LastError(unit.Get());
}

// One setting with a bad value, and the status and part of the error text it should lead to.
struct SettingCase {
    const char* name;
    const char* variable;
    const char* value;
    HRESULT status;
    const char* text;
};

class NetSettings : public Net, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(NetSettings, ABadSettingIsRefusedByName) {
    // A well-formed address goes in first and the case's own variable second, so that the NoPort
    // row can overwrite it. No server is started: GetServer reports bad settings by itself.
    KivSetEnv("KIVCONTROLLER_SERVER", "127.0.0.1:1");
    KivSetEnv(GetParam().variable, GetParam().value);
    KivRef<IKivSimulator> sim = Sim();
    ASSERT_TRUE(sim);
    KivBstr where;
    EXPECT_EQ(sim->GetServer(where.Out()), GetParam().status);
    std::string text = Narrow(ErrorText(sim.Get()));
    EXPECT_TRUE(Has(text, GetParam().text)) << text;
}

// The row LinkShorterThanHeartbeat leans on the fixture: its 40 ms is a fine number and is refused
// because SetUp set the heartbeat to 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, NetSettings,
    ::testing::Values(
        SettingCase{"NoPort", "KIVCONTROLLER_SERVER", "localhost", E_INVALIDARG,
                    "KIVCONTROLLER_SERVER: \"localhost\" is not HOST:PORT (no port)"},
        SettingCase{"HeartbeatNotANumber", "KIVCONTROLLER_HEARTBEAT_MS", "fast", E_INVALIDARG,
                    "KIVCONTROLLER_HEARTBEAT_MS \"fast\" is not a number of milliseconds"},
        SettingCase{"LinkShorterThanHeartbeat", "KIVCONTROLLER_LINK_TIMEOUT_MS", "40", E_INVALIDARG,
                    "must be longer than the heartbeat"},
        SettingCase{"NoTokenFile", "KIVCONTROLLER_TOKEN_FILE", "no/such/token", E_ACCESSDENIED,
                    "KIVCONTROLLER_TOKEN_FILE: the token file \"no/such/token\" cannot be read"}),
    [](const ::testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

// GUI programs and services are pointed at a server without an environment: the values
// of HKCU\Software\KivController (then HKLM) stand in for the variables.
TEST_F(Net, TheRegistryNamesTheServerWhenTheEnvironmentDoesNot) {
    ASSERT_TRUE(StartServer());
    // StartServer has just set the variable, which would hide the registry value.
    KivSetEnv("KIVCONTROLLER_SERVER", nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, OLESTR("Software\\KivController"), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string address(server_.Address().begin(), server_.Address().end());
    // The size is in bytes and counts the terminating zero, which REG_SZ data has to include.
    ASSERT_EQ(RegSetValueExW(key, OLESTR("Server"), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(address.c_str()),
                             DWORD((address.size() + 1) * sizeof(OLECHAR))),
              ERROR_SUCCESS);
    // One below 10, the least value the error text names, so the refusal proves that the registry
    // value was read.
    DWORD ms = 7;
    ASSERT_EQ(RegSetValueExW(key, OLESTR("HeartbeatMs"), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&ms), sizeof ms),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The fixture's 50 would win over the registry, and the 7 would never be looked at.
    KivSetEnv("KIVCONTROLLER_HEARTBEAT_MS", nullptr);

    KivRef<IKivSimulator> sim = Sim();
    KivBstr where;
    // The number is read as the variable's would be, and refused by the value's name.
    EXPECT_EQ(sim->GetServer(where.Out()), E_INVALIDARG);
    EXPECT_TRUE(Has(Narrow(ErrorText(sim.Get())),
                    "HKCU\\Software\\KivController\\HeartbeatMs \"7\" is not a number of "
                    "milliseconds from 10"))
        << Narrow(ErrorText(sim.Get()));
    // The object that met the bad value is dropped; the one made after the repair reads the
    // settings afresh.
    sim.Reset();
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, OLESTR("Software\\KivController"), 0, KEY_WRITE, &key),
        ERROR_SUCCESS);
    RegDeleteValueW(key, OLESTR("HeartbeatMs"));
    RegCloseKey(key);
    KivSetEnv("KIVCONTROLLER_HEARTBEAT_MS", "50"); // shorter than the fixture's link time-out
    sim = Sim();
    ASSERT_EQ(sim->GetServer(where.Out()), S_OK) << Narrow(ErrorText(sim.Get()));
    EXPECT_EQ(Narrow(where.Text()), server_.Address());
    ULONG n = 0;
    EXPECT_EQ(sim->GetControllerCount(&n), S_OK);
    sim.Reset();
    // This key belongs to the user's real registry and would steer later clients that have no
    // variable set, so it is removed together with its Server value.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, OLESTR("Software\\KivController")), ERROR_SUCCESS);
    // The variable, when set, comes first.
    KivSetEnv("KIVCONTROLLER_SERVER", "127.0.0.1:1");
    sim = Sim();
    ASSERT_EQ(sim->GetServer(where.Out()), S_OK);
    EXPECT_EQ(Narrow(where.Text()), "127.0.0.1:1");
}

// Requests, subscriptions and their ends on several threads while the link drops and
// comes back twice: every call answers, every accepted asynchronous request completes
// exactly once. Run under ThreadSanitizer in posix-tsan.
TEST_F(Net, ManyThreadsWhileTheLinkDropsAndComesBack) {
    ASSERT_TRUE(StartServer());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    std::atomic<bool> stop{false};
    // The threads just count what went wrong; the checks are made on the main thread after they
    // have been joined.
    std::atomic<int> issued{0}, wrong{0};
    KivRecordingCallback* cb = new KivRecordingCallback();
    // The three outcomes a call may have while the link comes and goes: done, refused as it was
    // down, or cut off under way.
    auto allowed = [](HRESULT hr) { return hr == S_OK || hr == kNotConnected || hr == kAborted; };
    // Six threads share three kinds of work: ids 0 and 3 write asynchronously, 1 and 4 ask for the
    // properties, 2 and 5 subscribe and unsubscribe.
    auto worker = [&](int id) {
        KivComApartment com;
        KivRef<IKivSubscribe> sub;
        unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out()));
        for (int i = 0; i < 400 && !stop.load(); ++i) {
            if (id % 3 == 0) {
                // Accepted, it completes through the callback; refused, the unit object
                // tells the callback at once. Either way: once.
                KivInParams rip = cb->Params(Async, ULONG(id));
                ++issued;
                if (!allowed(unit->WriteInputData(&rip, 0, ULONG(i), 0xFF)))
                    ++wrong;
            } else if (id % 3 == 1) {
                if (!allowed(Props(unit.Get())))
                    ++wrong;
            } else {
                KivRecordingSink* sink = new KivRecordingSink();
                KivEventParams rep = sink->Params(IOUnit_StateAndBitValues);
                ULONG cookie = 0;
                HRESULT hr = sub->Subscribe(nullptr, &rep, &cookie);
                // Once a subscription was accepted, ending it has to succeed even if the link
                // dropped in between, so kNotConnected is not allowed here.
                if (hr == S_OK && sub->Unsubscribe(nullptr, cookie) != S_OK)
                    ++wrong;
                else if (!allowed(hr))
                    ++wrong;
                // Holds for a refused subscription as well as for an ended one: neither may leave
                // a reference to the sink behind.
                if (sink->ExtraRefs() != 0)
                    ++wrong;
                sink->Release();
            }
            Sleep(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(worker, t);
    bool restarted = true;
    // Each round gives the threads about 100 ms with a server and 100 ms without, so that calls
    // meet the link in both states and during the change.
    for (int round = 0; round < 2 && restarted; ++round) {
        Sleep(100);
        server_.Kill();
        Sleep(100);
        restarted = Restart();
    }
    // Joined before any assertion can return: a thread left running would end the program.
    stop = true;
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(cb->WaitFor(size_t(issued.load()), kPatienceMs));
    unit.Reset(); // the last object: nothing may still be on its way
    // The wait above shows that at least as many completions came as were issued; this shows that
    // there were no more.
    EXPECT_EQ(cb->Count(), size_t(issued.load()));
    EXPECT_EQ(cb->ExtraRefs(), 0);
    delete cb;
}

// --- two client processes ---

TEST_F(Net, OneProcessWritesAnotherReadsItAndGetsTheEvent) {
    ASSERT_TRUE(StartServer());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRecordingSink* sink = new KivRecordingSink();
    ULONG cookie = Subscribe(unit.Get(), sink, IOUnit_StateAndBitValues);
    ASSERT_NE(cookie, 0u);

    // The write comes from a process with its own connection, so the event can reach this one
    // through the server alone.
    KivRun w = KivRunProgram(KIVIO_PROGRAM, {"--server", server_.Address(), Narrow(kD8), "write",
                                             "inputs", "0", "0xA5", "0xFF"});
    ASSERT_EQ(w.exitCode, 0) << w.out << w.err;
    ASSERT_TRUE(sink->WaitFor(1)) << w.out << w.err << server_.Log();
    // Going from 0x5A to 0xA5 flips all eight bits, hence the 8.
    EXPECT_EQ(sink->Records()[0].text, u"-Value u/r/8"); // from 0x5A, every bit
    KivRetrievalParams ret{};
    KivRef<IEnumKivUnitData> e;
    ASSERT_EQ(unit->ReadInputData(nullptr, &ret, e.Out()), S_OK);
    KivUnitData d{};
    ASSERT_EQ(e->RemNext(1, &d, nullptr), S_OK);
    EXPECT_EQ(d.data, 0xA5);

    // And the other way: a second process reads what this one wrote.
    ASSERT_EQ(unit->WriteInputData(nullptr, 0, 0xC3, 0xFF), S_OK);
    KivRun r = KivRunProgram(
        KIVIO_PROGRAM, {"--server", server_.Address(), "--json", Narrow(kD8), "read", "inputs"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "0xC3") || Has(r.out, "\"data\":195") || Has(r.out, "195")) << r.out;

    EXPECT_EQ(Unsubscribe(unit.Get(), cookie), S_OK);
    unit.Reset();
    sink->Release();
}

// --- the token ---

std::string TokenFile(const std::string& name, const std::string& token) {
    // Binary mode keeps the newline as one byte on every system. Mode 0600 is needed because the
    // server refuses a token file that others may read, as the case on listening beyond loopback
    // shows.
    std::string path = ::testing::TempDir() + "kiv-net-" + name;
    std::ofstream(path, std::ios::binary) << token << "\n";
    KivSetFileMode(path, 0600);
    return path;
}

TEST_F(Net, OnlyAClientThatProvesTheTokenIsServed) {
    const std::string secret = "correct horse battery staple";
    std::string right = TokenFile("right", secret),
                wrong = TokenFile("wrong", "incorrect horse 1234");
    ASSERT_TRUE(StartServer({"--token-file", right}));

    // Three attempts follow: no token, a wrong one, the right one. Each time the earlier object is
    // dropped before the variable changes and a new one is made after it, so that the attempt runs
    // with the new setting.
    KivRef<IKivIOUnit> none = Unit(kD8, kNotConnected);
    none.Reset();
    KivRef<IKivSimulator> sim = Sim();
    ULONG n = 0;
    EXPECT_EQ(sim->GetControllerCount(&n), kNotConnected);
    EXPECT_TRUE(Has(Narrow(ErrorText(sim.Get())), "needs a token (KIVCONTROLLER_TOKEN_FILE)"))
        << Narrow(ErrorText(sim.Get()));
    sim.Reset();
    KivSetEnv("KIVCONTROLLER_TOKEN_FILE", wrong.c_str());
    sim = Sim();
    EXPECT_EQ(sim->GetControllerCount(&n), kNotConnected);
    EXPECT_TRUE(Has(Narrow(ErrorText(sim.Get())), "the server refused the handshake: wrong token"))
        << Narrow(ErrorText(sim.Get()));
    sim.Reset();
    KivSetEnv("KIVCONTROLLER_TOKEN_FILE", right.c_str());
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    EXPECT_EQ(Props(unit.Get()), S_OK);
    unit.Reset();

    // One server ran throughout, so its log holds both refusals. It must show the reasons without
    // the token itself.
    std::string log = server_.Log();
    EXPECT_TRUE(Has(log, "wrong token")) << log;
    EXPECT_TRUE(Has(log, "needs a token")) << log;
    EXPECT_FALSE(Has(log, secret)) << "the token is never logged";
    std::remove(right.c_str());
    std::remove(wrong.c_str());
}

// Uses a process object of its own, since these starts are meant to fail and StartServer would
// record that as an error.
TEST_F(Net, BeyondLoopbackTheServerNeedsAToken) {
    KivServerProcess open;
    EXPECT_FALSE(open.Start(KIV_SIMD_FILE, {"--listen", "0.0.0.0:0"}));
    EXPECT_TRUE(Has(open.Log(), "is beyond loopback; such a listener needs --token-file"))
        << open.Log();
    std::string token = TokenFile("exposed", "a token of twenty chars");
    // Where the mode cannot be set this part is left out. The listener is on loopback this time,
    // so the refusal can come from the file's mode and not from the address.
    if (KivSetFileMode(token, 0644)) {
        EXPECT_FALSE(open.Start(KIV_SIMD_FILE, {"--listen", "127.0.0.1:0", "--token-file", token}));
        EXPECT_TRUE(Has(open.Log(), "may be read by others")) << open.Log();
    }
    std::remove(token.c_str());
}

// --- bad input ---

struct BadClient {
    const char* name;
    // Returns nothing because the ASSERT macros used in these functions need a void function. A
    // fatal failure there leaves this function alone, and the case goes on.
    std::function<void(KivRawClient&)> misbehave;
    const char* logged;
};

class NetBadInput : public Net, public ::testing::WithParamInterface<BadClient> {};

// Each closes that one connection with a log line; a client connected before and one
// connecting after are served.
TEST_P(NetBadInput, ClosesThatConnectionOnly) {
    // Short so that the client that says nothing is given up on soon. The other clients have to
    // send their first message within the same 300 ms.
    ASSERT_TRUE(StartServer({"--handshake-timeout", "300"}));
    // Connected before the bad client arrives, so the check on it further down shows that its link
    // survived.
    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    KivRawClient bad;
    ASSERT_TRUE(bad.Connect(server_.Address()));
    GetParam().misbehave(bad);
    EXPECT_TRUE(bad.WaitClosed(kPatienceMs));
    // The log is polled because the server is another process, whose line may arrive after the
    // connection has closed.
    EXPECT_TRUE(Eventually([&] { return Has(server_.Log(), GetParam().logged); })) << server_.Log();
    EXPECT_EQ(Props(unit.Get()), S_OK) << LastError(unit.Get());
    KivRawClient good;
    ASSERT_TRUE(good.Connect(server_.Address()));
    EXPECT_TRUE(good.Handshake());
    ASSERT_TRUE(good.Send(kivnet::Ping{7}));
    auto pong = good.Next(kPatienceMs);
    ASSERT_TRUE(pong && std::holds_alternative<kivnet::Pong>(*pong));
    EXPECT_EQ(std::get<kivnet::Pong>(*pong).stamp, 7u);
}

// A frame starts with its length in four bytes, highest first. Header(2u << 20) announces 2097152
// bytes as 00 20 00 00, twice the limit of 1048576. The text "GET " of the garbage row, read the
// same way, would be the length 0x47455420, far over it.
std::string Header(uint32_t length) {
    return {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetBadInput,
    ::testing::Values(
        BadClient{"WrongVersion",
                  [](KivRawClient& c) {
                      // The server speaks first. Its Hello has to be taken out of the way, or the
                      // next read would find it in place of the refusal.
                      ASSERT_TRUE(c.Next(kPatienceMs)); // Hello
                      kivnet::Auth a;
                      a.version = 99;
                      c.Send(a);
                      auto refused = c.Next(kPatienceMs);
                      ASSERT_TRUE(refused && std::holds_alternative<kivnet::Refused>(*refused));
                      EXPECT_TRUE(Has(std::get<kivnet::Refused>(*refused).reason,
                                      "protocol version 99 is not spoken here"));
                  },
                  "protocol version 99"},
        BadClient{"OversizeFrame", [](KivRawClient& c) { c.SendBytes(Header(2u << 20) + "xxxx"); },
                  "over the limit of 1048576"},
        BadClient{"GarbageBytes",
                  [](KivRawClient& c) { c.SendBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
                  "bad frame"},
        BadClient{"UnknownMessage",
                  [](KivRawClient& c) { c.SendBytes(Header(2) + std::string(1, '\0') + "\x7F"); },
                  "bad message: unknown message type 127"},
        BadClient{"RequestBeforeTheHandshake",
                  [](KivRawClient& c) {
                      // Well formed and with a valid unit path, so that the missing Auth is what
                      // is wrong with it.
                      c.Send(kivnet::ConnectReq{1, "/c1/IOSYSTEM/IOBUSES/b1/d8"});
                  },
                  "the handshake begins with Auth"},
        BadClient{"SaysNothing", [](KivRawClient&) {}, "no handshake within 300 ms"},
        BadClient{"SecondAuth",
                  [](KivRawClient& c) {
                      // The handshake has sent the one Auth allowed, so the next is the second.
                      ASSERT_TRUE(c.Handshake());
                      c.Send(kivnet::Auth{});
                  },
                  "a second Auth"}),
    [](const ::testing::TestParamInfo<BadClient>& i) { return std::string(i.param.name); });

TEST_F(Net, EachConnectionHasItsShareOfRequestsAndSubscriptions) {
    ASSERT_TRUE(StartServer());
    KivRawClient c;
    ASSERT_TRUE(c.Connect(server_.Address()));
    ASSERT_TRUE(c.Handshake());
    // Returns an empty text when the reply fits and a description otherwise, so that comparing it
    // with "" prints what came instead.
    auto expectReply = [&](uint32_t id, kivnet::ReplyKind kind) {
        auto m = c.Next(kPatienceMs);
        if (!m || !std::holds_alternative<kivnet::Reply>(*m))
            return std::string("no reply");
        const auto& y = std::get<kivnet::Reply>(*m);
        if (y.id != id || y.kind != kind)
            return "reply " + std::to_string(y.id) + " of kind " + std::to_string(int(y.kind)) +
                   ": " + y.result.text;
        return std::string();
    };
    // With this latency none of the requests below completes while the case runs. Otherwise
    // finished ones would free their places, and completions would mix with the replies being
    // read.
    ASSERT_TRUE(c.Send(kivnet::ControlReq{1, kivnet::ControlOp::SetLatency, "c1", 60000}));
    ASSERT_EQ(expectReply(1, kivnet::ReplyKind::Accepted), "");
    kivsim::Call call;
    call.controller = "/c1";
    call.verb = "Get";
    call.url = "/c1/IOSYSTEM/IOBUSES/b1/d8";
    call.category = "Prop";
    // Ids 10 to 1033 fill the share of 1024 exactly; the request with id 5000 is the one too many
    // and is refused at once.
    for (uint32_t id = 10; id < 10 + 1024; ++id)
        ASSERT_TRUE(c.Send(kivnet::RequestReq{id, true, call}));
    for (uint32_t id = 10; id < 10 + 1024; ++id)
        ASSERT_EQ(expectReply(id, kivnet::ReplyKind::Accepted), "") << id;
    ASSERT_TRUE(c.Send(kivnet::RequestReq{5000, true, call}));
    auto m = c.Next(kPatienceMs);
    ASSERT_TRUE(m && std::holds_alternative<kivnet::Reply>(*m));
    EXPECT_EQ(std::get<kivnet::Reply>(*m).kind, kivnet::ReplyKind::Refusal);
    EXPECT_EQ(HRESULT(std::get<kivnet::Reply>(*m).result.status), kTooMany);
    EXPECT_TRUE(Has(std::get<kivnet::Reply>(*m).result.text, "1024 requests"));

    kivsim::SubscribeCall s;
    s.controller = "/c1";
    s.url = "/c1/IOSYSTEM/IOBUSES/b1/d8";
    s.category = "State";
    // These are accepted while the share of requests is still full, so the two limits are counted
    // apart. The 4096 here fill the second one, and the next is refused.
    for (uint32_t k = 1; k <= 4096; ++k)
        ASSERT_TRUE(c.Send(kivnet::SubscribeReq{6000 + k, k, s}));
    for (uint32_t k = 1; k <= 4096; ++k)
        ASSERT_EQ(expectReply(6000 + k, kivnet::ReplyKind::Accepted), "") << k;
    ASSERT_TRUE(c.Send(kivnet::SubscribeReq{20000, 5000, s}));
    m = c.Next(kPatienceMs);
    ASSERT_TRUE(m && std::holds_alternative<kivnet::Reply>(*m));
    EXPECT_EQ(HRESULT(std::get<kivnet::Reply>(*m).result.status), kTooMany);
    EXPECT_TRUE(Has(std::get<kivnet::Reply>(*m).result.text, "4096 subscriptions"));
}

// A client that subscribes, asks for much and stops reading: the server keeps serving the
// others, holds at most one waiting event per subscription, reads no more of its requests
// once its answers pile up, and drops it once its sending has made no progress for the
// client's link time-out.
TEST_F(Net, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
    ASSERT_TRUE(StartServer());
    KivRawClient slow;
    // The small receive buffer fills soon, so the server's sending stalls after little data.
    ASSERT_TRUE(slow.Connect(server_.Address(), true));
    // The 500 ms link time-out is this client's own and decides how long the server puts up with
    // sending that makes no progress.
    ASSERT_TRUE(slow.Handshake("", 100, 500));
    kivsim::SubscribeCall s;
    s.controller = "/c1";
    s.url = "/c1/IOSYSTEM/IOBUSES/b1/d8";
    s.category = "StateAndValue";
    std::string burst;
    // A thousand stay under the 4096 one connection may have, so none of them is refused for its
    // number.
    for (uint32_t k = 1; k <= 1000; ++k)
        kivnet::AppendFrames(&burst, kivnet::EncodeClient(kivnet::SubscribeReq{k, k, s}));
    // Reads of the largest unit, about half a kilobyte of answer each.
    kivsim::Call read;
    read.controller = "/c2";
    read.verb = "Get";
    read.url = "/c2/IOSYSTEM/IOBUSES/b2/d512";
    read.category = "InputData";
    read.args = "-mark 0 -noelts 0 -cc 0";
    // If all 20000 were answered in full, that would be about 10 MB, far more than the socket
    // buffers between the two would take.
    for (uint32_t id = 2000; id < 2000 + 20000; ++id)
        kivnet::AppendFrames(&burst, kivnet::EncodeClient(kivnet::RequestReq{id, false, read}));
    // It keeps talking (it is not silent), it only does not listen.
    std::atomic<bool> stop{false};
    // On a thread of its own because sending blocks once the server reads no more. The 6000 pings,
    // 10 ms apart, span at least a minute, as long as the loop below may run.
    std::thread flood([&] {
        if (!slow.SendBytes(burst))
            return;
        for (uint64_t n = 0; n < 6000 && !stop.load(); ++n) {
            if (!slow.Send(kivnet::Ping{n}))
                return;
            Sleep(10);
        }
    });

    KivRef<IKivIOUnit> unit = Unit(kD8);
    ASSERT_TRUE(unit);
    int writes = 0, failed = 0;
    bool dropped = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each write gives the input another value and so makes events for the stalled subscriptions,
    // while its status shows that this client is still served. The log is looked at on every
    // fiftieth write, and the loop gives up after 60 seconds.
    for (int i = 0; i < 1000000 && !dropped && std::chrono::steady_clock::now() < until; ++i) {
        if (unit->WriteInputData(nullptr, 0, ULONG(i), 0xFF) != S_OK)
            ++failed;
        ++writes;
        if (i % 50 == 0)
            dropped = Has(server_.Log(), "the client stopped reading");
    }
    stop = true;
    if (!dropped)
        server_.Kill(); // so that a blocked send ends
    // Joined before WaitClosed below, as the thread uses the same client object and that has no
    // lock.
    flood.join();
    EXPECT_TRUE(dropped) << writes << " writes; " << server_.Log();
    EXPECT_EQ(failed, 0);
    // Reads away what was still on its way until the end of the connection shows.
    EXPECT_TRUE(slow.WaitClosed(kPatienceMs));
    EXPECT_EQ(Props(unit.Get()), S_OK);
}

} // namespace
