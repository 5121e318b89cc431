// kiv_wow64_probe: a client of one bitness, as a cell program is one. It prints what its own
// registry view names as the server of KivIOUnit3, which module file CoCreateInstance
// loads, and what the program identifier resolves to, one fact a line, for test_wow64:
//   bits 32|64
//   inproc PATH|-
//   create 0xHRESULT PATH|-
//   progid 0xHRESULT same|other
#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <string>

#include "KivIOUnit.h"
#include "wow64_text.h"

namespace {

// The default value of the class's InprocServer32 key in this process's view.
std::string InprocServer() {
    std::string path =
        Wow64DefaultValue(L"CLSID\\" + Wow64GuidText(CLSID_KivIOUnit3) + L"\\InprocServer32");
    return path.empty() ? "-" : path;
}

// The file of the module that implements an object: the one its interface table lies in.
std::string ModuleOf(IUnknown* object) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            *reinterpret_cast<LPCWSTR*>(object), &module))
        return "-";
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return n && n < MAX_PATH ? Wow64Narrow(path) : "-";
}

} // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 2;
    std::printf("bits %d\n", static_cast<int>(sizeof(void*) * 8));
    std::printf("inproc %s\n", InprocServer().c_str());

    IUnknown* unit = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KivIOUnit3, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&unit));
    std::printf("create 0x%08lx %s\n", static_cast<unsigned long>(hr),
                SUCCEEDED(hr) ? ModuleOf(unit).c_str() : "-");
    if (unit)
        unit->Release();

    CLSID clsid = GUID_NULL;
    hr = CLSIDFromProgID(L"KivIOUnit.KivIOUnit3", &clsid);
    std::printf("progid 0x%08lx %s\n", static_cast<unsigned long>(hr),
                IsEqualCLSID(clsid, CLSID_KivIOUnit3) ? "same" : "other");
    CoUninitialize();
    return 0;
}
