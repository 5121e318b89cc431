// Shared by the apartment and class-object code of the platform library.
#pragma once

#include <objbase.h>

#include <cstdint>

namespace kivcom {

// The apartment the calling thread works in: its single-threaded apartment, the
// multithreaded apartment, or (for a thread that never initialised COM while the
// multithreaded apartment exists) the multithreaded apartment implicitly, as on Windows.
// 0 when there is none: the thread is not initialised.
uint64_t CurrentApartment();

// A class object registered for the apartment and context, AddRef'd; null if none.
IUnknown* FindRegisteredClass(uint64_t apartment, REFCLSID clsid, DWORD context);

// Asks each module loaded for a class whether it can be unloaded, and frees those that
// answer S_OK.
void FreeUnusedModules();

} // namespace kivcom
