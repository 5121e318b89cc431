// The module of this test program: objects count in its lock count, which is back to 0
// once the last test is done.
#include <atlbase.h>
#include <atlcom.h>

#include "tests/support/KivUnloadCheck.h"

CComModule _Module;

namespace {
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("the program's module", [] { return _Module.DllCanUnloadNow(); });
} // namespace
