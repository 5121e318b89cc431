// kivio as a client of the component: the two modules, unit objects, requests made
// synchronously or asynchronously (waiting for the callback), and the failures they
// report.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <atlbase.h>
#include <atlcom.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "KivController.h"
#include "KivIOUnit.h"
#include "KivSimulator.h"

// How long an asynchronous call may take before kivio gives up on its callback.
constexpr unsigned kKivioPatienceMs = 30000;

// A failed operation: what was called, its status and the error text that came with it.
// Thrown by the client and the commands, printed by main. `message` says why in the
// user's terms where kivio found out (else the text without its location trail is
// shown), `hint` what to do about it, `cause` names the reason for scripts.
struct KivioFailure {
    std::string operation;
    HRESULT status;
    std::string text;
    std::string message = {};
    std::string hint = {};
    std::string cause = {};
};

// Where the address of the controller server came from, for messages: "--server", the
// variable, or the registry value the controller access component read.
std::string KivioServerOrigin();

// A request callback that keeps the first completion it gets. Made with new, it holds its
// creator's reference; the last Release destroys it.
class KivioCallbackObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                            public IKivRequestCallback {
public:
    BEGIN_COM_MAP(KivioCallbackObject)
    COM_INTERFACE_ENTRY(IKivRequestCallback)
    END_COM_MAP()

    STDMETHOD(OnComplete)(KivOutParams* p) override;

    // Parameters naming this callback for an asynchronous call.
    KivInParams Params();
    // Waits for the completion; false when none came in time. `data` receives a copy.
    bool Wait(unsigned ms, HRESULT* status, CComVariant* data);

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    HRESULT m_status = S_OK;
    CComVariant m_data;
};
class KivioCallback : public CComObjectNoLock<KivioCallbackObject> {
public:
    KivioCallback() { InternalAddRef(); }
};

// An event sink that hands each event to a function, on the delivery thread. Made with
// new, it holds its creator's reference.
class KivioSinkObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                        public _IKivObjectEvents {
public:
    BEGIN_COM_MAP(KivioSinkObject)
    COM_INTERFACE_ENTRY(_IKivObjectEvents)
    END_COM_MAP()

    STDMETHOD(OnChange)(KivEventData* d) override;

    KivEventParams Params(ULONG type, ULONG pollMs, ULONG userDef);

protected:
    std::function<void(const KivEventData&)> m_fn;
};
class KivioSink : public CComObjectNoLock<KivioSinkObject> {
public:
    explicit KivioSink(std::function<void(const KivEventData&)> fn) {
        m_fn = std::move(fn);
        InternalAddRef();
    }
};

struct KivioOptions {
    int unitClass = 3;
    bool async = false;
    bool json = false;
    bool csv = false;
    bool utc = false;       // times in UTC in text output too
    bool verbose = false;   // failures with the component's whole text
    uint32_t timeoutMs = 0; // each request's time-out (KivInParams.timeOut); 0: none
    std::string system;     // a system file for the simulated controller
    std::string server;     // HOST:PORT of a kivsimd to talk to
};

class KivioClient {
public:
    explicit KivioClient(const KivioOptions& options);
    ~KivioClient();
    KivioClient(const KivioClient&) = delete;
    KivioClient& operator=(const KivioClient&) = delete;

    // Joins the multithreaded apartment, loads the modules (or falls back on the registry)
    // and makes the connector class reachable for the unit objects. Throws KivioFailure.
    void Start();

    // A new unit object of the chosen class, bound to `url`. Throws KivioFailure.
    CComPtr<IKivIOUnit> NewUnit(const std::string& url);
    CComPtr<IKivIOUnit> NewUnbound();
    // The simulated controller's control interface. Throws KivioFailure.
    CComPtr<IKivSimulator> Simulator();

    const KivioOptions& Options() const { return m_options; }
    // For the demo, which shows both paths and needs the third class.
    KivioOptions& MutableOptions() { return m_options; }

    // One request through `call`. Synchronous: `call` gets null parameters. Asynchronous:
    // `call` gets parameters naming a callback, and the answer that reaches it is stored in
    // `answer` (when given). A failure throws KivioFailure with the unit's error text or
    // the text the callback brought.
    void Request(IUnknown* unit, const std::string& operation,
                 const std::function<HRESULT(KivInParams*)>& call, VARIANT* answer = nullptr);
    // Throws KivioFailure for a failed status of a call that is no request (decoders,
    // queries), with the unit's error text.
    static void Check(IUnknown* unit, const std::string& operation, HRESULT hr);
    // The unit's current error text.
    static std::string LastError(IUnknown* unit);

private:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

    HRESULT ClassObject(bool unit, REFCLSID clsid, REFIID iid, void** ppv);
    static void Pin(REFCLSID clsid, bool needed);

    KivioOptions m_options;
    bool m_com = false;
    GetClassObjectFn m_unitEntry = nullptr;
    GetClassObjectFn m_controllerEntry = nullptr;
    DWORD m_connectorCookie = 0;
    bool m_connectorRegistered = false;
};
