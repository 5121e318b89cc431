#include "unit/KivIOUnitImpl.h"

#include <cstdarg>
#include <cstring>

CSmartStruct::CSmartStruct() noexcept {
    std::memset(&m_rec, 0, sizeof(m_rec)); // all zero: status S_OK, data VT_EMPTY
}

CSmartStruct::~CSmartStruct() {
    Clear();
}

void CSmartStruct::Clear() noexcept {
    VariantClear(&m_rec.data);
    m_rec.status = S_OK;
    m_rec.userDef = 0;
    m_rec.reserved = 0;
}

CComBSTR KivFormat(LPCOLESTR format, ...) {
    OLECHAR buffer[1024];
    va_list args;
    va_start(args, format);
    wvsprintfW(buffer, format, args);
    va_end(args);
    buffer[1023] = 0;
    return CComBSTR(buffer);
}

CKivIOUnitImpl::CKivIOUnitImpl() : initialized(false), classLevel(0) {}

// The members go in reverse order: the controller reference first, then the address;
// nothing is sent to the controller.
CKivIOUnitImpl::~CKivIOUnitImpl() = default;

namespace {

UINT TextLength(const OLECHAR* text) {
    UINT n = 0;
    while (text[n])
        ++n;
    return n;
}

// /controller/IOSYSTEM/IOBUSES/bus/unit, read up to the first null character.
bool IsValidUnitAddress(const OLECHAR* address) {
    if (!address || address[0] != '/')
        return false;
    UINT slashes[6] = {};
    UINT count = 0;
    UINT length = TextLength(address);
    for (UINT i = 0; i < length; ++i) {
        if (address[i] == '/') {
            if (count == 5)
                return false;
            slashes[count++] = i;
        }
    }
    if (count != 5)
        return false;
    static const OLECHAR kMiddle[] = OLESTR("IOSYSTEM/IOBUSES");
    const UINT middleLength = sizeof(kMiddle) / sizeof(kMiddle[0]) - 1;
    UINT begin = slashes[1] + 1;
    if (slashes[3] - begin != middleLength)
        return false;
    for (UINT i = 0; i < middleLength; ++i) {
        if (address[begin + i] != kMiddle[i])
            return false;
    }
    return true;
}

// The controller part: from the first character up to the second "/".
UINT ControllerPartLength(const OLECHAR* address) {
    UINT length = TextLength(address);
    UINT seen = 0;
    for (UINT i = 0; i < length; ++i) {
        if (address[i] == '/' && ++seen == 2)
            return i;
    }
    return length;
}

bool SameController(const OLECHAR* a, const OLECHAR* b) {
    UINT n = ControllerPartLength(a);
    if (n != ControllerPartLength(b))
        return false;
    for (UINT i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

} // namespace

STDMETHODIMP CKivIOUnitImpl::Init(BSTR Url) {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        if (!IsValidUnitAddress(Url))
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("Init Invalid url specified"));

        if (initialized) {
            if (!SameController(Url, url))
                return ReportError(E_INVALIDARG, KIV_AT,
                                   OLESTR("Init - Re-initialization to different controller "
                                          "not allowed."));
            // The new address is copied before the old one goes, so a failed copy keeps
            // the object on its old address.
            BSTR copy = SysAllocString(Url);
            if (!copy)
                return E_OUTOFMEMORY;
            url.Empty();
            url.Attach(copy);
            return S_OK;
        }

        HRESULT hr;
        {
            CComPtr<IKivConnector> connector;
            hr = CoCreateInstance(CLSID_KivConnector, nullptr, CLSCTX_ALL, IID_IKivConnector,
                                  reinterpret_cast<void**>(&connector));
            if (SUCCEEDED(hr)) {
                CSmartStruct result;
                hr = connector->Connect(nullptr, &result.m_rec, Url, IID_IKivController,
                                        reinterpret_cast<void**>(&controller));
                if (FAILED(hr))
                    controller.p = nullptr; // a failed Connect hands out no interface
                else if (!controller)
                    hr = E_NOINTERFACE; // success without an interface: nothing to talk to
                else
                    hr = result.m_rec.status;
                // The connector goes, and the record's data is cleared, here.
            }
        }

        if (!FAILED(hr)) {
            BSTR copy = SysAllocString(Url);
            if (!copy) {
                // Stay unbound and let a later Init connect afresh.
                controller.Release();
                return E_OUTOFMEMORY;
            }
            url.Attach(copy);
            initialized = true;
            return hr;
        }
        controller.Release();
        return ReportError(hr, KIV_AT, OLESTR("Init failed to connect"));
    });
}

bool CKivIOUnitImpl::CallbackValid(const KivInParams* pRip) {
    if (!pRip || !pRip->pCallback)
        return true;
    return pRip->riid && IsEqualIID(*pRip->riid, IID_IKivRequestCallback);
}

HRESULT CKivIOUnitImpl::CheckBound() {
    if (initialized)
        return S_OK;
    return ReportError(E_ABORT, KIV_AT, OLESTR("KivIOUnit used before Initialized"));
}

HRESULT CKivIOUnitImpl::SendRequest(KivInParams* pRip, KivOutParams* pOut, BSTR verb, BSTR category,
                                    BSTR args) {
    return controller->Request(pRip, pOut, verb, url, category, args);
}

HRESULT CKivIOUnitImpl::Notify(KivInParams* pRip, HRESULT hr) {
    if (!pRip || !pRip->pCallback)
        return hr;
    // Only an interface the callback itself hands out is called: the identifier in the
    // record is the caller's claim, not a guarantee.
    CComPtr<IKivRequestCallback> callback;
    if (FAILED(pRip->pCallback->QueryInterface(IID_IKivRequestCallback,
                                               reinterpret_cast<void**>(&callback))) ||
        !callback)
        return hr;
    CSmartStruct note; // its data is cleared when the call is over
    note.m_rec.status = hr;
    note.m_rec.userDef = pRip->userDef;
    if (FAILED(hr)) {
        BSTR text = nullptr;
        // Without memory for the copy the callback still hears the status.
        if (SUCCEEDED(CopyErrorText(&text))) {
            V_VT(&note.m_rec.data) = VT_BSTR;
            V_BSTR(&note.m_rec.data) = text;
        }
    }
    callback->OnComplete(&note.m_rec);
    return hr;
}
