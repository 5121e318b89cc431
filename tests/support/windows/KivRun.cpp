/*
 * Runs a program to its end or to a time limit and returns its exit code, output and error text.
 * Standard error goes to a file in the current folder; standard output goes to a second file or,
 * when closeAfterLines is above 0, through a pipe that is closed after that many lines. The files
 * are read back once the process has ended, then deleted. One limit, measured from just before the
 * start, covers both the reading and the wait.
 */
#include "tests/support/KivRun.h"
#include "tests/support/KivServerProcess.h"
#include "tests/support/windows/KivCommandLine.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

HANDLE Inheritable(const std::wstring& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Text-mode output ends lines with "\r\n".
std::string Unix(const std::string& t) {
    std::string out;
    // Only a '\r' directly before '\n' goes: "a\rb\r\n" becomes "a\rb\n".
    for (size_t i = 0; i < t.size(); ++i)
        if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'))
            out.push_back(t[i]);
    return out;
}

std::string Slurp(const std::wstring& path) {
    return Unix(KivReadFile(std::string(path.begin(), path.end())));
}

// This process's environment with the given variables set: a block of "NAME=value\0"
// ending in an empty string.
std::wstring Environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        bool replaced = false;
        // The '=' is part of the comparison, so setting PATH does not drop PATHEXT. Case is
        // ignored, as Windows does for variable names.
        for (const auto& [name, value] : set)
            replaced = replaced || _wcsnicmp(entry.c_str(), (KivWiden(name) + L"=").c_str(),
                                             name.size() + 1) == 0;
        if (!replaced)
            block += entry + L'\0';
    }
    if (env)
        FreeEnvironmentStringsW(env);
    for (const auto& [name, value] : set)
        block += KivWiden(name) + L"=" + KivWiden(value) + L'\0';
    block += L'\0';
    return block;
}

} // namespace

bool KivRunSignals() {
    return false;
}

std::string KivRunFullDevice() {
    return {};
}

KivRun KivRunProgram(const std::string& program, const std::vector<std::string>& args,
                     const KivRunOptions& options) {
    static std::atomic<int> serial{0};
    const std::wstring base =
        L"kiv-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    const std::wstring outPath = base + L".out", errPath = base + L".err";
    const bool piped = options.closeAfterLines > 0;
    KivRun r;

    HANDLE in = Inheritable(L"NUL", false);
    HANDLE err = Inheritable(errPath, true);
    HANDLE out = INVALID_HANDLE_VALUE, reader = INVALID_HANDLE_VALUE;
    if (piped) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        // If the child inherited the reading end too, closing it here would not break the pipe for
        // the child's writes.
        if (CreatePipe(&reader, &out, &sa, 0))
            SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    } else {
        out = Inheritable(outPath, true);
    }
    std::wstring env = Environment(options.env);
    PROCESS_INFORMATION pi{};
    const DWORD start = GetTickCount();
    const bool started = KivStartChild(program, args, in, out, err, &env[0], &pi);
    // The child has its own copies by now. A writing end left open here would keep PeekNamedPipe
    // from failing when the child exits.
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    auto left = [&]() -> DWORD {
        // The unsigned difference stays right when the tick count wraps to 0.
        DWORD spent = GetTickCount() - start;
        return spent < options.limitMs ? options.limitMs - spent : 0;
    };
    if (started && piped) {
        // Like `head`: whole lines up to the count, then the reading end is closed.
        std::string got;
        size_t lines = 0;
        while (lines < options.closeAfterLines && left() > 0) {
            DWORD avail = 0;
            if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &avail, nullptr))
                break; // the child closed its end
            // ReadFile would block on an empty pipe and overrun the limit, so it is called only
            // when bytes are waiting.
            if (avail == 0) {
                Sleep(5);
                continue;
            }
            char buf[4096];
            DWORD n = 0;
            if (!ReadFile(reader, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) ||
                n == 0)
                break;
            // Bytes after the last wanted line are dropped: with a count of 2, "a\nb\nc\n" gives
            // "a\nb\n".
            for (DWORD i = 0; i < n && lines < options.closeAfterLines; ++i) {
                got.push_back(buf[i]);
                if (buf[i] == '\n')
                    ++lines;
            }
        }
        r.out = Unix(got);
    }
    // Closed before the wait, so a child still writing gets an error instead of blocking on a full
    // pipe.
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    if (started) {
        if (WaitForSingleObject(pi.hProcess, left()) != WAIT_OBJECT_0) {
            r.timedOut = true;
            TerminateProcess(pi.hProcess, 1);
            // TerminateProcess only begins the end; this wait lets the process let go of its files
            // before they are read and deleted.
            WaitForSingleObject(pi.hProcess, 5000);
        }
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exitCode = int(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    if (!piped)
        r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return r;
}
