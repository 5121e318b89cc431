// Code pages and conversions; see winnls.h.
#pragma once

#include "winnls.h"
