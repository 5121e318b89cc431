// kivio monitor: a live view of the units in the browser, served by kivio itself and
// seeing them through the component as any client does.
#pragma once

#include <string>
#include <vector>

#include "tools/kivio/KivioClient.h"

struct KivioMonitorArgs {
    std::string listen = "127.0.0.1:8087";
    bool open = false;
    bool readOnly = false;
    std::vector<std::string> units; // none: every unit of the system
    std::string tokenFile;
};

// Serves the monitor until SIGINT or SIGTERM; returns the exit code. Throws
// KivioUsageError for arguments it cannot serve with.
int KivioCmdMonitor(KivioClient& client, const KivioMonitorArgs& args);
// False where the monitor is not built (it needs an HTTP library of the host).
bool KivioMonitorAvailable();
