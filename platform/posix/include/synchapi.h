// Interlocked operations and critical sections; see winbase.h.
#pragma once

#include "winbase.h"
