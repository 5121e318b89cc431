/*
 * Exposes a controller simulator to COM clients: calls arrive as BSTRs and parameter records,
 * become UTF-8 calls on a kivsim::Backend, and the outcome goes back as an HRESULT, a result
 * record or newly made strings. CKivConnector takes the back end on first use and shares it with
 * the controller objects made by Connect, which binds each one to a controller before the client
 * gets it. A request either runs to its answer within the call or is posted with a completion that
 * calls the client's callback, while subscriptions deliver events to the client's sink. Refusals
 * go through Refuse, which takes a text beside the status.
 */
#include "controller/KivConnector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <new>

using kivhost::Refuse;
using kivhost::ToBstr;
using kivhost::ToUtf8;

namespace {

// Every operation lets no exception out: what escapes becomes its status, as the object
// layer's barrier has it, and the thread's error text says which operation it ended.
#define KIV_BOUNDARY_CATCH(operation)                                                              \
    catch (...) {                                                                                  \
        return RefuseEscaped(operation);                                                           \
    }

// Inside the handler of an exception that escaped an operation.
HRESULT RefuseEscaped(const char* operation) noexcept {
    // The status is fixed before the text is built, so a second failure inside the barrier cannot
    // change what the caller gets; the barrier's own result is ignored for that reason.
    const HRESULT hr = KivAtlHresultOfException()();
    // Without memory for the text the status alone tells the failure.
    KivHresultBarrier([&] {
        return Refuse(hr, std::string(operation) +
                              (hr == E_OUTOFMEMORY ? ": out of memory; " : ": failed; "));
    });
    return hr;
}

// A call without a parameter record counts as synchronous, so wherever this returns true pRip may
// be dereferenced without another check.
bool IsAsync(const KivInParams* pRip) {
    return pRip && pRip->callType != Sync;
}

// The callback of an asynchronous request: the caller's record may be gone when the
// request completes, so what is needed is copied now.
HRESULT TakeCallback(const char* operation, KivInParams* pRip, CComPtr<IKivRequestCallback>& out) {
    // Having no callback is no error: out stays empty, the request is still carried out, and
    // Complete later returns without calling anyone.
    if (!pRip || !pRip->pCallback)
        return S_OK;
    HRESULT hr =
        pRip->pCallback->QueryInterface(IID_IKivRequestCallback, reinterpret_cast<void**>(&out));
    // Refusing here, before anything is posted, lets Request fail without having started work
    // whose outcome could not be delivered.
    if (FAILED(hr))
        return Refuse(hr, std::string(operation) +
                              ": the callback does not answer IKivRequestCallback; ");
    return S_OK;
}

// Calls the callback once with the outcome; never throws.
void Complete(IKivRequestCallback* cb, ULONG userDef, const kivsim::Result& r) noexcept {
    // The callback is empty when the client asked for an asynchronous call but gave no callback.
    if (!cb)
        return;
    KivOutParams out{};
    out.status = r.status;
    out.userDef = userDef;
    BSTR text = nullptr;
    // ToBstr can fail in two ways, by throwing bad_alloc or by returning null. Both end with text
    // null and are handled together below.
    try {
        text = ToBstr(r.text);
    } catch (const std::bad_alloc&) {
    }
    if (text) {
        out.data.vt = VT_BSTR;
        out.data.bstrVal = text;
    } else if (SUCCEEDED(out.status)) {
        // A success whose text is missing would look like an empty answer, so it is turned into an
        // out-of-memory failure. A status that already tells a failure is kept, since it says more
        // than the lost text.
        out.status = E_OUTOFMEMORY;
    }
    cb->OnComplete(&out);
    // The record and its string belong to this function and are freed as soon as OnComplete
    // returns, so a callback must copy the text it wants to keep.
    VariantClear(&out.data);
}

// Both values are captured by copy. The CComPtr in the closure holds a reference on the callback
// until the completion is destroyed, and userDef is taken out of the client's record, which need
// not outlive the call.
kivsim::Simulator::Completion CompletionFor(CComPtr<IKivRequestCallback> cb, ULONG userDef) {
    return [cb, userDef](const kivsim::Result& r) { Complete(cb, userDef, r); };
}

// Writes the answer of a synchronous request into the client's record. The string is made first,
// so running out of memory leaves the record untouched.
HRESULT FillOut(KivOutParams* pOut, const kivsim::Result& r, const KivInParams* pRip) {
    BSTR text = ToBstr(r.text);
    if (!text)
        return Refuse(E_OUTOFMEMORY, "Request: out of memory; ");
    // This frees what the record held before, so the same record can be used for request after
    // request without leaking. It also means that the client must hand in an initialised VARIANT,
    // because its type is read here.
    VariantClear(&pOut->data);
    pOut->status = r.status;
    pOut->data.vt = VT_BSTR;
    pOut->data.bstrVal = text;
    pOut->userDef = pRip ? pRip->userDef : 0;
    pOut->reserved = 0;
    return S_OK;
}

// Marks the record of a call that was accepted but has no data to return. The record is optional
// here, and its data member is left as the client passed it.
void Accepted(KivOutParams* pOut, const KivInParams* pRip) {
    if (!pOut)
        return;
    pOut->status = S_OK;
    pOut->userDef = pRip ? pRip->userDef : 0;
    pOut->reserved = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CKivControllerObject

STDMETHODIMP CKivControllerObject::Request(KivInParams* pRip, KivOutParams* pOut, BSTR verb,
                                           BSTR url, BSTR category, BSTR args) {
    try {
        // The result record is required for asynchronous calls too, although they only get the
        // acceptance in it; the outcome itself goes to the callback in a record of its own.
        if (!pOut)
            return Refuse(E_POINTER, "Request: no result record; ");
        kivsim::Call call;
        call.controller = m_controller;
        call.verb = ToUtf8(verb);
        call.url = ToUtf8(url);
        call.category = ToUtf8(category);
        call.args = ToUtf8(args);
        call.timeoutMs = pRip ? pRip->timeOut : 0;
        call.cid = pRip ? pRip->cid : 0;
        if (!IsAsync(pRip)) {
            // Two results are kept apart: r tells whether the request could be carried out at all,
            // and answer is what came back. Request therefore can return S_OK while pOut->status
            // holds a failure from the answer, and clients have to look at both.
            kivsim::Result answer;
            kivsim::Result r = m_sim->Request(call, &answer);
            if (kivsim::Failed(r.status))
                return Refuse(r);
            return FillOut(pOut, answer, pRip);
        }
        // From here on pRip is not null, since IsAsync has just returned true for it.
        CComPtr<IKivRequestCallback> cb;
        HRESULT hr = TakeCallback("Request", pRip, cb);
        if (FAILED(hr))
            return hr;
        kivsim::Result r = m_sim->Post(call, CompletionFor(cb, pRip->userDef));
        if (kivsim::Failed(r.status))
            return Refuse(r);
        Accepted(pOut, pRip);
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("Request")
}

// Called after the operation has taken effect. A callback that does not answer the interface thus
// only loses its notice and does not turn the finished operation into a failure. The notice is a
// default-constructed Result sent through the same kind of completion as a posted request.
void CKivControllerObject::NotifyAsync(const char* operation, KivInParams* pRip) {
    if (!IsAsync(pRip))
        return;
    CComPtr<IKivRequestCallback> cb;
    if (FAILED(TakeCallback(operation, pRip, cb)) || !cb)
        return;
    m_sim->PostResult(kivsim::Result{}, CompletionFor(cb, pRip->userDef));
}

STDMETHODIMP CKivControllerObject::Subscribe(KivInParams* pRip, KivOutParams* pOut,
                                             KivEventParams* pRep, BSTR url, BSTR category,
                                             BSTR args, ULONG* pCookie) {
    try {
        if (!pCookie)
            return Refuse(E_POINTER, "Subscribe: no place for the cookie; ");
        *pCookie = 0;
        // The cookie is already zero at this point, so the refusals that follow leave the client
        // with 0 and not with a stale number.
        if (!pRep)
            return Refuse(E_POINTER, "Subscribe: no event parameters; ");
        if (!pRep->riid || !InlineIsEqualGUID(*pRep->riid, IID__IKivObjectEvents))
            return Refuse(E_INVALIDARG,
                          "Subscribe: the event parameters' riid is not IID__IKivObjectEvents; ");
        if (!pRep->pSink)
            return Refuse(E_INVALIDARG, "Subscribe: no sink; ");
        // Read as a plain number: a client may send any value, not only the enumeration's.
        int contain = 0;
        // The bytes are copied because reading an enumeration object that holds a value outside
        // its range is undefined in C++. The copy is right only while the enumeration has the size
        // of an int, which the assertion enforces.
        static_assert(sizeof contain == sizeof pRep->containData);
        memcpy(&contain, &pRep->containData, sizeof contain);
        // A known but unsupported kind gets E_NOTIMPL, whereas a number that is no known kind gets
        // E_INVALIDARG, so a client can tell the two apart.
        if (contain == BinaryData)
            return Refuse(E_NOTIMPL, "Subscribe: BinaryData events are not supported; ");
        if (contain != data && contain != NoData)
            return Refuse(E_INVALIDARG,
                          "Subscribe: unknown containData " + std::to_string(contain) + "; ");
        // Asking for the interface now finds an unsuitable sink while the client is still there to
        // be told, not at the first event.
        CComPtr<_IKivObjectEvents> sink;
        HRESULT hr =
            pRep->pSink->QueryInterface(IID__IKivObjectEvents, reinterpret_cast<void**>(&sink));
        if (FAILED(hr))
            return Refuse(hr, "Subscribe: the sink does not answer _IKivObjectEvents; ");

        kivsim::SubscribeCall call;
        call.controller = m_controller;
        call.url = ToUtf8(url);
        call.category = ToUtf8(category);
        call.args = ToUtf8(args);
        call.pollMs = pRep->pollTime;
        // The events carry the userDef of the event parameters, while the acceptance and the
        // asynchronous notice carry the one from pRip. The two may differ.
        call.userDef = pRep->userDef;
        call.cid = pRip ? pRip->cid : 0;
        call.withText = contain == data;
        // The closure holds its own reference on the sink, so the sink lives at least as long as
        // the back end keeps the closure.
        kivsim::Simulator::Sink deliver = [sink](const kivsim::Event& e) {
            KivEventData d{};
            d.userDef = e.userDef;
            d.time = kivhost::ToFileTime(e.time);
            d.status = S_OK;
            // The subscription's cookie is passed as the event id, which lets one sink serve
            // several subscriptions and tell their events apart.
            d.eventId = e.cookie;
            // Without text the variant stays zeroed, which is VT_EMPTY, and clearing it after the
            // call does nothing.
            if (e.withText) {
                BSTR text = nullptr;
                try {
                    text = ToBstr(e.text);
                } catch (const std::bad_alloc&) {
                }
                if (!text)
                    return; // out of memory: this event is lost, the next one comes
                d.data.vt = VT_BSTR;
                d.data.bstrVal = text;
            }
            sink->OnChange(&d);
            // The text is freed once OnChange returns, so the sink must copy what it wants to
            // keep.
            VariantClear(&d.data);
        };
        // The back end writes to a local number, and the client's cookie is set only after
        // success.
        uint32_t cookie = 0;
        kivsim::Result r = m_sim->Subscribe(call, std::move(deliver), &cookie);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        *pCookie = cookie;
        // The cookie and the record are filled before the notice is posted, so a callback that
        // runs at once already finds them in place.
        Accepted(pOut, pRip);
        NotifyAsync("Subscribe", pRip);
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("Subscribe")
}

STDMETHODIMP CKivControllerObject::Unsubscribe(KivInParams* pRip, KivOutParams* pOut,
                                               ULONG cookie) {
    try {
        // The cookie is passed together with this object's controller, so the back end knows
        // through which controller the subscription is being ended.
        kivsim::Result r = m_sim->Unsubscribe(m_controller, cookie, pRip ? pRip->cid : 0);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        Accepted(pOut, pRip);
        NotifyAsync("Unsubscribe", pRip);
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("Unsubscribe")
}

namespace {

// Shared by GetErrorText of both classes. Its failures are bare statuses and do not go through
// Refuse, which brings a text of its own and has no place in a call that reads the last one.
HRESULT ThreadErrorText(BSTR* pText) {
    if (!pText)
        return E_POINTER;
    *pText = nullptr;
    try {
        *pText = ToBstr(kivhost::ThreadErrorText());
    } catch (const std::bad_alloc&) {
    }
    return *pText ? S_OK : E_OUTOFMEMORY;
}

} // namespace

STDMETHODIMP CKivControllerObject::GetErrorText(BSTR* pText) {
    return ThreadErrorText(pText);
}

// ---------------------------------------------------------------------------------------
// CKivConnector

HRESULT CKivConnector::Sim(const char* operation, std::shared_ptr<kivsim::Backend>* out) {
    // The lock covers the first acquisition, so two threads calling at the same time do not both
    // take a back end. The caller gets its own shared pointer and uses it after the lock is
    // released, so a slow call does not hold up others here.
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_sim) {
        // A failure is returned and not remembered: as long as m_sim is empty, the next operation
        // tries again.
        HRESULT hr = kivhost::AcquireBackend(operation, &m_sim);
        if (FAILED(hr))
            return hr;
    }
    *out = m_sim;
    return S_OK;
}

STDMETHODIMP CKivConnector::Connect(KivInParams* pRip, KivOutParams* pOut, BSTR url, REFIID riid,
                                    void** ppController) {
    try {
        if (!ppController)
            return Refuse(E_POINTER, "Connect: no place for the controller; ");
        *ppController = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("Connect", &sim);
        if (FAILED(hr))
            return hr;
        // The back end checks the address and returns in part the controller's name, such as
        // "/c1", which the new object then sends with its calls.
        std::string part;
        kivsim::Result r = sim->Connect(ToUtf8(url), &part);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        CComObject<CKivControllerObject>* obj = nullptr;
        hr = CComObject<CKivControllerObject>::CreateInstance(&obj);
        if (FAILED(hr))
            return Refuse(hr, "Connect: the controller object cannot be made; ");
        // The object shares ownership of the back end, so it keeps working after the client has
        // released the connector.
        obj->Bind(std::move(sim), std::move(part));
        // CreateInstance returns an object with a reference count of 0. The count goes to 1 here,
        // to 2 when QueryInterface succeeds and back to 1 with Release, which leaves the client's
        // single reference. If QueryInterface fails, Release takes it from 1 to 0 and the object
        // is destroyed.
        obj->AddRef();
        hr = obj->QueryInterface(riid, ppController);
        obj->Release();
        if (FAILED(hr))
            return Refuse(hr, "Connect: the controller does not answer the requested interface; ");
        Accepted(pOut, pRip);
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("Connect")
}

STDMETHODIMP CKivConnector::GetControllerCount(ULONG* pCount) {
    try {
        if (!pCount)
            return Refuse(E_POINTER, "GetControllerCount: null out-pointer; ");
        *pCount = 0;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetControllerCount", &sim);
        if (FAILED(hr))
            return hr;
        std::vector<kivsim::ControllerInfo> controllers;
        kivsim::Result r = sim->Controllers(&controllers);
        // A refusal leaves the count at the zero written above.
        if (kivsim::Failed(r.status))
            return Refuse(r);
        *pCount = ULONG(controllers.size());
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetControllerCount")
}

STDMETHODIMP CKivConnector::GetController(ULONG index, BSTR* pName, BOOL* pOnline,
                                          ULONG* pLatencyMs, ULONG* pBusCount) {
    try {
        if (!pName || !pOnline || !pLatencyMs || !pBusCount)
            return Refuse(E_POINTER, "GetController: null out-pointer; ");
        *pName = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetController", &sim);
        if (FAILED(hr))
            return hr;
        // The list is fetched anew for each call, so an index, counted from 0, refers to the list
        // as it stands now and not to the one an earlier GetControllerCount saw.
        std::vector<kivsim::ControllerInfo> controllers;
        kivsim::Result r = sim->Controllers(&controllers);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        if (index >= controllers.size())
            return Refuse(E_INVALIDARG,
                          "GetController: no controller " + std::to_string(index) + "; ");
        const kivsim::ControllerInfo& c = controllers[index];
        *pName = ToBstr(c.name);
        // The name is made before the other values are written, so they stay untouched when memory
        // runs out.
        if (!*pName)
            return Refuse(E_OUTOFMEMORY, "GetController: out of memory; ");
        *pOnline = c.online ? TRUE : FALSE;
        *pLatencyMs = c.latencyMs;
        *pBusCount = ULONG(c.buses.size());
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetController")
}

STDMETHODIMP CKivConnector::GetBus(ULONG controller, ULONG index, BSTR* pName, ULONG* pUnitCount) {
    try {
        if (!pName || !pUnitCount)
            return Refuse(E_POINTER, "GetBus: null out-pointer; ");
        *pName = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetBus", &sim);
        if (FAILED(hr))
            return hr;
        std::vector<kivsim::ControllerInfo> controllers;
        std::vector<kivsim::UnitInfo> units;
        kivsim::Result r = sim->Controllers(&controllers);
        // The units are asked for only if the controllers were obtained, so r holds the first
        // failure and one check serves both calls.
        if (!kivsim::Failed(r.status))
            r = sim->Units(&units);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        // The controller index is tested first; the second test reads that controller's bus list
        // and would run past the end of the vector without it.
        if (controller >= controllers.size() || index >= controllers[controller].buses.size())
            return Refuse(E_INVALIDARG, "GetBus: no bus " + std::to_string(index) +
                                            " on controller " + std::to_string(controller) + "; ");
        const std::string& c = controllers[controller].name;
        const std::string& b = controllers[controller].buses[index];
        *pUnitCount =
            ULONG(std::count_if(units.begin(), units.end(), [&](const kivsim::UnitInfo& u) {
                // A unit names its controller and its bus by text and not by index. Both have to
                // match, because two controllers may have buses of the same name.
                return u.controller == c && u.bus == b;
            }));
        *pName = ToBstr(b);
        if (!*pName)
            return Refuse(E_OUTOFMEMORY, "GetBus: out of memory; ");
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetBus")
}

STDMETHODIMP CKivConnector::GetUnit(ULONG controller, ULONG bus, ULONG index, BSTR* pUrl,
                                    ULONG* pInputBytes, ULONG* pOutputBytes) {
    try {
        if (!pUrl || !pInputBytes || !pOutputBytes)
            return Refuse(E_POINTER, "GetUnit: null out-pointer; ");
        *pUrl = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetUnit", &sim);
        if (FAILED(hr))
            return hr;
        std::vector<kivsim::ControllerInfo> controllers;
        kivsim::Result r = sim->Controllers(&controllers);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        // found points into units, so units is declared outside the block below and stays alive
        // until the address has been copied.
        const kivsim::UnitInfo* found = nullptr;
        std::vector<kivsim::UnitInfo> units;
        // An unknown controller or bus skips the search and ends in the same refusal as an unknown
        // unit.
        if (controller < controllers.size() && bus < controllers[controller].buses.size()) {
            r = sim->Units(&units);
            if (kivsim::Failed(r.status))
                return Refuse(r);
            // n counts only the units on the wanted bus, because n++ is reached only when both
            // names match. With index 1, the first match compares 0 with 1 and raises n to 1, and
            // the second compares 1 with 1 and is taken.
            ULONG n = 0;
            for (const kivsim::UnitInfo& u : units)
                if (u.controller == controllers[controller].name &&
                    u.bus == controllers[controller].buses[bus] && n++ == index) {
                    found = &u;
                    break;
                }
        }
        if (!found)
            return Refuse(E_INVALIDARG, "GetUnit: no unit " + std::to_string(index) + " on bus " +
                                            std::to_string(bus) + " of controller " +
                                            std::to_string(controller) + "; ");
        *pUrl = ToBstr(found->address);
        if (!*pUrl)
            return Refuse(E_OUTOFMEMORY, "GetUnit: out of memory; ");
        *pInputBytes = found->inputBytes;
        *pOutputBytes = found->outputBytes;
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetUnit")
}

STDMETHODIMP CKivConnector::Describe(BSTR* pJson) {
    try {
        if (!pJson)
            return Refuse(E_POINTER, "Describe: null out-pointer; ");
        *pJson = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("Describe", &sim);
        if (FAILED(hr))
            return hr;
        std::string json;
        // The JSON text is passed on as the back end gives it, only converted to a BSTR that the
        // client then owns.
        kivsim::Result r = sim->Describe(&json);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        *pJson = ToBstr(json);
        if (!*pJson)
            return Refuse(E_OUTOFMEMORY, "Describe: out of memory; ");
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("Describe")
}

STDMETHODIMP CKivConnector::SetControllerOnline(BSTR controller, BOOL online) {
    // The name is converted inside the lambda, so an exception from ToUtf8 is caught by Control. A
    // BOOL may hold numbers other than 0 and 1, and anything but FALSE counts as online.
    return Control("SetControllerOnline", [&](kivsim::Backend& b) {
        return b.SetOnline(ToUtf8(controller), online != FALSE);
    });
}

STDMETHODIMP CKivConnector::SetUnitError(BSTR url, BOOL inError) {
    return Control("SetUnitError", [&](kivsim::Backend& b) {
        return b.SetUnitError(ToUtf8(url), inError != FALSE);
    });
}

STDMETHODIMP CKivConnector::SetLatency(BSTR controller, ULONG milliseconds) {
    return Control("SetLatency", [&](kivsim::Backend& b) {
        return b.SetLatency(ToUtf8(controller), milliseconds);
    });
}

STDMETHODIMP CKivConnector::HoldEvents(BOOL hold) {
    return Control("HoldEvents", [&](kivsim::Backend& b) { return b.HoldEvents(hold != FALSE); });
}

STDMETHODIMP CKivConnector::Reset() {
    return Control("Reset", [](kivsim::Backend& b) { return b.Reset(); });
}

// Common path of the simulator's setters: it takes the back end, runs the given call on it and
// turns the result into a status. Successful statuses are all reported as S_OK.
HRESULT CKivConnector::Control(const char* operation,
                               const std::function<kivsim::Result(kivsim::Backend&)>& call) {
    try {
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim(operation, &sim);
        if (FAILED(hr))
            return hr;
        kivsim::Result r = call(*sim);
        return kivsim::Failed(r.status) ? Refuse(r) : S_OK;
    } catch (const std::bad_alloc&) {
        return Refuse(E_OUTOFMEMORY, std::string(operation) + ": out of memory; ");
    } catch (...) {
        return Refuse(E_FAIL, std::string(operation) + ": failed; ");
    }
}

STDMETHODIMP CKivConnector::GetRequestCount(ULONG cid, ULONG* pCount) {
    try {
        if (!pCount)
            return Refuse(E_POINTER, "GetRequestCount: null out-pointer; ");
        *pCount = 0;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetRequestCount", &sim);
        if (FAILED(hr))
            return hr;
        uint64_t count = 0;
        kivsim::Result r = sim->RequestCount(cid, &count);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        *pCount = ULONG(std::min<uint64_t>(count, ULONG_MAX));
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetRequestCount")
}

namespace {

// count must cover only rows that have been zeroed or filled. SysFreeString accepts null, so a row
// whose strings were made only in part can be freed as well.
void FreeUnits(KivSimUnit* units, ULONG count) {
    if (!units)
        return;
    for (ULONG i = 0; i < count; ++i) {
        SysFreeString(units[i].url);
        SysFreeString(units[i].controller);
        SysFreeString(units[i].bus);
    }
    CoTaskMemFree(units);
}

} // namespace

STDMETHODIMP CKivConnector::GetUnits(ULONG* pCount, KivSimUnit** ppUnits) {
    // Both are declared outside the try block so that the handlers can free what was built before
    // an exception.
    KivSimUnit* list = nullptr;
    ULONG made = 0;
    try {
        if (!pCount || !ppUnits)
            return Refuse(E_POINTER, "GetUnits: null out-pointer; ");
        *pCount = 0;
        *ppUnits = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetUnits", &sim);
        if (FAILED(hr))
            return hr;
        std::vector<kivsim::ControllerInfo> controllers;
        std::vector<kivsim::UnitInfo> units;
        kivsim::Result r = sim->Units(&units);
        if (!kivsim::Failed(r.status))
            r = sim->Controllers(&controllers);
        if (kivsim::Failed(r.status))
            return Refuse(r);
        // This keeps the array's size in bytes within a ULONG, so the multiplication below cannot
        // wrap where size_t has 32 bits, and made can count all the rows.
        if (units.size() > ULONG_MAX / sizeof(KivSimUnit))
            return Refuse(E_OUTOFMEMORY, "GetUnits: out of memory; ");
        // Units carry only their controller's name, so the online state is looked up by that name.
        std::map<std::string, bool> online;
        for (const kivsim::ControllerInfo& c : controllers)
            online[c.name] = c.online;
        // Without units nothing is allocated, and the client gets S_OK with a count of 0 and a
        // null list.
        if (!units.empty()) {
            list = static_cast<KivSimUnit*>(CoTaskMemAlloc(units.size() * sizeof(KivSimUnit)));
            if (!list)
                return Refuse(E_OUTOFMEMORY, "GetUnits: out of memory; ");
        }
        for (const kivsim::UnitInfo& u : units) {
            KivSimUnit& row = list[made];
            // CoTaskMemAlloc returns uninitialised memory. The row is zeroed before it is counted,
            // so that if making the second string fails, FreeUnits finds null and not garbage in
            // the third.
            row = KivSimUnit{};
            ++made; // from here on its strings are freed with the list
            row.url = ToBstr(u.address);
            row.controller = ToBstr(u.controller);
            row.bus = ToBstr(u.bus);
            if (!row.url || !row.controller || !row.bus) {
                FreeUnits(list, made);
                return Refuse(E_OUTOFMEMORY, "GetUnits: out of memory; ");
            }
            row.inputBytes = u.inputBytes;
            row.outputBytes = u.outputBytes;
            // Units and controllers come from two separate calls. A controller that is missing
            // from the second list is added to the map as false, and its units are reported as
            // offline.
            row.controllerOnline = online[u.controller] ? TRUE : FALSE;
        }
        *pCount = made;
        *ppUnits = list;
        // The client now owns the array and its strings: it frees the url, controller and bus of
        // each row with SysFreeString and then the array with CoTaskMemFree.
        return S_OK;
    } catch (const std::bad_alloc&) {
        FreeUnits(list, made);
        return Refuse(E_OUTOFMEMORY, "GetUnits: out of memory; ");
    } catch (...) {
        FreeUnits(list, made);
        return Refuse(E_FAIL, "GetUnits: failed; ");
    }
}

STDMETHODIMP CKivConnector::GetServer(BSTR* pServer) {
    try {
        if (!pServer)
            return Refuse(E_POINTER, "GetServer: null out-pointer; ");
        *pServer = nullptr;
        std::shared_ptr<kivsim::Backend> sim;
        HRESULT hr = Sim("GetServer", &sim);
        if (FAILED(hr))
            return hr;
        *pServer = ToBstr(sim->Server());
        if (!*pServer)
            return Refuse(E_OUTOFMEMORY, "GetServer: out of memory; ");
        return S_OK;
    }
    KIV_BOUNDARY_CATCH("GetServer")
}

STDMETHODIMP CKivConnector::GetErrorText(BSTR* pText) {
    return ThreadErrorText(pText);
}
