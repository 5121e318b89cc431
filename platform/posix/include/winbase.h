// Kernel services: critical sections, interlocked operations, threads and time, the last
// error, string helpers, modules and resources.
#pragma once

#include "windef.h"
#include "winerror.h"

// Storage for a recursive mutex of the platform's thread library.
typedef struct _RTL_CRITICAL_SECTION {
    // Align and AlignLL only give the 64 opaque bytes an alignment fit for a pointer or a long
    // long. The platform's mutex must fit in those bytes, and a live section must not be copied or
    // moved.
    union {
        void* Align;
        long long AlignLL;
        unsigned char Opaque[64];
    };
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION PCRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION LPCRITICAL_SECTION;

#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000

// Reason codes that a module's DllMain receives.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Each flag is a separate bit, so several can be joined with | in the dwFlags of LoadLibraryExW.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

extern "C" {
KIVCOM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KIVCOM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                             DWORD dwSpinCount);
KIVCOM_API BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection,
                                                   DWORD dwSpinCount, DWORD Flags);
// The lock is recursive: a thread may enter again while it holds the section, but each entry,
// including a successful TryEnterCriticalSection, needs its own LeaveCriticalSection on the same
// thread.
KIVCOM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KIVCOM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KIVCOM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KIVCOM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

KIVCOM_API DWORD WINAPI GetCurrentThreadId(void);
KIVCOM_API DWORD WINAPI GetCurrentProcessId(void);
KIVCOM_API void WINAPI Sleep(DWORD dwMilliseconds);
// A 32-bit millisecond count wraps after about 49.7 days. Unsigned subtraction still gives the
// right interval across one wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
KIVCOM_API DWORD WINAPI GetTickCount(void);
KIVCOM_API ULONGLONG WINAPI GetTickCount64(void);
KIVCOM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// Read it straight after the failing call, before another call can replace the value.
KIVCOM_API DWORD WINAPI GetLastError(void);
KIVCOM_API void WINAPI SetLastError(DWORD dwErrCode);

KIVCOM_API int WINAPI lstrlenW(LPCWSTR lpString);
KIVCOM_API int WINAPI lstrlenA(LPCSTR lpString);
KIVCOM_API LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
// iMaxLength counts the terminator: with 4, "abcdef" is copied as "abc" and a null.
KIVCOM_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
KIVCOM_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
KIVCOM_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

KIVCOM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
KIVCOM_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
KIVCOM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
KIVCOM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
KIVCOM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
KIVCOM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
KIVCOM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);

// Reading a resource takes these in order: FindResourceW, LoadResource, then LockResource for the
// address, with SizeofResource giving the length in bytes.
KIVCOM_API HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
KIVCOM_API HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
KIVCOM_API LPVOID WINAPI LockResource(HGLOBAL hResData);
KIVCOM_API DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
}

// Sequentially consistent, on 32-bit values as on Windows; inline so reference counts
// cost no call.
extern "C" {
// Returns the value after the addition, and InterlockedDecrement likewise the value after the
// subtraction, so exactly one thread sees a reference count reach 0 and may destroy the object.
inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, unlike InterlockedIncrement: adding 5 to 10 returns 10
// and leaves 15.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// The swap took place exactly when the result equals the comparand passed in. With 5 stored,
// comparand 5 and exchange 9, it returns 5 and stores 9; with 7 stored, it returns 7 and changes
// nothing.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the built-in writes the value found into the local Comparand. The false asks
    // for the strong form: a weak one may fail although the values match, and the caller would
    // then take the returned comparand for a success.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand; // the value found, whether or not it was replaced
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Same contract as the 32-bit form. With a null comparand it can publish a shared pointer once: a
// null result means this thread's pointer was stored, any other result is the pointer already
// there.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
}

// These are macros, so they also rename any member or local function of the same name in a source
// file that includes this header.
#define LoadLibrary LoadLibraryW
#define LoadLibraryEx LoadLibraryExW
#define GetModuleFileName GetModuleFileNameW
#define GetModuleHandle GetModuleHandleW
#define FindResource FindResourceW
#define lstrlen lstrlenW
#define lstrcpy lstrcpyW
#define lstrcpyn lstrcpynW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
