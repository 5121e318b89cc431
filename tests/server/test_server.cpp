// The component server as a client meets it: class objects, plain and aggregated
// creation, the interfaces each class answers, and when the module may be unloaded.
#include "server_module.h"

#include <kivfault.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/KivFakeController.h"
#include "tests/support/KivUnloadCheck.h"

namespace {

// Each test loads and frees the module on its own, so that loading is tested afresh; at
// the end the module, loaded again or still held by a test, must hold nothing.
[[maybe_unused]] const bool kUnloadChecked = KivCheckUnloadAtExit("the component module", [] {
    KivServerModule module;
    return module.Loaded() ? module.CanUnloadNow() : E_FAIL;
});

// Identifiers a client may ask for and no class answers; written out so that the test
// needs no header that declares them.
const IID kIID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIID_IMarshal = {
    0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID kIID_IProvideClassInfo = {
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID kIID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// Which identifiers each class answers (KivIOUnit, KivIOUnit2, KivIOUnit3), and whether
// the answer is the object's identity pointer (the unit interface) or a pointer of its own.
struct QueryCase {
    const char* name;
    const IID* iid;
    bool answered[3];
    bool identity;
};

const QueryCase kQueryTable[] = {
    {"IUnknown", &IID_IUnknown, {true, true, true}, true},
    {"IKivIOUnit", &IID_IKivIOUnit, {true, true, true}, true},
    {"IKivIOUnit2", &IID_IKivIOUnit2, {false, true, true}, true},
    {"IKivIOUnit3", &IID_IKivIOUnit3, {false, false, true}, true},
    {"IKivSubscribe", &IID_IKivSubscribe, {true, true, true}, false},
    {"IKivHelperBase", &IID_IKivHelperBase, {true, true, true}, false},
    {"IKivBase", &IID_IKivBase, {false, false, false}, false},
    {"_IKivObjectEvents", &IID__IKivObjectEvents, {false, false, false}, false},
    {"IEnumKivUnitData", &IID_IEnumKivUnitData, {false, false, false}, false},
    {"IKivEnumInternal", &IID_IKivEnumInternal, {false, false, false}, false},
    {"IClassFactory", &IID_IClassFactory, {false, false, false}, false},
    {"IDispatch", &kIID_IDispatch, {false, false, false}, false},
    {"IMarshal", &kIID_IMarshal, {false, false, false}, false},
    {"IConnectionPointContainer", &kIID_IConnectionPointContainer, {false, false, false}, false},
    {"IProvideClassInfo", &kIID_IProvideClassInfo, {false, false, false}, false},
    {"ISupportErrorInfo", &kIID_ISupportErrorInfo, {false, false, false}, false},
};

// A real outer object: it owns the inner object's non-delegating IUnknown and hands out
// the inner's interfaces as its own. It lives in the test's scope and counts the
// references others hold (m_dwRef); its end releases the inner.
class OuterObjectBase : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
public:
    BEGIN_COM_MAP(OuterObjectBase)
    COM_INTERFACE_ENTRY(IUnknown)
    COM_INTERFACE_ENTRY_FUNC_BLIND(0, Delegate)
    END_COM_MAP()

    static HRESULT WINAPI Delegate(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
        auto* self = static_cast<OuterObjectBase*>(pv);
        ++self->delegatedQueries;
        return self->inner ? self->inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    void FinalRelease() {
        IUnknown* p = inner;
        inner = nullptr;
        if (p)
            p->Release();
    }

    IUnknown* inner = nullptr;
    int delegatedQueries = 0;
};
typedef CComObjectStackEx<OuterObjectBase> OuterObject;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.Loaded()) << KivNarrow(KivModuleFile());
        // Every test starts and ends with nothing holding the module.
        ASSERT_EQ(module.CanUnloadNow(), S_OK);
    }
    void TearDown() override {
        EXPECT_EQ(module.CanUnloadNow(), S_OK) << "something still holds the module";
    }

    KivComApartment com;
    KivServerModule module;
};

using ClassObjects = ServerTest;

TEST_F(ClassObjects, NullOutPointerIsRefused) {
    EXPECT_EQ(module.GetClassObject(CLSID_KivIOUnit, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassObjects, UnknownClassIsNotAvailable) {
    // The controller's class and a class identifier one bit off one of ours.
    CLSID offByOne = CLSID_KivIOUnit3;
    offByOne.Data4[7] ^= 1;
    const GUID* const ids[] = {&CLSID_KivConnector, &offByOne, &IID_IKivIOUnit, &GUID_NULL};
    for (const GUID* clsid : ids) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(module.GetClassObject(*clsid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE)
            << KivNarrow(KivGuidText(*clsid));
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(ClassObjects, SameClassGivesTheSameObjectAndClassesDiffer) {
    std::set<IUnknown*> seen;
    for (const KivClassInfo& c : kKivClasses) {
        IUnknown* first = nullptr;
        IUnknown* second = nullptr;
        ASSERT_EQ(module.GetClassObject(*c.clsid, IID_IUnknown, reinterpret_cast<void**>(&first)),
                  S_OK);
        ASSERT_EQ(module.GetClassObject(*c.clsid, IID_IUnknown, reinterpret_cast<void**>(&second)),
                  S_OK);
        EXPECT_EQ(first, second) << c.name;
        EXPECT_TRUE(seen.insert(first).second) << c.name << " shares its class object";
        // Its IClassFactory belongs to the same object.
        IClassFactory* cf = module.Factory(*c.clsid);
        ASSERT_NE(cf, nullptr);
        IUnknown* back = nullptr;
        ASSERT_EQ(cf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
        EXPECT_EQ(back, first);
        back->Release();
        cf->Release();
        second->Release();
        first->Release();
    }
}

TEST_F(ClassObjects, AnswerOnlyTheFactoryInterfaces) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit2);
    ASSERT_NE(cf, nullptr);
    for (const IID* iid : {&IID_IKivIOUnit, &kIID_IDispatch, &kIID_IMarshal}) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(cf->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    void* p = nullptr;
    EXPECT_EQ(module.GetClassObject(CLSID_KivIOUnit2, IID_IKivIOUnit, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    cf->Release();
}

using Creation = ServerTest;

TEST_F(Creation, NullOutPointerIsRefused) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, nullptr), E_POINTER);
    OuterObject outer;
    EXPECT_EQ(cf->CreateInstance(&outer, IID_IUnknown, nullptr), E_POINTER);
    cf->Release();
    EXPECT_EQ(outer.m_dwRef, 0);
}

// An outer object may ask for IUnknown only: anything else would hand it an interface
// whose IUnknown it cannot control. No object is made, so nothing holds the module.
TEST_F(Creation, AggregationWithAnotherInterfaceIsRefused) {
    for (const KivClassInfo& c : kKivClasses) {
        IClassFactory* cf = module.Factory(*c.clsid);
        ASSERT_NE(cf, nullptr);
        for (const IID* iid : {&IID_IKivIOUnit, &IID_IKivHelperBase, &IID_IClassFactory}) {
            OuterObject outer;
            void* p = reinterpret_cast<void*>(1);
            EXPECT_EQ(cf->CreateInstance(&outer, *iid, &p), CLASS_E_NOAGGREGATION) << c.name;
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(outer.m_dwRef, 0);
        }
        cf->Release();
        EXPECT_EQ(module.CanUnloadNow(), S_OK) << c.name << ": an object was made";
    }
}

TEST_F(Creation, PlainObjectStartsWithOneReference) {
    for (const KivClassInfo& c : kKivClasses) {
        IClassFactory* cf = module.Factory(*c.clsid);
        ASSERT_NE(cf, nullptr);
        IKivIOUnit* unit = nullptr;
        ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&unit)),
                  S_OK);
        cf->Release();
        EXPECT_EQ(unit->AddRef(), 2u) << c.name;
        EXPECT_EQ(unit->Release(), 1u);
        EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
        EXPECT_EQ(unit->Release(), 0u);
    }
}

TEST_F(Creation, UnansweredInterfaceMakesNoObject) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit);
    ASSERT_NE(cf, nullptr);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit3, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    cf->Release();
}

// Runs the query table on one object: `unknown` is the object's IUnknown (for an
// aggregate, the inner's non-delegating one, which the object's identity is then).
void CheckQueryTable(IUnknown* unknown, size_t level, bool aggregated, const char* className) {
    std::set<void*> pointers; // the unit interface pointer and each pointer of its own
    void* unitPointer = nullptr;
    for (const QueryCase& q : kQueryTable) {
        SCOPED_TRACE(std::string(className) + (aggregated ? " aggregated, " : " plain, ") + q.name);
        void* p = reinterpret_cast<void*>(1);
        HRESULT hr = unknown->QueryInterface(*q.iid, &p);
        if (!q.answered[level]) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(p, nullptr);
        if (IsEqualIID(*q.iid, IID_IUnknown)) {
            EXPECT_EQ(p, static_cast<void*>(unknown));
        } else if (q.identity) {
            // One pointer for all unit interfaces: the object's identity, unless the
            // identity is the aggregate's own unknown.
            if (!unitPointer) {
                unitPointer = p;
                pointers.insert(p);
            }
            EXPECT_EQ(p, unitPointer);
            if (aggregated)
                EXPECT_NE(p, static_cast<void*>(unknown));
            else
                EXPECT_EQ(p, static_cast<void*>(unknown));
        } else {
            EXPECT_NE(p, static_cast<void*>(unknown));
            EXPECT_TRUE(pointers.insert(p).second) << "shares a pointer";
        }
        static_cast<IUnknown*>(p)->Release();
    }
}

TEST_F(Creation, EachClassAnswersItsInterfaces) {
    for (size_t level = 0; level < 3; ++level) {
        const KivClassInfo& c = kKivClasses[level];
        IClassFactory* cf = module.Factory(*c.clsid);
        ASSERT_NE(cf, nullptr);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
                  S_OK);
        CheckQueryTable(unknown, level, false, c.name);

        // The unit interfaces are one pointer; the other two each lead back to it.
        for (const IID* iid : {&IID_IKivSubscribe, &IID_IKivHelperBase}) {
            IUnknown* other = nullptr;
            ASSERT_EQ(unknown->QueryInterface(*iid, reinterpret_cast<void**>(&other)), S_OK);
            IUnknown* back = nullptr;
            ASSERT_EQ(other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
            EXPECT_EQ(back, unknown) << c.name;
            back->Release();
            other->Release();
        }
        EXPECT_EQ(unknown->Release(), 0u);

        // The interface the object was asked for at creation is answered the same way.
        IKivIOUnit* unit = nullptr;
        ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&unit)),
                  S_OK);
        IUnknown* identity = nullptr;
        ASSERT_EQ(unit->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(unit));
        identity->Release();
        unit->Release();
        cf->Release();
    }
}

TEST_F(Creation, AggregatedObjectDelegatesToTheOuterObject) {
    for (size_t level = 0; level < 3; ++level) {
        const KivClassInfo& c = kKivClasses[level];
        SCOPED_TRACE(c.name);
        IClassFactory* cf = module.Factory(*c.clsid);
        ASSERT_NE(cf, nullptr);
        auto outer_ = std::make_unique<OuterObject>();
        OuterObject& outer = *outer_;
        ASSERT_EQ(cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
                  S_OK);
        cf->Release();
        ASSERT_NE(outer.inner, nullptr);
        // Making the aggregate took no reference on the outer object.
        EXPECT_EQ(outer.m_dwRef, 0);
        EXPECT_EQ(module.CanUnloadNow(), S_FALSE);

        // The non-delegating unknown answers IUnknown with itself, the rest from the map.
        CheckQueryTable(outer.inner, level, true, c.name);
        EXPECT_EQ(outer.m_dwRef, 0) << "the queries left references on the outer object";

        // The inner's interfaces count on the outer object and answer its identity.
        IKivIOUnit* unit = nullptr;
        ASSERT_EQ(outer.QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit)), S_OK);
        EXPECT_EQ(outer.m_dwRef, 1);
        unit->AddRef();
        EXPECT_EQ(outer.m_dwRef, 2);
        unit->Release();
        EXPECT_EQ(outer.m_dwRef, 1);
        IUnknown* identity = nullptr;
        ASSERT_EQ(unit->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        identity->Release();
        // A query through the inner's interface goes to the outer object.
        int before = outer.delegatedQueries;
        IKivHelperBase* helper = nullptr;
        ASSERT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)),
                  S_OK);
        EXPECT_EQ(outer.delegatedQueries, before + 1);
        helper->Release();
        unit->Release();
        EXPECT_EQ(outer.m_dwRef, 0);

        // The outer object's end releases the inner, which then dies.
        outer_.reset();
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
    }
}

using Unloading = ServerTest;

TEST_F(Unloading, LivingObjectsHoldTheModule) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit3);
    ASSERT_NE(cf, nullptr);
    IKivIOUnit3* a = nullptr;
    IKivIOUnit* b = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit3, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&b)), S_OK);
    cf->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    a->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the second object still lives";
    b->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// The module keeps its class objects without being held by them; a client that keeps one
// holds the module, however many times it asked.
TEST_F(Unloading, HeldClassObjectsHoldTheModule) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    IClassFactory* again = module.Factory(CLSID_KivIOUnit);
    ASSERT_EQ(again, cf);
    again->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    cf->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    // Two classes' objects held at once.
    IClassFactory* one = module.Factory(CLSID_KivIOUnit);
    IClassFactory* two = module.Factory(CLSID_KivIOUnit2);
    ASSERT_TRUE(one && two);
    one->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    two->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(Unloading, LockServerHoldsTheModuleUntilBalanced) {
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit2);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    cf->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    cf = module.Factory(CLSID_KivIOUnit2);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "one lock is still taken";
    cf = module.Factory(CLSID_KivIOUnit2);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// An enumerator outlives the object that made it, and holds the module while it lives.
TEST_F(Unloading, LivingEnumeratorsHoldTheModule) {
    KivFakeController fake;
    IClassFactory* cf = module.Factory(CLSID_KivIOUnit);
    ASSERT_NE(cf, nullptr);
    IKivIOUnit* unit = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&unit)), S_OK);
    cf->Release();
    KivBstr address(u"/ctrl/IOSYSTEM/IOBUSES/bus/unit");
    ASSERT_EQ(unit->Init(address.Get()), S_OK);

    VARIANT answer;
    VariantInit(&answer);
    answer.vt = VT_BSTR;
    answer.bstrVal = KivAllocBstr(u"-noelts,all,mark,cc 2,1,7,0\t1;2\t3;4\t");
    KivRetrievalParams ret{};
    IEnumKivUnitData* e = nullptr;
    HRESULT hr = unit->UnpackData(&answer, &ret, &e);
    VariantClear(&answer);
    unit->Release();
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    IEnumKivUnitData* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    e->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the clone still lives";
    clone->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// Many threads asking a freshly loaded module for one class object all get the one object.
TEST(ClassObjectCreation, ConcurrentFirstRequestsShareOneObject) {
    KivServerModule module;
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.CanUnloadNow(), S_OK);
    constexpr int kThreads = 8;
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::vector<HRESULT> status(kThreads, E_FAIL);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            status[i] = module.GetClassObject(CLSID_KivIOUnit2, IID_IUnknown,
                                              reinterpret_cast<void**>(&got[i]));
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(status[i], S_OK);
        EXPECT_EQ(got[i], got[0]);
    }
    for (IUnknown* p : got)
        if (p)
            p->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// The module is initialised when it is loaded and torn down when it is unloaded, so a
// second load serves as the first did.
TEST(ModuleLoading, ReloadedModuleServesAgain) {
    KivComApartment com;
    for (int round = 0; round < 2; ++round) {
        KivServerModule module;
        ASSERT_TRUE(module.Loaded());
        IClassFactory* cf = module.Factory(CLSID_KivIOUnit3);
        ASSERT_NE(cf, nullptr) << "round " << round;
        IKivIOUnit3* unit = nullptr;
        EXPECT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit3, reinterpret_cast<void**>(&unit)),
                  S_OK);
        if (unit)
            unit->Release();
        cf->Release();
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
    }
}

#if !defined(_WIN32)
// On POSIX the platform library counts allocations for every module, so a creation can be
// failed at each of its allocations in turn: each failure leaves no object and the module
// free, until one round needs no more than it is given.
TEST_F(Creation, FailedAllocationsLeaveNothingBehind) {
    for (const KivClassInfo& c : kKivClasses) {
        for (bool aggregated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (aggregated ? " aggregated" : " plain"));
            IClassFactory* cf = module.Factory(*c.clsid);
            ASSERT_NE(cf, nullptr);
            bool created = false;
            for (long nth = 1; nth <= 32 && !created; ++nth) {
                OuterObject outer;
                void* p = reinterpret_cast<void*>(1);
                HRESULT hr;
                {
                    KivFaultScope fault(nth, false);
                    hr = cf->CreateInstance(aggregated ? &outer : nullptr,
                                            aggregated ? IID_IUnknown : IID_IKivIOUnit, &p);
                }
                if (hr == S_OK) {
                    created = true;
                    static_cast<IUnknown*>(p)->Release();
                    continue;
                }
                EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << nth;
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(outer.m_dwRef, 0);
                cf->Release();
                EXPECT_EQ(module.CanUnloadNow(), S_OK) << "allocation " << nth << " left something";
                cf = module.Factory(*c.clsid);
                ASSERT_NE(cf, nullptr);
            }
            EXPECT_TRUE(created);
            cf->Release();
        }
    }
}
#endif

#if defined(_WIN32)
// What the module file carries for the system: exports, imports and resources.

const IMAGE_NT_HEADERS* NtHeaders(HMODULE h) {
    auto base = reinterpret_cast<const BYTE*>(h);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

TEST(ModuleFile, ExportsExactlyTheFourEntryPoints) {
    KivServerModule module;
    ASSERT_TRUE(module.Loaded());
    auto base = reinterpret_cast<const BYTE*>(module.Handle());
    const IMAGE_DATA_DIRECTORY& dir =
        NtHeaders(module.Handle())->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::set<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        found.insert(reinterpret_cast<const char*>(base + names[i]));
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    EXPECT_EQ(found, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject",
                                            "DllRegisterServer", "DllUnregisterServer"}));
}

// No run time of a compiler or a class library: the module loads wherever Windows runs.
TEST(ModuleFile, ImportsSystemLibrariesOnly) {
    KivServerModule module;
    ASSERT_TRUE(module.Loaded());
    auto base = reinterpret_cast<const BYTE*>(module.Handle());
    const IMAGE_DATA_DIRECTORY& dir =
        NtHeaders(module.Handle())->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const std::set<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll",
                                          "ole32.dll",    "oleaut32.dll", "user32.dll"};
    for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name; ++d) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        for (char& ch : name)
            ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        EXPECT_TRUE(system.count(name)) << name;
    }
}

std::string Resource(HMODULE h, LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(h, name, type);
    if (!r)
        return std::string();
    HGLOBAL g = LoadResource(h, r);
    const char* data = static_cast<const char*>(LockResource(g));
    return data ? std::string(data, SizeofResource(h, r)) : std::string();
}

TEST(ModuleFile, CarriesScriptTypeLibraryNameAndManifest) {
    KivServerModule module;
    ASSERT_TRUE(module.Loaded());
    HMODULE h = module.Handle();
    std::string script = Resource(h, L"REGISTRY", MAKEINTRESOURCEW(101));
    EXPECT_NE(script.find("%MODULE%"), std::string::npos);
    EXPECT_EQ(Resource(h, L"TYPELIB", MAKEINTRESOURCEW(1)).substr(0, 4), "MSFT");
    WCHAR name[64] = {};
    EXPECT_EQ(LoadStringW(h, 100, name, 64), 9);
    EXPECT_EQ(KivText16(name), KivText16(L"KivIOUnit"));
    // The manifest asks for the caller's rights and names no side-by-side assembly: one
    // that is absent would keep the module from loading.
    std::string manifest = Resource(h, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(2));
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_EQ(manifest.find("dependency"), std::string::npos);
    EXPECT_EQ(manifest.find("assemblyIdentity"), std::string::npos);
}

TEST(ModuleFile, VersionMarksItSelfRegistering) {
    KivText16 file = KivModuleFile();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));
    struct Entry {
        const wchar_t* key;
        const wchar_t* value;
    };
    const Entry entries[] = {
        {L"FileDescription", L"KivIOUnit Module"},
        {L"InternalName", L"KivIOUnit"},
        {L"OriginalFilename", L"KivIOUnit.DLL"},
        {L"OLESelfRegister", L""},
    };
    for (const Entry& e : entries) {
        KivText16 path = KivText16(L"\\StringFileInfo\\040904B0\\") + e.key;
        void* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), &value, &length)) << KivNarrow(e.key);
        EXPECT_EQ(KivText16(static_cast<const wchar_t*>(value)), KivText16(e.value))
            << KivNarrow(e.key);
    }
}
#endif

} // namespace
