#include "tools/kivio/KivioEnv.h"

#include <windows.h>

#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_stopDone{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stop = true;
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The process ends when this returns: give the loop a moment to unsubscribe.
        g_stop = true;
        for (int i = 0; i < 40 && !g_stopDone; ++i)
            Sleep(50);
        return TRUE;
    default:
        return FALSE;
    }
}

HANDLE Stdout() {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
}

} // namespace

// The C run time's copy of the environment is the one getenv reads, in every module.
bool KivioSetEnv(const char* name, const char* value) {
    return _putenv_s(name, value) == 0;
}

bool KivioLocalTime(int64_t unixSeconds, std::tm* out) {
    __time64_t t = unixSeconds;
    return _localtime64_s(out, &t) == 0;
}

void KivioCatchStopRequests() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool KivioStopRequested() {
    return g_stop;
}

void KivioStopDone() {
    g_stopDone = true;
}

bool KivioStdoutGone() {
    HANDLE h = Stdout();
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE)
        return false;
    // The pipe's local information (FilePipeLocalInformation) says "closing" once the
    // other end is gone; the writing end of an anonymous pipe may ask for it.
    struct PipeLocalInformation {
        ULONG type, configuration, maximumInstances, currentInstances, inboundQuota,
            readDataAvailable, outboundQuota, writeQuotaAvailable, state, end;
    };
    struct IoStatusBlock {
        union {
            LONG status;
            PVOID pointer;
        };
        ULONG_PTR information;
    };
    using QueryFn = LONG(WINAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, int);
    constexpr int kFilePipeLocalInformation = 24;
    constexpr ULONG kPipeClosingState = 4;
    static const QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!query)
        return false;
    PipeLocalInformation info{};
    IoStatusBlock io{};
    return query(h, &io, &info, sizeof info, kFilePipeLocalInformation) >= 0 &&
           info.state == kPipeClosingState;
}

bool KivioBrokenPipe(int error) {
    if (error == EPIPE)
        return true;
    // The C run time reports a pipe without reader as EINVAL; the system's code says it
    // (ERROR_PIPE_NOT_CONNECTED where Wine writes to a pipe of the host).
    DWORD e = GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED;
}

namespace {

UINT g_consoleCodePage = 0;

void RestoreConsole() {
    SetConsoleOutputCP(g_consoleCodePage);
}

} // namespace

// The code page belongs to the console, not to kivio: it is given back at exit.
void KivioSetupConsole() {
    DWORD mode = 0;
    if (!GetConsoleMode(Stdout(), &mode))
        return;
    g_consoleCodePage = GetConsoleOutputCP();
    if (g_consoleCodePage && g_consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(RestoreConsole);
}
