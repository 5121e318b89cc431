// regsvr [/u] [/s] MODULE
//
// Loads a COM server module and calls its DllRegisterServer (or, with /u, its
// DllUnregisterServer), as regsvr32 does. /s keeps it quiet on success. The registry it
// writes is the platform's file registry (KIVCOM_REGISTRY), so every process that reads
// that file can then create the module's classes by identifier or program identifier.
//
// Exit codes, as regsvr32's: 0 done, 1 wrong command line, 2 COM could not start,
// 3 the module cannot be loaded, 4 it lacks the entry point, 5 the entry point failed.
// A failure is printed as its status in eight hex digits with its name and meaning, and,
// when the platform left one (a damaged or locked registry file), the thread's error text
// that says which file and what to do.
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: regsvr [/u] [/s] MODULE\n"
                         "  registers (or with /u unregisters) a COM server module\n");
    return 1;
}

bool IsSwitch(const char* arg, char letter) {
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A') &&
           arg[2] == '\0';
}

// The registry keeps the path the module is loaded by: make it absolute, as Windows does.
std::string Absolute(const char* path) {
    if (path[0] == '/')
        return path;
    std::string dir(4096, '\0');
    if (!getcwd(&dir[0], dir.size()))
        return path;
    dir.resize(std::strlen(dir.c_str()));
    return dir + "/" + path;
}

// The statuses registration meets, by name and meaning.
std::string StatusText(HRESULT hr) {
    struct Known {
        uint32_t hr;
        const char* text;
    };
    static const Known kKnown[] = {
        {0x80004001u, "E_NOTIMPL, not implemented"},
        {0x80004005u, "E_FAIL, unspecified failure"},
        {0x8000FFFFu, "E_UNEXPECTED, unexpected failure"},
        {0x80070002u, "ERROR_FILE_NOT_FOUND, a file or key was not found"},
        {0x80070005u, "E_ACCESSDENIED, access denied"},
        {0x8007000Du, "ERROR_INVALID_DATA, the registry script is malformed"},
        {0x8007000Eu, "E_OUTOFMEMORY, out of memory"},
        {0x80070057u, "E_INVALIDARG, an argument is invalid"},
        {0x800703F1u, "ERROR_BADDB, the registry file is damaged"},
        {0x800703F8u, "ERROR_REGISTRY_IO_FAILED, the registry file cannot be read or written"},
        {0x800703FAu, "ERROR_KEY_DELETED, a key was deleted while in use"},
        {0x800705B4u, "ERROR_TIMEOUT, the registry file stayed locked"},
        {0x80070716u, "ERROR_RESOURCE_NAME_NOT_FOUND, the module has no registry script"},
        {0x80029C4Au, "TYPE_E_CANTLOADLIBRARY, the type library cannot be loaded"},
        {0x800401F0u, "CO_E_NOTINITIALIZED, COM is not initialised"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(hr)));
    for (const Known& k : kKnown)
        if (k.hr == static_cast<uint32_t>(hr))
            return std::string(hex) + " (" + k.text + ")";
    return hex;
}

// The error text the failed call left for this thread, as UTF-8; empty when there is none.
std::string ThreadErrorText() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return std::string();
    BSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(info->GetDescription(&text)) && text) {
        int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(SysStringLen(text)), nullptr,
                                    0, nullptr, nullptr);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(SysStringLen(text)), &out[0], n,
                                nullptr, nullptr);
        }
    }
    SysFreeString(text);
    info->Release();
    return out;
}

} // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (IsSwitch(arg, 'u'))
            unregister = true;
        else if (IsSwitch(arg, 's'))
            silent = true;
        else if ((arg[0] == '/' || arg[0] == '-') && arg[1] != '\0' && arg[2] == '\0')
            return Usage(); // an unknown switch
        else if (file)
            return Usage();
        else
            file = arg;
    }
    if (!file || !*file)
        return Usage();

    const std::string path = Absolute(file);
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::basic_string<WCHAR> wide(n > 0 ? static_cast<size_t>(n) : 1, 0);
    if (n <= 0 || MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], n) != n) {
        std::fprintf(stderr, "regsvr: %s: not a valid file name\n", file);
        return 3;
    }

    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: COM could not start: %s\n", StatusText(hr).c_str());
        return 2;
    }
    int code = 0;
    HMODULE module = LoadLibraryW(wide.c_str());
    if (!module) {
        std::fprintf(stderr, "regsvr: %s could not be loaded\n", path.c_str());
        code = 3;
    } else {
        using EntryFn = HRESULT(STDAPICALLTYPE*)();
        auto fn = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
        if (!fn) {
            std::fprintf(stderr, "regsvr: %s has no entry point %s\n", path.c_str(), entry);
            code = 4;
        } else {
            SetErrorInfo(0, nullptr); // only what the entry point leaves counts
            hr = fn();
            if (FAILED(hr)) {
                std::fprintf(stderr, "regsvr: %s in %s failed: %s\n", entry, path.c_str(),
                             StatusText(hr).c_str());
                const std::string why = ThreadErrorText();
                if (!why.empty())
                    std::fprintf(stderr, "regsvr: %s\n", why.c_str());
                code = 5;
            } else if (!silent) {
                std::printf("regsvr: %s in %s succeeded.\n", entry, path.c_str());
            }
        }
        FreeLibrary(module);
    }
    CoUninitialize();
    return code;
}
