// Class objects by class identifier: registered class objects first, then in-process
// servers named in the registry (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32), loaded
// once per process and asked through their DllGetClassObject.
//
// No apartment marshalling is done: ThreadingModel is not consulted, and a class object
// from a module is handed to the calling thread whatever its apartment. CoFreeUnusedLibraries
// unloads a module as soon as its DllCanUnloadNow answers S_OK, with no delay, in every
// apartment.
#include <objbase.h>
#include <windows.h>

#include <kivbarrier.h>

#include "com_internal.h"
#include "com_text.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)(void);

struct ServerModule {
    HMODULE module = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    long busy = 0; // calls into DllGetClassObject in progress
};

// Recursive: a module's DllCanUnloadNow, asked under the lock, may itself use COM.
std::recursive_mutex g_serversLock;
std::map<std::u16string, ServerModule>& Servers() {
    static auto* s = new std::map<std::u16string, ServerModule>; // outlives static destruction
    return *s;
}

void FormatGuid(const GUID& g, char16_t* out) {
    static const char hex[] = "0123456789ABCDEF";
    char16_t* p = out;
    auto put = [&](uint32_t v, int digits) {
        for (int s = (digits - 1) * 4; s >= 0; s -= 4)
            *p++ = static_cast<char16_t>(hex[(v >> s) & 0xF]);
    };
    *p++ = u'{';
    put(g.Data1, 8);
    *p++ = u'-';
    put(g.Data2, 4);
    *p++ = u'-';
    put(g.Data3, 4);
    *p++ = u'-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    *p++ = u'-';
    for (int i = 2; i < 8; ++i)
        put(g.Data4[i], 2);
    *p++ = u'}';
    *p = 0;
}

// Exactly the braced registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}; no ProgID
// fallback, so a ProgID whose CLSID names another ProgID cannot recurse.
bool ParseGuid(const char16_t* s, GUID& g) {
    static const int groups[] = {8, 4, 4, 4, 12};
    if (*s++ != u'{')
        return false;
    uint64_t values[5] = {};
    for (int gi = 0; gi < 5; ++gi) {
        for (int i = 0; i < groups[gi]; ++i, ++s) {
            char16_t c = *s;
            int d = (c >= u'0' && c <= u'9')   ? c - u'0'
                    : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                    : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                               : -1;
            if (d < 0)
                return false;
            values[gi] = values[gi] * 16 + static_cast<uint64_t>(d);
        }
        if (*s++ != (gi == 4 ? u'}' : u'-'))
            return false;
    }
    if (*s)
        return false;
    g.Data1 = static_cast<uint32_t>(values[0]);
    g.Data2 = static_cast<uint16_t>(values[1]);
    g.Data3 = static_cast<uint16_t>(values[2]);
    g.Data4[0] = static_cast<uint8_t>(values[3] >> 8);
    g.Data4[1] = static_cast<uint8_t>(values[3]);
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(values[4] >> (8 * (5 - i)));
    return true;
}

// What a failed registry read means for a class lookup: a missing key or value is no
// failure of its own (S_FALSE), anything else is the registry's.
HRESULT StoreFailure(LONG r) {
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_KEY_DELETED)
        return S_FALSE;
    return r == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(r);
}

// The default value of HKEY_CLASSES_ROOT\<path> as text; REG_EXPAND_SZ has its %NAME%
// references replaced from the environment. S_FALSE when the key or its text is missing;
// a failure when the registry cannot be read (damaged, no access), which callers pass on
// rather than call the class unregistered.
HRESULT ReadClassesText(const std::u16string& path, std::u16string& text) {
    HKEY key;
    LONG r = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS)
        return StoreFailure(r);
    DWORD type = 0, size = 0;
    r = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    if (r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        data.resize(size + sizeof(char16_t));
        r = RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &size);
    } else if (r == ERROR_SUCCESS) {
        r = ERROR_BADKEY; // not text
    }
    RegCloseKey(key);
    if (r != ERROR_SUCCESS)
        return r == ERROR_BADKEY ? S_FALSE : StoreFailure(r);
    text.clear();
    for (DWORD i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (!c)
            break;
        text += c;
    }
    if (type == REG_EXPAND_SZ) {
        std::u16string out;
        for (size_t i = 0; i < text.size(); ++i) {
            size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
            if (close == std::u16string::npos || close == i + 1) {
                out += text[i];
                continue;
            }
            std::string name = kivcom::ToUtf8(text.substr(i + 1, close - i - 1));
            const char* value = std::getenv(name.c_str());
            std::u16string wide;
            if (value && kivcom::FromUtf8(value, std::strlen(value), wide)) {
                out += wide;
                i = close;
            } else {
                out += text[i]; // unknown names stay as written
            }
        }
        text = out;
    }
    return S_OK;
}

template <class Fn> Fn EntryPoint(HMODULE module, const char* name) {
    // Through the generic function pointer type, which converts to any other.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The in-process server of a class, loaded on first use; busy is raised, so the module
// stays loaded until the caller's ReleaseServer.
HRESULT AcquireServer(const std::u16string& file, GetClassObjectFn& fn) {
    std::lock_guard<std::recursive_mutex> lock(g_serversLock);
    auto& servers = Servers();
    auto it = servers.find(file);
    if (it == servers.end()) {
        HMODULE module = LoadLibraryExW(file.c_str(), nullptr, 0);
        if (!module)
            return CO_E_DLLNOTFOUND;
        ServerModule s;
        s.module = module;
        s.getClassObject = EntryPoint<GetClassObjectFn>(module, "DllGetClassObject");
        s.canUnloadNow = EntryPoint<CanUnloadNowFn>(module, "DllCanUnloadNow");
        if (!s.getClassObject) {
            FreeLibrary(module);
            return CO_E_DLLNOTFOUND; // what Wine answers for a module without the entry
        }
        HRESULT hr = KivHresultBarrier([&] {
            it = servers.emplace(file, s).first;
            return S_OK;
        });
        if (FAILED(hr)) {
            FreeLibrary(module);
            return hr;
        }
    }
    ++it->second.busy;
    fn = it->second.getClassObject;
    return S_OK;
}

void ReleaseServer(const std::u16string& file) {
    std::lock_guard<std::recursive_mutex> lock(g_serversLock);
    auto it = Servers().find(file);
    if (it != Servers().end())
        --it->second.busy;
}

// *unreadable is set when the failure is the registry's own.
HRESULT ClassObjectFromRegistry(REFCLSID rclsid, REFIID riid, LPVOID* ppv, bool* unreadable) {
    char16_t guid[39];
    FormatGuid(rclsid, guid);
    std::u16string file;
    HRESULT hr = ReadClassesText(u"CLSID\\" + std::u16string(guid) + u"\\InprocServer32", file);
    if (FAILED(hr)) {
        *unreadable = hr != E_OUTOFMEMORY;
        return hr;
    }
    if (hr == S_FALSE || file.empty())
        return REGDB_E_CLASSNOTREG;
    GetClassObjectFn fn = nullptr;
    hr = AcquireServer(file, fn);
    if (FAILED(hr))
        return hr;
    hr = fn(rclsid, riid, ppv);
    ReleaseServer(file);
    return hr;
}

} // namespace

namespace kivcom {

void FreeUnusedModules() {
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::recursive_mutex> lock(g_serversLock);
        auto& servers = Servers();
        for (auto it = servers.begin(); it != servers.end();) {
            // A module without DllCanUnloadNow is never unloaded, as on Windows.
            ServerModule& s = it->second;
            if (!s.busy && s.canUnloadNow && s.canUnloadNow() == S_OK) {
                if (FAILED(KivHresultBarrier([&] {
                        unload.push_back(s.module);
                        return S_OK;
                    }))) {
                    ++it; // keep it loaded rather than lose track of it
                    continue;
                }
                it = servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: unloading runs the module's own tear-down.
    for (HMODULE m : unload)
        FreeLibrary(m);
}

} // namespace kivcom

extern "C" {

KIVCOM_API HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*,
                                           REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    const uint64_t apartment = kivcom::CurrentApartment();
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    if (IUnknown* registered = kivcom::FindRegisteredClass(apartment, rclsid, dwClsContext)) {
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG; // only in-process servers are started here
    bool unreadable = false;
    HRESULT hr = KivHresultBarrier(
        [&] { return ClassObjectFromRegistry(rclsid, riid, ppv, &unreadable); });
    // A request that also named a handler or an out-of-process server goes on to those
    // after a failed in-process attempt, and none is registered here: as on Wine, the
    // answer is then that the class is not registered. A registry that cannot be read
    // keeps its own answer: it tells no more of the other servers.
    if (FAILED(hr) && !unreadable &&
        (dwClsContext & (CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        hr = REGDB_E_CLASSNOTREG;
    return hr;
}

KIVCOM_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                           REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

KIVCOM_API void WINAPI CoFreeUnusedLibraries(void) {
    kivcom::FreeUnusedModules();
}

KIVCOM_API HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    return KivHresultBarrier([&]() -> HRESULT {
        std::u16string text;
        GUID g;
        if (*lpszProgID) {
            HRESULT hr = ReadClassesText(std::u16string(lpszProgID) + u"\\CLSID", text);
            if (FAILED(hr)) {
                *lpclsid = GUID{};
                return hr;
            }
            if (hr == S_OK && ParseGuid(text.c_str(), g)) {
                *lpclsid = g;
                return S_OK;
            }
        }
        *lpclsid = GUID{};
        return CO_E_CLASSSTRING;
    });
}

KIVCOM_API HRESULT WINAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID)
        return E_INVALIDARG;
    *lplpszProgID = nullptr;
    return KivHresultBarrier([&]() -> HRESULT {
        char16_t guid[39];
        FormatGuid(clsid, guid);
        std::u16string text;
        HRESULT hr = ReadClassesText(u"CLSID\\" + std::u16string(guid) + u"\\ProgID", text);
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE || text.empty())
            return REGDB_E_CLASSNOTREG;
        auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
        if (!out)
            return E_OUTOFMEMORY;
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        *lplpszProgID = out;
        return S_OK;
    });
}

} // extern "C"
