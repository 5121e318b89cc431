// The COM run time: apartments, class objects, object creation, task memory and GUID
// texts.
#pragma once

#include "oaidl.h"
#include "unknwn.h"
#include "windows.h"

typedef struct _COSERVERINFO COSERVERINFO;

extern "C" {
KIVCOM_API HRESULT WINAPI CoInitialize(LPVOID pvReserved);
KIVCOM_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
KIVCOM_API void WINAPI CoUninitialize(void);

KIVCOM_API HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                                DWORD flags, LPDWORD lpdwRegister);
KIVCOM_API HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister);
KIVCOM_API HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext,
                                           COSERVERINFO* pvReserved, REFIID riid, LPVOID* ppv);
KIVCOM_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                           REFIID riid, LPVOID* ppv);
KIVCOM_API void WINAPI CoFreeUnusedLibraries(void);

KIVCOM_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
KIVCOM_API LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
KIVCOM_API void WINAPI CoTaskMemFree(LPVOID pv);

KIVCOM_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
KIVCOM_API HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
KIVCOM_API HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
KIVCOM_API HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
KIVCOM_API HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
KIVCOM_API HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
KIVCOM_API HRESULT WINAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
}

// The entry points of an in-process server, as the platform declares them. Default
// visibility, so a module built with hidden visibility exports these and nothing else.
extern "C" {
KIVCOM_API HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
KIVCOM_API HRESULT WINAPI DllCanUnloadNow(void);
}
