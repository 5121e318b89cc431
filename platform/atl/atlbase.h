// The object layer's base: thread models and locks, CAtlException, CComPtr, CComBSTR,
// ANSI conversions, the module (lock count, object map, class objects).
//
// Written for this project from the documented behaviour of the ATL names it offers; used
// unchanged on Windows (the real platform) and on POSIX (our platform layer).
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <kivbarrier.h>
#include <kivfault.h>
#if !defined(_WIN32)
#include <kivcom.h>
#endif

#ifndef ATLASSERT
#define ATLASSERT(expr) assert(expr)
#endif

// ---------------------------------------------------------------------------------------
// Exceptions

class CAtlException {
public:
    CAtlException() noexcept : m_hr(E_FAIL) {}
    CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) {
    throw CAtlException(hr);
}

// The object layer's case on top of the platform's HRESULT barrier (kivbarrier.h): a
// CAtlException carries its status; one that carries a success was raised as a failure
// all the same and counts as E_FAIL.
struct KivAtlHresultOfException {
    HRESULT operator()() const noexcept {
        try {
            throw;
        } catch (const CAtlException& e) {
            return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
        } catch (...) {
            return KivHresultOfException()();
        }
    }
};

// Runs body and returns its status; whatever escapes it becomes a status. Every interface
// operation that may raise (the raising string helpers, the object layer) runs in one.
template <class Body> HRESULT KivAtlHresultBarrier(Body&& body) noexcept {
    return KivHresultBarrier(std::forward<Body>(body), KivAtlHresultOfException());
}

// ---------------------------------------------------------------------------------------
// Critical sections and thread models

class CComCriticalSection {
public:
    CComCriticalSection() noexcept { std::memset(&m_sec, 0, sizeof(m_sec)); }

    HRESULT Lock() noexcept {
        EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() noexcept {
        LeaveCriticalSection(&m_sec);
        return S_OK;
    }
    // The one place a lock can fail to come into being: tests fail it on purpose.
    HRESULT Init() noexcept {
        if (KivFaultHit())
            return E_OUTOFMEMORY;
        if (!InitializeCriticalSectionAndSpinCount(&m_sec, 0))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    HRESULT Term() noexcept {
        DeleteCriticalSection(&m_sec);
        return S_OK;
    }

    CRITICAL_SECTION m_sec;
};

// Initialised for its whole life; a failed initialisation raises CAtlException.
class CComAutoCriticalSection : public CComCriticalSection {
public:
    CComAutoCriticalSection() {
        HRESULT hr = CComCriticalSection::Init();
        if (FAILED(hr))
            AtlThrow(hr);
    }
    ~CComAutoCriticalSection() { CComCriticalSection::Term(); }
    CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
    CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;

private:
    // Its life is its constructor's and destructor's business.
    HRESULT Init();
    HRESULT Term();
};

// Remembers whether Init succeeded, so that destruction deletes only a lock that exists.
class CComSafeDeleteCriticalSection : public CComCriticalSection {
public:
    CComSafeDeleteCriticalSection() noexcept : m_bInitialized(false) {}
    ~CComSafeDeleteCriticalSection() { Term(); }
    CComSafeDeleteCriticalSection(const CComSafeDeleteCriticalSection&) = delete;
    CComSafeDeleteCriticalSection& operator=(const CComSafeDeleteCriticalSection&) = delete;

    HRESULT Init() noexcept {
        ATLASSERT(!m_bInitialized);
        HRESULT hr = CComCriticalSection::Init();
        if (SUCCEEDED(hr))
            m_bInitialized = true;
        return hr;
    }
    HRESULT Term() noexcept {
        if (!m_bInitialized)
            return S_OK;
        m_bInitialized = false;
        return CComCriticalSection::Term();
    }
    HRESULT Lock() noexcept {
        ATLASSERT(m_bInitialized);
        return CComCriticalSection::Lock();
    }
    bool IsInitialized() const noexcept { return m_bInitialized; }

    bool m_bInitialized;
};

// For the thread models that need no lock.
class CComFakeCriticalSection {
public:
    HRESULT Lock() noexcept { return S_OK; }
    HRESULT Unlock() noexcept { return S_OK; }
    HRESULT Init() noexcept { return S_OK; }
    HRESULT Term() noexcept { return S_OK; }
};

class CComMultiThreadModelNoCS {
public:
    static ULONG WINAPI Increment(LONG* p) noexcept { return (ULONG)InterlockedIncrement(p); }
    static ULONG WINAPI Decrement(LONG* p) noexcept { return (ULONG)InterlockedDecrement(p); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection AutoDeleteCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) noexcept { return (ULONG)InterlockedIncrement(p); }
    static ULONG WINAPI Decrement(LONG* p) noexcept { return (ULONG)InterlockedDecrement(p); }
    typedef CComAutoCriticalSection AutoCriticalSection;
    typedef CComSafeDeleteCriticalSection AutoDeleteCriticalSection;
    typedef CComCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) noexcept { return (ULONG)++(*p); }
    static ULONG WINAPI Decrement(LONG* p) noexcept { return (ULONG)--(*p); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection AutoDeleteCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComSingleThreadModel ThreadModelNoCS;
};

typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

// Holds a lock for a scope; Unlock may end it early.
template <class TLock> class CComCritSecLock {
public:
    explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs), m_bLocked(false) {
        if (bInitialLock) {
            HRESULT hr = Lock();
            if (FAILED(hr))
                AtlThrow(hr);
        }
    }
    ~CComCritSecLock() {
        if (m_bLocked)
            Unlock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

    HRESULT Lock() {
        ATLASSERT(!m_bLocked);
        HRESULT hr = m_cs.Lock();
        if (SUCCEEDED(hr))
            m_bLocked = true;
        return hr;
    }
    void Unlock() {
        ATLASSERT(m_bLocked);
        m_cs.Unlock();
        m_bLocked = false;
    }

private:
    TLock& m_cs;
    bool m_bLocked;
};

// ---------------------------------------------------------------------------------------
// Interface pointers

inline bool KivAtlIsEqualGUID(REFGUID a, REFGUID b) noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline bool InlineIsEqualUnknown(REFGUID riid) noexcept {
    return KivAtlIsEqualGUID(riid, IID_IUnknown);
}

template <class T> class CComPtr {
public:
    CComPtr() noexcept : p(nullptr) {}
    CComPtr(std::nullptr_t) noexcept : p(nullptr) {}
    CComPtr(T* lp) noexcept : p(lp) {
        if (p)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }

    T* operator=(T* lp) noexcept {
        if (lp != p) {
            if (lp)
                lp->AddRef();
            T* old = p;
            p = lp;
            if (old)
                old->Release();
        }
        return p;
    }
    T* operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            T* old = p;
            p = other.p;
            other.p = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const noexcept {
        ATLASSERT(p != nullptr);
        return *p;
    }
    T* operator->() const noexcept {
        ATLASSERT(p != nullptr);
        return p;
    }
    // For out-parameters: the pointer must be empty, or what it held would leak.
    T** operator&() noexcept {
        ATLASSERT(p == nullptr);
        return &p;
    }
    bool operator!() const noexcept { return p == nullptr; }
    bool operator==(T* other) const noexcept { return p == other; }
    bool operator==(const CComPtr& other) const noexcept { return p == other.p; }

    void Release() noexcept {
        T* old = p;
        if (old) {
            p = nullptr;
            old->Release();
        }
    }
    void Attach(T* p2) noexcept {
        if (p != p2) {
            T* old = p;
            p = p2;
            if (old)
                old->Release();
        }
    }
    T* Detach() noexcept {
        T* old = p;
        p = nullptr;
        return old;
    }
    HRESULT CopyTo(T** ppT) const noexcept {
        if (!ppT)
            return E_POINTER;
        *ppT = p;
        if (p)
            p->AddRef();
        return S_OK;
    }
    template <class Q> HRESULT QueryInterface(Q** pp) const noexcept {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!p)
            return E_POINTER;
        return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }
    bool IsEqualObject(IUnknown* pOther) const noexcept {
        if (!p && !pOther)
            return true;
        if (!p || !pOther)
            return false;
        IUnknown* a = nullptr;
        IUnknown* b = nullptr;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        pOther->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        bool same = a != nullptr && a == b;
        if (a)
            a->Release();
        if (b)
            b->Release();
        return same;
    }
    // Replaces what is held by a new object of the class.
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) noexcept {
        Release();
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, __uuidof(T),
                                  reinterpret_cast<void**>(&p));
    }

    T* p;
};

// A CComPtr filled by querying whatever pointer it is given.
template <class T> class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept {}
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    CComQIPtr(IUnknown* lp) noexcept { Query(lp); }
    template <class Q> CComQIPtr(const CComPtr<Q>& other) noexcept { Query(other.p); }

    T* operator=(T* lp) noexcept { return CComPtr<T>::operator=(lp); }
    T* operator=(const CComQIPtr& other) noexcept { return CComPtr<T>::operator=(other.p); }
    T* operator=(IUnknown* lp) noexcept {
        CComPtr<T>::Release();
        Query(lp);
        return this->p;
    }

private:
    void Query(IUnknown* lp) noexcept {
        if (lp)
            lp->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&this->p));
    }
};

// For IUnknown the query is for the identity of the object.
template <> class CComQIPtr<IUnknown> : public CComPtr<IUnknown> {
public:
    CComQIPtr() noexcept {}
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(IUnknown* lp) noexcept { Query(lp); }
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<IUnknown>(other.p) {}

    IUnknown* operator=(const CComQIPtr& other) noexcept {
        return CComPtr<IUnknown>::operator=(other.p);
    }
    IUnknown* operator=(IUnknown* lp) noexcept {
        CComPtr<IUnknown>::Release();
        Query(lp);
        return p;
    }

private:
    void Query(IUnknown* lp) noexcept {
        if (lp)
            lp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p));
    }
};

// ---------------------------------------------------------------------------------------
// ANSI to wide, in the calling thread's ANSI code page

// Converts into a buffer of nChars wide characters; null when the conversion fails.
inline LPWSTR KivAtlA2WHelper(LPWSTR lpw, LPCSTR lpa, int nChars, UINT acp) noexcept {
    if (!lpw || !lpa || nChars <= 0)
        return nullptr;
    lpw[0] = 0;
    if (MultiByteToWideChar(acp, 0, lpa, -1, lpw, nChars) == 0)
        return nullptr;
    return lpw;
}

// A new BSTR holding the converted text; null for a null text or when the conversion or
// the allocation fails. nLen -1 takes the text up to its terminator.
inline BSTR A2WBSTR(LPCSTR lp, int nLen = -1) noexcept {
    if (!lp || nLen < -1)
        return nullptr;
    if (nLen == 0)
        return SysAllocStringLen(nullptr, 0);
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, lp, nLen, nullptr, 0);
    if (n <= 0)
        return nullptr;
    // With nLen -1 the count includes the terminator, which the BSTR carries anyway.
    UINT chars = (UINT)(nLen == -1 ? n - 1 : n);
    BSTR b = SysAllocStringLen(nullptr, chars);
    if (!b)
        return nullptr;
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, lp, nLen, b, n) == 0) {
        SysFreeString(b);
        return nullptr;
    }
    b[chars] = 0;
    return b;
}

// Temporary conversions on the caller's stack. Each A2W needs USES_CONVERSION in the
// same function and the buffer lives until that function returns; a text whose length
// plus one exceeds 0x3FFFFFFF characters gives null, as does a failed conversion.
#define USES_CONVERSION                                                                            \
    std::size_t _convert = 0;                                                                      \
    (void)_convert;                                                                                \
    UINT _acp = CP_THREAD_ACP;                                                                     \
    (void)_acp;                                                                                    \
    LPCSTR _lpa = nullptr;                                                                         \
    (void)_lpa

#define A2W(lpa)                                                                                   \
    (_lpa = (lpa),                                                                                 \
     _lpa == nullptr ? (LPWSTR) nullptr                                                            \
                     : (_convert = std::strlen(_lpa) + 1,                                          \
                        _convert > 0x3FFFFFFF                                                      \
                            ? (LPWSTR) nullptr                                                     \
                            : KivAtlA2WHelper((LPWSTR)__builtin_alloca(_convert * sizeof(WCHAR)),  \
                                              _lpa, (int)_convert, _acp)))
#define A2CW(lpa) ((LPCWSTR)A2W(lpa))
#define A2OLE(lpa) A2W(lpa)
#define A2COLE(lpa) A2CW(lpa)

// ---------------------------------------------------------------------------------------
// BSTR holder

class CComBSTR {
public:
    CComBSTR() noexcept : m_str(nullptr) {}
    CComBSTR(std::nullptr_t) noexcept : m_str(nullptr) {}
    CComBSTR(LPCOLESTR pSrc) : m_str(nullptr) {
        if (pSrc) {
            m_str = SysAllocString(pSrc);
            if (!m_str)
                AtlThrow(E_OUTOFMEMORY);
        }
    }
    // The first nSize characters of sz; 0 gives null, a null sz a zero-filled buffer.
    CComBSTR(int nSize, LPCOLESTR sz) : m_str(nullptr) {
        if (nSize < 0)
            AtlThrow(E_INVALIDARG);
        if (nSize == 0)
            return;
        m_str = SysAllocStringLen(sz, (UINT)nSize);
        if (!m_str)
            AtlThrow(E_OUTOFMEMORY);
        if (!sz)
            std::memset(m_str, 0, (std::size_t)nSize * sizeof(OLECHAR));
    }
    // ANSI text, converted in the calling thread's ANSI code page.
    CComBSTR(LPCSTR pSrc) : m_str(nullptr) {
        if (pSrc) {
            m_str = A2WBSTR(pSrc);
            if (!m_str)
                AtlThrow(E_OUTOFMEMORY);
        }
    }
    CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {
        if (!m_str && src.m_str)
            AtlThrow(E_OUTOFMEMORY);
    }
    CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
    ~CComBSTR() { SysFreeString(m_str); }

    // Assign: the held BSTR is replaced by a copy (null for null). The copy is made before
    // the old text is freed, so a text inside the held BSTR is copied intact; on failure the
    // holder is null and CAtlException(E_OUTOFMEMORY) is raised.
    CComBSTR& operator=(LPCOLESTR pSrc) {
        if (pSrc != m_str) {
            BSTR copy = nullptr;
            if (pSrc)
                copy = SysAllocString(pSrc);
            SysFreeString(m_str);
            m_str = copy;
            if (pSrc && !copy)
                AtlThrow(E_OUTOFMEMORY);
        }
        return *this;
    }
    CComBSTR& operator=(const CComBSTR& src) {
        if (src.m_str != m_str) {
            BSTR copy = src.Copy();
            SysFreeString(m_str);
            m_str = copy;
            if (src.m_str && !copy)
                AtlThrow(E_OUTOFMEMORY);
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& src) noexcept {
        if (this != std::addressof(src)) {
            SysFreeString(m_str);
            m_str = src.m_str;
            src.m_str = nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(LPCSTR pSrc) {
        BSTR copy = nullptr;
        if (pSrc)
            copy = A2WBSTR(pSrc);
        SysFreeString(m_str);
        m_str = copy;
        if (pSrc && !copy)
            AtlThrow(E_OUTOFMEMORY);
        return *this;
    }

    unsigned int Length() const noexcept { return SysStringLen(m_str); }
    unsigned int ByteLength() const noexcept { return SysStringByteLen(m_str); }
    operator BSTR() const noexcept { return m_str; }
    // For out-parameters: whatever is held is not freed.
    BSTR* operator&() noexcept { return &m_str; }
    bool operator!() const noexcept { return m_str == nullptr; }

    // A new BSTR with the same characters (embedded nulls included), or null.
    BSTR Copy() const noexcept {
        if (!m_str)
            return nullptr;
        return SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), SysStringByteLen(m_str));
    }
    HRESULT CopyTo(BSTR* pbstr) const noexcept {
        if (!pbstr)
            return E_POINTER;
        *pbstr = Copy();
        if (!*pbstr && m_str)
            return E_OUTOFMEMORY;
        return S_OK;
    }
    void Attach(BSTR src) noexcept {
        if (m_str != src) {
            SysFreeString(m_str);
            m_str = src;
        }
    }
    BSTR Detach() noexcept {
        BSTR s = m_str;
        m_str = nullptr;
        return s;
    }
    void Empty() noexcept {
        SysFreeString(m_str);
        m_str = nullptr;
    }

    // Append, the plain forms: they return E_OUTOFMEMORY and leave the held BSTR as it was
    // when the new one cannot be made.
    HRESULT Append(LPCOLESTR lpsz) noexcept {
        if (!lpsz)
            return S_OK;
        return Append(lpsz, lstrlenW(lpsz));
    }
    HRESULT Append(LPCOLESTR lpsz, int nLen) noexcept {
        if (!lpsz)
            return S_OK;
        if (m_str && nLen == 0)
            return S_OK;
        // A negative length fails like a sum that does not fit.
        long long total = (long long)Length() + (long long)nLen;
        if (nLen < 0 || total > 0x7FFFFFFFLL)
            return E_OUTOFMEMORY;
        unsigned int held = Length();
        BSTR b = SysAllocStringLen(nullptr, (UINT)total);
        if (!b)
            return E_OUTOFMEMORY;
        if (held)
            std::memcpy(b, m_str, (std::size_t)held * sizeof(OLECHAR));
        // lpsz may lie inside the held BSTR: it is still alive here.
        if (nLen)
            std::memcpy(b + held, lpsz, (std::size_t)nLen * sizeof(OLECHAR));
        b[total] = 0;
        SysFreeString(m_str);
        m_str = b;
        return S_OK;
    }
    HRESULT Append(const CComBSTR& bstrSrc) noexcept { return AppendBSTR(bstrSrc.m_str); }
    HRESULT Append(OLECHAR ch) noexcept { return Append(&ch, 1); }
    HRESULT AppendBSTR(BSTR p) noexcept {
        if (!p)
            return S_OK;
        return Append(p, (int)SysStringLen(p));
    }

    // The raising forms.
    CComBSTR& operator+=(LPCOLESTR pszSrc) {
        HRESULT hr = Append(pszSrc);
        if (FAILED(hr))
            AtlThrow(hr);
        return *this;
    }
    CComBSTR& operator+=(const CComBSTR& bstrSrc) {
        HRESULT hr = Append(bstrSrc);
        if (FAILED(hr))
            AtlThrow(hr);
        return *this;
    }

    BSTR m_str;
};

// ---------------------------------------------------------------------------------------
// VARIANT holder: a VARIANT that clears itself. It adds no field, so a pointer to it is a
// VARIANT* for any call that fills or reads one.
//
// The copying constructors and assignments raise CAtlException with the failure (out of
// memory, or VariantCopy's status) and then hold VT_ERROR with that status; Copy, Attach
// and Detach report it instead.

class CComVariant : public tagVARIANT {
public:
    CComVariant() noexcept { ::VariantInit(this); }
    CComVariant(const CComVariant& src) : CComVariant() { InternalCopy(&src); }
    CComVariant(const VARIANT& src) : CComVariant() { InternalCopy(&src); }
    // A VT_BSTR of the text up to its first null; a null text gives a null string.
    CComVariant(LPCOLESTR src) : CComVariant() { *this = src; }
    // A VT_BSTR with the string's every character, embedded nulls included.
    CComVariant(const CComBSTR& src) : CComVariant() { *this = src; }
    ~CComVariant() { Clear(); }

    CComVariant& operator=(const CComVariant& src) {
        if (this != &src)
            InternalCopy(&src);
        return *this;
    }
    CComVariant& operator=(const VARIANT& src) {
        if (static_cast<const VARIANT*>(this) != &src)
            InternalCopy(&src);
        return *this;
    }
    CComVariant& operator=(LPCOLESTR src) {
        BSTR copy = src ? ::SysAllocString(src) : nullptr;
        SetString(copy, src && !copy);
        return *this;
    }
    CComVariant& operator=(const CComBSTR& src) {
        BSTR copy = src.Copy();
        SetString(copy, src.m_str && !copy);
        return *this;
    }

    // Empties the holder (VT_EMPTY), releasing what it held.
    HRESULT Clear() noexcept { return ::VariantClear(this); }
    // Replaces what is held by a copy of src.
    HRESULT Copy(const VARIANT* src) noexcept {
        if (!src)
            return E_POINTER;
        return ::VariantCopy(this, const_cast<VARIANT*>(src));
    }
    // Takes over src's contents without a copy; src is left VT_EMPTY.
    HRESULT Attach(VARIANT* src) noexcept {
        if (!src)
            return E_INVALIDARG;
        HRESULT hr = Clear();
        if (FAILED(hr))
            return hr;
        std::memcpy(static_cast<VARIANT*>(this), src, sizeof(VARIANT));
        src->vt = VT_EMPTY;
        return S_OK;
    }
    // Hands the contents to dest (cleared first) without a copy; the holder is left empty.
    HRESULT Detach(VARIANT* dest) noexcept {
        if (!dest)
            return E_POINTER;
        HRESULT hr = ::VariantClear(dest);
        if (FAILED(hr))
            return hr;
        std::memcpy(dest, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return S_OK;
    }

private:
    void InternalCopy(const VARIANT* src) {
        HRESULT hr = Copy(src);
        if (FAILED(hr))
            Fail(hr);
    }
    void SetString(BSTR copy, bool failed) {
        Clear();
        if (failed)
            Fail(E_OUTOFMEMORY);
        vt = VT_BSTR;
        bstrVal = copy;
    }
    [[noreturn]] void Fail(HRESULT hr) {
        Clear();
        vt = VT_ERROR;
        scode = hr;
        AtlThrow(hr);
    }
};

// ---------------------------------------------------------------------------------------
// Object map rows and the module

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef LPCOLESTR(WINAPI _ATL_DESCRIPTIONFUNC)();
typedef void(WINAPI _ATL_TERMFUNC)(DWORD_PTR dw);

// A component category the class implements (iType 1) or requires (iType 2); 0 ends a list.
struct _ATL_CATMAP_ENTRY {
    int iType;
    const GUID* pcatid;
};
typedef const _ATL_CATMAP_ENTRY*(_ATL_CATMAPFUNC)();

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC* pfnGetClassObject;
    _ATL_CREATORFUNC* pfnCreateInstance;
    // The cached class object: read without the lock once set, so the store that
    // publishes it and the reads that find it are ordered.
    std::atomic<IUnknown*> pCF;
    DWORD dwRegister;
    _ATL_DESCRIPTIONFUNC* pfnGetObjectDescription;
    _ATL_CATMAPFUNC* pfnGetCategoryMap;
    void(WINAPI* pfnObjectMain)(bool bStarting);
};

class CAtlModule;
class CRegObject;         // the registrar, atlregistrar.h
struct _ATL_REGMAP_ENTRY; // a replacement of a registrar run, atlregistrar.h
// The current module, one per module: never shared with another module, whatever
// visibility the module is built with.
#if defined(_WIN32)
inline CAtlModule* _pAtlModule = nullptr;
#else
__attribute__((visibility("hidden"))) inline CAtlModule* _pAtlModule = nullptr;
#endif

class CAtlModule {
public:
    CAtlModule() noexcept : m_nLockCnt(0), m_pTermFuncs(nullptr) {
        InitializeCriticalSection(&m_csTermFuncs);
        _pAtlModule = this;
    }
    virtual ~CAtlModule() {
        Term();
        DeleteCriticalSection(&m_csTermFuncs);
        if (_pAtlModule == this)
            _pAtlModule = nullptr;
    }
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual LONG Lock() noexcept { return InterlockedIncrement(&m_nLockCnt); }
    virtual LONG Unlock() noexcept { return InterlockedDecrement(&m_nLockCnt); }
    virtual LONG GetLockCount() noexcept { return InterlockedCompareExchange(&m_nLockCnt, 0, 0); }

    // Replacements that every registry script run of the module gets besides %MODULE%;
    // the registrar (atlregistrar.h) asks for them. None by default.
    virtual HRESULT AddCommonRGSReplacements(CRegObject* pRegistrar) noexcept {
        (void)pRegistrar;
        return S_OK;
    }

    // Functions called by Term, the last added first.
    HRESULT AddTermFunc(_ATL_TERMFUNC* pFunc, DWORD_PTR dw) noexcept {
        if (!pFunc)
            return E_INVALIDARG;
        if (KivFaultHit())
            return E_OUTOFMEMORY;
        TermFunc* f = new (std::nothrow) TermFunc{pFunc, dw, nullptr};
        if (!f)
            return E_OUTOFMEMORY;
        EnterCriticalSection(&m_csTermFuncs);
        f->pNext = m_pTermFuncs;
        m_pTermFuncs = f;
        LeaveCriticalSection(&m_csTermFuncs);
        return S_OK;
    }

    void Term() noexcept {
        EnterCriticalSection(&m_csTermFuncs);
        TermFunc* f = m_pTermFuncs;
        m_pTermFuncs = nullptr;
        LeaveCriticalSection(&m_csTermFuncs);
        while (f) {
            TermFunc* next = f->pNext;
            f->pFunc(f->dw);
            delete f;
            f = next;
        }
    }

    LONG m_nLockCnt;

private:
    struct TermFunc {
        _ATL_TERMFUNC* pFunc;
        DWORD_PTR dw;
        TermFunc* pNext;
    };
    TermFunc* m_pTermFuncs;
    CRITICAL_SECTION m_csTermFuncs;
};

// One server registration as one change of the registry, where the platform offers it:
// the POSIX file registry then locks and reads its file once and writes it once, so that
// registrars running at once never see (or delete) each other's half-written keys. On
// Windows every registry call stands alone, and the registrar retries a script that met a
// key deleted under it (atlregistrar.h).
class KivAtlRegistryBatch {
public:
    HRESULT Begin() noexcept {
#if !defined(_WIN32)
        LONG r = KivRegBeginTransaction();
        if (r != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(static_cast<unsigned long>(r));
        m_open = true;
#endif
        return S_OK;
    }
    // What the registration reported, or else the failure to write its changes. What a
    // failed registration wrote stays, as it would without the batch.
    HRESULT End(HRESULT hr) noexcept {
#if !defined(_WIN32)
        if (!m_open)
            return hr;
        m_open = false;
        LONG r = KivRegEndTransaction(TRUE);
        if (SUCCEEDED(hr) && r != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(static_cast<unsigned long>(r));
#endif
        return hr;
    }
    ~KivAtlRegistryBatch() {
        End(S_OK);
    }

private:
#if !defined(_WIN32)
    bool m_open = false;
#endif
};

class CComModule : public CAtlModule {
public:
    CComModule() noexcept
        : m_hInst(nullptr), m_hInstResource(nullptr), m_pObjMap(nullptr), m_plibid(nullptr) {}
    ~CComModule() override { Term(); }

    // Keeps the object map and the module handle and runs each entry's start-up hook.
    HRESULT Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid = nullptr) noexcept {
        if (!m_csObjMap.IsInitialized()) {
            HRESULT hr = m_csObjMap.Init();
            if (FAILED(hr))
                return hr;
        }
        m_hInst = h;
        m_hInstResource = h;
        m_plibid = plibid;
        m_pObjMap = p;
        for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
            if (e->pfnObjectMain)
                e->pfnObjectMain(true);
        }
        return S_OK;
    }

    // Releases the cached class objects, runs the shut-down hooks and the termination
    // functions and deletes the object-map lock. A second call does nothing more.
    void Term() noexcept {
        for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
            IUnknown* cf = e->pCF.exchange(nullptr, std::memory_order_acq_rel);
            if (cf)
                cf->Release();
            if (e->pfnObjectMain)
                e->pfnObjectMain(false);
        }
        m_pObjMap = nullptr;
        CAtlModule::Term();
        m_csObjMap.Term();
    }

    // The class object of a class of the map, made on first request under the object-map
    // lock and kept; CLASS_E_CLASSNOTAVAILABLE for a class that is not in the map.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
            if (!KivAtlIsEqualGUID(*e->pclsid, rclsid))
                continue;
            IUnknown* cf = e->pCF.load(std::memory_order_acquire);
            if (!cf) {
                if (!e->pfnGetClassObject)
                    return CLASS_E_CLASSNOTAVAILABLE;
                HRESULT hr = S_OK;
                m_csObjMap.Lock();
                cf = e->pCF.load(std::memory_order_relaxed);
                if (!cf) {
                    hr = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance),
                                              IID_IUnknown, reinterpret_cast<void**>(&cf));
                    if (SUCCEEDED(hr) && cf)
                        e->pCF.store(cf, std::memory_order_release);
                }
                m_csObjMap.Unlock();
                if (FAILED(hr))
                    return hr;
                if (!cf)
                    return E_UNEXPECTED;
            }
            return cf->QueryInterface(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // Runs each entry's registry update (for all entries, or only pCLSID's), stopping at
    // the first failure; then the type library through m_pfnRegisterTypeLib when asked.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept {
        KivAtlRegistryBatch batch;
        HRESULT hr = batch.Begin();
        if (FAILED(hr))
            return hr;
        hr = UpdateRegistryOfEntries(TRUE, pCLSID);
        if (SUCCEEDED(hr) && bRegTypeLib)
            hr = m_pfnRegisterTypeLib ? m_pfnRegisterTypeLib(this, TRUE) : E_NOTIMPL;
        return batch.End(hr);
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) noexcept {
        KivAtlRegistryBatch batch;
        HRESULT hr = batch.Begin();
        if (FAILED(hr))
            return hr;
        hr = UpdateRegistryOfEntries(FALSE, pCLSID);
        if (SUCCEEDED(hr) && bUnRegTypeLib)
            hr = m_pfnRegisterTypeLib ? m_pfnRegisterTypeLib(this, FALSE) : E_NOTIMPL;
        return batch.End(hr);
    }

    // Runs the module's registry script resource nResID with %MODULE%, the common
    // replacements and pMapEntries (ended by a null szKey); the body is in atlregistrar.h.
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                       _ATL_REGMAP_ENTRY* pMapEntries = nullptr) noexcept;

    // The module's entry points (atlentry.h calls them); a module class changes one by
    // hiding it.
    //
    // Every notification reports success. Should the module fail to initialise, its object
    // map stays unset and every class is simply not available.
    BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, _ATL_OBJMAP_ENTRY* pObjMap) noexcept {
        if (dwReason == DLL_PROCESS_ATTACH) {
            Init(pObjMap, hInstance);
            DisableThreadLibraryCalls(hInstance);
        } else if (dwReason == DLL_PROCESS_DETACH) {
            Term();
        }
        return TRUE;
    }
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
        return GetClassObject(rclsid, riid, ppv);
    }
    HRESULT DllCanUnloadNow() noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }
    // The classes (each entry runs its script), then the type library when the module
    // registers one (m_pfnRegisterTypeLib is set).
    HRESULT DllRegisterServer() noexcept { return RegisterServer(m_pfnRegisterTypeLib != nullptr); }
    // The classes' scripts undone; the type library stays registered.
    HRESULT DllUnregisterServer() noexcept { return UnregisterServer(FALSE); }

    HINSTANCE GetModuleInstance() const noexcept { return m_hInst; }
    HINSTANCE GetResourceInstance() const noexcept { return m_hInstResource; }

    HINSTANCE m_hInst;
    HINSTANCE m_hInstResource;
    _ATL_OBJMAP_ENTRY* m_pObjMap;
    const GUID* m_plibid;
    // Guards the creation of the cached class objects.
    CComSafeDeleteCriticalSection m_csObjMap;
    // Type library registration (bRegister TRUE) and unregistration (FALSE), supplied by
    // the server; RegisterServer/UnregisterServer report E_NOTIMPL when asked for it and
    // it is not set.
    HRESULT (*m_pfnRegisterTypeLib)(CComModule* pModule, BOOL bRegister) = nullptr;

private:
    HRESULT UpdateRegistryOfEntries(BOOL bRegister, const CLSID* pCLSID) noexcept {
        for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
            if (pCLSID && !KivAtlIsEqualGUID(*pCLSID, *e->pclsid))
                continue;
            if (!e->pfnUpdateRegistry)
                continue;
            HRESULT hr = e->pfnUpdateRegistry(bRegister);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
};

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, cls)                                                                   \
    {&clsid,                                                                                       \
     cls::UpdateRegistry,                                                                          \
     cls::_ClassFactoryCreatorClass::CreateInstance,                                               \
     cls::_CreatorClass::CreateInstance,                                                           \
     nullptr,                                                                                      \
     0,                                                                                            \
     cls::GetObjectDescription,                                                                    \
     cls::GetCategoryMap,                                                                          \
     cls::ObjectMain},
#define END_OBJECT_MAP()                                                                           \
    { nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr }                  \
    }                                                                                              \
    ;
