// The module: its object map, the cached class objects and their lock-count transitions,
// the server registration calls and the termination functions.
#include "atl_test_support.h"

#include <atomic>
#include <thread>

// The one module object behind the extern declaration in the support header. The fixture
// initialises it before each test and terminates it after, so a test that changes other members of
// it has to put them back itself.
CComModule _Module;

namespace {
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_AtlTestObject, CAtlTestObject)
OBJECT_ENTRY(CLSID_AtlTestNoAgg, CAtlTestNoAgg)
END_OBJECT_MAP()
} // namespace

// Hands the fixture's SetUp the map, which has internal linkage here.
_ATL_OBJMAP_ENTRY* AtlTestObjectMap() {
    return ObjectMap;
}

namespace {

// A non-null marker that is never dereferenced: a null found afterwards proves that the call
// itself cleared the out pointer.
void* const kGarbage = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5A5A5A50));

TEST_F(AtlModuleTest, GetClassObjectRefusesNullOutPointerAndUnknownClass) {
    EXPECT_EQ(E_POINTER, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory, nullptr));
    void* p = kGarbage;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              _Module.GetClassObject(CLSID_AtlTestMissing, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    p = kGarbage;
    // The class exists but the interface does not, so this refusal comes from the query on the
    // class object and not from the map search.
    EXPECT_EQ(E_NOINTERFACE, _Module.GetClassObject(CLSID_AtlTestObject, IID_AtlTestNobody, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, _Module.GetLockCount());
}

TEST_F(AtlModuleTest, ClassObjectIsMadeOnceAndKeptPerClass) {
    CComPtr<IClassFactory> a, b, other;
    CComPtr<IUnknown> unk;
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&a)));
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&b)));
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IUnknown,
                                           reinterpret_cast<void**>(&unk)));
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestNoAgg, IID_IClassFactory,
                                           reinterpret_cast<void**>(&other)));
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(static_cast<IUnknown*>(a.p), unk.p);
    EXPECT_NE(a.p, other.p);
    // The map keeps the class object as its IUnknown, hence the comparison with unk and not with
    // the factory pointer.
    EXPECT_EQ(ObjectMap[0].pCF.load(), unk.p);
    // three references of ours on the first class object besides the map's own
    EXPECT_EQ(4u, RefCount(a));
}

// The map's own reference is count 1: the lock count follows 1->2 and 2->1 only.
TEST_F(AtlModuleTest, CachedClassObjectLockFollowsItsOneTwoTransitions) {
    // A raw pointer, because the steps below count references by hand and end with ours given
    // back; a smart pointer would release once more.
    IClassFactory* cf = nullptr;
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&cf)));
    EXPECT_EQ(1, _Module.GetLockCount());
    EXPECT_EQ(S_FALSE, _Module.DllCanUnloadNow());
    struct Step {
        bool addRef;
        ULONG count;
        LONG lock;
    };
    // Starts at count 2 (the map's and ours) with the lock at 1. Counts 3 and 4 leave the lock
    // alone, 2 to 1 drops it to 0, and 1 to 2 raises it again. Calling through cf at count 1 is
    // valid because the map's reference keeps the object alive until Term.
    const Step steps[] = {
        {true, 3, 1},  {true, 4, 1}, {false, 3, 1}, {false, 2, 1},
        {false, 1, 0}, {true, 2, 1}, {false, 1, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.count, s.addRef ? cf->AddRef() : cf->Release());
        EXPECT_EQ(s.lock, _Module.GetLockCount());
    }
    EXPECT_EQ(S_OK, _Module.DllCanUnloadNow());
    // still kept by the map: asking again gives the same object
    IClassFactory* again = nullptr;
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&again)));
    EXPECT_EQ(cf, again);
    EXPECT_EQ(1u, again->Release());
}

TEST_F(AtlModuleTest, LockCountThroughAnObjectsLife) {
    CComPtr<IClassFactory> cf;
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&cf)));
    CComPtr<IAtlTestFirst> object;
    ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, __uuidof(IAtlTestFirst),
                                       reinterpret_cast<void**>(&object)));
    // One lock is for the class object referenced from outside, the other for the living object.
    // Each goes with its own release below, so the object alone still keeps the module loaded.
    EXPECT_EQ(2, _Module.GetLockCount());
    cf.Release();
    EXPECT_EQ(1, _Module.GetLockCount());
    EXPECT_EQ(S_FALSE, _Module.DllCanUnloadNow());
    object.Release();
    EXPECT_EQ(0, _Module.GetLockCount());
    EXPECT_EQ(S_OK, _Module.DllCanUnloadNow());
}

TEST_F(AtlModuleTest, FailedClassObjectCreationKeepsNothingAndIsRetried) {
    // Disarmed before a trial creation that succeeds, so that the count read afterwards gives the
    // number of steps that can fail; the loop then fails each in turn.
    KivFaultDisarm();
    {
        CComPtr<IClassFactory> cf;
        ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestNoAgg, IID_IClassFactory,
                                               reinterpret_cast<void**>(&cf)));
    }
    long steps = KivFaultCount();
    ASSERT_EQ(2, steps); // the class object and its lock
    for (long n = 1; n <= steps; ++n) {
        SCOPED_TRACE(n);
        void* p = kGarbage;
        HRESULT hr;
        {
            // The retry of the previous round left a cached class object, which would be returned
            // without creating anything. Init runs before the fault is armed because it has a step
            // of its own that can fail.
            _Module.Term();
            ASSERT_EQ(S_OK, _Module.Init(ObjectMap, nullptr));
            KivFaultScope fault(n, false);
            hr = _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory, &p);
        }
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(nullptr, p);
        // A half-made class object must not stay in the map, or the retry below would be given it.
        EXPECT_EQ(nullptr, ObjectMap[0].pCF.load());
        EXPECT_EQ(0, _Module.GetLockCount());
        CComPtr<IClassFactory> cf;
        EXPECT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                               reinterpret_cast<void**>(&cf)));
    }
}

// Threads asking at once for a class object not yet made all get the one object.
TEST_F(AtlModuleTest, ConcurrentFirstRequestsShareOneClassObject) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Empties the map so that every round is a first request again; one round alone might miss
        // the race.
        _Module.Term();
        ASSERT_EQ(S_OK, _Module.Init(ObjectMap, nullptr));
        // The start gate: each thread reports ready and spins until go is set, so that the
        // requests overlap as closely as possible.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        IClassFactory* got[kThreads] = {};
        HRESULT hrs[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                hrs[i] = _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                                reinterpret_cast<void**>(&got[i]));
            });
        }
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        // Each thread writes only its own slot of got and hrs, and the join makes those writes
        // visible here without a lock.
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_EQ(S_OK, hrs[i]);
            EXPECT_EQ(got[0], got[i]);
        }
        // Eight references of the threads and one of the map make 9.
        EXPECT_EQ(ULONG(kThreads + 1), RefCount(got[0]));
        for (IClassFactory* cf : got)
            cf->Release();
        EXPECT_EQ(0, _Module.GetLockCount());
    }
}

TEST_F(AtlModuleTest, InitFailsWhenTheObjectMapLockCannotBeMade) {
    // SetUp has already initialised the module, so it is terminated first to make Init build its
    // lock again.
    _Module.Term();
    {
        KivFaultScope fault(1, false);
        EXPECT_EQ(E_OUTOFMEMORY, _Module.Init(ObjectMap, nullptr));
    }
    ASSERT_EQ(S_OK, _Module.Init(ObjectMap, nullptr));
    CComPtr<IClassFactory> cf;
    EXPECT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&cf)));
}

// ---------------------------------------------------------------------------------------
// Server registration: each entry's registry update in map order, stopping at the first
// failure; the type library through the server's hook.

HRESULT g_typeLibResult = S_OK;
std::vector<BOOL> g_typeLibCalls;

HRESULT TestTypeLibHook(CComModule* module, BOOL bRegister) {
    EXPECT_EQ(&_Module, module);
    g_typeLibCalls.push_back(bRegister);
    return g_typeLibResult;
}

// One row of the table: results holds what each map entry's update returns, a null only means
// every entry, typeLib is the argument passed, and hook says whether a type library function is
// installed. The last three fields are the expected outcome.
struct RegistrationCase {
    const char* name;
    HRESULT results[2];
    const CLSID* only;
    BOOL typeLib;
    bool hook;
    HRESULT expected;
    std::vector<int> entriesRun;
    bool typeLibRun;
};

TEST_F(AtlModuleTest, RegisterAndUnregisterServerRunTheEntriesInOrder) {
    const RegistrationCase cases[] = {
        {"all succeed", {S_OK, S_OK}, nullptr, FALSE, false, S_OK, {0, 1}, false},
        {"first fails", {E_ACCESSDENIED, S_OK}, nullptr, TRUE, true, E_ACCESSDENIED, {0}, false},
        {"second fails", {S_OK, E_FAIL}, nullptr, FALSE, false, E_FAIL, {0, 1}, false},
        {"one class", {S_OK, S_OK}, &CLSID_AtlTestNoAgg, FALSE, false, S_OK, {1}, false},
        {"type library", {S_OK, S_OK}, nullptr, TRUE, true, S_OK, {0, 1}, true},
        {"type library fails", {S_OK, S_OK}, nullptr, TRUE, true, E_ABORT, {0, 1}, true},
        {"type library without hook", {S_OK, S_OK}, nullptr, TRUE, false, E_NOTIMPL, {0, 1}, false},
    };
    for (BOOL reg : {TRUE, FALSE}) {
        for (const RegistrationCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reg ? " (register)" : " (unregister)"));
            Control().registryCalls.clear();
            Control().registryResult[0] = c.results[0];
            Control().registryResult[1] = c.results[1];
            g_typeLibCalls.clear();
            // E_ABORT is expected only in the row where the hook itself fails, so it doubles as
            // the sign to make the hook return it.
            g_typeLibResult = c.expected == E_ABORT ? E_ABORT : S_OK;
            _Module.m_pfnRegisterTypeLib = c.hook ? &TestTypeLibHook : nullptr;
            HRESULT hr = reg ? _Module.RegisterServer(c.typeLib, c.only)
                             : _Module.UnregisterServer(c.typeLib, c.only);
            EXPECT_EQ(c.expected, hr);
            // The same entry order is expected for both directions. For "one class" while
            // registering, the list is the single pair (1, TRUE).
            std::vector<std::pair<int, BOOL>> expectedCalls;
            for (int e : c.entriesRun)
                expectedCalls.emplace_back(e, reg);
            EXPECT_EQ(expectedCalls, Control().registryCalls);
            EXPECT_EQ(c.typeLibRun ? std::vector<BOOL>{reg} : std::vector<BOOL>{}, g_typeLibCalls);
        }
    }
    // The module outlives this test, and the fixture does not reset the hook.
    _Module.m_pfnRegisterTypeLib = nullptr;
}

// ---------------------------------------------------------------------------------------
// Termination

std::vector<int> g_termCalls;
void WINAPI RecordTerm(DWORD_PTR dw) {
    g_termCalls.push_back(static_cast<int>(dw));
}

TEST_F(AtlModuleTest, TermRunsTerminationFunctionsLastAddedFirstOnce) {
    g_termCalls.clear();
    EXPECT_EQ(E_INVALIDARG, _Module.AddTermFunc(nullptr, 0));
    ASSERT_EQ(S_OK, _Module.AddTermFunc(&RecordTerm, 1));
    ASSERT_EQ(S_OK, _Module.AddTermFunc(&RecordTerm, 2));
    {
        // The failed addition must leave no trace: 3 is missing from the calls expected below.
        KivFaultScope fault(1, false);
        EXPECT_EQ(E_OUTOFMEMORY, _Module.AddTermFunc(&RecordTerm, 3));
    }
    _Module.Term();
    EXPECT_EQ((std::vector<int>{2, 1}), g_termCalls);
    // The functions were dropped by the first Term, so the record stays at two calls.
    _Module.Term();
    EXPECT_EQ(2u, g_termCalls.size());
}

TEST_F(AtlModuleTest, TermReleasesTheCachedClassObjects) {
    CComPtr<IClassFactory> cf;
    ASSERT_EQ(S_OK, _Module.GetClassObject(CLSID_AtlTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(&cf)));
    EXPECT_EQ(2u, RefCount(cf));
    _Module.Term();
    EXPECT_EQ(nullptr, ObjectMap[0].pCF.load());
    // ours is the last reference now: the map's went with its 2->1 transition
    EXPECT_EQ(1u, RefCount(cf));
    // The count in RefCount went 1 to 2 and back, raising and lowering the lock, so it is 0 again
    // although cf still holds the object.
    EXPECT_EQ(0, _Module.GetLockCount());
    // The last release goes from 1 to 0, which is not a lock transition, so the lock count must
    // not fall below 0.
    cf.Release();
    EXPECT_EQ(0, _Module.GetLockCount());
}

} // namespace
