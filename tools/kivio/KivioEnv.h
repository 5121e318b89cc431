// Setting an environment variable for this process, read by the modules it loads later.
#pragma once

bool KivioSetEnv(const char* name, const char* value);
