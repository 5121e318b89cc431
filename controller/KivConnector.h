// The classes of the controller access component: the connector (the creatable class,
// which also answers the simulator's control interface) and the controller objects it
// hands out.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <atlbase.h>
#include <atlcom.h>
#include <atlregistrar.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KivController.h"
#include "KivSimulator.h"
#include "controller/KivSimHost.h"
#include "controller/resource.h"

// One connection to one controller: requests and subscriptions for its units.
class CKivControllerObject : public CComObjectRootEx<CComMultiThreadModel>,
                             public IKivController,
                             public IKivErrorSource {
public:
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKivControllerObject)
    COM_INTERFACE_ENTRY(IKivController)
    COM_INTERFACE_ENTRY(IKivErrorSource)
    END_COM_MAP()

    void Bind(std::shared_ptr<kivsim::Backend> sim, std::string controller) {
        m_sim = std::move(sim);
        m_controller = std::move(controller);
    }

    // IKivController
    STDMETHOD(Request)
    (KivInParams* pRip, KivOutParams* pOut, BSTR verb, BSTR url, BSTR category, BSTR args) override;
    STDMETHOD(Subscribe)
    (KivInParams* pRip, KivOutParams* pOut, KivEventParams* pRep, BSTR url, BSTR category,
     BSTR args, ULONG* pCookie) override;
    STDMETHOD(Unsubscribe)(KivInParams* pRip, KivOutParams* pOut, ULONG cookie) override;

    // IKivErrorSource
    STDMETHOD(GetErrorText)(BSTR* pText) override;

private:
    // Completes an accepted Subscribe or Unsubscribe through the caller's callback when
    // the caller asked for an asynchronous call.
    void NotifyAsync(const char* operation, KivInParams* pRip);

    std::shared_ptr<kivsim::Backend> m_sim;
    std::string m_controller; // "/c1"
};

class CKivConnector : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CKivConnector, &CLSID_KivConnector>,
                      public IKivConnector,
                      public IKivSimulator,
                      public IKivErrorSource {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KIVCONTROLLER)
    DECLARE_NOT_AGGREGATABLE(CKivConnector)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKivConnector)
    COM_INTERFACE_ENTRY(IKivConnector)
    COM_INTERFACE_ENTRY(IKivSimulator)
    COM_INTERFACE_ENTRY(IKivErrorSource)
    END_COM_MAP()

    // IKivConnector
    STDMETHOD(Connect)
    (KivInParams* pRip, KivOutParams* pOut, BSTR url, REFIID riid, void** ppController) override;

    // IKivSimulator
    STDMETHOD(GetControllerCount)(ULONG* pCount) override;
    STDMETHOD(GetController)
    (ULONG index, BSTR* pName, BOOL* pOnline, ULONG* pLatencyMs, ULONG* pBusCount) override;
    STDMETHOD(GetBus)(ULONG controller, ULONG index, BSTR* pName, ULONG* pUnitCount) override;
    STDMETHOD(GetUnit)
    (ULONG controller, ULONG bus, ULONG index, BSTR* pUrl, ULONG* pInputBytes,
     ULONG* pOutputBytes) override;
    STDMETHOD(Describe)(BSTR* pJson) override;
    STDMETHOD(SetControllerOnline)(BSTR controller, BOOL online) override;
    STDMETHOD(SetUnitError)(BSTR url, BOOL inError) override;
    STDMETHOD(SetLatency)(BSTR controller, ULONG milliseconds) override;
    STDMETHOD(HoldEvents)(BOOL hold) override;
    STDMETHOD(GetRequestCount)(ULONG cid, ULONG* pCount) override;
    STDMETHOD(GetUnits)(ULONG* pCount, KivSimUnit** ppUnits) override;
    STDMETHOD(GetServer)(BSTR* pServer) override;
    STDMETHOD(Reset)() override;

    // IKivErrorSource
    STDMETHOD(GetErrorText)(BSTR* pText) override;

private:
    // The back end, taken on first use and kept while the connector lives.
    HRESULT Sim(const char* operation, std::shared_ptr<kivsim::Backend>* out);
    // A control call that only succeeds or is refused.
    HRESULT Control(const char* operation,
                    const std::function<kivsim::Result(kivsim::Backend&)>& call);

    std::mutex m_lock;
    std::shared_ptr<kivsim::Backend> m_sim;
};
