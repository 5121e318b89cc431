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
