// Self-registration status codes and control definitions.
#pragma once

#include "ole2.h"

#ifndef SELFREG_E_CLASS
#define SELFREG_E_TYPELIB _HRESULT_TYPEDEF_(0x80040200L)
#define SELFREG_E_CLASS _HRESULT_TYPEDEF_(0x80040201L)
#endif
#define SELFREG_E_LAST MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x020F)
#define SELFREG_S_FIRST MAKE_SCODE(SEVERITY_SUCCESS, FACILITY_ITF, 0x0200)

// Self-registration entry points of an in-process server (see objbase.h for the others).
extern "C" {
KIVCOM_API HRESULT WINAPI DllRegisterServer(void);
KIVCOM_API HRESULT WINAPI DllUnregisterServer(void);
}
