// The component server: the module object, the object map of the three classes and the
// module's entry points.
#include <ole2.h>
#include <windows.h>

#include <atlbase.h>
#include <atlcom.h>

#include <olectl.h>
#include "server/KivIOUnitClasses.h"
#include "server/resource.h"

namespace {

// Every registry script run gets the component's "APPID" replacement, empty (the script
// does not use it), and server registration includes the module's type library.
class CKivIOUnitModule : public CComModule {
public:
    CKivIOUnitModule() noexcept { m_pfnRegisterTypeLib = AtlModuleTypeLibRegistration; }

    HRESULT AddCommonRGSReplacements(CRegObject* pRegistrar) noexcept override {
        return pRegistrar->AddReplacement(OLESTR("APPID"), OLESTR(""));
    }
};

} // namespace

CKivIOUnitModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KivIOUnit, CKivIOUnit)
OBJECT_ENTRY(CLSID_KivIOUnit2, CKivIOUnit2)
OBJECT_ENTRY(CLSID_KivIOUnit3, CKivIOUnit3)
END_OBJECT_MAP()

// Every notification reports success. Should the module fail to initialise, its object
// map stays unset and every class is simply not available.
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

STDAPI DllCanUnloadNow() {
    return _Module.DllCanUnloadNow();
}

// The classes (each entry runs the one script), then the type library.
STDAPI DllRegisterServer() {
    return _Module.RegisterServer(TRUE);
}

// The type library stays registered. Keys that are already gone are no failure, so a
// second unregistration succeeds; a registry that cannot be read or written is reported.
STDAPI DllUnregisterServer() {
    return _Module.UnregisterServer(FALSE);
}

// Whatever the target adds to the module's load and unload (resources, start-up).
#include "KivIOUnitLoad.inc"
