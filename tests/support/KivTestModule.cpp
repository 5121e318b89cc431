// The module of a test program that makes the component's objects itself: they count in
// its lock count, which is back to 0 once the last test is done.
#include "tests/support/KivTestModule.h"

#include "tests/support/KivUnloadCheck.h"

CComModule _Module;

namespace {
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("the program's module", [] { return _Module.DllCanUnloadNow(); });
} // namespace
