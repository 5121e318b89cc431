// The request path end to end, through the component module as a client loads it. Timed by
// this program itself, so that the same figures, by the same method, come out on every
// target (Google Benchmark is there for the host only; under Wine this is the 32-bit DLL
// that Windows clients load):
//   - GetProperties (synchronous, the fake controller of the tests answering at once)
//     against that controller's own Request with the same texts, and where the time
//     between the two goes; allocations per call, counted by the fault switch (POSIX);
//   - the same pair through the embedded simulator;
//   - a synchronous ReadInputData of a 4-byte unit through the embedded simulator;
//   - the time from a write to the OnChange of a subscription with pollTime 0.
// Timed as KivBenchTiming.h says.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <atlbase.h>
#include <kivfault.h>

#include "KivController.h"
#include "KivIOUnit.h"
#include "bench/KivBenchTiming.h"
#include "tests/support/KivFakeController.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kivbench;

constexpr int kLatencySamples = 1001;
constexpr unsigned kEventPatienceMs = 2000;

const OLECHAR kSimUnit[] = OLESTR("/c1/IOSYSTEM/IOBUSES/b2/d32"); // 4 input bytes
const OLECHAR kFakeUnit[] = OLESTR("/c1/IOSYSTEM/IOBUSES/b1/u1");

[[noreturn]] void Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "bench_requests: %s failed (0x%08lX)\n", what,
                 static_cast<unsigned long>(static_cast<ULONG>(hr)));
    std::exit(1);
}

void Check(const char* what, HRESULT hr) {
    if (FAILED(hr))
        Fail(what, hr);
}

std::u16string Widen(const char* s) {
    std::u16string w;
    for (; *s; ++s)
        w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return w;
}

// A module loaded from its file (a bare name is found beside the program); kept loaded.
class Module {
public:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
    explicit Module(const char* file) {
        HMODULE m = LoadLibraryW(KivOle(Widen(file)));
        if (m)
            m_get = reinterpret_cast<GetClassObjectFn>(
                reinterpret_cast<void*>(GetProcAddress(m, "DllGetClassObject")));
        if (!m_get) {
            std::fprintf(stderr, "bench_requests: cannot load %s\n", file);
            std::exit(1);
        }
    }
    template <class I> CComPtr<I> Create(REFCLSID clsid, REFIID iid) const {
        CComPtr<IClassFactory> factory;
        Check("DllGetClassObject",
              m_get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        CComPtr<I> object;
        Check("IClassFactory::CreateInstance",
              factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object)));
        return object;
    }
    CComPtr<IUnknown> ClassObject(REFCLSID clsid) const {
        CComPtr<IUnknown> factory;
        Check("DllGetClassObject", m_get(clsid, IID_IUnknown, reinterpret_cast<void**>(&factory)));
        return factory;
    }

private:
    GetClassObjectFn m_get = nullptr;
};

// A unit object bound to address, and the controller object of the same connector class,
// for the controller's own calls.
struct BoundUnit {
    CComPtr<IKivIOUnit3> unit;
    CComPtr<IKivController> controller;
    BoundUnit(const Module& units, const OLECHAR* address) {
        unit = units.Create<IKivIOUnit3>(CLSID_KivIOUnit3, IID_IKivIOUnit3);
        CComBSTR url(address);
        Check("Init", unit->Init(url));
        CComPtr<IKivConnector> connector;
        Check("CoCreateInstance(KivConnector)",
              CoCreateInstance(CLSID_KivConnector, nullptr, CLSCTX_INPROC_SERVER, IID_IKivConnector,
                               reinterpret_cast<void**>(&connector)));
        KivOutParams out{};
        Check("Connect", connector->Connect(nullptr, &out, url, IID_IKivController,
                                            reinterpret_cast<void**>(&controller)));
        VariantClear(&out.data);
    }
};

// The unit's GetProperties and the controller's Request with the texts the unit sends,
// its answer freed as the unit frees it.
struct PropertiesPair {
    BoundUnit& bound;
    CComBSTR verb{OLESTR("Get")}, url, category{OLESTR("Prop")}, args{OLESTR("")};
    explicit PropertiesPair(BoundUnit& b, const OLECHAR* address) : bound(b), url(address) {}
    void GetProperties() {
        KivIOUnitLogicalState logical;
        KivIOUnitPhysicalState physical;
        Check("GetProperties", bound.unit->GetProperties(nullptr, &logical, &physical));
    }
    void Request() {
        KivOutParams out{};
        Check("Request", bound.controller->Request(nullptr, &out, verb, url, category, args));
        Check("Request's status", out.status);
        VariantClear(&out.data);
    }
};

// A sink that notes when each event arrives.
class TimedSink : public _IKivObjectEvents {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID__IKivObjectEvents))
            return E_NOINTERFACE;
        *ppv = static_cast<_IKivObjectEvents*>(this);
        return S_OK;
    }
    // Lives on main's stack, longer than its subscription.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(OnChange)(KivEventData*) override {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_events;
        m_last = now;
        m_cv.notify_all();
        return S_OK;
    }
    unsigned Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // When the first event after the first `seen` arrived; false if none came in time.
    bool WaitBeyond(unsigned seen, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(kEventPatienceMs),
                           [&] { return m_events > seen; }))
            return false;
        *at = m_last;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_events = 0;
    Clock::time_point m_last;
};

struct Latency {
    double median, p99; // microseconds
};

// A write to bit 0 of the unit's first input byte, alternating, then its OnChange.
Latency WriteToEvent(IKivIOUnit3* unit) {
    TimedSink sink;
    CComPtr<IKivSubscribe> subscribe;
    Check("QueryInterface(IKivSubscribe)",
          unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&subscribe)));
    KivEventParams rep{};
    rep.riid = const_cast<GUID*>(&IID__IKivObjectEvents);
    rep.pSink = &sink;
    rep.subscriptionType = IOUnit_StateAndBitValues;
    rep.pollTime = 0;
    rep.containData = data;
    ULONG cookie = 0;
    Check("Subscribe", subscribe->Subscribe(nullptr, &rep, &cookie));

    // From a known value on, so that every write changes the bit (a write that changes
    // nothing has no event).
    ULONG value = 0;
    Check("WriteInputData", unit->WriteInputData(nullptr, 0, value, 1));
    std::vector<double> us;
    for (int i = -50; i < kLatencySamples; ++i) { // the first ones warm up
        if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // no event still due
        const unsigned seen = sink.Events();
        value ^= 1;
        const Clock::time_point start = Clock::now();
        Check("WriteInputData", unit->WriteInputData(nullptr, 0, value, 1));
        Clock::time_point at;
        if (!sink.WaitBeyond(seen, &at))
            Fail("waiting for OnChange", E_ABORT);
        if (i >= 0)
            us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    }
    Check("Unsubscribe", subscribe->Unsubscribe(nullptr, cookie));
    return {Median(us), Percentile(us, 0.99)};
}

// Allocations that the fault switch counts on this thread during one call of f; -1 where
// the switch cannot see them (on Windows each module counts its own, and only the object
// layer's allocations).
template <class F> long AllocationsOf(F&& f) {
#if defined(_WIN32)
    (void)f;
    return -1;
#else
    KivFaultDisarm();
    f();
    const long n = KivFaultCount();
    KivFaultDisarm();
    return n;
#endif
}

std::string Count(long n) {
    return n < 0 ? std::string("n/a") : std::to_string(n);
}

} // namespace

int main() {
    KivComApartment com;
    Check("CoInitializeEx", com.Status());
    Module units(KIV_UNIT_FILE), controllers(KIV_CONTROLLER_FILE);
    auto nothing = [] {};

    // The embedded simulator: its connector registered while the objects bind.
    DWORD registration = 0;
    Check("CoRegisterClassObject",
          CoRegisterClassObject(CLSID_KivConnector, controllers.ClassObject(CLSID_KivConnector),
                                CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &registration));
    BoundUnit sim(units, kSimUnit);
    CoRevokeClassObject(registration);

    PropertiesPair simProps(sim, kSimUnit);
    auto simGet = [&] { simProps.GetProperties(); };
    auto simRequest = [&] { simProps.Request(); };
    const SideBySide simPair = TimeSideBySide(simGet, simRequest, nothing);

    auto read = [&] {
        KivRetrievalParams ret{};
        ret.noOfElts = 4;
        CComPtr<IEnumKivUnitData> bytes;
        Check("ReadInputData", sim.unit->ReadInputData(nullptr, &ret, &bytes));
        KivUnitData records[4];
        ULONG got = 0;
        if (bytes->RemNext(4, records, &got) != S_OK || got != 4)
            Fail("reading the 4 bytes", E_FAIL);
    };
    const Timing readTime = TimeOne(read, nothing);
    const Latency latency = WriteToEvent(sim.unit);

    // The fake controller of the tests, answering at once.
    KivFakeController fake;
    fake.SetAnswer({S_OK, S_OK, u"-Value u/r"});
    BoundUnit faked(units, kFakeUnit);
    PropertiesPair fakeProps(faked, kFakeUnit);
    auto fakeGet = [&] { fakeProps.GetProperties(); };
    auto fakeRequest = [&] { fakeProps.Request(); };
    auto forget = [&] { fake.ClearCalls(); }; // the fake records every call
    const SideBySide fakePair = TimeSideBySide(fakeGet, fakeRequest, forget);

    // Pieces of what GetProperties may add to the Request: the decoding of the answer, and
    // the tuple's texts if they are made and freed per call.
    auto texts = [] {
        CComBSTR verb("Get"), category("Prop"), args(OLESTR(""));
        if (!verb || !category || !args)
            Fail("tuple texts", E_OUTOFMEMORY);
    };
    VARIANT answer;
    VariantInit(&answer);
    V_VT(&answer) = VT_BSTR;
    V_BSTR(&answer) = SysAllocString(OLESTR("-Value u/r"));
    auto decode = [&] {
        KivIOUnitLogicalState logical;
        KivIOUnitPhysicalState physical;
        Check("UnpackProperties", faked.unit->UnpackProperties(&answer, &logical, &physical));
    };
    const Timing textsTime = TimeOne(texts, nothing);
    const Timing decodeTime = TimeOne(decode, nothing);
    VariantClear(&answer);

    const long getAllocs = AllocationsOf(fakeGet), requestAllocs = AllocationsOf(fakeRequest);
    fake.ClearCalls();

    std::printf("\n%-64s %16s %14s\n", "figure", "now", "goal");
    std::printf("%-64s %15.2fx %14s\n",
                "GetProperties (sync, fake controller) / the controller's Request", fakePair.ratio,
                "<= 1.3x");
    std::printf("%-64s %10.0f / %.0f ns\n", "  GetProperties / Request", fakePair.a, fakePair.b);
    std::printf("%-64s %13.0f ns\n", "  beyond Request, in all", fakePair.a - fakePair.b);
    std::printf("%-64s %13.0f ns\n", "  of which UnpackProperties", decodeTime.ns);
    std::printf("%-64s %13.0f ns\n", "  for comparison: three tuple texts made and freed",
                textsTime.ns);
    std::printf("%-64s %16s %14s\n", "allocations per GetProperties on success (Request alone)",
                (Count(getAllocs) + " (" + Count(requestAllocs) + ")").c_str(), "<= 2");
    std::printf("%-64s %15.2fx\n", "GetProperties (sync, embedded simulator) / its Request",
                simPair.ratio);
    std::printf("%-64s %10.0f / %.0f ns\n", "  GetProperties / Request", simPair.a, simPair.b);
    std::printf("%-64s %10.0f ns/call\n", "ReadInputData (sync, 4-byte unit, embedded simulator)",
                readTime.ns);
    std::printf("%-64s %8.1f / %.1f us\n", "write to OnChange, pollTime 0: median / p99",
                latency.median, latency.p99);
    return 0;
}
