/*
 * Starts programs for the tests on Windows and keeps one server process per object. KivStartChild
 * builds the quoted command line and creates the process, both for the server here and for
 * KivRunProgram. Start gives the server a pipe for its output, waits for a first line and keeps
 * the process only if Listening accepts what was read. A null process handle in Impl means there
 * is no server; Kill and a Stop that succeeds return to that state by closing both handles.
 */
#include <windows.h>

#include "tests/support/KivServerProcess.h"
#include "tests/support/windows/KivCommandLine.h"

#include <atomic>
#include <cstdlib>

std::wstring KivWiden(const std::string& s) {
    // Each byte becomes one wide character, with no decoding.
    return std::wstring(s.begin(), s.end());
}

std::wstring KivProgramFolderW() {
    wchar_t buf[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    // A path that does not fit returns the buffer's size, 4096; it is treated as no path rather
    // than used cut short.
    std::wstring self(buf, n < 4096 ? n : 0);
    size_t cut = self.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : self.substr(0, cut + 1);
}

std::wstring KivQuoteArgument(const std::wstring& a) {
    // An empty argument still needs its quotes, or the child would not see it at all.
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos)
        return a;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character is known, because they are special
        // only before a quote. There each is doubled and one more escapes the quote: a\"b becomes
        // "a\\\"b", while the backslash in "a b\c" stays single.
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q.push_back(c);
    }
    // Trailing backslashes stand before the closing quote, so they are doubled to keep it a
    // closing quote.
    q.append(slashes * 2, L'\\');
    q.push_back(L'"');
    return q;
}

bool KivStartChild(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                   HANDLE out, HANDLE err, wchar_t* env, PROCESS_INFORMATION* pi) {
    const std::wstring path = program.find_first_of("\\/") == std::string::npos
                                  ? KivProgramFolderW() + KivWiden(program)
                                  : KivWiden(program);
    // The path goes in twice: here as the child's first argument, and below as the file to run.
    std::wstring cmd = KivQuoteArgument(path);
    for (const std::string& a : args)
        cmd += L" " + KivQuoteArgument(KivWiden(a));
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE)
        return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    *pi = PROCESS_INFORMATION{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handle
    // inheritance must be on for the three standard handles to reach the child.
    return CreateProcessW(path.c_str(), &cmd[0], nullptr, nullptr, TRUE,
                          env ? CREATE_UNICODE_ENVIRONMENT : 0, env, nullptr, &si, pi) != FALSE;
}

struct KivServerProcess::Impl {
    HANDLE process = nullptr;
    HANDLE out = nullptr; // our end of its standard output

    void Close() {
        if (process)
            CloseHandle(process);
        if (out)
            CloseHandle(out);
        process = out = nullptr;
    }
};

KivServerProcess::KivServerProcess() : impl_(std::make_unique<Impl>()) {}

KivServerProcess::~KivServerProcess() {
    Kill();
    if (!logPath_.empty())
        DeleteFileA(logPath_.c_str());
}

std::string KivProgramFolder() {
    char buf[4096] = {};
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string self(buf, n < sizeof buf ? n : 0);
    size_t cut = self.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : self.substr(0, cut + 1);
}

bool KivSetFileMode(const std::string&, unsigned) {
    return false;
}

// The C run time's copy of the environment is the one getenv reads, in every module.
void KivSetEnv(const char* name, const char* value) {
    // An empty value removes the variable here, so null and "" have the same effect.
    _putenv_s(name, value ? value : "");
}

bool KivServerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                             unsigned ms) {
    Kill();
    static std::atomic<int> serial{0};
    if (logPath_.empty()) {
        char tmp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, tmp);
        logPath_ = std::string(tmp) + "kivsimd-test-" + std::to_string(GetCurrentProcessId()) +
                   "-" + std::to_string(++serial) + ".log";
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // FILE_APPEND_DATA with OPEN_ALWAYS adds to the log of an earlier Start instead of replacing
    // it.
    HANDLE err = CreateFileW(KivWiden(logPath_).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    PROCESS_INFORMATION pi{};
    const bool started = KivStartChild(program, args, in, writeEnd, err, nullptr, &pi);
    // With this copy closed, PeekNamedPipe fails once the server has ended, and the wait below
    // stops early.
    CloseHandle(writeEnd);
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->out = readEnd;
    std::string line;
    // Only the sleeps count towards ms.
    for (unsigned waited = 0; waited < ms && line.find('\n') == std::string::npos;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail == 0) {
            Sleep(10);
            waited += 10;
            continue;
        }
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(readEnd, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || !n)
            break;
        line.append(buf, n);
    }
    if (!Listening(line)) {
        Kill();
        return false;
    }
    return true;
}

bool KivServerProcess::Running() const {
    return impl_->process && WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
}

void KivServerProcess::Kill() {
    if (!impl_->process)
        return;
    TerminateProcess(impl_->process, 137);
    // TerminateProcess returns before the process is gone, hence the wait.
    WaitForSingleObject(impl_->process, 20000);
    impl_->Close();
}

int KivServerProcess::Stop(unsigned ms) {
    if (!impl_->process)
        return -1;
    // The process is ended outright with code 0, so that is the usual result; one that had already
    // exited keeps its own code. On a timeout the handles stay open, so a later Kill can still
    // finish the work.
    TerminateProcess(impl_->process, 0);
    if (WaitForSingleObject(impl_->process, ms) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    impl_->Close();
    return int(code);
}

bool KivServerProcess::Pause() {
    return false;
}

void KivServerProcess::Resume() {}
