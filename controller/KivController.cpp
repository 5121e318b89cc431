// The controller access component module: the module object, the object map of its one
// creatable class, and the module's entry points (atlentry.h). No thread is started or
// joined here: the simulator starts its threads on first use and stops them when its last
// object goes. Each of those threads holds a count of the module's lock count while it
// finishes, so DllCanUnloadNow answers S_FALSE until the last one is done.
#include <windows.h>
#include <ole2.h>

#include "controller/KivConnector.h"
#include <olectl.h>

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KivConnector, CKivConnector)
END_OBJECT_MAP()

#include <atlentry.h>
