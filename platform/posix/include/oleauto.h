// The automation library: BSTR and VARIANT handling.
#pragma once

#include "oaidl.h"

extern "C" {
KIVCOM_API BSTR WINAPI SysAllocString(const OLECHAR* psz);
KIVCOM_API BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
KIVCOM_API BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len);
KIVCOM_API INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
KIVCOM_API INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
KIVCOM_API void WINAPI SysFreeString(BSTR bstrString);
KIVCOM_API UINT WINAPI SysStringLen(BSTR pbstr);
KIVCOM_API UINT WINAPI SysStringByteLen(BSTR bstr);

KIVCOM_API void WINAPI VariantInit(VARIANTARG* pvarg);
KIVCOM_API HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
KIVCOM_API HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// The thread's error object: SetErrorInfo replaces it (null clears it); GetErrorInfo hands
// it to the caller and clears it (S_FALSE and null when there is none).
KIVCOM_API HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo);
KIVCOM_API HRESULT WINAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
KIVCOM_API HRESULT WINAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
}
