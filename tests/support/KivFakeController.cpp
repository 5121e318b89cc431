/*
 * Stands in for the connector and controller that the component under test talks to, and records
 * what it is asked. The constructor registers a class factory with COM; the factory makes
 * connectors, a connector's Connect makes controllers, and a controller's calls are answered from
 * what the test has set up. These objects hold one State through a shared pointer, so one that is
 * released late still finds it after the KivFakeController is gone. The recording callback is the
 * other end: it keeps the results of asynchronous requests and lets a test wait for them.
 */
#include "tests/support/KivFakeController.h"

#include <atomic>
#include <cstring>

KivComApartment::KivComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

// CoUninitialize must balance each successful CoInitializeEx, including the S_FALSE given when the
// thread was already initialised, but not a failed one, such as for a thread in another apartment
// type.
KivComApartment::~KivComApartment() {
    if (SUCCEEDED(m_hr))
        CoUninitialize();
}

// Stops at the first zero character and takes null as empty text.
std::u16string KivText(const OLECHAR* text) {
    std::u16string out;
    for (; text && *text; ++text)
        out.push_back(static_cast<char16_t>(*text));
    return out;
}

// Goes by the length, so zero characters inside a BSTR are kept; a null pointer gives empty text
// whatever the length.
std::u16string KivText(const OLECHAR* text, size_t length) {
    std::u16string out;
    for (size_t i = 0; text && i < length; ++i)
        out.push_back(static_cast<char16_t>(text[i]));
    return out;
}

// The pointer leads into the caller's string and is good only while that string lives unchanged.
// The assertion guards the cast: it compiles only where OLECHAR is 16 bits wide like char16_t.
const OLECHAR* KivOle(const std::u16string& text) {
    static_assert(sizeof(OLECHAR) == sizeof(char16_t));
    return reinterpret_cast<const OLECHAR*>(text.c_str());
}

// Passes the length along, so embedded zeros survive. The caller owns the result and frees it with
// SysFreeString or by clearing the VARIANT it was put in.
BSTR KivAllocBstr(const std::u16string& text) {
    return SysAllocStringLen(KivOle(text), static_cast<UINT>(text.size()));
}

// ---------------------------------------------------------------------------------------

struct KivFakeController::State {
    // Guards the other fields except the two live counters, as calls may arrive on other threads
    // while the test changes the setup.
    mutable std::mutex mutex;
    HRESULT createStatus = S_OK;
    HRESULT connectCall = S_OK;
    HRESULT connectStatus = S_OK;
    std::optional<std::u16string> connectText;
    bool connectWithoutInterface = false;
    KivFakeAnswer answer;
    std::deque<KivFakeAnswer> queue;
    std::function<KivFakeAnswer(const KivFakeCall&)> responder;
    bool errorSource = true;
    std::optional<std::u16string> errorText;
    HRESULT errorStatus = S_OK;
    std::vector<KivFakeCall> calls;
    // Kept apart from calls, so a test that counts requests does not see the connects.
    std::vector<KivFakeCall> connects;
    int createdConnectors = 0;
    // The live counters are atomic because the objects' constructors-side Attach and their
    // destructors change them without taking the mutex.
    std::atomic<long> liveConnectors{0};
    std::atomic<long> liveControllers{0};
    int errorTextRequests = 0;

    // Records the call, then picks its answer: a queued one first, else the responder's, else the
    // standing answer. With one answer queued and a responder set, the first call gets the queued
    // answer and the second asks the responder.
    KivFakeAnswer Next(const KivFakeCall& call) {
        std::function<KivFakeAnswer(const KivFakeCall&)> r;
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
            if (!queue.empty()) {
                KivFakeAnswer a = queue.front();
                queue.pop_front();
                return a;
            }
            if (!responder)
                return answer;
            r = responder;
        }
        // The responder is copied and run after the mutex is released. It can therefore use the
        // fake's own methods, such as Calls or PushAnswer, which would deadlock on the
        // non-recursive mutex otherwise.
        return r(call);
    }
};

namespace {

// callType may hold any 32-bit value: read it as an integer.
bool IsSync(const KivInParams* pRip) {
    LONG v;
    std::memcpy(&v, &pRip->callType, sizeof(v));
    return v == Sync;
}

// A missing record counts as not zeroed, so the recorded flag is true only if a record was passed
// and was clean on arrival.
bool IsZeroed(const KivOutParams* out) {
    if (!out)
        return false;
    return out->status == 0 && V_VT(&out->data) == VT_EMPTY && out->userDef == 0 &&
           out->reserved == 0;
}

void FillText(KivFakeCall& call, std::u16string& field, bool& isNull, BSTR text) {
    (void)call;
    // The text comes out empty for a null string as well as for an empty one, so the flag is what
    // tells them apart.
    isNull = text == nullptr;
    field = KivText(text, SysStringLen(text));
}

// Must run before an answer is written, or outZeroed would describe the answer and not what the
// caller passed. The input record is copied because the caller's own may be gone when the test
// looks; the pointer is kept beside it for comparing identity.
void FillRecord(KivFakeCall& call, KivInParams* pRip, KivOutParams* pOut) {
    call.pRip = pRip;
    if (pRip)
        call.rip = *pRip;
    call.outZeroed = IsZeroed(pOut);
}

// Writes an answer into a result record (whose data the caller clears).
void WriteAnswer(const KivFakeAnswer& a, KivOutParams* pOut) {
    if (!pOut)
        return;
    pOut->status = a.status;
    // An explicit null string wins over a text. With neither, the data stays as it was. The old
    // content is not released here, so the record must come in holding nothing that needs freeing.
    if (a.nullText) {
        V_VT(&pOut->data) = VT_BSTR;
        V_BSTR(&pOut->data) = nullptr;
    } else if (a.text) {
        V_VT(&pOut->data) = VT_BSTR;
        V_BSTR(&pOut->data) = KivAllocBstr(*a.text);
    }
}

// Delivers an answer to the caller's callback now, as the real component does later.
void CompleteAsync(const KivFakeAnswer& a, KivInParams* pRip) {
    // Nothing is delivered for a synchronous call, without a callback, or if the answer does not
    // ask for completion; the last lets a test leave a request pending.
    if (!a.completeAsync || !pRip || !pRip->pCallback || IsSync(pRip))
        return;
    IKivRequestCallback* cb = nullptr;
    if (FAILED(pRip->pCallback->QueryInterface(IID_IKivRequestCallback,
                                               reinterpret_cast<void**>(&cb))))
        return;
    KivOutParams out{};
    VariantInit(&out.data);
    WriteAnswer(a, &out);
    // The caller's value is handed back unchanged, so that the receiver can match the result to
    // its request.
    out.userDef = pRip->userDef;
    // Runs on the requesting thread, before Request or Subscribe has returned. The record is lent
    // for the call and cleared right after it, so a callback must copy what it wants to keep.
    cb->OnComplete(&out);
    VariantClear(&out.data);
    cb->Release();
}

class FakeControllerObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                             public IKivController,
                             public IKivErrorSource {
public:
    // The error interface is entered through a function instead of a plain entry, so whether it is
    // offered can be decided at each query.
    BEGIN_COM_MAP(FakeControllerObject)
    COM_INTERFACE_ENTRY(IKivController)
    COM_INTERFACE_ENTRY_FUNC(IID_IKivErrorSource, 0,
                             (KivAnswerWhenTold<FakeControllerObject, IKivErrorSource>))
    END_COM_MAP()

    void Attach(std::shared_ptr<KivFakeController::State> s) {
        m_state = std::move(s);
        // Counts through the member, since the parameter is empty after the move.
        ++m_state->liveControllers;
    }
    ~FakeControllerObject() {
        // The state is null if Attach was not run, and such an object was not counted either.
        if (m_state)
            --m_state->liveControllers;
    }

    // IKivErrorSource only while the test offers it.
    bool Answers() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->errorSource;
    }

    STDMETHOD(Request)
    (KivInParams* pRip, KivOutParams* pOut, BSTR verb, BSTR url, BSTR category,
     BSTR args) override {
        KivFakeCall call;
        call.kind = KivFakeCallKind::Request;
        FillRecord(call, pRip, pOut);
        FillText(call, call.verb, call.verbNull, verb);
        bool urlNull = false;
        FillText(call, call.url, urlNull, url);
        FillText(call, call.category, call.categoryNull, category);
        FillText(call, call.args, call.argsNull, args);
        return Answer(call, pRip, pOut);
    }
    STDMETHOD(Subscribe)
    (KivInParams* pRip, KivOutParams* pOut, KivEventParams* pRep, BSTR url, BSTR category,
     BSTR args, ULONG* pCookie) override {
        KivFakeCall call;
        call.kind = KivFakeCallKind::Subscribe;
        FillRecord(call, pRip, pOut);
        call.verbNull = true;
        bool urlNull = false;
        FillText(call, call.url, urlNull, url);
        FillText(call, call.category, call.categoryNull, category);
        FillText(call, call.args, call.argsNull, args);
        call.pRep = pRep;
        call.pCookie = pCookie;
        // Next is called here directly because the cookie has to come from the same answer that
        // Finish uses; asking twice would use up two queued answers and record the call twice.
        KivFakeAnswer a = m_state->Next(call);
        // The cookie is stored before Finish, so it is already in place when an asynchronous
        // completion runs inside that call. A failed call leaves it untouched.
        if (SUCCEEDED(a.callStatus) && pCookie)
            *pCookie = a.cookie;
        return Finish(a, pRip, pOut);
    }
    STDMETHOD(Unsubscribe)(KivInParams* pRip, KivOutParams* pOut, ULONG cookie) override {
        KivFakeCall call;
        call.kind = KivFakeCallKind::Unsubscribe;
        FillRecord(call, pRip, pOut);
        // Unsubscribe has no such arguments, so they are recorded as null.
        call.verbNull = call.categoryNull = call.argsNull = true;
        call.cookie = cookie;
        return Answer(call, pRip, pOut);
    }

    STDMETHOD(GetErrorText)(BSTR* pText) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Counts each request for the text, also one that fails or finds none. The status is
        // independent of the text, so a test can combine a failure with a text that was written.
        ++m_state->errorTextRequests;
        if (m_state->errorText && pText)
            *pText = KivAllocBstr(*m_state->errorText);
        return m_state->errorStatus;
    }

private:
    HRESULT Answer(const KivFakeCall& call, KivInParams* pRip, KivOutParams* pOut) {
        return Finish(m_state->Next(call), pRip, pOut);
    }
    // A failed call ends here: no result is written and no callback runs. An asynchronous call
    // leaves the output record alone and gives its result to the callback. Without an input record
    // the call is treated as synchronous.
    HRESULT Finish(const KivFakeAnswer& a, KivInParams* pRip, KivOutParams* pOut) {
        if (FAILED(a.callStatus))
            return a.callStatus;
        if (pRip && !IsSync(pRip)) {
            CompleteAsync(a, pRip);
            return a.callStatus;
        }
        WriteAnswer(a, pOut);
        return a.callStatus;
    }

    std::shared_ptr<KivFakeController::State> m_state;
};

class FakeConnector : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IKivConnector {
public:
    BEGIN_COM_MAP(FakeConnector)
    COM_INTERFACE_ENTRY(IKivConnector)
    END_COM_MAP()

    void Attach(std::shared_ptr<KivFakeController::State> s) {
        m_state = std::move(s);
        ++m_state->liveConnectors;
    }
    ~FakeConnector() {
        if (m_state)
            --m_state->liveConnectors;
    }

    STDMETHOD(Connect)
    (KivInParams* pRip, KivOutParams* pOut, BSTR url, REFIID riid, void** ppController) override {
        KivFakeCall call;
        call.kind = KivFakeCallKind::Connect;
        FillRecord(call, pRip, pOut);
        bool urlNull = false;
        FillText(call, call.url, urlNull, url);
        call.riidIsController = IsEqualIID(riid, IID_IKivController);
        HRESULT callStatus, status;
        std::optional<std::u16string> text;
        bool noInterface;
        {
            // The setup is copied in one go, so the rest runs without the mutex and sees settings
            // that belong together. The connect is recorded first and thus counts even if it fails
            // below.
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->connects.push_back(call);
            callStatus = m_state->connectCall;
            status = m_state->connectStatus;
            text = m_state->connectText;
            noInterface = m_state->connectWithoutInterface;
        }
        if (!ppController)
            return E_POINTER;
        *ppController = nullptr;
        // When connecting without an interface, a successful status goes back together with a null
        // pointer, the case that SetConnectWithoutInterface sets up.
        if (FAILED(callStatus) || noInterface)
            return callStatus;
        // The query takes the caller's reference and Release gives up the one from creation, so a
        // failed query destroys the object at once.
        auto* controller = new KivNewObject<FakeControllerObject>(m_state);
        HRESULT hr = controller->QueryInterface(riid, ppController);
        controller->Release();
        if (FAILED(hr))
            return hr;
        // The status in the record is separate from the returned one: a connect can return S_OK
        // with a failure in the record, and the interface is still handed out.
        if (pOut) {
            pOut->status = status;
            if (text) {
                V_VT(&pOut->data) = VT_BSTR;
                V_BSTR(&pOut->data) = KivAllocBstr(*text);
            }
        }
        return callStatus;
    }

private:
    std::shared_ptr<KivFakeController::State> m_state;
};

class FakeFactory : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IClassFactory {
public:
    BEGIN_COM_MAP(FakeFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void Attach(std::shared_ptr<KivFakeController::State> s) { m_state = std::move(s); }

    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        {
            // The block ends before the connector is made, so the mutex covers just the status
            // check and the count. Refused creations are not counted.
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (FAILED(m_state->createStatus))
                return m_state->createStatus;
            ++m_state->createdConnectors;
        }
        auto* connector = new KivNewObject<FakeConnector>(m_state);
        HRESULT hr = connector->QueryInterface(riid, ppv);
        connector->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

private:
    std::shared_ptr<KivFakeController::State> m_state;
};

} // namespace

// Once registered, the factory serves requests for CLSID_KivConnector in this process without an
// entry in the registry. COM must be initialised first, so a KivComApartment has to be created
// before this object and outlive it.
KivFakeController::KivFakeController() : m_state(std::make_shared<State>()) {
    m_factory = new KivNewObject<FakeFactory>(m_state);
    CoRegisterClassObject(CLSID_KivConnector, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &m_cookie);
}

// Revoking makes COM drop its reference and stops new connectors; only then is our own reference
// released. Connectors and controllers still held elsewhere go on working with the shared state.
KivFakeController::~KivFakeController() {
    if (m_cookie)
        CoRevokeClassObject(m_cookie);
    m_factory->Release();
}

// Applies to later creations until it is set again; a success code such as S_OK turns creation
// back on.
void KivFakeController::FailCreate(HRESULT hr) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->createStatus = hr;
}

void KivFakeController::SetConnect(HRESULT callStatus, HRESULT status,
                                   std::optional<std::u16string> text) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->connectCall = callStatus;
    m_state->connectStatus = status;
    m_state->connectText = std::move(text);
}

void KivFakeController::SetConnectWithoutInterface(bool on) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->connectWithoutInterface = on;
}

// Neither empties the queue nor removes the responder, so this answer is used only when both have
// nothing to give.
void KivFakeController::SetAnswer(const KivFakeAnswer& answer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->answer = answer;
}

// Each queued answer serves one call, in the order pushed.
void KivFakeController::PushAnswer(const KivFakeAnswer& answer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue.push_back(answer);
}

// An empty function takes the responder away again and brings back the standing answer.
void KivFakeController::SetResponder(std::function<KivFakeAnswer(const KivFakeCall&)> r) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->responder = std::move(r);
}

void KivFakeController::SetErrorSource(bool offered, std::optional<std::u16string> text,
                                       HRESULT status) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->errorSource = offered;
    m_state->errorText = std::move(text);
    m_state->errorStatus = status;
}

// Returns a copy taken under the mutex, so the test can walk through it while further calls come
// in.
std::vector<KivFakeCall> KivFakeController::Calls() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls;
}

std::vector<KivFakeCall> KivFakeController::Connects() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->connects;
}

// Forgets the recorded calls and connects only; counters, queued answers and settings stay.
void KivFakeController::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->calls.clear();
    m_state->connects.clear();
}

// The total made so far, which does not fall when connectors are released; LiveConnectors gives
// those still alive.
int KivFakeController::CreatedConnectors() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->createdConnectors;
}

long KivFakeController::LiveConnectors() const {
    return m_state->liveConnectors;
}
long KivFakeController::LiveControllers() const {
    return m_state->liveControllers;
}

int KivFakeController::ErrorTextRequests() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->errorTextRequests;
}

// ---------------------------------------------------------------------------------------

STDMETHODIMP KivRecordingCallbackObject::OnComplete(KivOutParams* pResult) {
    // Copies the text, since the sender clears its record after the call. A null result is
    // recorded too, as a zeroed entry, so that Count still shows that the callback ran.
    KivCallbackRecord r{};
    if (pResult) {
        r.status = pResult->status;
        r.vt = V_VT(&pResult->data);
        // Also true when the data is not a string at all, so vt must be looked at to tell the two
        // cases apart.
        r.textNull = r.vt != VT_BSTR || V_BSTR(&pResult->data) == nullptr;
        if (r.vt == VT_BSTR)
            r.text = KivText(V_BSTR(&pResult->data), SysStringLen(V_BSTR(&pResult->data)));
        r.userDef = pResult->userDef;
        r.reserved = pResult->reserved;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(r);
    }
    // Notifies after the mutex is released, so that a woken waiter can take it straight away.
    m_cv.notify_all();
    return S_OK;
}

std::vector<KivCallbackRecord> KivRecordingCallbackObject::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

size_t KivRecordingCallbackObject::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

// Waits until at least n results have arrived in total, not n new ones. With two recorded,
// WaitFor(2, ...) returns at once and WaitFor(3, ...) waits for one more. The condition is checked
// again at each wake-up, and false means that the time ran out.
bool KivRecordingCallbackObject::WaitFor(size_t n, unsigned milliseconds) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [&] { return m_records.size() >= n; });
}

// Builds the input record for a request that reports to this object. The cast only removes const,
// because the field takes a plain GUID pointer.
KivInParams KivRecordingCallbackObject::Params(KivCallType callType, ULONG userDef) {
    KivInParams p{};
    p.riid = const_cast<GUID*>(&IID_IKivRequestCallback);
    p.pCallback = static_cast<IKivRequestCallback*>(this);
    p.callType = callType;
    p.userDef = userDef;
    return p;
}
