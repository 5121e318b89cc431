#include <windows.h>

#include "tests/support/KivServerProcess.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// One argument as the C run time's command-line parser reads it back.
std::wstring Quote(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos)
        return a;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q.push_back(c);
    }
    q.append(slashes * 2, L'\\');
    q.push_back(L'"');
    return q;
}

} // namespace

struct KivServerProcess::Impl {
    HANDLE process = nullptr;
    HANDLE out = nullptr; // our end of its standard output
    std::string logPath;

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
    if (!impl_->logPath.empty())
        DeleteFileA(impl_->logPath.c_str());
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
    _putenv_s(name, value ? value : "");
}

bool KivServerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                             unsigned ms) {
    Kill();
    static std::atomic<int> serial{0};
    if (impl_->logPath.empty()) {
        char tmp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, tmp);
        impl_->logPath = std::string(tmp) + "kivsimd-test-" +
                         std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial) +
                         ".log";
    }
    std::string path =
        program.find_first_of("\\/") == std::string::npos ? KivProgramFolder() + program : program;
    std::wstring cmd = Quote(Widen(path));
    for (const std::string& a : args)
        cmd += L" " + Quote(Widen(a));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(Widen(impl_->logPath).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = writeEnd;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(Widen(path).c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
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
    const std::string prefix = "listening on ";
    size_t end = line.find_first_of("\r\n");
    if (line.rfind(prefix, 0) != 0 || end == std::string::npos) {
        Kill();
        return false;
    }
    address_ = line.substr(prefix.size(), end - prefix.size());
    return true;
}

std::string KivServerProcess::Port() const {
    size_t colon = address_.rfind(':');
    return colon == std::string::npos ? std::string() : address_.substr(colon + 1);
}

bool KivServerProcess::Running() const {
    return impl_->process && WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
}

void KivServerProcess::Kill() {
    if (!impl_->process)
        return;
    TerminateProcess(impl_->process, 137);
    WaitForSingleObject(impl_->process, 20000);
    impl_->Close();
}

int KivServerProcess::Stop(unsigned ms) {
    if (!impl_->process)
        return -1;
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

std::string KivServerProcess::Log() const {
    std::ifstream in(impl_->logPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
