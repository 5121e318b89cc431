// The controller access component module: the module object, the object map of its one
// creatable class and the module's entry points. No thread is started or joined here:
// the simulator starts its threads on first use and stops them when its last object goes.
#include <windows.h>
#include <ole2.h>

#include "controller/KivConnector.h"
#include <olectl.h>

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KivConnector, CKivConnector)
END_OBJECT_MAP()

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, hInstance);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _Module.GetClassObject(rclsid, riid, ppv);
}

// S_FALSE also while a thread of the simulator is still finishing: each holds a count of
// the module's lock.
STDAPI DllCanUnloadNow() {
    return _Module.DllCanUnloadNow();
}

STDAPI DllRegisterServer() {
    return _Module.RegisterServer(FALSE);
}

STDAPI DllUnregisterServer() {
    return _Module.UnregisterServer(FALSE);
}

#include "KivControllerLoad.inc"
