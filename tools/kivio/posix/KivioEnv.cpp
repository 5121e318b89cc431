/*
 * Gives kivio its POSIX means for environment variables, local time, stop signals and noticing a
 * closed standard output. Once KivioCatchStopRequests has run, a signal only sets a flag, which
 * the caller must poll with KivioStopRequested.
 */
#include "tools/kivio/KivioEnv.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

volatile sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int) {
    g_stop = 1;
}

} // namespace

bool KivioSetEnv(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

bool KivioLocalTime(int64_t unixSeconds, std::tm* out) {
    time_t t = time_t(unixSeconds);
    return localtime_r(&t, out) != nullptr;
}

void KivioCatchStopRequests() {
    // The flags stay zero, without SA_RESTART, so a signal interrupts a blocking call such as poll
    // with EINTR and the caller can look at the flag.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
}

bool KivioStopRequested() {
    return g_stop != 0;
}

void KivioStopDone() {}

bool KivioStdoutGone() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    // The writing end of a pipe reports POLLERR once no reader is left.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    // A zero timeout makes this a probe that does not wait.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool KivioBrokenPipe(int error) {
    return error == EPIPE;
}

void KivioSetupConsole() {}
