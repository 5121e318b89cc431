// The module's four entry points, declared for export: every other symbol of the module
// keeps hidden visibility (and the version script KivIOUnit.map keeps it local).
#pragma once

#include <windows.h>

extern "C" {
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                 LPVOID* ppv);
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow();
__attribute__((visibility("default"))) HRESULT DllRegisterServer();
__attribute__((visibility("default"))) HRESULT DllUnregisterServer();
}
