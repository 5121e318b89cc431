// The generic enumerator: KivEnum over KivEnumImpl, with the handling of elements left to
// three policies (copy, compare, filter).
//
// Life of an enumerator, as its creators use it:
//
//   CComObject<KivUnitDataEnum>* p = nullptr;
//   HRESULT hr = CComObject<KivUnitDataEnum>::CreateInstance(&p);   // count 0, unfilled
//   if (SUCCEEDED(hr)) hr = p->Init(first, last, owner, EnumFlagTakeOwnership);
//   if (SUCCEEDED(hr)) hr = p->QueryInterface(IID_IEnumKivUnitData, (void**)&out);
//   if (FAILED(hr)) delete p;                // no reference is held yet
//
// After a successful Init with the own bit the array is the enumerator's, also when the
// query fails; after a failed Init the creator still owns its array.
//
// Walking takes no lock: one enumerator serves one thread at a time, and another thread
// works on a clone, which has its own elements and position.
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <atlcom.h>

#include "KivIOUnit.h"
#include "enum/KivElements.h"

#include <cstddef>
#include <type_traits>
#include <utility>

// The flags word of an enumerator: the copy bit (1) and the own bit (2).
enum : DWORD {
    EnumFlagBitCopy = 1,
    EnumFlagBitOwn = 2,
};
enum : DWORD {
    EnumFlagNoCopy = 0,        // use the caller's array in place and leave it alone
    EnumFlagTakeOwnership = 2, // use the caller's array in place and free it at the end
    EnumFlagCopy = 3,          // copy the elements into an array of its own
};

// Copy policy: copies one element into another; returns a status.
template <class T> struct _KivCopy {
    static HRESULT copy(T* to, const T* from) {
        *to = *from;
        return S_OK;
    }
};

template <> struct _KivCopy<KivUnitData> {
    static HRESULT copy(KivUnitData* to, const KivUnitData* from) {
        to->mask = from->mask;
        to->data = from->data;
        return S_OK;
    }
};

// Compare policy: whether two elements, first before second, are out of order under a
// sort mode. Unit data has no order: no pair is ever out of order.
template <class T> struct _KivCmp;

template <> struct _KivCmp<KivUnitData> {
    static bool outOfOrder(const KivUnitData*, const KivUnitData*, int) { return false; }
};

// Filter policy: whether an element passes a filter mode. Unit data passes every mode.
template <class T> struct _KivFilter;

template <> struct _KivFilter<KivUnitData> {
    static bool passes(const KivUnitData*, int) { return true; }
};

template <class Base, const IID* piid, class T, class TCopy, class TCmp, class TFilter,
          class ThreadModel = CComMultiThreadModel>
class KivEnum;

template <class Base, const IID* piid, class T, class TCopy, class TCmp, class TFilter>
class KivEnumImpl : public Base {
    static_assert(std::is_trivially_copyable_v<T>, "elements are plain records");

public:
    typedef TCopy _CopyClass;
    typedef TCmp _CmpClass;
    typedef TFilter _FilterClass;

    KivEnumImpl() noexcept = default;
    KivEnumImpl(const KivEnumImpl&) = delete;
    KivEnumImpl& operator=(const KivEnumImpl&) = delete;

    ~KivEnumImpl() {
        if (m_flags & EnumFlagBitOwn)
            KivFreeElements(m_begin);
        // m_owner goes last, after the array it may keep alive.
    }

    // Fills the enumerator with the elements from begin to end (one past the last); once,
    // before the first interface pointer is handed out. owner (may be null) is kept
    // referenced for the enumerator's life.
    HRESULT Init(T* begin, T* end, IUnknown* owner, DWORD flags = EnumFlagNoCopy) noexcept {
        if (flags == EnumFlagCopy) {
            std::size_t n = static_cast<std::size_t>(end - begin);
            T* copy = KivAllocElements<T>(n);
            if (!copy) {
                m_begin = m_end = m_position = nullptr;
                return E_OUTOFMEMORY;
            }
            for (std::size_t i = 0; i < n; ++i) {
                HRESULT hr = TCopy::copy(copy + i, begin + i);
                if (FAILED(hr)) {
                    KivFreeElements(copy);
                    m_begin = m_end = m_position = nullptr;
                    return hr;
                }
            }
            m_begin = copy;
            m_end = copy + n;
        } else {
            m_begin = begin;
            m_end = end;
        }
        m_owner = owner;
        m_position = m_begin;
        m_flags = flags;
        return S_OK;
    }

    // pcFetched may be null only when one element is asked for. Entries of prgElems past
    // those fetched are left as they were.
    STDMETHOD(RemNext)(ULONG cElems, T* prgElems, ULONG* pcFetched) override {
        if (!prgElems || (cElems != 1 && !pcFetched))
            return E_POINTER;
        if (!m_begin || !m_end || !m_position)
            return E_FAIL;
        ULONG fetched = 0;
        while (fetched < cElems && m_position < m_end) {
            HRESULT hr = TCopy::copy(prgElems + fetched, m_position);
            if (FAILED(hr)) {
                if (pcFetched)
                    *pcFetched = 0;
                return hr;
            }
            ++fetched;
            ++m_position;
        }
        if (pcFetched)
            *pcFetched = fetched;
        return fetched < cElems ? S_FALSE : S_OK;
    }

    STDMETHOD(Skip)(ULONG cElems) override {
        std::size_t remaining = static_cast<std::size_t>(m_end - m_position);
        if (cElems <= remaining) {
            if (cElems != 0)
                m_position += cElems;
            return S_OK;
        }
        m_position = m_end;
        return S_FALSE;
    }

    STDMETHOD(Reset)() override {
        m_position = m_begin;
        return S_OK;
    }

    // The clone has a copy of the whole array of its own, at the same element index.
    STDMETHOD(Clone)(Base** ppenum) override;

    // Sorts the whole array in place, whatever the position, by Batcher's merge exchange
    // (with n elements, t the least integer with 2^t >= n), exchanging a pair where the
    // compare policy finds it out of order. The position keeps its index.
    STDMETHOD(Sort)(int mode) override {
        std::size_t n = static_cast<std::size_t>(m_end - m_begin);
        if (n < 2)
            return S_OK;
        std::size_t top = 1; // 2^t
        while (top < n)
            top <<= 1;
        for (std::size_t p = top >> 1; p > 0; p >>= 1) {
            std::size_t q = top >> 1, r = 0, d = p;
            for (;;) {
                for (std::size_t i = 0; i + d < n; ++i) {
                    if ((i & p) == r && TCmp::outOfOrder(m_begin + i, m_begin + i + d, mode))
                        std::swap(m_begin[i], m_begin[i + d]);
                }
                if (q == p)
                    break;
                d = q - p;
                q >>= 1;
                r = p;
            }
        }
        return S_OK;
    }

    // The filter is recorded only: walking the elements does not consult it.
    STDMETHOD(Filter)(int mode) override {
        m_filterMode = mode;
        m_filterOn = 1;
        return S_OK;
    }

    STDMETHOD(UnFilter)() override {
        m_filterOn = 0;
        return S_OK;
    }

protected:
    CComPtr<IUnknown> m_owner;
    T* m_begin = nullptr;
    T* m_end = nullptr;
    T* m_position = nullptr;
    DWORD m_flags = 0;
    int m_filterMode = 0;
    DWORD m_filterOn = 0;
};

template <class Base, const IID* piid, class T, class TCopy, class TCmp, class TFilter,
          class ThreadModel>
class KivEnum : public KivEnumImpl<Base, piid, T, TCopy, TCmp, TFilter>,
                public CComObjectRootEx<ThreadModel>,
                public IKivEnumInternal {
public:
    typedef KivEnumImpl<Base, piid, T, TCopy, TCmp, TFilter> _EnumImpl;

    BEGIN_COM_MAP(KivEnum)
    COM_INTERFACE_ENTRY_IID(*piid, Base)
    COM_INTERFACE_ENTRY(IKivEnumInternal)
    END_COM_MAP()

    // The whole array, whatever the position or filter: the enumerator's own storage,
    // valid while it lives; no reference is taken for the caller.
    STDMETHOD(GetElements)(ULONG* pcElems, T** pprgElems) override {
        if (pcElems)
            *pcElems = static_cast<ULONG>(this->m_end - this->m_begin);
        if (pprgElems)
            *pprgElems = this->m_begin;
        return S_OK;
    }
};

template <class Base, const IID* piid, class T, class TCopy, class TCmp, class TFilter>
STDMETHODIMP KivEnumImpl<Base, piid, T, TCopy, TCmp, TFilter>::Clone(Base** ppenum) {
    typedef CComObject<KivEnum<Base, piid, T, TCopy, TCmp, TFilter>> Clone_t;
    if (!ppenum)
        return E_POINTER;
    *ppenum = nullptr;
    Clone_t* clone = nullptr;
    HRESULT hr = Clone_t::CreateInstance(&clone);
    if (FAILED(hr))
        return hr;
    // A copy keeps the enumerator it was made from alive; one that uses an array in
    // place shares that array's owner.
    IUnknown* owner = (m_flags & EnumFlagBitCopy) ? static_cast<IUnknown*>(this) : m_owner.p;
    KivEnumImpl* impl = clone;
    hr = impl->Init(m_begin, m_end, owner, EnumFlagCopy);
    if (SUCCEEDED(hr)) {
        impl->m_position = impl->m_begin + (m_position - m_begin);
        hr = clone->QueryInterface(*piid, reinterpret_cast<void**>(ppenum));
    }
    if (FAILED(hr)) {
        *ppenum = nullptr;
        delete clone;
    }
    return hr;
}

// The enumerator of unit data that the component hands out.
typedef KivEnum<IEnumKivUnitData, &IID_IEnumKivUnitData, KivUnitData, _KivCopy<KivUnitData>,
                _KivCmp<KivUnitData>, _KivFilter<KivUnitData>, CComMultiThreadModel>
    KivUnitDataEnum;
