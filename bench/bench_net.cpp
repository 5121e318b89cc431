// The controller access component over the network beside the embedded simulator: the
// round trip of a synchronous ReadInputData of a 4-byte unit (median and 99th percentile),
// the event rate with 1000 subscriptions on one connection, and `kivio units` on a system
// of 40 000 units; beside the round trip, that of bare loopback TCP on the same machine,
// the floor under it. At the end the figures are printed with their goals: round trip median
// <= 100 us and p99 <= 1 ms, >= 20 000 events/s, the listing within a second.
#include "tests/controller/controller_env.h"
#include "tests/support/KivRun.h"
#include "tests/support/KivServerProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::u16string kD32 = u"/c1/IOSYSTEM/IOBUSES/b2/d32"; // 4 input bytes
const std::u16string kD8 = u"/c1/IOSYSTEM/IOBUSES/b1/d8";
constexpr int kSubscriptions = 1000;
// Must stay a multiple of 200: BigSystem spreads the units over 200 buses by integer division, and
// BM_KivioUnits expects at least this many lines.
constexpr int kListedUnits = 40000;

// Keys are a prefix, "network", "embedded" or "floor", and a figure's name, as in "network p99".
// main looks them up by the same literal strings, so a key changed in one place must be changed in
// the other.
std::map<std::string, double> g_figures; // for the summary

// The benchmark's argument picks the side: 0 is embedded, 1 is network. Name turns the same
// argument into the key prefix for g_figures.
KivBackend Backend(const benchmark::State& state) {
    return state.range(0) ? KivBackend::Network : KivBackend::Embedded;
}
std::string Name(const benchmark::State& state) {
    return state.range(0) ? "network" : "embedded";
}

// Makes a unit object through the module's class factory and binds it to url. Any failure gives an
// empty reference, which callers must test before use. They also select the backend before calling
// this.
KivRef<IKivIOUnit> NewUnit(const std::u16string& url) {
    KivRef<IClassFactory> cf;
    KivRef<IKivIOUnit> unit;
    if (FAILED(UnitModule().GetClassObject(CLSID_KivIOUnit3, IID_IClassFactory,
                                           reinterpret_cast<void**>(cf.Out()))) ||
        FAILED(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(unit.Out()))))
        return KivRef<IKivIOUnit>();
    KivBstr u(url);
    if (FAILED(unit->Init(u.Get())))
        return KivRef<IKivIOUnit>();
    return unit;
}

// Times each call by itself instead of relying on the library's mean, because the goals are set
// for the median and the 99th percentile.
void BM_ReadRoundTrip(benchmark::State& state) {
    KivUseBackend(Backend(state));
    KivRef<IKivIOUnit> unit = NewUnit(kD32);
    if (!unit) {
        state.SkipWithError("no unit object");
        return;
    }
    std::vector<double> us;
    // Room for all samples is taken up front, so that the vector does not reallocate between timed
    // calls.
    us.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        KivRetrievalParams ret{};
        IEnumKivUnitData* e = nullptr;
        // Only the call lies between the two clock readings; releasing the enumerator and storing
        // the sample come after t1.
        auto t0 = Clock::now();
        HRESULT hr = unit->ReadInputData(nullptr, &ret, &e);
        auto t1 = Clock::now();
        if (hr != S_OK || !e) {
            state.SkipWithError("ReadInputData failed");
            break;
        }
        e->Release();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // With no sample, the indexing below would read past the end of an empty vector.
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    // Positions in the ascending order: of 20000 samples the median is number 10000 and the p99
    // number 19800, counted from 0, which leaves 199 slower or equal ones above it.
    double median = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    g_figures[Name(state) + " median"] = median;
    g_figures[Name(state) + " p99"] = p99;
}
// The fixed iteration count gives both backends the same number of samples behind their
// percentiles.
BENCHMARK(BM_ReadRoundTrip)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The floor under the network figure on this machine: 8 bytes there and back over a
// loopback TCP connection between two threads, with nothing else.
void BM_LoopbackFloor(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 at bind, so the system picks a free one. getsockname then writes
    // the chosen port back into addr, where the connect below finds it.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::thread echo([listener] {
        int c = accept(listener, nullptr, nullptr);
        int one = 1;
        // Without TCP_NODELAY the stack may hold back small writes to merge them, and the figure
        // would include that wait. The client's end sets it too.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b[8];
        // Echoes until a read or write moves anything but 8 bytes; the client's close makes read
        // return 0, which ends the loop.
        while (read(c, b, sizeof b) == sizeof b && write(c, b, sizeof b) == sizeof b) {
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> us;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char b[8] = {};
        for (auto _ : state) {
            auto t0 = Clock::now();
            // One message is under way at a time, so each sample is a full trip there and back.
            if (write(s, b, sizeof b) != sizeof b || read(s, b, sizeof b) != sizeof b)
                break;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    // Closing comes before the join, since the echo thread leaves its loop only once this end is
    // closed; joined first, it would wait in read forever.
    close(s);
    echo.join();
    close(listener);
    if (us.empty()) {
        state.SkipWithError("the loopback connection failed");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    g_figures["floor median"] = us[us.size() / 2];
    g_figures["floor p99"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_LoopbackFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A sink that only counts.
class CountingSink : public _IKivObjectEvents {
public:
    // The counter is the benchmark's and is shared by all its sinks, so it must outlive every one
    // of them.
    explicit CountingSink(std::atomic<uint64_t>& n) : n_(n) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!InlineIsEqualGUID(riid, IID_IUnknown) &&
            !InlineIsEqualGUID(riid, IID__IKivObjectEvents))
            return E_NOINTERFACE;
        *ppv = static_cast<_IKivObjectEvents*>(this);
        // The pointer handed out carries its own reference, which the caller has to release.
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs_); }
    STDMETHOD_(ULONG, Release)() override {
        // The count is kept in a local because the object may be gone by the time the value is
        // returned.
        LONG r = --refs_;
        if (r == 0)
            delete this;
        return ULONG(r);
    }
    STDMETHOD(OnChange)(KivEventData*) override {
        // Only the total matters and no other data is published through it, so relaxed order is
        // enough for the atomic add.
        n_.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

private:
    // Private, so that a sink cannot live on the stack or be deleted from outside; Release is what
    // destroys it.
    virtual ~CountingSink() = default;
    std::atomic<uint64_t>& n_;
    // Starts at 1 for the creator, who gives that reference up with Release after subscribing.
    std::atomic<LONG> refs_{1};
};

// 1000 subscriptions of one unit object (one connection) to a unit whose input bit another
// object of the same connection keeps flipping; events coalesce where they come faster
// than they are delivered, so the figure is what reaches the sinks.
void BM_EventRate(benchmark::State& state) {
    KivUseBackend(Backend(state));
    // One object holds the subscriptions and the other does the writing, both bound to the same
    // unit.
    KivRef<IKivIOUnit> unit = NewUnit(kD8), driver = NewUnit(kD8);
    KivRef<IKivSubscribe> sub;
    if (!unit || !driver ||
        FAILED(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(sub.Out())))) {
        state.SkipWithError("no unit object");
        return;
    }
    std::atomic<uint64_t> events{0};
    std::vector<ULONG> cookies;
    for (int i = 0; i < kSubscriptions; ++i) {
        CountingSink* sink = new CountingSink(events);
        KivEventParams rep{};
        rep.riid = const_cast<GUID*>(&IID__IKivObjectEvents);
        rep.pSink = sink;
        rep.subscriptionType = IOUnit_StateAndBitValues;
        rep.containData = data;
        ULONG cookie = 0;
        // Only subscriptions that succeeded are kept, so the "subscriptions" counter shows how
        // many the rate really rests on.
        if (sub->Subscribe(nullptr, &rep, &cookie) == S_OK)
            cookies.push_back(cookie);
        // Drops the creator's reference; from here on the sink lives by whatever references the
        // subscription holds.
        sink->Release();
    }
    std::atomic<bool> stop{false};
    // Writes 0, 1, 0, 1 and so on to bit 0 under mask 1, so that successive writes differ. The
    // thread enters its own apartment because COM is initialized per thread.
    std::thread flipper([&] {
        KivComApartment com;
        for (ULONG v = 0; !stop.load(); ++v)
            driver->WriteInputData(nullptr, 0, v & 1, 1);
    });
    double seconds = 0;
    uint64_t counted = 0;
    for (auto _ : state) {
        // Counting by difference leaves out events that came before the window or between two
        // windows.
        uint64_t before = events.load();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        counted += events.load() - before;
        // A sleep may overrun its second, so the real elapsed time is added up: 90000 events in
        // 3.1 s count as about 29000 per second.
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // The flipper uses stop and driver by reference, so it must have ended before they go out of
    // scope. It is joined before unsubscribing, so no more writes arrive meanwhile.
    stop = true;
    flipper.join();
    for (ULONG c : cookies)
        sub->Unsubscribe(nullptr, c);
    double rate = seconds > 0 ? double(counted) / seconds : 0;
    state.counters["events_per_s"] = rate;
    state.counters["subscriptions"] = double(cookies.size());
    g_figures[Name(state) + " events"] = rate;
}
BENCHMARK(BM_EventRate)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// `kivio units` as a user runs it, on a system of 40 000 units: with the system inside
// kivio, and from a kivsimd holding it.
std::string BigSystem() {
    // The file is written on the first call only; later calls return the same path, which main
    // also uses to delete it.
    static std::string path;
    if (!path.empty())
        return path;
    path = "/tmp/kiv-bench-units-" + std::to_string(getpid()) + ".json";
    std::ofstream f(path);
    f << "{\"controllers\": [{\"name\": \"c1\", \"buses\": [";
    for (int b = 0; b < 200; ++b) {
        f << (b ? "," : "") << "{\"name\": \"b" << b << "\", \"units\": [";
        // 200 buses of 40000 / 200 = 200 units each. Unit names repeat from bus to bus, and the
        // bus name tells them apart.
        for (int u = 0; u < kListedUnits / 200; ++u)
            f << (u ? "," : "") << "{\"name\": \"u" << u
              << "\", \"inputs\": {\"bytes\": 1}, \"outputs\": {\"bytes\": 1}}";
        f << "]}";
    }
    f << "]}]}\n";
    // The stream is closed as the function returns, so the file is complete before the caller can
    // use the path.
    return path;
}

void BM_KivioUnits(benchmark::State& state) {
    std::string system = BigSystem();
    KivSetEnv("KIVCONTROLLER_SERVER", nullptr); // kivio inherits the environment
    KivServerProcess server;
    std::vector<std::string> args{"--system", system, "units"};
    if (state.range(0)) {
        // kivsimd is started ahead of the timed run. In the embedded case kivio is given the
        // system file itself, so reading it is part of the time.
        if (!server.Start(KIV_SIMD_FILE,
                          {"--listen", "127.0.0.1:0", "--quiet", "--system", system})) {
            state.SkipWithError("kivsimd did not start");
            return;
        }
        args = {"--server", server.Address(), "units"};
    }
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        KivRun r = KivRunProgram("kivio", args);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // A zero exit code alone is not enough: the output must have at least one line per unit,
        // and further lines are allowed.
        if (r.exitCode != 0 || std::count(r.out.begin(), r.out.end(), '\n') < kListedUnits) {
            state.SkipWithError(("kivio units failed: " + r.err).c_str());
            return;
        }
    }
    state.counters["seconds"] = seconds;
    g_figures[Name(state) + " units"] = seconds;
}
BENCHMARK(BM_KivioUnits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A benchmark that was filtered out or skipped leaves no entry, and its figure prints as -1.
double Figure(const std::string& name) {
    auto it = g_figures.find(name);
    return it == g_figures.end() ? -1 : it->second;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The apartment comes before the registration and, as locals are destroyed in reverse, also
    // outlasts it. Both stay alive through all the benchmarks.
    KivComApartment com;
    KivConnectorRegistration reg;
    if (reg.Status() != S_OK || !UnitModule().Loaded()) {
        std::fprintf(stderr, "the component modules cannot be loaded\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nround trip of a synchronous ReadInputData of 4 bytes, median: network %.1f us "
                "(goal <= 100), embedded %.1f us; bare loopback TCP here %.1f us\n",
                Figure("network median"), Figure("embedded median"), Figure("floor median"));
    std::printf("round trip, 99th percentile: network %.1f us (goal <= 1000), embedded %.1f us; "
                "bare loopback TCP here %.1f us\n",
                Figure("network p99"), Figure("embedded p99"), Figure("floor p99"));
    std::printf("events with %d subscriptions on one connection: network %.0f/s (goal >= 20000), "
                "embedded %.0f/s\n",
                kSubscriptions, Figure("network events"), Figure("embedded events"));
    std::printf("kivio units on %d units: from kivsimd %.2f s, inside kivio %.2f s (goal <= 1)\n",
                kListedUnits, Figure("network units"), Figure("embedded units"));
    // If the listing benchmark did not run, this call writes the file first and then removes it.
    std::remove(BigSystem().c_str());
    KivUseBackend(KivBackend::Embedded);
    benchmark::Shutdown();
    return 0;
}
