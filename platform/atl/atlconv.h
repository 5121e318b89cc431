// The ANSI conversions (USES_CONVERSION, A2W, A2CW, A2WBSTR) live with the base.
#pragma once

#include "atlbase.h"
