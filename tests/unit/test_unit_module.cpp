// The module of this test program: objects count in its lock count.
#include <atlbase.h>
#include <atlcom.h>

CComModule _Module;
