// Base types, calling conventions and handles of the Win32 API, with the sizes they have
// on Windows (LONG and DWORD are 32-bit even where the C long is 64-bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every platform function is exported from libkivcom.so; the rest of the project builds
// with hidden visibility.
#ifndef KIVCOM_API
#define KIVCOM_API __attribute__((visibility("default")))
#endif

#ifndef EXTERN_C
#define EXTERN_C extern "C"
#endif

// Calling conventions: one convention on the POSIX targets.
#define WINAPI
#define WINAPIV
#define APIENTRY
#define CALLBACK
#define CDECL
#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define STDAPIVCALLTYPE
#define __RPC_USER
#define __RPC_STUB
#define __RPC_FAR
#define RPC_ENTRY

#define DECLSPEC_NOVTABLE
// Drops its argument, so an identifier given here has no effect.
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOTHROW
// A weak definition may appear in several object files; the linker keeps one instead of reporting
// duplicates.
#define DECLSPEC_SELECTANY __attribute__((weak))
#ifndef FORCEINLINE
#define FORCEINLINE inline __attribute__((always_inline))
#endif
#define CONST const
#define VOID void

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// An int, where any nonzero value counts as true; test against FALSE or zero, not for equality
// with TRUE.
typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BOOLEAN;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef int INT;
typedef unsigned int UINT;
typedef INT* PINT;
typedef UINT* PUINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef float FLOAT;
typedef double DOUBLE;
// The integers from here to DWORD_PTR are as wide as a pointer. Use them to carry an address in an
// integer, since a 32-bit DWORD would cut it on a 64-bit target. Despite its name, DWORD_PTR is an
// integer and not a pointer to a DWORD.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef WORD ATOM;
typedef LONG LSTATUS;

// A 16-bit unit on every target. Where wchar_t is 32-bit, L"" literals and the C library's wcs
// functions do not fit this type; literals need the u prefix.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
// The layer offers the wide forms only, so the generic text type is the wide one.
typedef WCHAR TCHAR;
typedef LPWSTR LPTSTR;
typedef LPCWSTR LPCTSTR;
// The paste needs a second macro so that TEXT expands its argument first. If NAME is defined as
// "abc", TEXT(NAME) gives u"abc", while __TEXT(NAME) would give the token uNAME.
#define __TEXT(quote) u##quote
#define TEXT(quote) __TEXT(quote)

// Handles: distinct pointer types, so one kind cannot be passed for another.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// HANDLE itself is void*, so a handle declared here converts to it silently, while the way back
// needs a cast.
#define DECLARE_HANDLE(name)                                                                       \
    struct name##__ {                                                                              \
        int unused;                                                                                \
    };                                                                                             \
    typedef struct name##__* name
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HRSRC);
DECLARE_HANDLE(HWND);
// The same type as HINSTANCE, so the two can be used for each other without a cast.
typedef HINSTANCE HMODULE;
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
// The empty parameter list is a placeholder: cast the pointer to the function's real signature
// before calling it.
typedef INT_PTR (*FARPROC)();
typedef INT_PTR (*NEARPROC)();
typedef INT_PTR (*PROC)();
// All bits set, which is not null, so a null test does not catch it. Going through LONG_PTR
// extends the -1 to the full pointer width.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
// HIBYTE(0x1234) is 0x12 and LOBYTE(0x1234) is 0x34; bits above the low word are ignored.
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The low byte comes first: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b)                                                                             \
    ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The high half is widened to DWORD before the shift, because a WORD would promote to int and
// 0x8000 shifted by 16 does not fit in one. MAKELONG(1, 0x8000) has the bits 0x80000001, a
// negative LONG.
#define MAKELONG(a, b)                                                                             \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff)))     \
                                                      << 16))

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#ifndef ARRAYSIZE
// Only for true arrays. Given a WCHAR pointer on a 64-bit target it compiles and yields 8 / 2 = 4,
// whatever the buffer's length.
#define ARRAYSIZE(A) (sizeof(A) / sizeof((A)[0]))
#endif
#ifndef _countof
#define _countof(A) (sizeof(A) / sizeof((A)[0]))
#endif

// Length is in bytes for these four macros: a buffer of 10 WCHARs needs 20. FillMemory takes the
// length before the fill value, the reverse of memset.
#define ZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
#define FillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define CopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
// The one to use when the two ranges may overlap; CopyMemory is memcpy and must not be given
// overlapping ranges.
#define MoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))

// Source annotations carry no meaning here.
#ifndef _In_
#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
#define _In_reads_(x)
#define _In_reads_bytes_(x)
#define _Out_
#define _Out_opt_
#define _Out_writes_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_opt_(x)
#define _Inout_
#define _Inout_opt_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _COM_Outptr_
#define _COM_Outptr_opt_
#define _Deref_out_
#define _Ret_maybenull_
#define _Check_return_
#define _Success_(x)
#define _Printf_format_string_
#endif

// One 64-bit count of 100-nanosecond units in two halves. The struct is only aligned for a DWORD,
// so join the halves through ULARGE_INTEGER rather than casting its address to a 64-bit pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// The halves match QuadPart only on a little-endian target, as LowPart lies first:
// 0x0000000100000002 reads as HighPart 1 and LowPart 2. They are reached through u, as in
// x.u.LowPart.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef DWORD LCID;
typedef WORD LANGID;
#define LOCALE_NEUTRAL 0x0000
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LANG_NEUTRAL 0x00
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
// The sublanguage sits above the low 10 bits: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 0x0400,
// the value of LOCALE_USER_DEFAULT. p is not masked, so a value over 0x3FF would spill into the
// sublanguage.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))

// Resource names: an integer identifier travels in the low word of a pointer.
#define IS_INTRESOURCE(_r) ((((ULONG_PTR)(_r)) >> 16) == 0)
// The result is a number in pointer form and must not be dereferenced; test with IS_INTRESOURCE
// before reading a name as text. The WORD cast keeps 16 bits, so 0x10005 becomes 5.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_VERSION MAKEINTRESOURCEW(16)
