// Base types; see windef.h.
#pragma once

#include "windef.h"
