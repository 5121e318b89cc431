// Modules over the dynamic loader, and module resources from tables compiled into them.
//
// A module handle is the module's base address (the dli_fbase that dladdr reports for any
// address inside it), so LoadLibraryW, GetModuleHandleW and a module's own KivThisModule()
// name a module by the same value. LoadLibraryW and FreeLibrary are counted as on Windows:
// every successful load is one dlopen and is balanced by one dlclose. LoadLibraryExW's
// flags are not used (a module is always loaded to run), and module names compare as file
// names do here, with case.
#include <windows.h>

#include <kivbarrier.h>

#include "kivmodule.h"

#include "com_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Loaded {
    void* dl = nullptr;
    long loads = 0; // LoadLibraryW calls not yet balanced by FreeLibrary
};

std::mutex g_loadedLock;
std::map<uintptr_t, Loaded>& LoadedModules() {
    static auto* m = new std::map<uintptr_t, Loaded>; // outlives static destruction
    return *m;
}

uintptr_t BaseOf(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info))
        return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

uintptr_t BaseOfHandle(void* dl) {
    struct link_map* lm = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
        return 0;
    return BaseOf(lm->l_ld);
}

// One object the loader has mapped: its base and file name ("" for the program).
struct ObjectInfo {
    uintptr_t base = 0;
    std::string name;
};

int CollectObject(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::vector<ObjectInfo>*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            ObjectInfo o;
            o.base =
                BaseOf(reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
            o.name = info->dlpi_name ? info->dlpi_name : "";
            if (o.base)
                out->push_back(std::move(o));
            break;
        }
    }
    return 0;
}

std::vector<ObjectInfo> Objects() {
    std::vector<ObjectInfo> all;
    dl_iterate_phdr(CollectObject, &all);
    return all;
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

uintptr_t ProgramBase() {
    auto all = Objects();
    // The loader reports the program first, under an empty name.
    return all.empty() ? 0 : all.front().base;
}

std::string FileNameOf(uintptr_t base) {
    if (base == ProgramBase())
        return ProgramPath();
    for (const ObjectInfo& o : Objects()) {
        if (o.base != base)
            continue;
        if (o.name.empty() || o.name[0] == '/')
            return o.name;
        char real[PATH_MAX];
        return ::realpath(o.name.c_str(), real) ? std::string(real) : o.name;
    }
    return std::string();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dlopen handle for a module base that stays valid until the matching dlclose.
void* OpenByBase(uintptr_t base) {
    if (base == ProgramBase())
        return dlopen(nullptr, RTLD_NOW);
    std::string file = FileNameOf(base);
    if (file.empty())
        return nullptr;
    void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl && BaseOfHandle(dl) != base) {
        dlclose(dl);
        return nullptr;
    }
    return dl;
}

// ---- resources -----------------------------------------------------------------------

struct ResourceTable {
    HINSTANCE module;
    const KivResource* entries;
    size_t count;
};

std::mutex g_resourceLock;
std::vector<ResourceTable>& Tables() {
    static auto* t = new std::vector<ResourceTable>;
    return *t;
}

void DropResources(uintptr_t base) {
    std::lock_guard<std::mutex> lock(g_resourceLock);
    auto& t = Tables();
    for (auto it = t.begin(); it != t.end();)
        it = reinterpret_cast<uintptr_t>(it->module) == base ? t.erase(it) : it + 1;
}

// A resource name or type: an integer identifier, or a text compared without case. A text
// "#123" stands for the identifier 123, as on Windows.
bool IntegerName(LPCWSTR s, unsigned& id) {
    if (IS_INTRESOURCE(s)) {
        id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s));
        return true;
    }
    if (s[0] != u'#' || s[1] == 0)
        return false;
    unsigned v = 0;
    for (const char16_t* p = s + 1; *p; ++p) {
        if (*p < u'0' || *p > u'9' || v > 0xFFFF)
            return false;
        v = v * 10 + static_cast<unsigned>(*p - u'0');
    }
    if (v > 0xFFFF)
        return false;
    id = v;
    return true;
}

bool SameName(LPCWSTR a, LPCWSTR b) {
    if (!a || !b)
        return false;
    unsigned ia = 0, ib = 0;
    bool inta = IntegerName(a, ia), intb = IntegerName(b, ib);
    if (inta || intb)
        return inta && intb && ia == ib;
    size_t an = 0, bn = 0;
    while (a[an])
        ++an;
    while (b[bn])
        ++bn;
    return kivcom::NamesEqual(a, an, b, bn);
}

// The table entry an HRSRC stands for, if it is one.
const KivResource* EntryOf(HRSRC res) {
    auto* e = reinterpret_cast<const KivResource*>(res);
    for (const ResourceTable& t : Tables())
        if (t.count && e >= t.entries && e < t.entries + t.count)
            return e;
    return nullptr;
}

} // namespace

extern "C" {

KIVCOM_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return KivLastErrorBarrier([&]() -> HMODULE {
        std::string name = kivcom::ToUtf8(lpLibFileName);
        std::string file = name;
        if (name.find('/') == std::string::npos) {
            // As on Windows, the program's own folder comes before the system search.
            std::string program = ProgramPath();
            std::string beside = program.substr(0, program.rfind('/') + 1) + name;
            if (!program.empty() && FileExists(beside))
                file = beside;
        } else if (name[0] != '/') {
            // A relative path is taken against the current folder once, so the module's
            // file name stays a full path.
            char real[PATH_MAX];
            if (::realpath(name.c_str(), real))
                file = real;
        }
        void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            const char* err = dlerror();
            bool exists = file.find('/') != std::string::npos && FileExists(file);
            SetLastError(!exists                                         ? ERROR_MOD_NOT_FOUND
                         : (err && std::strstr(err, "undefined symbol")) ? ERROR_PROC_NOT_FOUND
                                                                         : ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        uintptr_t base = BaseOfHandle(dl);
        if (!base) {
            dlclose(dl);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(g_loadedLock);
        Loaded& l = LoadedModules()[base];
        l.dl = dl;
        ++l.loads;
        return reinterpret_cast<HMODULE>(base);
    });
}

KIVCOM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

KIVCOM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(hLibModule);
    void* dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_loadedLock);
        auto& m = LoadedModules();
        auto it = m.find(base);
        if (it == m.end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        dl = it->second.dl;
        if (--it->second.loads == 0)
            m.erase(it);
    }
    // Outside the lock: the module's destructors may load or free modules themselves.
    std::string file = FileNameOf(base);
    dlclose(dl);
    // A module that is really gone can no longer serve its resource table.
    void* still = file.empty() ? nullptr : dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still)
        dlclose(still);
    else
        DropResources(base);
    return TRUE;
}

KIVCOM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) {
        // No ordinals here: modules export by name only.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    uintptr_t base = hModule ? reinterpret_cast<uintptr_t>(hModule) : ProgramBase();
    if (BaseOf(reinterpret_cast<const void*>(base)) != base) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* dl = OpenByBase(base);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* sym = dlsym(dl, lpProcName);
    dlclose(dl);
    // dlsym also searches the module's dependencies; Windows answers only what the module
    // itself exports.
    if (!sym || BaseOf(sym) != base) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

KIVCOM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName)
        return reinterpret_cast<HMODULE>(ProgramBase());
    return KivLastErrorBarrier([&]() -> HMODULE {
        std::string name = kivcom::ToUtf8(lpModuleName);
        const bool path = name.find('/') != std::string::npos;
        std::string program = ProgramPath();
        for (const ObjectInfo& o : Objects()) {
            std::string file = o.name.empty() ? program : o.name;
            std::string leaf = file.substr(file.rfind('/') + 1);
            if (path ? file == name : leaf == name)
                return reinterpret_cast<HMODULE>(o.base);
        }
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    });
}

KIVCOM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return KivLastErrorBarrier([&]() -> DWORD {
        uintptr_t base = hModule ? reinterpret_cast<uintptr_t>(hModule) : ProgramBase();
        std::string file = FileNameOf(base);
        if (file.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        std::u16string wide;
        if (!kivcom::FromUtf8(file, wide)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (!lpFilename || nSize == 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // A short buffer gets the truncated, terminated name and the buffer's size back.
        if (wide.size() >= nSize) {
            std::copy(wide.begin(), wide.begin() + (nSize - 1), lpFilename);
            lpFilename[nSize - 1] = 0;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        std::copy(wide.begin(), wide.end(), lpFilename);
        lpFilename[wide.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(wide.size());
    });
}

// There are no thread notifications to turn off.
KIVCOM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    return TRUE;
}

// A module hands over its table once, at load; a later call replaces it, and an empty
// table withdraws it. Only a failed allocation can lose a registration (the call has no
// status to report it).
KIVCOM_API void KivRegisterModuleResources(HINSTANCE module, const KivResource* table,
                                           size_t count) {
    if (!table || !count) {
        DropResources(reinterpret_cast<uintptr_t>(module));
        return;
    }
    std::lock_guard<std::mutex> lock(g_resourceLock);
    auto& t = Tables();
    for (ResourceTable& r : t) {
        if (r.module == module) {
            r.entries = table;
            r.count = count;
            return;
        }
    }
    KivLastErrorBarrier([&] {
        t.push_back(ResourceTable{module, table, count});
        return TRUE;
    });
}

// Withdraws a module's table; a module calls it as it unloads. (FreeLibrary also drops
// the table of a module that is really gone.)
KIVCOM_API void KivUnregisterModuleResources(HINSTANCE module) {
    DropResources(reinterpret_cast<uintptr_t>(module));
}

KIVCOM_API HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    HINSTANCE module = hModule ? hModule : reinterpret_cast<HINSTANCE>(ProgramBase());
    if (!lpName || !lpType) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_resourceLock);
    for (const ResourceTable& t : Tables()) {
        if (t.module != module)
            continue;
        bool typeFound = false;
        for (size_t i = 0; i < t.count; ++i) {
            if (!SameName(t.entries[i].type, lpType))
                continue;
            typeFound = true;
            if (SameName(t.entries[i].name, lpName))
                return reinterpret_cast<HRSRC>(const_cast<KivResource*>(&t.entries[i]));
        }
        SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
}

KIVCOM_API HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    std::lock_guard<std::mutex> lock(g_resourceLock);
    const KivResource* e = EntryOf(hResInfo);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(e->data);
}

// A loaded resource is its data, which stays where the module keeps it.
KIVCOM_API LPVOID WINAPI LockResource(HGLOBAL hResData) {
    return hResData;
}

KIVCOM_API DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    std::lock_guard<std::mutex> lock(g_resourceLock);
    const KivResource* e = EntryOf(hResInfo);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return e->size;
}

} // extern "C"
