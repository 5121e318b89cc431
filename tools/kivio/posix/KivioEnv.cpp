#include "tools/kivio/KivioEnv.h"

#include <stdlib.h>

bool KivioSetEnv(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}
