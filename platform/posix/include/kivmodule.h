// Modules on POSIX: each module compiles its resources (registry scripts, type libraries)
// into a table and hands it to the platform, which FindResourceW and friends then search.
#pragma once

#include <dlfcn.h>

#include "windows.h"

struct KivResource {
    LPCWSTR type; // text, or MAKEINTRESOURCEW(n)
    LPCWSTR name; // text, or MAKEINTRESOURCEW(n)
    const void* data;
    DWORD size;
};

extern "C" {
// Makes the table the resources of module h; the table must outlive the module's use.
KIVCOM_API void WINAPI KivRegisterModuleResources(HINSTANCE h, const KivResource* table,
                                                  size_t count);
// Withdraws the resource table of module h (a module calls it when it unloads).
KIVCOM_API void WINAPI KivUnregisterModuleResources(HINSTANCE h);
}

// The module this code is compiled into: the load address of the object that holds a
// static of its own (hidden visibility, so every module has its own copy).
__attribute__((visibility("hidden"))) inline HINSTANCE KivThisModule() {
    static const char marker = 0;
    Dl_info info;
    if (dladdr(&marker, &info) == 0)
        return nullptr;
    return reinterpret_cast<HINSTANCE>(info.dli_fbase);
}

// Every module's entry point for its load and unload (the Windows loader calls it there).
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

// What the Windows loader does for a module, done here by a static object of the module,
// which the dynamic loader makes when it loads the module and destroys when it unloads
// it: the resource table is handed to the platform and DllMain told of the attach, and at
// the end DllMain told of the detach. Define it after the objects that DllMain uses, in
// the same source, so that it is made after them and destroyed before them.
class KivModuleLoad {
public:
    template <size_t N> explicit KivModuleLoad(const KivResource (&table)[N]) {
        KivRegisterModuleResources(KivThisModule(), table, N);
        DllMain(KivThisModule(), DLL_PROCESS_ATTACH, nullptr);
    }
    ~KivModuleLoad() { DllMain(KivThisModule(), DLL_PROCESS_DETACH, nullptr); }
    KivModuleLoad(const KivModuleLoad&) = delete;
    KivModuleLoad& operator=(const KivModuleLoad&) = delete;
};
