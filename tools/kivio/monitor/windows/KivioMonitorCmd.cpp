/*
 * Answers for the monitor on Windows: it reports none available, and the command fails with 1.
 */
#include "tools/kivio/monitor/KivioMonitor.h"

#include "tools/kivio/KivioOutput.h"

bool KivioMonitorAvailable() {
    return false;
}

int KivioCmdMonitor(KivioClient&, const KivioMonitorArgs&) {
    KivioErr("kivio: the monitor is POSIX-only for now; this Windows build has none");
    return 1;
}
