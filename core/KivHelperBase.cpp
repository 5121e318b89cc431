#include "core/KivHelperBase.h"

#include "core/KivBoundary.h"

STDMETHODIMP CKivHelperBase::GetLastErrorInfo(BSTR* pErrorText) {
    if (!pErrorText)
        return E_POINTER;
    return KivBoundary([&] { return CopyErrorText(pErrorText); });
}

STDMETHODIMP CKivHelperBase::SetLastErrorInfo(VARIANT* pData) {
    if (!pData)
        return E_POINTER;
    return KivBoundary([&] { return AssignErrorText(*pData); });
}
