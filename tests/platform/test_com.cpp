// Apartments and registered class objects, on both targets (on Windows, the real ole32).
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// {2B7E4C91-5A3D-4F60-8B1E-9C0D2E3F4A51} and {2B7E4C91-5A3D-4F60-8B1E-9C0D2E3F4A52}
const CLSID kClass = {0x2B7E4C91, 0x5A3D, 0x4F60, {0x8B, 0x1E, 0x9C, 0x0D, 0x2E, 0x3F, 0x4A, 0x51}};
// Differs from kClass in the last byte alone (0x52 against 0x51) and is not registered by any test
// here, so lookups of it must miss. RegisteredObjectIsFoundUntilRevoked also passes it as an
// interface id that Factory does not support.
const CLSID kUnknownClass = {
    0x2B7E4C91, 0x5A3D, 0x4F60, {0x8B, 0x1E, 0x9C, 0x0D, 0x2E, 0x3F, 0x4A, 0x52}};
// The sum of the in-process server (0x1), in-process handler (0x2), local server (0x4) and remote
// server (0x10) bits.
const DWORD kAllContexts = 0x17; // CLSCTX_ALL
const DWORD kSta = COINIT_APARTMENTTHREADED;
const DWORD kMta = COINIT_MULTITHREADED;

// Objects built minus objects destroyed. The tests compare it with absolute values, so an Object
// left over from one test would upset a later one.
LONG g_liveObjects = 0;

// The instance that Factory hands out. Its count starts at 0, so whoever builds one must take a
// reference before any call that may release one: a Release that brings the count to 0 deletes the
// object. That also holds for an instance on the stack, which must keep a reference of its own.
class Object : public IUnknown {
public:
    Object() { InterlockedIncrement(&g_liveObjects); }
    virtual ~Object() { InterlockedDecrement(&g_liveObjects); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs_));
    }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete below,
        // while the return still needs the value.
        LONG n = InterlockedDecrement(&refs_);
        if (!n)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    LONG refs_ = 0;
};

// A class object owned by the test; its count shows every reference COM takes or drops.
class Factory : public IClassFactory {
public:
    // Both interface ids get the same IClassFactory pointer, which lets a test compare the pointer
    // COM returns with the address of its own factory. A refusal clears the out-pointer and takes
    // no reference.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs));
    }
    // Reaching 0 deletes nothing, unlike in Object: the factory is a local or a fixture member,
    // and its storage belongs to the test. It must therefore outlive its registration.
    STDMETHODIMP_(ULONG) Release() override {
        return static_cast<ULONG>(InterlockedDecrement(&refs));
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        Object* o = new Object;
        // Counts on success: AddRef makes 1, QueryInterface makes 2, and Release leaves the 1 that
        // belongs to the caller. When QueryInterface refuses riid, the count is still 1, so
        // Release brings it to 0 and deletes the object.
        o->AddRef();
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    // Starts at 1 for the test's own reference, so a registered factory is expected to read 2, and
    // 1 again after revocation. It is public because the tests read it directly.
    LONG refs = 1;
};

// Initialises COM on the calling thread for a scope.
struct ComScope {
    explicit ComScope(DWORD mode) : hr(CoInitializeEx(nullptr, mode)) {}
    // S_FALSE, the answer to a repeated initialisation in the same mode, is a success and must be
    // balanced too. A refused call such as RPC_E_CHANGED_MODE added nothing, and balancing it
    // would end an initialisation made by someone else.
    ~ComScope() {
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
    HRESULT hr;
};

// Runs f on a new thread (in the apartment mode given, or without COM for 0xFFFFFFFF)
// and returns its result.
const DWORD kNoCom = 0xFFFFFFFF;
// The thread is joined before returning, so f may capture the caller's locals by reference and
// result can be read without a lock.
HRESULT OnThread(DWORD mode, const std::function<HRESULT()>& f) {
    HRESULT result = E_UNEXPECTED;
    std::thread([&] {
        if (mode == kNoCom) {
            result = f();
            return;
        }
        // The scope lasts until the lambda ends, after f has run. The apartment is therefore
        // already closed when join returns, and callers can check what its end released. If the
        // initialisation fails, its error is returned and f does not run.
        ComScope com(mode);
        result = FAILED(com.hr) ? com.hr : f();
    }).join();
    return result;
}

HRESULT GetClass(const CLSID& clsid, DWORD context = kAllContexts) {
    // A non-null marker: if the call fails without writing the out-pointer, the 1 is still there
    // and the failure is turned into E_UNEXPECTED. An expected error code from this helper thus
    // also shows that the pointer was cleared.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    HRESULT hr =
        CoGetClassObject(clsid, context, nullptr, IID_IUnknown, reinterpret_cast<void**>(&p));
    // The reference is given back at once, so a successful lookup leaves the factory's count as it
    // was.
    if (SUCCEEDED(hr))
        p->Release();
    else if (p)
        return E_UNEXPECTED; // a failure must clear the out-pointer
    return hr;
}

TEST(ComApartment, InitialisationIsCountedPerThreadAndMode) {
    struct Case {
        const char* label;
        DWORD first, second;
        HRESULT secondResult;
    } cases[] = {
        {"single-threaded twice", kSta, kSta, S_FALSE},
        {"multithreaded twice", kMta, kMta, S_FALSE},
        {"single-threaded, then multithreaded", kSta, kMta, RPC_E_CHANGED_MODE},
        {"multithreaded, then single-threaded", kMta, kSta, RPC_E_CHANGED_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The opposite mode serves as a probe: asking for it is refused while the thread is still
        // initialised and gives S_OK once the thread is free.
        const DWORD other = c.first == kSta ? kMta : kSta;
        HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED, afterOne = E_UNEXPECTED,
                afterAll = E_UNEXPECTED;
        // Initialisation is a state of the thread, so each case gets a new one. Single-threaded
        // twice: S_OK and S_FALSE make two counts, the first CoUninitialize leaves one and the
        // probe is refused, the second leaves none and the probe succeeds. With differing modes
        // the second call adds no count, and a single CoUninitialize is enough.
        std::thread([&] {
            first = CoInitializeEx(nullptr, c.first);
            second = CoInitializeEx(nullptr, c.second);
            // Only successful calls count: one CoUninitialize balances a refused one's pair.
            if (SUCCEEDED(second)) {
                CoUninitialize();
                afterOne = CoInitializeEx(nullptr, other); // still initialised: refused
            }
            CoUninitialize();
            afterAll = CoInitializeEx(nullptr, other); // now the thread is free again
            // The successful probe is an initialisation of its own and needs its own balance
            // before the thread ends.
            if (SUCCEEDED(afterAll))
                CoUninitialize();
        }).join();
        EXPECT_EQ(S_OK, first);
        EXPECT_EQ(c.secondResult, second);
        // In the refused cases the first probe is not run and afterOne still holds E_UNEXPECTED,
        // so there is nothing to compare.
        if (SUCCEEDED(c.secondResult)) {
            EXPECT_EQ(RPC_E_CHANGED_MODE, afterOne);
        }
        EXPECT_EQ(S_OK, afterAll);
    }
}

TEST(ComApartment, CoInitializeIsSingleThreaded) {
    HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED;
    std::thread([&] {
        first = CoInitialize(nullptr);
        // The mode of CoInitialize cannot be read directly. The refusal of the multithreaded mode
        // reveals it, and since that call is not counted, one CoUninitialize closes the thread's
        // account.
        second = CoInitializeEx(nullptr, kMta);
        CoUninitialize();
    }).join();
    EXPECT_EQ(S_OK, first);
    EXPECT_EQ(RPC_E_CHANGED_MODE, second);
}

TEST(ComApartment, ThreadWithoutComIsNotInitialised) {
    // No thread of the process is in the multithreaded apartment here.
    Factory f;
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    DWORD cookie = 0;
    // This depends on the calling thread not having joined the multithreaded apartment: if it had,
    // a thread without COM would be served by it, as
    // MultithreadedRegistrationServesTheWholeApartment shows.
    EXPECT_EQ(CO_E_NOTINITIALIZED, OnThread(kNoCom, [&] { return GetClass(kClass); }));
    EXPECT_EQ(CO_E_NOTINITIALIZED, OnThread(kNoCom, [&] {
                  return CoCreateInstance(kClass, nullptr, kAllContexts, IID_IUnknown,
                                          reinterpret_cast<void**>(&p));
              }));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(CO_E_NOTINITIALIZED, OnThread(kNoCom, [&] {
                  return CoRegisterClassObject(kClass, &f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                               &cookie);
              }));
    // A refused registration must not keep a reference to the class object.
    EXPECT_EQ(1, f.refs);
}

class ClassObjects : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the count starts at 1 every time.
    Factory factory_;
};

TEST_F(ClassObjects, RegisteredObjectIsFoundUntilRevoked) {
    ComScope com(kSta);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(2, factory_.refs); // COM holds one reference while registered

    // Both masks contain the in-process server bit used for the registration, so both requests
    // find the object.
    for (DWORD context : {kAllContexts, static_cast<DWORD>(CLSCTX_INPROC_SERVER)}) {
        IClassFactory* cf = nullptr;
        ASSERT_EQ(S_OK, CoGetClassObject(kClass, context, nullptr, IID_IClassFactory,
                                         reinterpret_cast<void**>(&cf)));
        // The request comes from the registering apartment, so the factory itself is returned and
        // not a proxy.
        EXPECT_EQ(static_cast<IClassFactory*>(&factory_), cf);
        cf->Release();
    }
    EXPECT_EQ(2, factory_.refs);
    // Asked for an interface it lacks, the class object's answer is passed on.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    // CLSID and IID are the same GUID type. Factory's QueryInterface does not know this value and
    // answers E_NOINTERFACE.
    const IID someOther = kUnknownClass;
    EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(kClass, kAllContexts, nullptr, someOther,
                                              reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, GetClass(kUnknownClass));

    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
    EXPECT_EQ(1, factory_.refs);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, GetClass(kClass));
    // A cookie is good for one revocation; afterwards it counts as an invalid argument.
    EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(cookie));
}

TEST_F(ClassObjects, InProcessRegistrationServesInProcessRequestsOnly) {
    ComScope com(kSta);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    // The handler bit (0x2) has nothing in common with the registered server bit (0x1), so the
    // mask does not match although the class is registered.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, GetClass(kClass, CLSCTX_INPROC_HANDLER));
    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
}

TEST_F(ClassObjects, ArgumentErrors) {
    ComScope com(kSta);
    DWORD cookie = 0;
    EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kClass, nullptr, CLSCTX_INPROC_SERVER,
                                                  REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                                  REGCLS_MULTIPLEUSE, nullptr));
    // Neither refused registration may leave a reference behind, including the one that had a
    // valid object but no place for the cookie.
    EXPECT_EQ(1, factory_.refs);
    // A null out-pointer is reported differently by the two calls: E_INVALIDARG here and E_POINTER
    // from CoCreateInstance.
    EXPECT_EQ(E_INVALIDARG, CoGetClassObject(kClass, kAllContexts, nullptr, IID_IUnknown, nullptr));
    EXPECT_EQ(E_POINTER, CoCreateInstance(kClass, nullptr, kAllContexts, IID_IUnknown, nullptr));
    EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(0));
}

TEST_F(ClassObjects, SingleThreadedRegistrationBelongsToItsThread) {
    ComScope com(kSta);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    struct Case {
        const char* label;
        DWORD mode;
        HRESULT lookup, revoke;
    } cases[] = {
        {"another single-threaded apartment", kSta, REGDB_E_CLASSNOTREG, RPC_E_WRONG_THREAD},
        {"the multithreaded apartment", kMta, REGDB_E_CLASSNOTREG, RPC_E_WRONG_THREAD},
        {"a thread without COM", kNoCom, CO_E_NOTINITIALIZED, CO_E_NOTINITIALIZED},
    };
    // The order is harmless because OnThread closes its apartment before returning. When the
    // thread without COM runs, the multithreaded apartment of the previous case has ended, so the
    // answer is CO_E_NOTINITIALIZED.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.lookup, OnThread(c.mode, [] { return GetClass(kClass); }));
        EXPECT_EQ(c.revoke, OnThread(c.mode, [&] { return CoRevokeClassObject(cookie); }));
    }
    EXPECT_EQ(S_OK, GetClass(kClass)); // still registered for its own thread
    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
    EXPECT_EQ(1, factory_.refs);
}

TEST_F(ClassObjects, MultithreadedRegistrationServesTheWholeApartment) {
    ComScope com(kMta);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(S_OK, OnThread(kMta, [] { return GetClass(kClass); }));
    // A thread that never initialised COM works in the multithreaded apartment while it
    // exists (the implicit apartment of Windows and Wine).
    EXPECT_EQ(S_OK, OnThread(kNoCom, [] { return GetClass(kClass); }));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, OnThread(kSta, [] { return GetClass(kClass); }));
    EXPECT_EQ(RPC_E_WRONG_THREAD, OnThread(kSta, [&] { return CoRevokeClassObject(cookie); }));
    // The revoking thread is not the one that registered; sharing the multithreaded apartment is
    // enough.
    EXPECT_EQ(S_OK, OnThread(kMta, [&] { return CoRevokeClassObject(cookie); }));
    EXPECT_EQ(1, factory_.refs);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, GetClass(kClass));
}

TEST_F(ClassObjects, EndOfTheApartmentRevokesItsClassObjects) {
    for (DWORD mode : {kSta, kMta}) {
        SCOPED_TRACE(mode == kSta ? "single-threaded" : "multithreaded");
        HRESULT hr = OnThread(mode, [&] {
            // The cookie is dropped without a revocation, so the end of the apartment in OnThread
            // is what has to release the factory.
            DWORD cookie = 0;
            return CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie);
        });
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(1, factory_.refs); // released when the thread uninitialised
        EXPECT_EQ(REGDB_E_CLASSNOTREG, OnThread(kMta, [] { return GetClass(kClass); }));
    }
}

TEST_F(ClassObjects, CreateInstanceUsesTheClassObjectAndReleasesIt) {
    ComScope com(kSta);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory_, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    IUnknown* p = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kClass, nullptr, kAllContexts, IID_IUnknown,
                                     reinterpret_cast<void**>(&p)));
    ASSERT_NE(nullptr, p);
    // CreateInstance's own temporary reference is gone by now, and the Release below must
    // therefore answer 0.
    EXPECT_EQ(1, g_liveObjects);
    // COM fetched the class object to create the instance and has released it again, which leaves
    // the test's reference and the registration's.
    EXPECT_EQ(2, factory_.refs);
    EXPECT_EQ(0u, p->Release());
    EXPECT_EQ(0, g_liveObjects);

    // The class object's refusal reaches the caller, with a null out-pointer.
    Object outer;
    // Gives the stack object a reference of its own. Without it, a balanced AddRef and Release
    // during the call would reach 0 and delete an object that was not allocated with new.
    outer.AddRef();
    p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(kClass, &outer, kAllContexts, IID_IUnknown,
                                                      reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(2, factory_.refs);

    p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kUnknownClass, nullptr, kAllContexts,
                                                    IID_IUnknown, reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
}

TEST(ComProgId, UnknownProgIdIsABadClassString) {
    CLSID c;
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(OLESTR("KivIOUnitTests.NoSuchProgId"), &c));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(OLESTR("KivIOUnitTests.NoSuchProgId"), &c));
    // Null arguments give E_INVALIDARG, which keeps them apart from a well-formed call with an
    // unregistered name.
    EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(nullptr, &c));
    EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(OLESTR("KivIOUnitTests.NoSuchProgId"), nullptr));
}

} // namespace
