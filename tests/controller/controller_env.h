// The controller access component as a client process uses it: its module loaded from
// its file, its connector class object registered for the multithreaded apartment (so the
// unit object's CoCreateInstance finds it), and small COM objects for the tests: an event
// sink and a request callback that runs test code.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "tests/support/KivTestObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KivController.h"
#include "KivIOUnit.h"
#include "KivSimulator.h"
#include "tests/support/KivFakeController.h"

// Bound on waiting for another thread, so a fault fails the test instead of hanging it.
constexpr unsigned kPatienceMs = 20000;

// The two back ends every controller scenario runs against: the simulator inside this
// process, and a kivsimd server over loopback.
enum class KivBackend { Embedded, Network };

// Points the controller access component at `b` for the objects made from now on (the
// objects of the one before must all be released). Network is the kivsimd this program
// shares: started on first use on a free loopback port and killed at exit, or the server
// KIV_TEST_SERVER names (a server of another build).
void KivUseBackend(KivBackend b);
// HOST:PORT of that server; empty when it cannot be started.
std::string KivSharedServer();

inline auto KivBothBackends() {
    return ::testing::Values(KivBackend::Embedded, KivBackend::Network);
}
inline const char* KivBackendName(KivBackend b) {
    return b == KivBackend::Embedded ? "Embedded" : "Network";
}
inline std::string KivBackendParamName(const ::testing::TestParamInfo<KivBackend>& i) {
    return KivBackendName(i.param);
}

class KivModuleFile {
public:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
    using PlainFn = HRESULT(STDAPICALLTYPE*)();

    explicit KivModuleFile(const char* file);
    ~KivModuleFile();
    KivModuleFile(const KivModuleFile&) = delete;
    KivModuleFile& operator=(const KivModuleFile&) = delete;

    bool Loaded() const { return m_getClassObject && m_canUnloadNow && m_register && m_unregister; }
    HRESULT GetClassObject(REFCLSID c, REFIID i, void** ppv) const {
        return m_getClassObject(c, i, ppv);
    }
    HRESULT CanUnloadNow() const { return m_canUnloadNow(); }
    HRESULT Register() const { return m_register(); }
    HRESULT Unregister() const { return m_unregister(); }
    std::u16string Path() const;

private:
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    PlainFn m_canUnloadNow = nullptr, m_register = nullptr, m_unregister = nullptr;
};

// Loads the controller module (and the component module where the program has one) once
// and keeps the connector class object registered while a KivConnectorRegistration lives.
KivModuleFile& ControllerModule();
KivModuleFile& UnitModule();

class KivConnectorRegistration {
public:
    KivConnectorRegistration();
    ~KivConnectorRegistration();
    HRESULT Status() const { return m_hr; }

private:
    HRESULT m_hr = E_FAIL;
    DWORD m_cookie = 0;
};

// A new connector from the module's class object, or null.
IKivConnector* NewConnector();
IKivSimulator* NewSimulatorControl();
// A controller object for an address, or null (the status in *hr when given).
IKivController* ConnectTo(const std::u16string& url, HRESULT* hr = nullptr);
// The text the calling thread's last failure left in an error source.
std::u16string ErrorText(IUnknown* source);
// A unit object's error text (IKivHelperBase::GetLastErrorInfo), narrowed for messages.
std::string KivUnitErrorText(IUnknown* unit);

// An event sink that records every event.
struct KivEventRecord {
    ULONG userDef;
    VARTYPE vt;
    std::u16string text;
    HRESULT status;
    ULONG eventId;
    FILETIME time;
};

class KivRecordingSinkObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                               public _IKivObjectEvents {
public:
    // IUnknown always; the event interface only when told to answer it.
    BEGIN_COM_MAP(KivRecordingSinkObject)
    COM_INTERFACE_ENTRY_IID(IID_IUnknown, _IKivObjectEvents)
    COM_INTERFACE_ENTRY_FUNC(IID__IKivObjectEvents, 0,
                             (KivAnswerWhenTold<KivRecordingSinkObject, _IKivObjectEvents>))
    END_COM_MAP()

    void Attach(bool answersEvents = true) { m_answers = answersEvents; }
    STDMETHOD(OnChange)(KivEventData* data) override;

    std::vector<KivEventRecord> Records() const;
    bool WaitFor(size_t n, unsigned ms = kPatienceMs) const;
    LONG ExtraRefs() const { return m_dwRef - 1; }
    // Runs inside OnChange, on the delivery thread.
    std::function<void(const KivEventRecord&)> onEvent;

    // Event parameters naming this sink.
    KivEventParams Params(ULONG type, ULONG pollTime = 0, KivContainData contain = data,
                          ULONG userDef = 0);

    bool Answers() const { return m_answers; }

protected:
    bool m_answers = true;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<KivEventRecord> m_records;
};

// Made with new (answering the event interface unless told false).
using KivRecordingSink = KivNewObject<KivRecordingSinkObject>;

// A request callback that hands each completion to test code, on the thread it arrives.
class KivHookCallbackObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                              public IKivRequestCallback {
public:
    BEGIN_COM_MAP(KivHookCallbackObject)
    COM_INTERFACE_ENTRY(IKivRequestCallback)
    END_COM_MAP()

    void Attach(std::function<void(KivOutParams*)> hook) { m_hook = std::move(hook); }
    STDMETHOD(OnComplete)(KivOutParams* p) override {
        m_hook(p);
        return S_OK;
    }
    KivInParams Params(KivCallType callType = Async, ULONG userDef = 0);

protected:
    std::function<void(KivOutParams*)> m_hook;
};

using KivHookCallback = KivNewObject<KivHookCallbackObject>;

// A one-shot signal between threads.
class KivSignal {
public:
    void Set() {
        std::lock_guard<std::mutex> lk(m_);
        set_ = true;
        cv_.notify_all();
    }
    bool Wait(unsigned ms = kPatienceMs) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Owned interface pointer for tests.
template <class T> class KivRef {
public:
    KivRef() = default;
    explicit KivRef(T* p) : p_(p) {}
    ~KivRef() { Reset(); }
    KivRef(const KivRef&) = delete;
    KivRef& operator=(const KivRef&) = delete;
    KivRef(KivRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    KivRef& operator=(KivRef&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    T** Out() {
        Reset();
        return &p_;
    }
    void Reset() {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

inline std::u16string VariantText(const VARIANT& v) {
    return v.vt == VT_BSTR ? KivText(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}
