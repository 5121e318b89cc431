/*
 * Refuses null pointers with E_POINTER, then leaves reading and replacing the error text to the
 * object base's locked routines.
 */
#include "core/KivHelperBase.h"

STDMETHODIMP CKivHelperBase::GetLastErrorInfo(BSTR* pErrorText) {
    if (!pErrorText)
        return E_POINTER;
    return KivAtlHresultBarrier([&] { return CopyErrorText(pErrorText); });
}

STDMETHODIMP CKivHelperBase::SetLastErrorInfo(VARIANT* pData) {
    if (!pData)
        return E_POINTER;
    return KivAtlHresultBarrier([&] { return AssignErrorText(*pData); });
}
