// Part of the COM headers; the declarations this project uses are in objbase.h.
#pragma once

#include "objbase.h"
