// OLE: the COM run time and the automation library together.
#pragma once

#include "oaidl.h"
#include "objbase.h"
#include "oleauto.h"
#include "windows.h"
