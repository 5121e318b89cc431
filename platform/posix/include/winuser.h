// The Win32 formatter: wsprintf and wvsprintf, integer, character and string conversions
// only, at most 1024 characters written including the terminator.
#pragma once

#include <cstdarg>

#include "windef.h"

extern "C" {
KIVCOM_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);
KIVCOM_API int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist);
KIVCOM_API int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
KIVCOM_API int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
}

#define wsprintf wsprintfW
#define wvsprintf wvsprintfW
