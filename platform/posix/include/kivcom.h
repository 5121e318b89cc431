// What the POSIX platform layer offers beyond the Win32 names, for tests.
#pragma once

#include "windows.h"

extern "C" {
// BSTRs and task-memory blocks allocated and not yet freed, in this process. A test reads
// it before and after a path to see that the path freed what it allocated.
KIVCOM_API LONG WINAPI KivComLiveAllocations(void);
}
