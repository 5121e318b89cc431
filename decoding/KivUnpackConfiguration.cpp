// Decoders of configuration answers: the text is handed on as it stands, up to its first
// null character. The two operations are the same but for their reporting sites.
#include "unit/KivIOUnitImpl.h"

STDMETHODIMP CKivIOUnitImpl::UnpackConfiguration(VARIANT* pData, BSTR* pConfigurationXML) {
    return KivBoundary([&]() -> HRESULT {
        if (!pConfigurationXML)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        *pConfigurationXML = nullptr; // an out-parameter brings no string in
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackConfiguration. VARIANT is NULL"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackConfiguration. Non-BSTR VARIANT."));
        if (!initialized)
            return CheckBound();
        *pConfigurationXML = SysAllocString(V_BSTR(pData));
        if (!*pConfigurationXML && V_BSTR(pData))
            return ReportError(E_OUTOFMEMORY, KIV_AT, OLESTR(""));
        return S_OK;
    });
}

STDMETHODIMP CKivIOUnitImpl::UnpackConfiguration2(VARIANT* pData, BSTR* pConfigurationXML) {
    return KivBoundary([&]() -> HRESULT {
        if (!pConfigurationXML)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        *pConfigurationXML = nullptr;
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackConfiguration. VARIANT is NULL"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackConfiguration. Non-BSTR VARIANT."));
        if (!initialized)
            return CheckBound();
        *pConfigurationXML = SysAllocString(V_BSTR(pData));
        if (!*pConfigurationXML && V_BSTR(pData))
            return ReportError(E_OUTOFMEMORY, KIV_AT, OLESTR(""));
        return S_OK;
    });
}
