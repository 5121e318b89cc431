// Remote procedure call base header; on this platform it brings the Win32 base types.
#pragma once

#include "windows.h"
