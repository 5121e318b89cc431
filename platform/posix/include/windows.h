// The Win32 API subset of this platform layer.
#pragma once

#include "guiddef.h"
#include "winbase.h"
#include "windef.h"
#include "winerror.h"
#include "winnls.h"
#include "winreg.h"
#include "winuser.h"
