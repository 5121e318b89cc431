// The test program's own module object (kivtestmodule, linked into the program), for the
// tests that read its lock count.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

extern CComModule _Module;
