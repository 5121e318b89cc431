// regsvr [/u] [/s] MODULE
//
// Loads a COM server module and calls its DllRegisterServer (or, with /u, its
// DllUnregisterServer), as regsvr32 does. /s keeps it quiet on success. The registry it
// writes is the platform's file registry (KIVCOM_REGISTRY), so every process that reads
// that file can then create the module's classes by identifier or program identifier.
//
// Exit codes, as regsvr32's: 0 done, 1 wrong command line, 2 COM could not start,
// 3 the module cannot be loaded, 4 it lacks the entry point, 5 the entry point failed.
#include <ole2.h>
#include <windows.h>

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
        std::fprintf(stderr, "regsvr: COM could not start: 0x%08lx\n",
                     static_cast<unsigned long>(hr));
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
        } else if (FAILED(hr = fn())) {
            std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08lx\n", entry, path.c_str(),
                         static_cast<unsigned long>(hr));
            code = 5;
        } else if (!silent) {
            std::printf("regsvr: %s in %s succeeded.\n", entry, path.c_str());
        }
        FreeLibrary(module);
    }
    CoUninitialize();
    return code;
}
