// A minimal in-process server for the platform tests: its class object is a static that
// holds the module while a client holds it, its objects answer IUnknown only, and
// DllCanUnloadNow reports S_OK once neither is held.
#include "kivtest_server.h"

#include <new>

#if defined(_WIN32)
// Hands out one static class factory and counts what clients hold of it. DllGetClassObject matches
// the class identifier and passes the request to g_factory, whose CreateInstance builds a
// TestObject. Objects count themselves in g_objects, while factory references and server locks
// share g_locks; DllCanUnloadNow reads both. Outside Windows, a static object also registers the
// module's resources as the module's statics are initialised.
#define KIVTEST_EXPORT extern "C" __declspec(dllexport)
extern "C" IMAGE_DOS_HEADER __ImageBase;
#else
#include <kivmodule.h>
#define KIVTEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

LONG g_objects = 0;
LONG g_locks = 0;
LONG g_canUnloadCalls = 0;

class TestObject : public IUnknown {
public:
    TestObject() { InterlockedIncrement(&g_objects); }
    virtual ~TestObject() { InterlockedDecrement(&g_objects); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs_));
    }
    STDMETHODIMP_(ULONG) Release() override {
        // The decision rests on the value the decrement returned, so only one caller sees zero,
        // and refs_ isn't read after the object is deleted.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    // Starts at zero, so whoever creates an object must take a reference before making calls that
    // may release it.
    LONG refs_ = 0;
};

class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The class object lives as long as the module; each reference holds the module.
    STDMETHODIMP_(ULONG) AddRef() override {
        // The added 1 stands for the static object itself: with no other holds, the first AddRef
        // returns 2 and its Release returns 1. Nothing is deleted when the count falls.
        return static_cast<ULONG>(InterlockedIncrement(&g_locks)) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        return static_cast<ULONG>(InterlockedDecrement(&g_locks)) + 1;
    }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        TestObject* obj = new (std::nothrow) TestObject;
        if (!obj)
            return E_OUTOFMEMORY;
        // This temporary reference keeps the object alive through QueryInterface. On success the
        // count goes 1, 2, then back to 1, owned by the caller. If the interface is refused it
        // goes 1, then 0, so Release deletes the object and ppv stays null.
        obj->AddRef();
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    // Uses the same counter as the factory's references, so a lock keeps DllCanUnloadNow at
    // S_FALSE even after the factory is released. Each TRUE needs a matching FALSE.
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            InterlockedDecrement(&g_locks);
        return S_OK;
    }
};

Factory g_factory;

#if !defined(_WIN32)
const unsigned char kPayload[] = {
#include "kivtest_payload.inc"
};
const char kNamed[] = KIVTEST_RES_NAMED_TEXT;

// The size of the named entry leaves out the terminator, so "Kiv Named Data" is registered as 14
// bytes.
const KivResource kResources[] = {
    {u"REGISTRY", MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), kPayload, sizeof kPayload},
    {MAKEINTRESOURCEW(KIVTEST_RES_NAMED_TYPE), u"KIVNAMED", kNamed, sizeof kNamed - 1},
};

// What the loader does for a Windows module's resource section.
struct RegisterResources {
    RegisterResources() {
        KivRegisterModuleResources(KivThisModule(), kResources,
                                   sizeof kResources / sizeof kResources[0]);
    }
} g_registerResources;
#endif

} // namespace

KIVTEST_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_KivTestServer))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

KIVTEST_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
    // Counted before the answer is worked out, so calls that get S_FALSE count too.
    InterlockedIncrement(&g_canUnloadCalls);
    return (g_objects == 0 && g_locks == 0) ? S_OK : S_FALSE;
}

KIVTEST_EXPORT LONG STDAPICALLTYPE KivTestServerLiveObjects(void) {
    return g_objects;
}
KIVTEST_EXPORT LONG STDAPICALLTYPE KivTestServerCanUnloadCalls(void) {
    return g_canUnloadCalls;
}

// The module's own idea of its handle, to compare with what the loader returned.
KIVTEST_EXPORT HMODULE STDAPICALLTYPE KivTestServerSelf(void) {
#if defined(_WIN32)
    // The address of __ImageBase is where the module is loaded, which on Windows is also its
    // HMODULE value.
    return reinterpret_cast<HMODULE>(&__ImageBase);
#else
    return KivThisModule();
#endif
}
