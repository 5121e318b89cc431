// VARIANT handling: init, clear and copy for the automation types of the project.
#include <oleauto.h>

#include <cstddef>

// The 64-bit platform's layout: the type and three reserved words, then the 8-byte value.
static_assert(sizeof(VARIANT) == 16 && offsetof(VARIANT, lVal) == 8 &&
                  offsetof(VARIANT, bstrVal) == 8,
              "VARIANT layout");

namespace {

// Types a VARIANT may hold by value. Arrays and records are not offered on this platform
// (nothing in the project passes them), so they count as bad types here. VT_VARIANT by
// value owns nothing; oleaut32 (as Wine shows) clears and copies it without complaint.
bool IsValidByValue(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

// Types a VARIANT may point at (VT_BYREF | type); the pointer is never owned.
bool IsValidByRef(VARTYPE base) {
    return base != VT_EMPTY && base != VT_NULL && IsValidByValue(base);
}

bool IsValid(VARTYPE vt) {
    if (vt & VT_BYREF)
        return (vt & ~(VT_BYREF | VT_TYPEMASK)) == 0 && IsValidByRef(vt & VT_TYPEMASK);
    return IsValidByValue(vt);
}

} // namespace

extern "C" {

void WINAPI VariantInit(VARIANTARG* pvarg) {
    if (!pvarg)
        return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (!pvarg)
        return E_INVALIDARG;
    if (!IsValid(pvarg->vt))
        return DISP_E_BADVARTYPE; // nothing is touched
    switch (pvarg->vt) {
    case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvarg->punkVal)
            pvarg->punkVal->Release();
        break;
    default:
        break; // plain values, and VT_BYREF pointers that belong to someone else
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK; // clearing first would destroy the source
    if (!IsValid(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    if (pvargSrc->vt == VT_BSTR && pvargSrc->bstrVal) {
        // Byte length, so embedded nulls and odd lengths survive the copy.
        BSTR copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                          SysStringByteLen(pvargSrc->bstrVal));
        if (!copy)
            return E_OUTOFMEMORY; // the destination stays empty
        *pvargDest = *pvargSrc;
        pvargDest->bstrVal = copy;
        return S_OK;
    }
    *pvargDest = *pvargSrc;
    if ((pvargSrc->vt == VT_UNKNOWN || pvargSrc->vt == VT_DISPATCH) && pvargSrc->punkVal)
        pvargSrc->punkVal->AddRef();
    return S_OK;
}
}
