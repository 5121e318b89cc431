// A scriptable stand-in for the controller access component, and a recording request
// callback. Both are objects of the object layer that hold no count of a module's lock
// count, so they never touch the lock count of the module under test.
//
//   KivComApartment com;                 // CoInitializeEx for this thread
//   KivFakeController fake;              // registered as CLSID_KivConnector
//   fake.SetAnswer({S_OK, S_OK, u"-Value u/r"});  // call status, answer status, text
//   ... unit->Init(address) ... unit->GetProperties(...) ...
//   EXPECT_EQ(fake.Calls().back().category, u"Prop");
//
// The fake records every call it receives, answers what the test scripts (a default
// answer, a queue of answers consumed one per call, or a responder function), and counts
// its living objects so that a test sees whether the unit object released them.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include "tests/support/KivTestObject.h"

#include "KivController.h"
#include "KivIOUnit.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// COM for the calling thread (multithreaded apartment) for as long as it lives.
class KivComApartment {
public:
    KivComApartment();
    ~KivComApartment();
    KivComApartment(const KivComApartment&) = delete;
    KivComApartment& operator=(const KivComApartment&) = delete;
    HRESULT Status() const { return m_hr; }

private:
    HRESULT m_hr;
};

// Text helpers for tests: UTF-16 texts as std::u16string on both targets.
std::u16string KivText(const OLECHAR* text); // up to the first null; null -> ""
std::u16string KivText(const OLECHAR* text, size_t length);
const OLECHAR* KivOle(const std::u16string& text); // the same code units as OLECHAR
BSTR KivAllocBstr(const std::u16string& text);     // a new BSTR (with embedded nulls)

// An owned BSTR for tests.
class KivBstr {
public:
    KivBstr() = default;
    explicit KivBstr(const std::u16string& text) : m_str(KivAllocBstr(text)) {}
    ~KivBstr() { SysFreeString(m_str); }
    KivBstr(const KivBstr&) = delete;
    KivBstr& operator=(const KivBstr&) = delete;
    BSTR Get() const { return m_str; }
    BSTR* Out() { // frees what is held and hands out the slot
        SysFreeString(m_str);
        m_str = nullptr;
        return &m_str;
    }
    std::u16string Text() const { return KivText(m_str, SysStringLen(m_str)); }
    bool IsNull() const { return m_str == nullptr; }

private:
    BSTR m_str = nullptr;
};

enum class KivFakeCallKind { Connect, Request, Subscribe, Unsubscribe };

// One call that reached the fake.
struct KivFakeCall {
    KivFakeCallKind kind = KivFakeCallKind::Request;
    std::u16string verb, url, category, args;
    bool verbNull = false, categoryNull = false, argsNull = false;
    KivInParams* pRip = nullptr;    // the pointer the caller passed
    std::optional<KivInParams> rip; // and what it held at the time
    KivEventParams* pRep = nullptr;
    ULONG* pCookie = nullptr;
    ULONG cookie = 0;              // for Unsubscribe: the cookie given
    bool outZeroed = false;        // the result record arrived zeroed
    bool riidIsController = false; // Connect asked for IKivController
};

// What the fake answers to one call.
struct KivFakeAnswer {
    KivFakeAnswer() = default;
    // {callStatus, status, text}: {E_FAIL} is a failed call, {S_OK, S_OK, u"..."} an answer.
    KivFakeAnswer(HRESULT callStatus_, HRESULT status_ = S_OK,
                  std::optional<std::u16string> text_ = std::nullopt)
        : callStatus(callStatus_), status(status_), text(std::move(text_)) {}

    HRESULT callStatus = S_OK;          // returned by the call itself
    HRESULT status = S_OK;              // written into the result record
    std::optional<std::u16string> text; // the record's data as VT_BSTR; none: VT_EMPTY
    bool nullText = false;              // data VT_BSTR with a null string
    ULONG cookie = 0;                   // stored through Subscribe's cookie place
    // For a call with an asynchronous parameters record: call the caller's callback with
    // the answer before returning, as the real component does later.
    bool completeAsync = false;
};

class KivFakeController {
public:
    // Registers the connector class object (CLSID_KivConnector) for the multithreaded
    // apartment; revoked again by the destructor.
    KivFakeController();
    ~KivFakeController();
    KivFakeController(const KivFakeController&) = delete;
    KivFakeController& operator=(const KivFakeController&) = delete;

    // Scripting. Each setting holds until changed.
    void FailCreate(HRESULT hr); // the connector cannot be created
    void SetConnect(HRESULT callStatus, HRESULT status = S_OK,
                    std::optional<std::u16string> text = std::nullopt);
    // A broken connector: Connect succeeds but hands out no interface.
    void SetConnectWithoutInterface(bool on);
    void SetAnswer(const KivFakeAnswer& answer);  // default answer of every call
    void PushAnswer(const KivFakeAnswer& answer); // consumed by the next call
    void SetResponder(std::function<KivFakeAnswer(const KivFakeCall&)> responder);
    // Whether controllers answer IKivErrorSource, and what GetErrorText stores (nullopt:
    // stores nothing) and returns.
    void SetErrorSource(bool offered, std::optional<std::u16string> text = std::nullopt,
                        HRESULT status = S_OK);

    // Records.
    std::vector<KivFakeCall> Calls() const; // every call but Connect, in order
    std::vector<KivFakeCall> Connects() const;
    void ClearCalls();
    int CreatedConnectors() const;
    long LiveConnectors() const;
    long LiveControllers() const; // controller objects still referenced
    int ErrorTextRequests() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    IClassFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
};

// One notification received by a recording callback.
struct KivCallbackRecord {
    HRESULT status;
    VARTYPE vt;
    bool textNull;
    std::u16string text;
    ULONG userDef;
    ULONG reserved;
};

// A request callback that records what it is told. Told not to answer
// IKivRequestCallback to QueryInterface, it still records a call that arrives anyway:
// so a caller that uses the record's pointer unchecked shows up.
class KivRecordingCallbackObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                   public IKivRequestCallback {
public:
    // IUnknown always; the callback interface only when told to answer it.
    BEGIN_COM_MAP(KivRecordingCallbackObject)
    COM_INTERFACE_ENTRY_IID(IID_IUnknown, IKivRequestCallback)
    COM_INTERFACE_ENTRY_FUNC(IID_IKivRequestCallback, 0,
                             (KivAnswerWhenTold<KivRecordingCallbackObject, IKivRequestCallback>))
    END_COM_MAP()

    STDMETHOD(OnComplete)(KivOutParams* pResult) override;

    std::vector<KivCallbackRecord> Records() const;
    size_t Count() const;
    // Waits until at least n notifications arrived (for deliveries from other threads);
    // false when none came within the given milliseconds.
    bool WaitFor(size_t n, unsigned milliseconds) const;
    // References held by others than the test, which owns the object itself.
    LONG ExtraRefs() const { return m_dwRef; }

    // A parameters record naming this callback.
    KivInParams Params(KivCallType callType = Sync, ULONG userDef = 0);

    bool Answers() const { return m_answers; }

protected:
    bool m_answers = true;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<KivCallbackRecord> m_records;
};

// Owned by the test (on its stack or heap): the count only shows who still holds it.
class KivRecordingCallback : public CComObjectStackEx<KivRecordingCallbackObject> {
public:
    explicit KivRecordingCallback(bool answersCallback = true) { m_answers = answersCallback; }
};
