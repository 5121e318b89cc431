// The tiny in-process server that the platform tests load through the registry: one class
// whose objects answer IUnknown only, plus counters the tests read through GetProcAddress.
#pragma once

#include <objbase.h>
#include <windows.h>

// {6F0C3B52-8E1D-4A7B-9C25-3D4E5F607182}
inline constexpr CLSID CLSID_KivTestServer = {
    0x6F0C3B52, 0x8E1D, 0x4A7B, {0x9C, 0x25, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82}};

#if defined(_WIN32)
#define KIVTEST_SERVER_FILE L"kivtest_server.dll"
#else
#define KIVTEST_SERVER_FILE u"kivtest_server.so"
#endif

// Exported counters (names for GetProcAddress), each a function returning LONG.
#define KIVTEST_SERVER_LIVE_OBJECTS "KivTestServerLiveObjects"
#define KIVTEST_SERVER_CAN_UNLOAD_CALLS "KivTestServerCanUnloadCalls"
typedef LONG(STDAPICALLTYPE* KivTestCounterFn)(void);

// Resources the module carries (the same on both targets).
#define KIVTEST_RES_REGISTRY 101                // type "REGISTRY", the bytes of kivtest_payload.txt
#define KIVTEST_RES_NAMED_TYPE 10               // RCDATA
#define KIVTEST_RES_NAMED_TEXT "Kiv Named Data" // its contents, under the name "KIVNAMED"
