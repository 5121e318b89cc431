// A client of the installed package: platform, identifiers and, when installed, the module.
#include <windows.h>
#include <ole2.h>
#include <cstdio>
#include "KivIOUnit.h"

// Exercises the package in steps, and a failed check prints its reason and returns 1. The string
// and identifier checks run in each build; with KIV_MODULE defined, it also loads that module and
// goes from its exported entry point to a class factory and then to one object, which it creates
// and releases.
int main() {
    BSTR text = SysAllocString(OLESTR("KivIOUnit"));
    if (SysStringLen(text) != 9) {
        std::printf("BSTR length wrong\n");
        return 1;
    }
    SysFreeString(text);
    OLECHAR guid[40];
    // The return value counts characters including the terminator: 38 for the braced text plus 1
    // gives 39, which fits the 40 allotted.
    if (StringFromGUID2(IID_IKivIOUnit, guid, 40) != 39) {
        std::printf("identifier text wrong\n");
        return 1;
    }
#ifdef KIV_MODULE
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    OLECHAR path[MAX_PATH];
    // Length -1 makes the conversion run through the terminator, so path ends up terminated.
    MultiByteToWideChar(CP_UTF8, 0, KIV_MODULE, -1, path, MAX_PATH);
    HMODULE module = LoadLibraryW(path);
    if (!module) {
        std::printf("module not loaded\n");
        return 1;
    }
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // Going through void* avoids a direct cast between unrelated function pointer types.
    auto get = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(CLSID_KivIOUnit3, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        std::printf("no class object\n");
        return 1;
    }
    IKivIOUnit3* unit = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IKivIOUnit3, reinterpret_cast<void**>(&unit));
    factory->Release();
    if (FAILED(hr)) {
        std::printf("no object: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    unit->Release();
    CoUninitialize();
#endif
    std::printf("client ok\n");
    return 0;
}
