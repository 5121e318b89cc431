// The object layer's COM objects: object roots, interface maps, the object wrappers
// (plain, aggregated, contained, cached), creators, the class factory and CComCoClass.
#pragma once

#include "atlbase.h"

// ---------------------------------------------------------------------------------------
// Interface maps: a static table per class of {interface identifier, offset of the
// interface from the class}, ended by an entry without identifier and function. An entry
// with a function instead of an offset decides at query time (COM_INTERFACE_ENTRY_FUNC):
// the function gets the object, the identifier, the out-pointer and dw, and answers S_OK
// with the interface, S_FALSE to let the search go on, or a failure that ends it. A blind
// entry (no identifier) is asked for every identifier it is reached with; any answer but
// S_OK lets the search go on.

typedef HRESULT(WINAPI _ATL_CREATORARGFUNC)(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw);

struct _ATL_INTMAP_ENTRY {
    const IID* piid;
    DWORD_PTR dw;
    _ATL_CREATORARGFUNC* pFunc; // null: dw is the offset of the interface
};

// The offset of base (interface) b inside class d; d must not derive from b virtually.
#define offsetofclass(b, d) ((DWORD_PTR)(static_cast<b*>((d*)8)) - 8)
#define offsetofclass2(b, via, d) ((DWORD_PTR)(static_cast<b*>(static_cast<via*>((d*)8))) - 8)

// ---------------------------------------------------------------------------------------
// Object roots

class CComObjectRootBase {
public:
    CComObjectRootBase() noexcept : m_dwRef(0) {}

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT _AtlInitialConstruct() noexcept { return S_OK; }
    HRESULT _AtlFinalConstruct() noexcept { return S_OK; }
    void _AtlFinalRelease() noexcept {}
    // Unprotected by default: DECLARE_PROTECT_FINAL_CONSTRUCT raises the count instead.
    void InternalFinalConstructAddRef() noexcept {}
    void InternalFinalConstructRelease() noexcept {}
    // Receives the creator's argument; the class factory keeps its creator function here.
    void SetVoid(void*) noexcept {}
    static void WINAPI ObjectMain(bool) {}

    // The query of every interface map: the first entry also answers IID_IUnknown.
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries,
                                                 REFIID iid, void** ppvObject) noexcept {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        // The first entry, which also answers IUnknown, is a plain one.
        if (!pThis || !pEntries || !pEntries->piid || pEntries->pFunc)
            return E_NOINTERFACE;
        if (InlineIsEqualUnknown(iid))
            return AnswerEntry(pThis, pEntries, ppvObject);
        for (const _ATL_INTMAP_ENTRY* e = pEntries; e->piid || e->pFunc; ++e) {
            if (!e->piid) {
                if (e->pFunc(pThis, iid, ppvObject, e->dw) == S_OK)
                    return S_OK;
                *ppvObject = nullptr;
                continue;
            }
            if (!KivAtlIsEqualGUID(*e->piid, iid))
                continue;
            if (!e->pFunc)
                return AnswerEntry(pThis, e, ppvObject);
            HRESULT hr = e->pFunc(pThis, iid, ppvObject, e->dw);
            if (hr == S_OK)
                return S_OK;
            *ppvObject = nullptr;
            if (FAILED(hr))
                return hr;
        }
        return E_NOINTERFACE;
    }

    static HRESULT AnswerEntry(void* pThis, const _ATL_INTMAP_ENTRY* e, void** ppvObject) noexcept {
        IUnknown* pUnk = reinterpret_cast<IUnknown*>(static_cast<char*>(pThis) + e->dw);
        pUnk->AddRef();
        *ppvObject = pUnk;
        return S_OK;
    }

    // The controlling unknown's operations, for an object inside an aggregate.
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) {
        return m_pOuterUnknown->QueryInterface(iid, ppvObject);
    }

    // A plain object counts its references; an object inside an aggregate has the outer
    // unknown in place of the count.
    union {
        LONG m_dwRef;
        IUnknown* m_pOuterUnknown;
    };
};

template <class ThreadModel> class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;
    typedef typename ThreadModel::AutoCriticalSection _CritSec;
    typedef typename ThreadModel::AutoDeleteCriticalSection _AutoDelCritSec;

    ULONG InternalAddRef() noexcept { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() noexcept { return ThreadModel::Decrement(&m_dwRef); }

    // Initialises the object lock; the lock remembers it, so destruction deletes it only
    // then.
    HRESULT _AtlInitialConstruct() noexcept { return m_critsec.Init(); }

    void Lock() noexcept { m_critsec.Lock(); }
    void Unlock() noexcept { m_critsec.Unlock(); }

private:
    _AutoDelCritSec m_critsec;
};

typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

#define DECLARE_PROTECT_FINAL_CONSTRUCT()                                                          \
    void InternalFinalConstructAddRef() noexcept {                                                 \
        this->InternalAddRef();                                                                    \
    }                                                                                              \
    void InternalFinalConstructRelease() noexcept {                                                \
        this->InternalRelease();                                                                   \
    }

// The map's pure declarations carry no 'override', so that classes written with and
// without it both compile quietly.
#if defined(__clang__)
#define KIV_ATL_NO_OVERRIDE_WARNING_BEGIN                                                          \
    _Pragma("clang diagnostic push")                                                               \
        _Pragma("clang diagnostic ignored \"-Winconsistent-missing-override\"")
#define KIV_ATL_NO_OVERRIDE_WARNING_END _Pragma("clang diagnostic pop")
#else
#define KIV_ATL_NO_OVERRIDE_WARNING_BEGIN
#define KIV_ATL_NO_OVERRIDE_WARNING_END
#endif

#define BEGIN_COM_MAP(x)                                                                           \
public:                                                                                            \
    typedef x _ComMapClass;                                                                        \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) noexcept {                       \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                  \
    }                                                                                              \
    IUnknown* GetUnknown() noexcept {                                                              \
        return reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(this) + _GetEntries()->dw);     \
    }                                                                                              \
    KIV_ATL_NO_OVERRIDE_WARNING_BEGIN                                                              \
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                                                  \
    virtual ULONG STDMETHODCALLTYPE Release() = 0;                                                 \
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) = 0;                          \
    KIV_ATL_NO_OVERRIDE_WARNING_END                                                                \
    static const _ATL_INTMAP_ENTRY* WINAPI _GetEntries() noexcept {                                \
        static const _ATL_INTMAP_ENTRY _entries[] = {

#define COM_INTERFACE_ENTRY(x) {&__uuidof(x), offsetofclass(x, _ComMapClass), nullptr},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&iid, offsetofclass(x, _ComMapClass), nullptr},
#define COM_INTERFACE_ENTRY2(x, x2) {&__uuidof(x), offsetofclass2(x, x2, _ComMapClass), nullptr},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) {&iid, offsetofclass2(x, x2, _ComMapClass), nullptr},
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&iid, dw, func},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func) {nullptr, dw, func},

#define END_COM_MAP()                                                                              \
    { nullptr, 0, nullptr }                                                                        \
    }                                                                                              \
    ;                                                                                              \
    return _entries;                                                                               \
    }

// ---------------------------------------------------------------------------------------
// Object wrappers

// The count guard set before destruction, so that calls on the count during destruction
// cannot start a second one (0xC0000001).
constexpr LONG KivAtlDestructionGuard = -(0x7FFFFFFF / 2);

inline void KivAtlModuleLock() noexcept {
    if (_pAtlModule)
        _pAtlModule->Lock();
}
inline void KivAtlModuleUnlock() noexcept {
    if (_pAtlModule)
        _pAtlModule->Unlock();
}

// Allocates and constructs inside a catch-all; null when the allocation is failed on
// purpose, fails, or the construction raises anything.
template <class T> T* KivAtlNewObject(void* pv) noexcept {
    if (KivFaultHit())
        return nullptr;
    try {
        return new (std::nothrow) T(pv);
    } catch (...) {
        return nullptr;
    }
}

// Runs the construction steps on a new object whose count is 0: the count raised around
// them when the class protects its final construction, the object lock, FinalConstruct.
// Whatever escapes a step becomes its status.
template <class T> HRESULT KivAtlConstructSteps(T* p) noexcept {
    p->InternalFinalConstructAddRef();
    HRESULT hr = KivAtlHresultBarrier([p]() -> HRESULT {
        HRESULT step = p->_AtlInitialConstruct();
        if (SUCCEEDED(step))
            step = p->FinalConstruct();
        if (SUCCEEDED(step))
            step = p->_AtlFinalConstruct();
        return step;
    });
    p->InternalFinalConstructRelease();
    return hr;
}

// The plain object: owns the reference count, holds one count of the module's lock count
// for its life.
template <class Base> class CComObject : public Base {
public:
    typedef Base _BaseClass;

    CComObject(void* = nullptr) { KivAtlModuleLock(); }
    virtual ~CComObject() {
        this->m_dwRef = KivAtlDestructionGuard;
        this->FinalRelease();
        KivAtlModuleUnlock();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0)
            delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
    template <class Q> HRESULT STDMETHODCALLTYPE QueryInterface(Q** pp) {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }

    // A new object with count 0, or null and the failure; a failure leaves no object and
    // the module's lock count as it was.
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) noexcept {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        CComObject<Base>* p = KivAtlNewObject<CComObject<Base>>(nullptr);
        if (!p)
            return E_OUTOFMEMORY;
        p->SetVoid(nullptr);
        HRESULT hr = KivAtlConstructSteps(p);
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return hr;
    }
};

// Like CComObject, without a count of the module's lock count.
template <class Base> class CComObjectNoLock : public Base {
public:
    typedef Base _BaseClass;

    CComObjectNoLock(void* = nullptr) {}
    virtual ~CComObjectNoLock() {
        this->m_dwRef = KivAtlDestructionGuard;
        this->FinalRelease();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0)
            delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// An object whose life is its owner's scope (a stack or member object): it counts the
// references handed out, but its last Release does not destroy it, and it holds no count
// of the module's lock count. The construction steps run in the constructor, their
// status is m_hResFinalConstruct; FinalRelease runs when it goes.
template <class Base> class CComObjectStackEx : public Base {
public:
    typedef Base _BaseClass;

    CComObjectStackEx(void* = nullptr) { m_hResFinalConstruct = KivAtlConstructSteps(this); }
    virtual ~CComObjectStackEx() { this->FinalRelease(); }
    CComObjectStackEx(const CComObjectStackEx&) = delete;
    CComObjectStackEx& operator=(const CComObjectStackEx&) = delete;

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return this->InternalRelease(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }

    HRESULT m_hResFinalConstruct;
};

// The object kept by the object map (its reference is count 1): the module's lock count
// follows the 1->2 and 2->1 transitions, so the kept object alone keeps nothing loaded
// but a client that holds it does.
template <class Base> class CComObjectCached : public Base {
public:
    typedef Base _BaseClass;

    CComObjectCached(void* = nullptr) {}
    virtual ~CComObjectCached() {
        this->m_dwRef = KivAtlDestructionGuard;
        this->FinalRelease();
    }

    STDMETHOD_(ULONG, AddRef)() override {
        ULONG l = this->InternalAddRef();
        if (l == 2)
            KivAtlModuleLock();
        return l;
    }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0)
            delete this;
        else if (l == 1)
            KivAtlModuleUnlock();
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// The object inside an aggregate: its IUnknown operations go to the outer unknown.
template <class Base> class CComContainedObject : public Base {
public:
    typedef Base _BaseClass;

    CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

    STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->OuterQueryInterface(iid, ppvObject);
    }
    IUnknown* GetControllingUnknown() noexcept { return this->m_pOuterUnknown; }
};

// The aggregate: its own non-delegating IUnknown with its own count, containing the
// class as a CComContainedObject; IID_IUnknown gives the aggregate itself, every other
// identifier comes from the contained class's interface map.
template <class contained>
class CComAggObject : public IUnknown,
                      public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
    typedef CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> Root;

public:
    typedef contained _BaseClass;

    CComAggObject(void* pv) : m_contained(pv) { KivAtlModuleLock(); }
    virtual ~CComAggObject() {
        this->m_dwRef = KivAtlDestructionGuard;
        FinalRelease();
        KivAtlModuleUnlock();
    }

    // The lock to initialise is the contained object's.
    HRESULT _AtlInitialConstruct() {
        HRESULT hr = m_contained._AtlInitialConstruct();
        if (SUCCEEDED(hr))
            hr = Root::_AtlInitialConstruct();
        return hr;
    }
    HRESULT FinalConstruct() {
        Root::FinalConstruct();
        return m_contained.FinalConstruct();
    }
    HRESULT _AtlFinalConstruct() { return m_contained._AtlFinalConstruct(); }
    void FinalRelease() {
        Root::FinalRelease();
        m_contained.FinalRelease();
    }
    // Only the aggregate's own count is raised around the construction steps: nobody else
    // can hold a reference yet.
    void InternalFinalConstructAddRef() noexcept { this->InternalAddRef(); }
    void InternalFinalConstructRelease() noexcept { this->InternalRelease(); }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0)
            delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (InlineIsEqualUnknown(iid)) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppvObject);
    }

    // A new aggregate with count 0 for the outer unknown pUnkOuter (required).
    static HRESULT WINAPI CreateInstance(LPUNKNOWN pUnkOuter,
                                         CComAggObject<contained>** pp) noexcept {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!pUnkOuter)
            return E_INVALIDARG;
        CComAggObject<contained>* p = KivAtlNewObject<CComAggObject<contained>>(pUnkOuter);
        if (!p)
            return E_OUTOFMEMORY;
        HRESULT hr = KivAtlConstructSteps(p);
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return hr;
    }

    CComContainedObject<contained> m_contained;
};

// ---------------------------------------------------------------------------------------
// Creators: static CreateInstance(pv, riid, ppv) functions for the object map and the
// class factory.

template <class T1> class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) noexcept {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        T1* p = KivAtlNewObject<T1>(pv);
        if (!p)
            return E_OUTOFMEMORY;
        p->SetVoid(pv);
        HRESULT hr = KivAtlConstructSteps(p);
        if (SUCCEEDED(hr))
            hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            *ppv = nullptr;
            delete p;
        }
        return hr;
    }
};

// T1 without an outer unknown, T2 with one.
template <class T1, class T2> class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) noexcept {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv)
                             : T2::CreateInstance(pv, riid, ppv);
    }
};

template <HRESULT hr> class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) noexcept {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

// The aggregate's creator refuses a missing outer unknown (its contained object would
// have nobody to forward to).
template <class contained> class CComCreator<CComAggObject<contained>> {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) noexcept {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Any other identifier would hand out a pointer counted on the outer unknown and
        // leave the aggregate's own count at 0.
        if (!InlineIsEqualUnknown(riid))
            return CLASS_E_NOAGGREGATION;
        CComAggObject<contained>* p = nullptr;
        HRESULT hr = CComAggObject<contained>::CreateInstance(static_cast<IUnknown*>(pv), &p);
        if (FAILED(hr))
            return hr;
        hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            *ppv = nullptr;
            delete p;
        }
        return hr;
    }
};

#define DECLARE_AGGREGATABLE(x)                                                                    \
public:                                                                                            \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x)                                                                \
public:                                                                                            \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>>       \
        _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x)                                                               \
public:                                                                                            \
    typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x>>> _CreatorClass;
#define DECLARE_CLASSFACTORY_EX(cf)                                                                \
    typedef CComCreator<CComObjectCached<cf>> _ClassFactoryCreatorClass;

// ---------------------------------------------------------------------------------------
// The class factory

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    CComClassFactory() noexcept : m_pfnCreateInstance(nullptr) {}

    // An outer unknown may ask for IID_IUnknown only, as aggregation requires.
    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj)
            return E_POINTER;
        *ppvObj = nullptr;
        if (pUnkOuter && !InlineIsEqualUnknown(riid))
            return CLASS_E_NOAGGREGATION;
        if (!m_pfnCreateInstance)
            return E_UNEXPECTED;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock)
            KivAtlModuleLock();
        else
            KivAtlModuleUnlock();
        return S_OK;
    }

    void SetVoid(void* pv) noexcept {
        m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv);
    }

    _ATL_CREATORFUNC* m_pfnCreateInstance;
};

#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(CComClassFactory)

// Gives a class its creators and its class identifier.
template <class T, const CLSID* pclsid> class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)

    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static LPCOLESTR WINAPI GetObjectDescription() { return nullptr; }
    static const _ATL_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }

    template <class Q> static HRESULT CreateInstance(IUnknown* pUnkOuter, Q** pp) {
        return T::_CreatorClass::CreateInstance(pUnkOuter, __uuidof(Q),
                                                reinterpret_cast<void**>(pp));
    }
    template <class Q> static HRESULT CreateInstance(Q** pp) {
        return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), reinterpret_cast<void**>(pp));
    }
};

// The registrar of registry scripts and DECLARE_REGISTRY_RESOURCEID.
#include "atlregistrar.h"
