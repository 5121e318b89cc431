// Objects of the layer as COM clients see them: creation, QueryInterface rules, reference
// counts, destruction, aggregation and the class factory.
#include "atl_test_support.h"

namespace {

// A pointer value that no call may leave behind in an out-parameter.
void* const kGarbage = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5A5A5A50));

// Start value for a typed out-pointer. A test that still finds it afterwards knows the call
// neither wrote nor cleared the pointer. It must never be called through.
template <class T> T* Garbage() {
    return static_cast<T*>(kGarbage);
}

// EXPECT is used because gtest's ASSERT needs a function that returns void. A failed lookup is
// therefore recorded and cf is still returned. The factory holds a module lock while it lives, so
// lock counts read beside it include that one.
CComPtr<IClassFactory> ClassFactory(REFCLSID clsid) {
    CComPtr<IClassFactory> cf;
    EXPECT_EQ(S_OK,
              _Module.GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&cf)));
    return cf;
}

// ---------------------------------------------------------------------------------------
// Creation and its failures, through each way an object comes into being.

enum class Path { ObjectCreateInstance, FactoryPlain, FactoryAggregated };

// The result becomes part of a gtest name, where only letters, digits and underscores are allowed.
// A new Path needs its own case here, since the fallback is not a valid name.
const char* PathName(Path p) {
    switch (p) {
    case Path::ObjectCreateInstance:
        return "ObjectCreateInstance";
    case Path::FactoryPlain:
        return "FactoryPlain";
    case Path::FactoryAggregated:
        return "FactoryAggregated";
    }
    return "?";
}

// Makes one object of CAtlTestObject by the path, with the class factory obtained before
// anything is armed; the result is released again. Reports the status and whether the
// out-pointer was left null.
struct Creation {
    // No test expects this value, so a Creation that was never filled in cannot pass for a success
    // or for an expected failure.
    HRESULT hr = E_UNEXPECTED;
    bool outNull = false;
};

class Creator {
public:
    explicit Creator(Path path) : m_path(path) {
        if (path != Path::ObjectCreateInstance)
            m_cf = ClassFactory(CLSID_AtlTestObject);
    }
    ~Creator() {
        if (m_outer)
            m_outer->Release();
    }

    // The object is made and given up within one call, so a caller can compare the lock count and
    // the destroyed counter right after it. Creator can be used for several creations in a row.
    Creation Create() {
        Creation c;
        switch (m_path) {
        case Path::ObjectCreateInstance: {
            CComObject<CAtlTestObject>* p = Garbage<CComObject<CAtlTestObject>>();
            c.hr = CComObject<CAtlTestObject>::CreateInstance(&p);
            c.outNull = p == nullptr;
            if (SUCCEEDED(c.hr) && p) {
                // CreateInstance hands the object out with count 0. The pair takes it to 1 and
                // back to 0, which destroys it; Release alone would start from 0 and go below.
                p->AddRef();
                p->Release();
            }
            break;
        }
        case Path::FactoryPlain: {
            IAtlTestFirst* p = Garbage<IAtlTestFirst>();
            c.hr = m_cf->CreateInstance(nullptr, __uuidof(IAtlTestFirst),
                                        reinterpret_cast<void**>(&p));
            c.outNull = p == nullptr;
            // Here the count is already 1 on the caller's behalf, so one Release destroys the
            // object.
            if (SUCCEEDED(c.hr) && p)
                p->Release();
            break;
        }
        case Path::FactoryAggregated: {
            // EachFailedAllocationLeavesNothing expects 2 counted steps on this path too, so the
            // allocation of the outer object must stay out of the fault count.
            m_outer = new CAtlTestOuter;
            m_outer->inner = Garbage<IUnknown>();
            c.hr = m_cf->CreateInstance(m_outer, IID_IUnknown,
                                        reinterpret_cast<void**>(&m_outer->inner));
            // Read before inner is cleared below; read afterwards it would be true for each
            // failure, whatever the factory had left there. The clearing is needed because the
            // outer releases its inner when it goes away, and a leftover garbage value would then
            // be called through.
            c.outNull = m_outer->inner == nullptr;
            if (FAILED(c.hr))
                m_outer->inner = nullptr;
            m_outer->Release();
            m_outer = nullptr;
            break;
        }
        }
        return c;
    }

private:
    Path m_path;
    CComPtr<IClassFactory> m_cf;
    CAtlTestOuter* m_outer = nullptr;
};

class CreationPathTest : public AtlModuleTest, public ::testing::WithParamInterface<Path> {};

TEST_P(CreationPathTest, SucceedsWithProtectedFinalConstructAndDestroysOnce) {
    Creator creator(GetParam());
    // Taken after the Creator exists, so the lock of its factory is in both readings and cancels
    // out.
    LONG before = _Module.GetLockCount();
    Creation c = creator.Create();
    EXPECT_EQ(S_OK, c.hr);
    EXPECT_FALSE(c.outNull);
    // The count was raised by one around FinalConstruct (the aggregate's own count).
    if (GetParam() != Path::FactoryAggregated) {
        // Without that raise, an AddRef and Release pair inside FinalConstruct would take the
        // count from 0 to 1 and back to 0, and the object would be destroyed while still being
        // built.
        EXPECT_EQ(1, Control().countInFinalConstruct);
    }
    EXPECT_EQ(1, Control().destroyed);
    EXPECT_EQ(before, _Module.GetLockCount());
}

// Every counted allocation and lock initialisation of a creation, failed in turn, gives
// E_OUTOFMEMORY, leaves no object and the lock count as it was.
TEST_P(CreationPathTest, EachFailedAllocationLeavesNothing) {
    Creator creator(GetParam());
    // A trial run with nothing armed. KivFaultCount then tells how many steps one creation takes,
    // and each of these is failed in turn below.
    KivFaultDisarm();
    ASSERT_EQ(S_OK, creator.Create().hr);
    long steps = KivFaultCount();
    // the object and its lock
    ASSERT_EQ(2, steps);
    for (long n = 1; n <= steps; ++n) {
        SCOPED_TRACE(n);
        LONG before = _Module.GetLockCount();
        // Read anew in each round, because the trial run and the round for n = 2 both destroy an
        // object. With n = 1 the object's own allocation fails and the counter stays; with n = 2
        // the lock fails after construction and it rises by one.
        LONG destroyedBefore = Control().destroyed;
        Creation c;
        {
            KivFaultScope fault(n, false);
            c = creator.Create();
        }
        EXPECT_EQ(E_OUTOFMEMORY, c.hr);
        EXPECT_TRUE(c.outNull);
        EXPECT_EQ(0, Control().live);
        EXPECT_EQ(before, _Module.GetLockCount());
        // a constructed object was destroyed again; an unallocated one never existed
        EXPECT_EQ(n == 1 ? destroyedBefore : destroyedBefore + 1, Control().destroyed);
    }
}

// One way for a creation step to fail. Whatever the constructor raises is reported as
// E_OUTOFMEMORY, and destroyed is 0 because C++ runs no destructor for an object whose constructor
// threw. A status from FinalConstruct comes through unchanged, and by then the object is complete,
// so it is destroyed once.
struct StepFailure {
    const char* name;
    CtorFailure ctor;
    HRESULT finalConstruct;
    HRESULT expected;
    LONG destroyed; // the object was constructed and destroyed again
};

const StepFailure kStepFailures[] = {
    {"ctor raises CAtlException", CtorFailure::AtlException, S_OK, E_OUTOFMEMORY, 0},
    {"ctor raises std exception", CtorFailure::StdException, S_OK, E_OUTOFMEMORY, 0},
    {"ctor raises int", CtorFailure::Integer, S_OK, E_OUTOFMEMORY, 0},
    {"FinalConstruct E_ABORT", CtorFailure::None, E_ABORT, E_ABORT, 1},
    {"FinalConstruct E_INVALIDARG", CtorFailure::None, E_INVALIDARG, E_INVALIDARG, 1},
};

TEST_P(CreationPathTest, FailedStepReturnsItsStatusAndLeavesNothing) {
    Creator creator(GetParam());
    for (const StepFailure& f : kStepFailures) {
        SCOPED_TRACE(f.name);
        // The rows compare absolute numbers, so the counter starts from 0 in each. Both failure
        // switches are set in each row as well; otherwise the last constructor failure would still
        // be active in the FinalConstruct rows and hide them.
        Control().destroyed = 0;
        Control().ctorFailure = f.ctor;
        Control().finalConstructResult = f.finalConstruct;
        LONG before = _Module.GetLockCount();
        Creation c = creator.Create();
        EXPECT_EQ(f.expected, c.hr);
        EXPECT_TRUE(c.outNull);
        EXPECT_EQ(0, Control().live);
        EXPECT_EQ(f.destroyed, Control().destroyed);
        EXPECT_EQ(before, _Module.GetLockCount());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CreationPathTest,
                         ::testing::Values(Path::ObjectCreateInstance, Path::FactoryPlain,
                                           Path::FactoryAggregated),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             // Gives names such as
                             // Paths/CreationPathTest.EachFailedAllocationLeavesNothing/FactoryPlain,
                             // so a failing path can be read from the report and picked with a
                             // filter.
                             return PathName(info.param);
                         });

// The zeros show that the pointer is checked before anything is made: an object made and then
// thrown away would leave destroyed at 1.
TEST_F(AtlModuleTest, CreateInstanceRefusesNullOutPointer) {
    EXPECT_EQ(E_POINTER, CComObject<CAtlTestObject>::CreateInstance(nullptr));
    EXPECT_EQ(0, Control().destroyed);
    EXPECT_EQ(0, _Module.GetLockCount());
}

TEST_F(AtlModuleTest, NewObjectHasCountZeroAndHoldsTheModuleUntilDestroyed) {
    CComObject<CAtlTestObject>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CAtlTestObject>::CreateInstance(&p));
    // The module lock belongs to the object's lifetime and not to its reference count, which is
    // still 0 here. The module therefore may not unload although nobody holds a reference yet.
    EXPECT_EQ(1, _Module.GetLockCount());
    EXPECT_EQ(S_FALSE, _Module.DllCanUnloadNow());
    EXPECT_EQ(1u, p->AddRef());
    EXPECT_EQ(0u, p->Release());
    EXPECT_EQ(1, Control().destroyed);
    EXPECT_EQ(0, _Module.GetLockCount());
    EXPECT_EQ(S_OK, _Module.DllCanUnloadNow());
}

// ---------------------------------------------------------------------------------------
// QueryInterface and reference counts of a plain object

class PlainObjectTest : public AtlModuleTest {
protected:
    void SetUp() override {
        AtlModuleTest::SetUp();
        CComObject<CAtlTestObject>* p = nullptr;
        ASSERT_EQ(S_OK, CComObject<CAtlTestObject>::CreateInstance(&p));
        // The new object has count 0, and this query raises it to 1, so m_unk is its only owner
        // and its release destroys the object.
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&m_unk)));
    }
    void TearDown() override {
        // Must come before the base TearDown. The holder's own destructor runs only after
        // TearDown, and the object would then outlive the fixture's module clean-up.
        m_unk.Release();
        AtlModuleTest::TearDown();
    }
    CComPtr<IUnknown> m_unk;
};

// The identity test pairs each of these with each, itself included: 3 by 3 gives 9 rounds.
const IID* const kAnswered[] = {&IID_IUnknown, &__uuidof(IAtlTestFirst), &__uuidof(IAtlTestSecond)};

// From every interface, every answered identifier: the same IUnknown behind each
// (identity), the pointer itself for its own identifier (reflexive), the way back gives
// the pointer it started from (symmetric); chains of these stay on one object (transitive).
TEST_F(PlainObjectTest, QueryInterfaceFollowsTheIdentityRules) {
    for (const IID* from : kAnswered) {
        for (const IID* to : kAnswered) {
            // New holders for each pair. Writing through the address of a holder that is still
            // full would lose the reference in it. IUnknown holders can take any of the interfaces
            // because each of them begins with IUnknown's methods, and the raw pointers are
            // compared without a cast that could adjust them.
            CComPtr<IUnknown> a, b, back, unkOfB;
            ASSERT_EQ(S_OK, m_unk->QueryInterface(*from, reinterpret_cast<void**>(&a)));
            CComPtr<IUnknown> again;
            ASSERT_EQ(S_OK, a->QueryInterface(*from, reinterpret_cast<void**>(&again)));
            EXPECT_EQ(a.p, again.p);
            ASSERT_EQ(S_OK, a->QueryInterface(*to, reinterpret_cast<void**>(&b)));
            ASSERT_EQ(S_OK, b->QueryInterface(*from, reinterpret_cast<void**>(&back)));
            EXPECT_EQ(a.p, back.p);
            ASSERT_EQ(S_OK, b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unkOfB)));
            EXPECT_EQ(m_unk.p, unkOfB.p);
        }
    }
    // The first map entry answers IUnknown.
    CComPtr<IAtlTestFirst> first;
    ASSERT_EQ(S_OK,
              m_unk->QueryInterface(__uuidof(IAtlTestFirst), reinterpret_cast<void**>(&first)));
    EXPECT_EQ(static_cast<IUnknown*>(first.p), m_unk.p);
    LONG v = 0;
    // The calls check that each pointer leads to its own interface: a pointer to the wrong base
    // would show up as the wrong value, 2 in place of 1 or the reverse.
    EXPECT_EQ(S_OK, first->GetFirst(&v));
    EXPECT_EQ(1, v);
    CComPtr<IAtlTestSecond> second;
    ASSERT_EQ(S_OK, first.QueryInterface(&second));
    EXPECT_EQ(S_OK, second->GetSecond(&v));
    EXPECT_EQ(2, v);
}

// The count starts at 1 for m_unk. The query for first makes it 2, AddRef 3, the query for second
// 4 and AddRef 5. The four releases bring it back to 1, whichever interface they go through.
TEST_F(PlainObjectTest, OneCountForAllInterfacesWithTheNewCountReturned) {
    EXPECT_EQ(1u, RefCount(m_unk));
    IAtlTestFirst* first = nullptr;
    IAtlTestSecond* second = nullptr;
    ASSERT_EQ(S_OK,
              m_unk->QueryInterface(__uuidof(IAtlTestFirst), reinterpret_cast<void**>(&first)));
    EXPECT_EQ(3u, first->AddRef());
    ASSERT_EQ(S_OK,
              first->QueryInterface(__uuidof(IAtlTestSecond), reinterpret_cast<void**>(&second)));
    EXPECT_EQ(5u, second->AddRef());
    EXPECT_EQ(4u, second->Release());
    EXPECT_EQ(3u, second->Release());
    EXPECT_EQ(2u, first->Release());
    EXPECT_EQ(1u, first->Release());
    EXPECT_EQ(0, Control().destroyed);
    // the last release through any interface destroys the object
    IUnknown* unk = m_unk.Detach();
    // Detach moved the fixture's reference into unk, so TearDown finds an empty holder and does
    // not touch the destroyed object. From 1 the query goes to 2, unk->Release() to 1 and
    // second->Release() to 0.
    ASSERT_EQ(S_OK,
              unk->QueryInterface(__uuidof(IAtlTestSecond), reinterpret_cast<void**>(&second)));
    unk->Release();
    EXPECT_EQ(0, Control().destroyed);
    EXPECT_EQ(0u, second->Release());
    EXPECT_EQ(1, Control().destroyed);
}

// Calls on the count during destruction must not start a second destruction.
TEST_F(AtlModuleTest, CountDuringDestructionIsGuarded) {
    Control().touchCountInFinalRelease = true;
    CComObject<CAtlTestObject>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CAtlTestObject>::CreateInstance(&p));
    p->AddRef();
    // The caller still sees 0 and not the guard value.
    EXPECT_EQ(0u, p->Release());
    // An AddRef that returns 0xC0000002 started from 0xC0000001, which is -(LONG_MAX / 2) as a
    // LONG. The count is parked there during destruction, so a matching Release returns to that
    // value and does not reach 0 a second time.
    EXPECT_EQ(0xC0000002u, Control().addRefInFinalRelease);
    EXPECT_EQ(1, Control().destroyed);
    EXPECT_EQ(0, _Module.GetLockCount());
}

// ---------------------------------------------------------------------------------------
// Unknown identifiers and null out-pointers, on every kind of object

class QueryRefusalTest : public AtlModuleTest {};

TEST_F(QueryRefusalTest, UnknownIdentifierAndNullOutPointer) {
    CComPtr<IClassFactory> cf = ClassFactory(CLSID_AtlTestObject);
    CComPtr<IUnknown> plain;
    ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&plain)));
    CAtlTestOuter* outer = new CAtlTestOuter;
    ASSERT_EQ(S_OK,
              cf->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&outer->inner)));
    CComPtr<IUnknown> contained;
    ASSERT_EQ(S_OK, outer->QueryInterface(__uuidof(IAtlTestSecond),
                                          reinterpret_cast<void**>(&contained)));

    // One kind of object with an identifier that its interface map does not hold. The last row
    // shows that a class factory does not answer for the interfaces of the objects it makes.
    struct Case {
        const char* name;
        IUnknown* object;
        const IID* refused;
    };
    const Case cases[] = {
        {"plain object", plain, &IID_AtlTestNobody},
        {"aggregate's own unknown", outer->inner, &IID_AtlTestNobody},
        {"contained object's interface", contained, &IID_AtlTestNobody},
        {"class factory", cf, &IID_AtlTestNobody},
        {"class factory, object's interface", cf, &__uuidof(IAtlTestFirst)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared again after both refusals: a refused query must not leave a reference behind.
        // For the contained interface this reads the outer's count, for the aggregate's own
        // unknown the inner one.
        ULONG count = RefCount(c.object);
        void* p = kGarbage;
        EXPECT_EQ(E_NOINTERFACE, c.object->QueryInterface(*c.refused, &p));
        EXPECT_EQ(nullptr, p);
        // IUnknown is an identifier that each of these objects answers, so only the null pointer
        // can be the reason for the refusal.
        EXPECT_EQ(E_POINTER, c.object->QueryInterface(IID_IUnknown, nullptr));
        EXPECT_EQ(count, RefCount(c.object));
    }
    // This reference counts on the outer object. Once it is gone, outer->Release() is the last one
    // and destroys the outer together with its inner.
    contained.Release();
    outer->Release();
}

// ---------------------------------------------------------------------------------------
// Aggregation with a real outer object

class AggregationTest : public AtlModuleTest {
protected:
    // Afterwards the outer has one reference, held by m_outer, and the inner has one of its own,
    // held by m_outer->inner. The factory is released on return, so the only module lock left is
    // the inner object's.
    void SetUp() override {
        AtlModuleTest::SetUp();
        CComPtr<IClassFactory> cf = ClassFactory(CLSID_AtlTestObject);
        m_outer = new CAtlTestOuter;
        // An aggregate may be asked only for IUnknown at creation. What comes back is its own
        // unknown, the one interface that does not delegate, and it is how the outer controls the
        // inner's lifetime.
        ASSERT_EQ(S_OK, cf->CreateInstance(m_outer, IID_IUnknown,
                                           reinterpret_cast<void**>(&m_outer->inner)));
        ASSERT_NE(nullptr, m_outer->inner);
    }
    void TearDown() override {
        // Null when a test has already given up the last reference, or when SetUp stopped before
        // making the outer.
        if (m_outer)
            m_outer->Release();
        AtlModuleTest::TearDown();
    }
    CAtlTestOuter* m_outer = nullptr;
};

// The inner count goes from 1 to 2 with the query, to 3 with AddRef, then back to 2 and 1. The
// outer's refs stay at 1 throughout, so none of these calls was delegated.
TEST_F(AggregationTest, OwnUnknownAnswersIUnknownWithItselfAndCountsOnItsOwn) {
    IUnknown* inner = m_outer->inner;
    EXPECT_NE(static_cast<IUnknown*>(m_outer), inner);
    IUnknown* self = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)));
    EXPECT_EQ(inner, self);
    EXPECT_EQ(1, m_outer->refs);
    EXPECT_EQ(3u, inner->AddRef());
    EXPECT_EQ(2u, inner->Release());
    EXPECT_EQ(1u, self->Release());
    EXPECT_EQ(1, m_outer->refs);
    EXPECT_EQ(1, _Module.GetLockCount());
}

// Traces the outer's refs: 1 at the start, 2 after the query for first, 3 and 2 for the AddRef and
// Release pair, 3 with unk and 4 with second. The three releases at the end bring it back to 1.
TEST_F(AggregationTest, InterfacesDelegateToTheOuterObject) {
    IAtlTestFirst* first = nullptr;
    ASSERT_EQ(S_OK,
              m_outer->QueryInterface(__uuidof(IAtlTestFirst), reinterpret_cast<void**>(&first)));
    EXPECT_EQ(2, m_outer->refs);
    // AddRef and Release of the contained object's interfaces reach the outer object
    EXPECT_EQ(3u, first->AddRef());
    EXPECT_EQ(3, m_outer->refs);
    EXPECT_EQ(2u, first->Release());
    // its IUnknown is the outer's, and other interfaces come through the outer
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)));
    EXPECT_EQ(static_cast<IUnknown*>(m_outer), unk);
    IAtlTestSecond* second = nullptr;
    ASSERT_EQ(S_OK,
              first->QueryInterface(__uuidof(IAtlTestSecond), reinterpret_cast<void**>(&second)));
    EXPECT_EQ(4, m_outer->refs);
    LONG v = 0;
    EXPECT_EQ(S_OK, second->GetSecond(&v));
    EXPECT_EQ(2, v);
    // the aggregate's own count did not move
    EXPECT_EQ(1u, RefCount(m_outer->inner));
    second->Release();
    unk->Release();
    first->Release();
    EXPECT_EQ(1, m_outer->refs);
    EXPECT_EQ(0, Control().destroyed);
}

// The outer starts at 1 and goes to 2 with first. Its own Release leaves 1, so both objects live
// on through the inner's interface alone.
TEST_F(AggregationTest, ReleasingTheOuterDestroysTheInnerOnce) {
    IAtlTestFirst* first = nullptr;
    ASSERT_EQ(S_OK,
              m_outer->QueryInterface(__uuidof(IAtlTestFirst), reinterpret_cast<void**>(&first)));
    EXPECT_EQ(1u, m_outer->Release());
    EXPECT_EQ(0, Control().destroyed);
    // Delegated to the outer, whose count reaches 0. The outer is thus destroyed, and the inner
    // with it, from within a call made on an interface of the inner.
    EXPECT_EQ(0u, first->Release());
    // The outer no longer exists, and TearDown would otherwise release it again.
    m_outer = nullptr;
    EXPECT_EQ(1, Control().destroyed);
    EXPECT_EQ(0, Control().live);
    EXPECT_EQ(0, _Module.GetLockCount());
}

// ---------------------------------------------------------------------------------------
// The class factory's rules

struct FactoryCase {
    const char* name;
    const CLSID* clsid;
    // Whether the factory is given an outer object, that is, whether aggregation is asked for.
    bool outer;
    const IID* iid;
    HRESULT expected;
    LONG constructed; // objects that came into being (and are gone again at the end)
};

// A refused aggregation constructs nothing, while an interface that is not answered shows only
// when the finished object is queried, so that row has E_NOINTERFACE and 1. With an outer, the
// aggregation rule comes first: an unknown interface gives CLASS_E_NOAGGREGATION and not
// E_NOINTERFACE.
const FactoryCase kFactoryCases[] = {
    {"plain, interface", &CLSID_AtlTestObject, false, &__uuidof(IAtlTestFirst), S_OK, 1},
    {"plain, IUnknown", &CLSID_AtlTestObject, false, &IID_IUnknown, S_OK, 1},
    {"plain, unknown interface", &CLSID_AtlTestObject, false, &IID_AtlTestNobody, E_NOINTERFACE, 1},
    {"aggregated, IUnknown", &CLSID_AtlTestObject, true, &IID_IUnknown, S_OK, 1},
    {"aggregated, interface", &CLSID_AtlTestObject, true, &__uuidof(IAtlTestFirst),
     CLASS_E_NOAGGREGATION, 0},
    {"aggregated, unknown interface", &CLSID_AtlTestObject, true, &IID_AtlTestNobody,
     CLASS_E_NOAGGREGATION, 0},
    {"not aggregatable, plain", &CLSID_AtlTestNoAgg, false, &__uuidof(IAtlTestFirst), S_OK, 1},
    {"not aggregatable, aggregated", &CLSID_AtlTestNoAgg, true, &IID_IUnknown,
     CLASS_E_NOAGGREGATION, 0},
};

TEST_F(AtlModuleTest, ClassFactoryCreateInstanceRules) {
    for (const FactoryCase& f : kFactoryCases) {
        SCOPED_TRACE(f.name);
        Control().destroyed = 0;
        // Obtained anew for each row and released at its end, so each row can check that the lock
        // count returns to 0.
        CComPtr<IClassFactory> cf = ClassFactory(*f.clsid);
        ASSERT_TRUE(cf);
        CAtlTestOuter* outer = f.outer ? new CAtlTestOuter : nullptr;
        IUnknown* made = Garbage<IUnknown>();
        HRESULT hr = cf->CreateInstance(outer, *f.iid, reinterpret_cast<void**>(&made));
        EXPECT_EQ(f.expected, hr);
        if (FAILED(hr)) {
            EXPECT_EQ(nullptr, made);
        } else {
            ASSERT_NE(nullptr, made);
            EXPECT_EQ(1u, RefCount(made));
            // the class object held by us and the object
            EXPECT_EQ(2, _Module.GetLockCount());
            // An aggregate's own unknown is handed to the outer, which releases it when it is
            // destroyed. A plain object has no such owner and is released directly.
            if (outer)
                outer->inner = made;
            else
                made->Release();
        }
        if (outer)
            outer->Release();
        EXPECT_EQ(0, Control().live);
        // With nothing left alive and the counter reset at the top of the row, the number
        // destroyed equals the number constructed.
        EXPECT_EQ(f.constructed, Control().destroyed);
        cf.Release();
        EXPECT_EQ(0, _Module.GetLockCount());
    }
}

TEST_F(AtlModuleTest, ClassFactoryRefusesNullOutPointer) {
    CComPtr<IClassFactory> cf = ClassFactory(CLSID_AtlTestObject);
    EXPECT_EQ(E_POINTER, cf->CreateInstance(nullptr, IID_IUnknown, nullptr));
    CAtlTestOuter* outer = new CAtlTestOuter;
    // With an outer and an identifier other than IUnknown, a valid pointer would give
    // CLASS_E_NOAGGREGATION. E_POINTER shows that the null check comes before that rule.
    EXPECT_EQ(E_POINTER, cf->CreateInstance(outer, __uuidof(IAtlTestFirst), nullptr));
    outer->Release();
    EXPECT_EQ(0, Control().destroyed);
}

TEST_F(AtlModuleTest, LockServerRaisesAndLowersTheLockCount) {
    CComPtr<IClassFactory> cf = ClassFactory(CLSID_AtlTestObject);
    // This is 1, the factory's own lock. Two LockServer calls make it 3, and releasing the factory
    // leaves 2, so the module stays loaded with no object alive.
    LONG held = _Module.GetLockCount();
    EXPECT_EQ(S_OK, cf->LockServer(TRUE));
    EXPECT_EQ(S_OK, cf->LockServer(TRUE));
    EXPECT_EQ(held + 2, _Module.GetLockCount());
    cf.Release();
    EXPECT_EQ(2, _Module.GetLockCount());
    EXPECT_EQ(S_FALSE, _Module.DllCanUnloadNow());
    cf = ClassFactory(CLSID_AtlTestObject);
    // Locks taken through the first factory are undone through another one, because they are
    // counted in the module and not in the factory. The count goes from 3 to 2 to 1, and the
    // release of the factory makes it 0.
    EXPECT_EQ(S_OK, cf->LockServer(FALSE));
    EXPECT_EQ(S_OK, cf->LockServer(FALSE));
    cf.Release();
    EXPECT_EQ(0, _Module.GetLockCount());
    EXPECT_EQ(S_OK, _Module.DllCanUnloadNow());
}

} // namespace

// ---------------------------------------------------------------------------------------
// Interface map entries that decide at query time, and objects that live in a scope.

namespace {

// IAtlTestFirst always; IAtlTestSecond only while `second` says so (a refusal ends the
// search, so the plain entry behind it is never reached); every other identifier is seen
// by the blind entry, which records it and lets the search go on.
class CAtlTestHooks : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                      public IAtlTestFirst,
                      public IAtlTestSecond {
public:
    // The entries are tried from top to bottom, so their order is part of what is tested. The
    // first one also answers IUnknown.
    BEGIN_COM_MAP(CAtlTestHooks)
    COM_INTERFACE_ENTRY(IAtlTestFirst)
    COM_INTERFACE_ENTRY_FUNC(__uuidof(IAtlTestSecond), 0, Second)
    COM_INTERFACE_ENTRY_FUNC_BLIND(7, Blind)
    COM_INTERFACE_ENTRY(IAtlTestSecond)
    END_COM_MAP()

    static HRESULT WINAPI Second(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
        auto* self = static_cast<CAtlTestHooks*>(pv);
        // *ppv is left as it came in, so the null that the test finds after a refusal was written
        // by the map's search.
        if (!self->second)
            return E_NOINTERFACE;
        *ppv = static_cast<IAtlTestSecond*>(self);
        // A function entry must count the reference it hands out itself. The test releases the
        // pointer once and expects the count to end at 0.
        self->GetUnknown()->AddRef();
        return S_OK;
    }
    static HRESULT WINAPI Blind(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw) {
        auto* self = static_cast<CAtlTestHooks*>(pv);
        ++self->blindCalls;
        self->blindDw = dw;
        *ppv = kGarbage; // left behind by a refusal: the map must clear it
        // Neither value is S_OK, so a blind entry lets the search go on with both.
        // IID_AtlTestNobody tries the success code S_FALSE.
        return InlineIsEqualGUID(riid, IID_AtlTestNobody) ? S_FALSE : E_NOINTERFACE;
    }

    STDMETHOD(GetFirst)(LONG* pValue) override {
        *pValue = 1;
        return S_OK;
    }
    STDMETHOD(GetSecond)(LONG* pValue) override {
        *pValue = 2;
        return S_OK;
    }

    bool second = true;
    int blindCalls = 0;
    DWORD_PTR blindDw = 0;
    void FinalRelease() { ++finalReleases; }
    // Static, because it is read after the object that raised it has gone. It is not reset, so
    // tests compare it with an earlier reading.
    static inline int finalReleases = 0;
};

} // namespace

TEST_F(AtlModuleTest, FunctionEntriesDecideAtQueryTime) {
    CComObjectStackEx<CAtlTestHooks> o;
    // A scoped object runs FinalConstruct from its constructor, which can return nothing, so the
    // status is kept in this member and has to be checked before use.
    ASSERT_EQ(o.m_hResFinalConstruct, S_OK);
    void* p = kGarbage;
    ASSERT_EQ(o.QueryInterface(__uuidof(IAtlTestSecond), &p), S_OK);
    EXPECT_EQ(p, static_cast<IAtlTestSecond*>(&o));
    static_cast<IUnknown*>(p)->Release();

    // the function's refusal ends the search: the plain entry behind it is not reached
    o.second = false;
    p = kGarbage;
    EXPECT_EQ(o.QueryInterface(__uuidof(IAtlTestSecond), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(o.blindCalls, 0);

    // a blind entry sees what the plain entries before it did not answer, with its dw
    p = kGarbage;
    EXPECT_EQ(o.QueryInterface(IID_AtlTestNobody, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(o.blindCalls, 1);
    EXPECT_EQ(o.blindDw, 7u);
    ASSERT_EQ(o.QueryInterface(__uuidof(IAtlTestFirst), &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    ASSERT_EQ(o.QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<IAtlTestFirst*>(&o));
    static_cast<IUnknown*>(p)->Release();
    // Still 1: IAtlTestFirst and IUnknown were both answered by the first entry, so the search did
    // not get as far as the blind one.
    EXPECT_EQ(o.blindCalls, 1);
    // Each successful query was matched by a Release, including the one answered by Second.
    EXPECT_EQ(o.m_dwRef, 0);
}

TEST_F(AtlModuleTest, StackObjectCountsButOutlivesItsLastRelease) {
    const int before = CAtlTestHooks::finalReleases;
    {
        CComObjectStackEx<CAtlTestHooks> o;
        EXPECT_EQ(_Module.GetLockCount(), 0) << "a scoped object holds no module lock";
        EXPECT_EQ(o.AddRef(), 1u);
        EXPECT_EQ(o.AddRef(), 2u);
        EXPECT_EQ(o.Release(), 1u);
        // For an object from CreateInstance this would be the end. Here the scope owns the object
        // and the count is only kept, so the calls that follow are valid.
        EXPECT_EQ(o.Release(), 0u);
        // still there after the count reached 0
        LONG v = 0;
        EXPECT_EQ(o.GetFirst(&v), S_OK);
        EXPECT_EQ(CAtlTestHooks::finalReleases, before);
    }
    // FinalRelease ran once, at the end of the scope, and not when the count reached 0.
    EXPECT_EQ(CAtlTestHooks::finalReleases, before + 1);
}
