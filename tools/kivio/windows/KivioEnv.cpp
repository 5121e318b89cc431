#include "tools/kivio/KivioEnv.h"

#include <stdlib.h>

// The C run time's copy of the environment is the one getenv reads, in every module.
bool KivioSetEnv(const char* name, const char* value) {
    return _putenv_s(name, value) == 0;
}
