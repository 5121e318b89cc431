/*
 * Plays the controller in this process through a COM class factory and objects that answer from
 * values set beforehand. The constructor registers the factory; a client creates the connector
 * through it, and Connect returns another interface of that same object. The test and the objects
 * share one Shared block: SetNextAnswer and FailNextCall store values there, and requests take
 * them out by exchange, so each value serves once.
 */
#include "tests/sweep/SweepController.h"

#include "tests/support/KivTestObject.h"

namespace {

class ControllerObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                         public IKivConnector,
                         public IKivController {
public:
    BEGIN_COM_MAP(ControllerObject)
    COM_INTERFACE_ENTRY(IKivConnector)
    COM_INTERFACE_ENTRY(IKivController)
    END_COM_MAP()

    void Attach(SweepController::Shared* s) {
        m_s = s;
        ++m_s->live;
    }
    ~ControllerObject() {
        if (m_s)
            --m_s->live;
    }

    STDMETHOD(Connect)
    (KivInParams*, KivOutParams* pOut, BSTR, REFIID riid, void** ppController) override {
        if (!ppController)
            return E_POINTER;
        if (pOut)
            pOut->status = S_OK;
        // Connect does not count as a request and takes no stored value, so an answer set before
        // it is still there for the request.
        return QueryInterface(riid, ppController);
    }
    STDMETHOD(Request)(KivInParams*, KivOutParams* pOut, BSTR, BSTR, BSTR, BSTR) override {
        ++m_s->requests;
        return Answer(pOut);
    }
    STDMETHOD(Subscribe)
    (KivInParams*, KivOutParams* pOut, KivEventParams*, BSTR, BSTR, BSTR, ULONG* pCookie) override {
        ++m_s->requests;
        if (pCookie)
            *pCookie = 7;
        return Answer(pOut);
    }
    STDMETHOD(Unsubscribe)(KivInParams*, KivOutParams* pOut, ULONG) override {
        ++m_s->requests;
        return Answer(pOut);
    }

private:
    HRESULT Answer(KivOutParams* pOut) {
        // The failure is looked at first and leaves the answer in place, for a later request or
        // DropAnswer.
        HRESULT fail = m_s->failNext.exchange(S_OK);
        if (FAILED(fail))
            return fail;
        BSTR text = m_s->next.exchange(nullptr);
        if (pOut) {
            pOut->status = S_OK;
            if (text) {
                V_VT(&pOut->data) = VT_BSTR;
                V_BSTR(&pOut->data) = text;
                // The caller's variant owns the text now; clearing the pointer keeps SysFreeString
                // below from freeing it.
                text = nullptr;
            }
        }
        SysFreeString(text);
        return S_OK;
    }

    SweepController::Shared* m_s = nullptr;
};

class Factory : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IClassFactory {
public:
    BEGIN_COM_MAP(Factory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void Attach(SweepController::Shared* s) { m_s = s; }

    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new KivNewObject<ControllerObject>(m_s);
        HRESULT hr = o->QueryInterface(riid, ppv);
        // Gives up the reference held here, so an object whose QueryInterface failed goes away.
        o->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

private:
    SweepController::Shared* m_s = nullptr;
};

} // namespace

// m_requests refers into the shared block, which works because m_shared is declared, and so
// initialised, before it.
SweepController::SweepController() : m_shared(new Shared), m_requests(m_shared->requests) {
    m_factory = new KivNewObject<Factory>(m_shared);
    CoRegisterClassObject(CLSID_KivConnector, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &m_cookie);
}

SweepController::~SweepController() {
    // Revoked first, so COM hands out no new objects while the rest is taken down.
    if (m_cookie)
        CoRevokeClassObject(m_cookie);
    m_factory->Release();
    DropAnswer();
    m_shared->failNext = S_OK;
    // Objects still alive would point at it; a leak shows in LiveObjects first.
    if (m_shared->live == 0)
        delete m_shared;
}

void SweepController::SetNextAnswer(BSTR text) {
    SysFreeString(m_shared->next.exchange(text));
}

void SweepController::DropAnswer() {
    SysFreeString(m_shared->next.exchange(nullptr));
}

long SweepController::LiveObjects() const {
    return m_shared->live;
}
