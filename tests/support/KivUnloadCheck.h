// After the last test of a program, each module it used must be free to unload: every
// object, enumerator, held class object and server lock released. A program names the
// modules it checks once, at static initialisation:
//
//   [[maybe_unused]] const bool kUnloadChecked =
//       KivCheckUnloadAtExit("this program's module", [] { return _Module.DllCanUnloadNow(); });
//
// The check runs in a GoogleTest global environment's TearDown, so a leak fails the run
// even when every test passed on its own.
#pragma once

#include <windows.h>

using KivCanUnloadNowFn = HRESULT (*)();

// Adds the module to the checks at the end of the run; always true, so that the call can
// initialise a namespace-scope constant.
bool KivCheckUnloadAtExit(const char* module, KivCanUnloadNowFn canUnloadNow);
