// The component server: the module object, the object map of the three classes, and the
// module's entry points (atlentry.h).
#include <ole2.h>
#include <windows.h>

#include <atlbase.h>
#include <atlcom.h>

#include <olectl.h>
#include "server/KivIOUnitClasses.h"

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

#include <atlentry.h>
