// What the POSIX platform layer offers beyond the Win32 names: for tests, and for the
// registrar.
#pragma once

#include "windows.h"

extern "C" {
// BSTRs and task-memory blocks allocated and not yet freed, in this process. A test reads
// it before and after a path to see that the path freed what it allocated.
KIVCOM_API LONG WINAPI KivComLiveAllocations(void);

// Makes the calling thread's registry calls, up to the matching end, one change of the
// registry file: the file is locked and read once at the beginning and written once at
// the end, so no other process sees a part of the series or changes keys under it. Other
// threads and processes wait for the lock as for any change. Transactions nest; the
// outermost end writes, unless commit was FALSE at this or any inner end, which drops
// every change of the series. Both return a Win32 error code: the beginning that of
// locking or reading the file (ERROR_BADDB for a damaged one, ERROR_TIMEOUT), the end that
// of writing it.
KIVCOM_API LONG WINAPI KivRegBeginTransaction(void);
KIVCOM_API LONG WINAPI KivRegEndTransaction(BOOL commit);
}
