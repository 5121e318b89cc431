// kivio monitor: a live view of the units in the browser, served by kivio itself and
// seeing them through the component as any client does.
#pragma once

#include <string>
#include <vector>

#include "tools/kivio/KivioClient.h"

namespace CLI {
class App;
}

struct KivioMonitorArgs {
    std::string listen = "127.0.0.1:8087";
    bool open = false;
    bool readOnly = false;
    std::vector<std::string> units; // none: every unit of the system
    std::string tokenFile;
};

// Adds the command and its options to kivio's parser.
CLI::App* KivioAddMonitorCommand(CLI::App& app, KivioMonitorArgs& args);
// Serves the monitor until SIGINT or SIGTERM; returns the exit code.
int KivioCmdMonitor(KivioClient& client, const KivioMonitorArgs& args);
// False where the monitor is not built (it needs an HTTP library of the host).
bool KivioMonitorAvailable();
