// Test objects built on the object layer, for the fakes and callbacks of the tests.
//
// KivNewObject<Base>: made with new, it holds its creator's reference, so the creator's
// one Release destroys it; the arguments of new go to Base::Attach. It holds no count of
// any module's lock count and is no allocation of the object layer, so neither a lock
// count nor an allocation failure of the module under test is touched by it.
//
//   class KivHookCallbackObject : public CComObjectRootEx<CComMultiThreadModelNoCS>, ... {
//       BEGIN_COM_MAP(...) ... END_COM_MAP()
//       void Attach(std::function<void(KivOutParams*)> hook);
//   };
//   using KivHookCallback = KivNewObject<KivHookCallbackObject>;
//   auto* cb = new KivHookCallback(hook);   // count 1
//   cb->Release();                          // gone
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <utility>

template <class Base> class KivNewObject : public CComObjectNoLock<Base> {
public:
    template <class... Args> explicit KivNewObject(Args&&... args) {
        this->Attach(std::forward<Args>(args)...);
        this->InternalAddRef();
    }
};

// An interface map function (COM_INTERFACE_ENTRY_FUNC) for a test object that answers
// interface I only while it is told to: its Answers() decides at each query.
template <class Base, class I>
HRESULT WINAPI KivAnswerWhenTold(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<Base*>(pv);
    if (!self->Answers())
        return E_NOINTERFACE;
    *ppv = static_cast<I*>(self);
    self->GetUnknown()->AddRef();
    return S_OK;
}
