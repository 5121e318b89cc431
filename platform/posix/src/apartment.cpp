// Apartments and the table of registered class objects.
//
// Each thread that calls CoInitializeEx joins a single-threaded apartment of its own or
// the one multithreaded apartment of the process, counted per thread; CoUninitialize
// balances every successful call. As on Windows (and Wine), a thread that never
// initialised COM works in the multithreaded apartment implicitly while that apartment
// exists, and is not initialised (CO_E_NOTINITIALIZED) otherwise.
//
// A class object registered with CoRegisterClassObject belongs to the caller's apartment:
// it is found only from that apartment and revoked only from it, and when the apartment
// ends (the single-threaded apartment's thread uninitialises, or the last thread of the
// multithreaded apartment does) its class objects are revoked and released.
#include <objbase.h>
#include <windows.h>

#include <kivbarrier.h>

#include "com_internal.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

enum class Kind { None, Single, Multi };

struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
    DWORD context;
    DWORD flags;
    uint64_t apartment;
};

std::mutex g_lock;
uint64_t g_nextApartment = 1;
uint64_t g_mta = 0;     // the multithreaded apartment while it exists
ULONG g_mtaThreads = 0; // threads that joined it explicitly
ULONG g_staCount = 0;   // single-threaded apartments alive
DWORD g_nextCookie = 1;

std::vector<Registration>& Registrations() {
    static auto* r = new std::vector<Registration>; // outlives static destruction
    return *r;
}

struct ThreadState {
    Kind kind = Kind::None;
    ULONG inits = 0;
    uint64_t apartment = 0;
    ~ThreadState();
};

// Leaves the thread's apartment; returns the class objects of the apartment if it ended.
// *lastApartment tells whether no apartment is left in the process.
std::vector<IUnknown*> Leave(ThreadState& st, bool* lastApartment = nullptr) {
    std::vector<IUnknown*> released;
    std::lock_guard<std::mutex> lock(g_lock);
    uint64_t ending = 0;
    if (st.kind == Kind::Single) {
        ending = st.apartment;
        --g_staCount;
    } else if (st.kind == Kind::Multi && --g_mtaThreads == 0) {
        ending = g_mta;
        g_mta = 0;
    }
    st = ThreadState{};
    if (lastApartment)
        *lastApartment = g_staCount == 0 && g_mtaThreads == 0;
    if (!ending)
        return released;
    auto& regs = Registrations();
    for (auto it = regs.begin(); it != regs.end();) {
        if (it->apartment == ending) {
            // Could not keep it for release: the object leaks rather than being released
            // under the lock.
            KivHresultBarrier([&] {
                released.push_back(it->object);
                return S_OK;
            });
            it = regs.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

// A thread that ends without uninitialising leaves its apartment, so the count of the
// multithreaded apartment stays right. Its class objects are dropped without a release:
// at process exit they may already be gone (Windows does not release them either).
ThreadState::~ThreadState() {
    if (inits)
        Leave(*this);
}

thread_local ThreadState t_state;

uint64_t CurrentApartmentLocked() {
    const ThreadState& st = t_state;
    if (st.inits)
        return st.apartment;
    return g_mtaThreads ? g_mta : 0;
}

// REGCLS_MULTIPLEUSE with a local-server context also serves in-process requests; a
// registration for in-process use serves in-process requests only.
DWORD ServedContexts(const Registration& r) {
    DWORD ctx = r.context;
    if ((ctx & CLSCTX_LOCAL_SERVER) && (r.flags & REGCLS_MULTIPLEUSE))
        ctx |= CLSCTX_INPROC_SERVER;
    return ctx & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER);
}

} // namespace

namespace kivcom {

uint64_t CurrentApartment() {
    std::lock_guard<std::mutex> lock(g_lock);
    return CurrentApartmentLocked();
}

IUnknown* FindRegisteredClass(uint64_t apartment, REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const Registration& r : Registrations()) {
        if (r.apartment == apartment && IsEqualCLSID(r.clsid, clsid) &&
            (ServedContexts(r) & context)) {
            r.object->AddRef();
            return r.object;
        }
    }
    return nullptr;
}

} // namespace kivcom

extern "C" {

KIVCOM_API HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    const Kind mode = (dwCoInit & COINIT_APARTMENTTHREADED) ? Kind::Single : Kind::Multi;
    ThreadState& st = t_state;
    if (st.inits) {
        if (st.kind != mode)
            return RPC_E_CHANGED_MODE; // not counted: the caller must not balance it
        ++st.inits;
        return S_FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (mode == Kind::Multi) {
        if (g_mtaThreads++ == 0)
            g_mta = g_nextApartment++;
        st.apartment = g_mta;
    } else {
        st.apartment = g_nextApartment++;
        ++g_staCount;
    }
    st.kind = mode;
    st.inits = 1;
    return S_OK;
}

KIVCOM_API HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

KIVCOM_API void WINAPI CoUninitialize(void) {
    ThreadState& st = t_state;
    if (!st.inits || --st.inits)
        return;
    bool last = false;
    std::vector<IUnknown*> released = Leave(st, &last);
    for (IUnknown* p : released)
        p->Release();
    // As on Windows, servers loaded for the process are unloaded when its last apartment
    // ends. Unloading when any one thread leaves would unmap a module whose last object
    // another thread may still be tearing down (worker threads uninitialise as they exit).
    if (last)
        kivcom::FreeUnusedModules();
}

KIVCOM_API HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                                DWORD flags, LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    pUnk->AddRef();
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        uint64_t apartment = CurrentApartmentLocked();
        if (!apartment) {
            hr = CO_E_NOTINITIALIZED;
        } else {
            hr = KivHresultBarrier([&] {
                DWORD cookie = g_nextCookie++;
                if (cookie == 0) // 0 is never a valid cookie
                    cookie = g_nextCookie++;
                Registrations().push_back(
                    Registration{cookie, rclsid, pUnk, dwClsContext, flags, apartment});
                *lpdwRegister = cookie;
                return S_OK;
            });
        }
    }
    if (FAILED(hr))
        pUnk->Release();
    return hr;
}

KIVCOM_API HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        uint64_t apartment = CurrentApartmentLocked();
        if (!apartment)
            return CO_E_NOTINITIALIZED;
        auto& regs = Registrations();
        auto it = regs.begin();
        while (it != regs.end() && it->cookie != dwRegister)
            ++it;
        if (it == regs.end())
            return E_INVALIDARG;
        if (it->apartment != apartment)
            return RPC_E_WRONG_THREAD;
        object = it->object;
        regs.erase(it);
    }
    object->Release(); // outside the lock: the release may run any code
    return S_OK;
}

} // extern "C"
