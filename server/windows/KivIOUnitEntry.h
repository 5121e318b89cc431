// The platform's headers declare the four entry points; the .def file exports them.
#pragma once

#include <ole2.h>
#include <olectl.h>
