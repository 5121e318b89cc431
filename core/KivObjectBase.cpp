#include "core/KivObjectBase.h"

#include <cstdarg>

namespace {
// The formatter writes at most this many characters, the terminator included.
constexpr int kMessageChars = 1024;
constexpr int kTagChars = 200;
constexpr OLECHAR kNoErrInfo[] = OLESTR("Controller error, no errinfo available; ");
} // namespace

CKivObjectBase::CKivObjectBase() {
    HRESULT hr = m_errorTextLock.Init();
    if (FAILED(hr))
        AtlThrow(hr);
}

CKivObjectBase::~CKivObjectBase() {
    m_errorTextLock.Term();
    m_errorText.Empty();
}

HRESULT CKivObjectBase::SetErrorText(LPCOLESTR text) {
    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    m_errorText = text;
    return S_OK;
}

void CKivObjectBase::FormatLocation(LPWSTR buffer, bool colon, LPCSTR unit, int line) {
    USES_CONVERSION;
    LPCWSTR wideUnit = A2CW(unit);
    wsprintfW(buffer, colon ? OLESTR(":%s[%d]; ") : OLESTR("%s[%d]; "), wideUnit, line);
}

HRESULT CKivObjectBase::ReportError(HRESULT hr, LPCSTR unit, int line, LPCOLESTR format, ...) {
    OLECHAR buffer[kMessageChars];
    va_list args;
    va_start(args, format);
    wvsprintfW(buffer, format, args);
    va_end(args);
    // The formatter cuts a long message; the terminator is ours to be sure of.
    buffer[kMessageChars - 1] = 0;

    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    m_errorText = buffer;
    FormatLocation(buffer, true, unit, line);
    m_errorText += buffer;
    return hr;
}

HRESULT CKivObjectBase::ReportResultError(const KivOutParams& result, LPCSTR unit, int line) {
    if (!FAILED(result.status))
        return result.status;
    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    // The controller's text is copied as it stands; it never serves as a format.
    if (V_VT(&result.data) == VT_BSTR)
        m_errorText = V_BSTR(&result.data);
    else
        m_errorText = kNoErrInfo;
    OLECHAR tag[kTagChars];
    FormatLocation(tag, false, unit, line);
    m_errorText += tag;
    return result.status;
}

void CKivObjectBase::ReportControllerError(IKivController* controller, LPCSTR unit, int line) {
    CComPtr<IKivErrorSource> source;
    if (controller)
        controller->QueryInterface(IID_IKivErrorSource, reinterpret_cast<void**>(&source));
    OLECHAR tag[kTagChars];
    FormatLocation(tag, false, unit, line);

    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    m_errorText.Empty();
    if (source)
        source->GetErrorText(&m_errorText); // its status does not matter: no text stays null
    m_errorText += tag;
}

void CKivObjectBase::AppendErrorLocation(LPCSTR unit, int line) {
    OLECHAR tag[kTagChars];
    FormatLocation(tag, false, unit, line);
    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    m_errorText += tag;
}

LPCSTR CKivObjectBase::SourceUnitName(LPCSTR path) {
    // The names passed here are ASCII, so a byte search finds the same backslash as a
    // search of the converted text would.
    LPCSTR last = nullptr;
    for (LPCSTR p = path; p && *p; ++p) {
        if (*p == '\\')
            last = p;
    }
    return last ? last + 1 : path;
}

HRESULT CKivObjectBase::CopyErrorText(BSTR* pErrorText) {
    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    *pErrorText = m_errorText.Copy();
    // A copy that could not be made is a failure, not an empty text.
    if (!*pErrorText && m_errorText.m_str)
        return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CKivObjectBase::AssignErrorText(const VARIANT& data) {
    CComCritSecLock<CComCriticalSection> lock(m_errorTextLock);
    if (V_VT(&data) == VT_BSTR) {
        m_errorText = V_BSTR(&data);
        return S_OK;
    }
    m_errorText = OLESTR("");
    return E_FAIL;
}
