// Two small interfaces of the tests' own and the counters the test classes keep.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

MIDL_INTERFACE("6B1E5A10-3C2F-4D8E-9A71-0F2C4B5D6E01")
IAtlTestFirst : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetFirst(LONG * pValue) = 0;
};
__CRT_UUID_DECL(IAtlTestFirst, 0x6B1E5A10, 0x3C2F, 0x4D8E, 0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D, 0x6E,
                0x01)

MIDL_INTERFACE("6B1E5A10-3C2F-4D8E-9A71-0F2C4B5D6E02")
IAtlTestSecond : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetSecond(LONG * pValue) = 0;
};
__CRT_UUID_DECL(IAtlTestSecond, 0x6B1E5A10, 0x3C2F, 0x4D8E, 0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D,
                0x6E, 0x02)

// An identifier no test class answers.
inline const IID IID_AtlTestNobody = {
    0x6B1E5A10, 0x3C2F, 0x4D8E, {0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D, 0x6E, 0x03}};

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

inline const CLSID CLSID_AtlTestObject = {
    0x6B1E5A10, 0x3C2F, 0x4D8E, {0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D, 0x6E, 0x11}};
inline const CLSID CLSID_AtlTestNoAgg = {
    0x6B1E5A10, 0x3C2F, 0x4D8E, {0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D, 0x6E, 0x12}};
inline const CLSID CLSID_AtlTestMissing = {
    0x6B1E5A10, 0x3C2F, 0x4D8E, {0x9A, 0x71, 0x0F, 0x2C, 0x4B, 0x5D, 0x6E, 0x13}};

enum class CtorFailure { None, AtlException, StdException, Integer };

// What the test classes do and what they saw; reset before every test.
struct AtlTestControl {
    LONG live = 0;      // objects constructed and not yet destroyed
    LONG destroyed = 0; // destructor runs
    CtorFailure ctorFailure = CtorFailure::None;
    HRESULT finalConstructResult = S_OK;
    LONG countInFinalConstruct = -1;
    bool touchCountInFinalRelease = false;
    ULONG addRefInFinalRelease = 0;
    HRESULT registryResult[2] = {S_OK, S_OK};
    std::vector<std::pair<int, BOOL>> registryCalls; // (class index, bRegister)

    static AtlTestControl& Get() {
        static AtlTestControl control;
        return control;
    }
};

inline void AtlTestConstructed() {
    AtlTestControl& c = AtlTestControl::Get();
    switch (c.ctorFailure) {
    case CtorFailure::None:
        break;
    case CtorFailure::AtlException:
        AtlThrow(E_INVALIDARG);
    case CtorFailure::StdException:
        throw std::runtime_error("construction failed");
    case CtorFailure::Integer:
        throw 42;
    }
    ++c.live;
}

inline void AtlTestDestroyed() {
    AtlTestControl& c = AtlTestControl::Get();
    --c.live;
    ++c.destroyed;
}

inline HRESULT AtlTestUpdateRegistry(int index, BOOL bRegister) {
    AtlTestControl& c = AtlTestControl::Get();
    c.registryCalls.emplace_back(index, bRegister);
    return c.registryResult[index];
}

// Two interfaces, aggregatable (the default), protected final construction.
class CAtlTestObject : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CAtlTestObject, &CLSID_AtlTestObject>,
                       public IAtlTestFirst,
                       public IAtlTestSecond {
public:
    CAtlTestObject() { AtlTestConstructed(); }
    ~CAtlTestObject() { AtlTestDestroyed(); }

    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CAtlTestObject)
    COM_INTERFACE_ENTRY(IAtlTestFirst)
    COM_INTERFACE_ENTRY(IAtlTestSecond)
    END_COM_MAP()

    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {
        return AtlTestUpdateRegistry(0, bRegister);
    }

    HRESULT FinalConstruct() {
        AtlTestControl& c = AtlTestControl::Get();
        c.countInFinalConstruct = m_dwRef;
        return c.finalConstructResult;
    }
    void FinalRelease() {
        AtlTestControl& c = AtlTestControl::Get();
        if (c.touchCountInFinalRelease) {
            c.addRefInFinalRelease = GetUnknown()->AddRef();
            GetUnknown()->Release();
        }
    }

    STDMETHOD(GetFirst)(LONG* pValue) override {
        *pValue = 1;
        return S_OK;
    }
    STDMETHOD(GetSecond)(LONG* pValue) override {
        *pValue = 2;
        return S_OK;
    }
};

// One interface, refuses aggregation, no registry script.
class CAtlTestNoAgg : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CAtlTestNoAgg, &CLSID_AtlTestNoAgg>,
                      public IAtlTestFirst {
public:
    CAtlTestNoAgg() { AtlTestConstructed(); }
    ~CAtlTestNoAgg() { AtlTestDestroyed(); }

    DECLARE_NOT_AGGREGATABLE(CAtlTestNoAgg)

    BEGIN_COM_MAP(CAtlTestNoAgg)
    COM_INTERFACE_ENTRY(IAtlTestFirst)
    END_COM_MAP()

    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {
        return AtlTestUpdateRegistry(1, bRegister);
    }

    STDMETHOD(GetFirst)(LONG* pValue) override {
        *pValue = 10;
        return S_OK;
    }
};

// A real controlling object for aggregation: it answers IUnknown itself and hands every
// other identifier to the inner object's non-delegating unknown; its last release
// releases the inner object.
class CAtlTestOuter final : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (InlineIsEqualUnknown(iid)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return (ULONG)InterlockedIncrement(&refs); }
    STDMETHOD_(ULONG, Release)() override {
        LONG l = InterlockedDecrement(&refs);
        if (l == 0) {
            refs = 1; // the inner object's release may come back through us
            IUnknown* i = inner;
            inner = nullptr;
            if (i)
                i->Release();
            delete this;
        }
        return (ULONG)l;
    }

    LONG refs = 1;
    IUnknown* inner = nullptr;
};

extern CComModule _Module;
_ATL_OBJMAP_ENTRY* AtlTestObjectMap();

// The module initialised with the test object map for each test; at the end nothing may
// be left alive and the lock count must be back at 0.
class AtlModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        AtlTestControl::Get() = AtlTestControl();
        ASSERT_EQ(S_OK, _Module.Init(AtlTestObjectMap(), nullptr));
        ASSERT_EQ(0, _Module.GetLockCount());
    }
    void TearDown() override {
        _Module.Term();
        EXPECT_EQ(0, AtlTestControl::Get().live);
        EXPECT_EQ(0, _Module.GetLockCount());
        // A failed expectation must not spoil the next test.
        _Module.m_nLockCnt = 0;
    }
    static AtlTestControl& Control() { return AtlTestControl::Get(); }
};

// Reads the count by raising and lowering it.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}
