// The entry points of an in-process COM server module: DllMain, DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer and DllUnregisterServer, each the module object's
// operation of the same name (atlbase.h), so a module class changes one by hiding it.
//
// The including source defines the module object _Module and the object map ObjectMap
// first, and includes this header once:
//
//   CComModule _Module;
//   BEGIN_OBJECT_MAP(ObjectMap)
//   OBJECT_ENTRY(CLSID_KivConnector, CKivConnector)
//   END_OBJECT_MAP()
//   #include <atlentry.h>
//
// On POSIX no loader calls DllMain: the module's load and unload do (KivModuleLoad), after
// handing the platform the resource table that kiv_posix_module() compiled in.
#pragma once

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    return _Module.DllMain(hInstance, dwReason, ObjectMap);
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _Module.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return _Module.DllCanUnloadNow();
}

STDAPI DllRegisterServer() {
    return _Module.DllRegisterServer();
}

STDAPI DllUnregisterServer() {
    return _Module.DllUnregisterServer();
}

#if !defined(_WIN32)
#include <kivmodule.h>

#include "KivModuleResources.h"

namespace {
// After _Module in this source: made after the module object, destroyed before it.
const KivModuleLoad g_kivModuleLoad(kKivModuleResources);
} // namespace
#endif
