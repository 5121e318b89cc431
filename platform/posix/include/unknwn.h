// IUnknown and IClassFactory, the interface declaration macros, and __uuidof for
// interface types.
#pragma once

#include <type_traits>

#include "guiddef.h"
#include "windef.h"
#include "winerror.h"
#include "wtypes.h"

#ifndef interface
// A struct rather than a class, so the methods and the base interface are public without saying
// so.
#define interface struct
#endif
// DECLSPEC_UUID expands to nothing on this platform, so the text x is dropped. The identifier that
// __uuidof returns comes from __CRT_UUID_DECL alone, and the two spellings must be kept equal by
// hand.
#define MIDL_INTERFACE(x) struct DECLSPEC_UUID(x) DECLSPEC_NOVTABLE
#define BEGIN_INTERFACE
#define END_INTERFACE
#define CONST_VTBL

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODV(method) virtual HRESULT STDMETHODVCALLTYPE method
#define STDMETHODV_(type, method) virtual type STDMETHODVCALLTYPE method
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) interface DECLSPEC_NOVTABLE iface
#define DECLARE_INTERFACE_(iface, baseiface) interface DECLSPEC_NOVTABLE iface : public baseiface
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHODIMPV HRESULT STDMETHODVCALLTYPE
#define STDMETHODIMPV_(type) type STDMETHODVCALLTYPE
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define STDAPIV EXTERN_C HRESULT STDAPIVCALLTYPE
#define STDAPIV_(type) EXTERN_C type STDAPIVCALLTYPE

// __uuidof(X) for a type or an expression whose type carries an identifier: each
// interface (and component class) header names its identifier with __CRT_UUID_DECL, which
// specialises KivUuidOf for that type. The template is C++ even inside extern "C" blocks.
extern "C++" {
template <typename T> struct KivUuidOf; // no identifier for this type: __uuidof does not compile

// The reference is removed before the const: in const IUnknown& the const lies beneath the
// reference, where remove_cv_t alone would not reach it, and the lookup would miss the
// specialisation.
template <typename T> constexpr const GUID& KivUuidOfType() {
    return KivUuidOf<std::remove_cv_t<std::remove_reference_t<T>>>::value;
}
}

// Use at global scope, after the type is declared and before the first __uuidof on it, because a
// specialisation must precede its use. The constexpr member is implicitly inline, so many source
// files can include the same declaration.
#define __CRT_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                           \
    extern "C++" {                                                                                 \
    template <> struct KivUuidOf<type> {                                                           \
        static constexpr GUID value = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};               \
    };                                                                                             \
    }
// __typeof__ takes a type or an expression and does not evaluate the expression, so __uuidof(*p)
// works even while p is null.
#define __uuidof(x) KivUuidOfType<__typeof__(x)>()

EXTERN_C KIVCOM_API const IID IID_IUnknown;
EXTERN_C KIVCOM_API const IID IID_IClassFactory;
EXTERN_C KIVCOM_API const IID IID_NULL;
EXTERN_C KIVCOM_API const GUID GUID_NULL;
EXTERN_C KIVCOM_API const CLSID CLSID_NULL;

MIDL_INTERFACE("00000000-0000-0000-C000-000000000046")
IUnknown {
    BEGIN_INTERFACE
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    // The declaration order of the virtual methods fixes their vtable slots, which separately
    // built modules rely on; do not reorder or insert any.
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // Not virtual, so it adds no vtable slot. A class that declares its own QueryInterface hides
    // this overload unless it is called through an IUnknown pointer.
    template <class Q> HRESULT STDMETHODCALLTYPE QueryInterface(Q * *pp) {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }
    END_INTERFACE
};
__CRT_UUID_DECL(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)
typedef IUnknown* LPUNKNOWN;

MIDL_INTERFACE("00000001-0000-0000-C000-000000000046")
IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown * pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
__CRT_UUID_DECL(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)
typedef IClassFactory* LPCLASSFACTORY;

// IID_PPV_ARGS(&p): the identifier of p's interface and p's address as void**.
extern "C++" template <typename T> void** IID_PPV_ARGS_Helper(T** pp) {
    // The cast below would accept any pointer type; this stops it at compile time. T must be a
    // complete type here.
    static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs an interface pointer");
    return reinterpret_cast<void**>(pp);
}
// Expands to two arguments, the riid and ppv pair of calls such as QueryInterface. ppType appears
// twice but is evaluated once, since __uuidof does not evaluate its operand.
#define IID_PPV_ARGS(ppType) __uuidof(**(ppType)), IID_PPV_ARGS_Helper(ppType)
