/*
 * Runs a program from the folder of the running executable and returns its exit code and what it
 * wrote. The child's standard output and error go to two files in the current directory, which are
 * read back and deleted once it has ended, so no pipe can fill up and block it. Its input is the
 * null device. The file names carry the process id and a serial number, so runs do not share
 * files.
 */
#include "tests/kivio/KivioRun.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::wstring Folder() {
    wchar_t buf[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    // A path too long for the buffer returns 4096; it counts as empty, and so does the folder.
    std::wstring self(buf, n < 4096 ? n : 0);
    size_t cut = self.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : self.substr(0, cut + 1);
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
        // Backslashes are special just before a quote: one backslash and a quote become three
        // backslashes and the quote, while backslashes before other characters stay as they are.
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q.push_back(c);
    }
    // The closing quote follows, so a trailing backslash is doubled; a single one would escape
    // that quote.
    q.append(slashes * 2, L'\\');
    q.push_back(L'"');
    return q;
}

HANDLE Inheritable(const std::wstring& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Text-mode output ends lines with "\r\n".
std::string Slurp(const std::wstring& path) {
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string t = s.str(), out;
    for (size_t i = 0; i < t.size(); ++i)
        if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'))
            out.push_back(t[i]);
    return out;
}

} // namespace

KivioRun KivioRunProgram(const std::string& program, const std::vector<std::string>& args) {
    static std::atomic<int> serial{0};
    const std::wstring base =
        L"kivio-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    const std::wstring outPath = base + L".out", errPath = base + L".err";
    const std::wstring path = Folder() + Widen(program);
    // A program that could not be started leaves the exit code at its initial value.
    KivioRun r;
    std::wstring cmd = Quote(path);
    for (const std::string& a : args)
        cmd += L" " + Quote(Widen(a));

    HANDLE in = Inheritable(L"NUL", false);
    HANDLE out = Inheritable(outPath, true);
    HANDLE err = Inheritable(errPath, true);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the pointer into a mutable string.
    BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(path.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    if (started) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exitCode = int(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return r;
}
