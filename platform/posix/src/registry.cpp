// Reg*W over the registry file store (registry_store.h).
//
// A key handle names its key by path, not by a node of a tree in memory, because every
// call reads the current file: a handle of a key that another call (or process) deleted
// answers ERROR_KEY_DELETED, as on Windows. HKEY_CLASSES_ROOT is the key Software\Classes
// of HKEY_CURRENT_USER; both roots always exist, and other predefined keys are not kept
// (ERROR_INVALID_HANDLE).
//
// Not kept either: key classes (always empty), security, access masks and volatility
// (every key is stored). The last-write time reported is the file's. Subkeys and values
// enumerate in name order without case, as Wine lists them.
//
// Names and paths are held to the registry's documented limits (registry_store.h): a key
// name over 255 characters, a value name over 16383 set, a key created deeper than 512
// levels or more than 32 new levels by one RegCreateKeyExW are refused with
// ERROR_INVALID_PARAMETER. Wine answers so for the names (from 257 characters of a key
// name) and takes any depth; opening or deleting a path deeper than any key answers
// ERROR_FILE_NOT_FOUND there as here.
#include <windows.h>

#include <kivbarrier.h>

#include "com_text.h"
#include "registry_store.h"

#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>

using namespace kivreg;

namespace {

struct KeyObject {
    Path path; // from HKEY_CURRENT_USER, with the case found or given when opened
};

std::mutex g_handlesLock;
std::set<const KeyObject*>& Handles() {
    static auto* handles = new std::set<const KeyObject*>; // outlives static destruction
    return *handles;
}

// The key a handle names: its path, and whether it is a predefined root (which always
// exists, even before anything was written under it).
bool Resolve(HKEY h, Path& path, bool& predefined) {
    predefined = true;
    if (h == HKEY_CURRENT_USER) {
        path.clear();
        return true;
    }
    if (h == HKEY_CLASSES_ROOT) {
        path = {u"Software", u"Classes"};
        return true;
    }
    predefined = false;
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto* obj = reinterpret_cast<const KeyObject*>(h);
    if (!Handles().count(obj))
        return false;
    path = obj->path;
    return true;
}

HKEY NewHandle(Path path) {
    auto* obj = new KeyObject{std::move(path)};
    std::lock_guard<std::mutex> lock(g_handlesLock);
    try {
        Handles().insert(obj);
    } catch (...) {
        delete obj;
        throw;
    }
    return reinterpret_cast<HKEY>(obj);
}

// Splits a subkey text at backslashes. A leading backslash is a bad path, as on Windows;
// repeated and trailing backslashes are tolerated (Wine accepts them too). A name longer
// than the limit stops the split at once, so a huge text costs no more than the limit.
long SplitSubkey(LPCWSTR subkey, Path& out) {
    out.clear();
    if (!subkey)
        return kOk;
    if (subkey[0] == u'\\')
        return kBadPathname;
    Name part;
    for (const char16_t* p = subkey;; ++p) {
        if (*p == u'\\' || *p == 0) {
            if (!part.empty())
                out.push_back(part);
            part.clear();
            if (*p == 0)
                break;
        } else if (part.size() == kMaxKeyName) {
            return kInvalidParameter;
        } else {
            part += *p;
        }
    }
    return kOk;
}

Name ValueNameOf(LPCWSTR name) {
    return name ? Name(name) : Name();
}

bool ValueNameTooLong(LPCWSTR name) {
    size_t n = 0;
    while (name && name[n] && n <= kMaxValueName)
        ++n;
    return n > kMaxValueName;
}

const Key& EmptyKey() {
    static const Key* empty = new Key;
    return *empty;
}

// The key of a handle in a store just read; null with *err set when the key is gone.
const Key* ReadKey(Key& root, HKEY h, long* err) {
    Path path;
    bool predefined;
    if (!Resolve(h, path, predefined)) {
        *err = kInvalidHandle;
        return nullptr;
    }
    if (Key* k = root.Walk(path))
        return k;
    if (predefined)
        return &EmptyKey();
    *err = kKeyDeleted;
    return nullptr;
}

// Calls f with the key of a handle in the store as it is now.
template <class F> long ReadHandleKey(HKEY h, F f) {
    return Read([&](Key& root) -> long {
        long err = kOk;
        const Key* k = ReadKey(root, h, &err);
        return k ? f(k) : err;
    });
}

// The same inside a change; a predefined root is made on the way.
Key* WriteKey(Key& root, const Path& path, bool predefined, bool* changed, long* err) {
    if (Key* k = root.Walk(path))
        return k;
    if (!predefined) {
        *err = kKeyDeleted;
        return nullptr;
    }
    Key* k = &root;
    for (const Name& step : path) {
        bool created = false;
        k = &k->Obtain(step, &created);
        *changed = *changed || created;
    }
    return k;
}

void CopyName(const Name& name, LPWSTR out) {
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
}

FILETIME StoreTime() {
    FILETIME ft{0, 0};
    struct stat st;
    std::string file = StoreFile();
    if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
        // 100-ns intervals since 1601-01-01.
        uint64_t t = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
        ft.dwLowDateTime = static_cast<DWORD>(t);
        ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    }
    return ft;
}

// Every entry point reports a failed allocation as a status, never as an exception; any
// other exception is a failure of the store.
template <class F> LONG Guard(F f) {
    return KivWin32Barrier(f, kIoFailed);
}

} // namespace

extern "C" {

KIVCOM_API LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                                       const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                       LPDWORD lpdwDisposition) {
    return Guard([&]() -> long {
        if (!phkResult)
            return kInvalidParameter;
        *phkResult = nullptr;
        Path base, sub;
        bool predefined;
        if (!Resolve(hKey, base, predefined))
            return kInvalidHandle;
        long r = SplitSubkey(lpSubKey, sub);
        if (r != kOk)
            return r;
        Path full;
        bool createdLast = false;
        r = Update([&](Key& root, bool* changed) -> long {
            long err = kOk;
            Key* k = WriteKey(root, base, predefined, changed, &err);
            if (!k)
                return err;
            // The levels this call would make: at most 32, and none beyond level 512.
            size_t existing = 0;
            for (Key* at = k; existing < sub.size(); ++existing)
                if (!(at = at->Find(sub[existing])))
                    break;
            const size_t made = sub.size() - existing;
            if (made > kMaxCreateLevels || (made && base.size() + sub.size() > kMaxDepth))
                return kInvalidParameter;
            full = base;
            for (const Name& step : sub) {
                k = &k->Obtain(step, &createdLast);
                *changed = *changed || createdLast;
                full.push_back(k->name);
            }
            return kOk;
        });
        if (r != kOk)
            return r;
        *phkResult = NewHandle(std::move(full));
        if (lpdwDisposition)
            *lpdwDisposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return kOk;
    });
}

KIVCOM_API LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    return Guard([&]() -> long {
        if (!phkResult)
            return kInvalidParameter;
        *phkResult = nullptr;
        Path base, sub;
        bool predefined;
        if (!Resolve(hKey, base, predefined))
            return kInvalidHandle;
        long r = SplitSubkey(lpSubKey, sub);
        if (r != kOk)
            return r;
        Path full = base;
        r = Read([&](Key& root) -> long {
            long err = kOk;
            const Key* k = ReadKey(root, hKey, &err);
            if (!k)
                return err;
            for (const Name& step : sub) {
                k = k->Find(step);
                if (!k)
                    return kFileNotFound;
                full.push_back(k->name);
            }
            return kOk;
        });
        if (r != kOk)
            return r;
        *phkResult = NewHandle(std::move(full));
        return kOk;
    });
}

KIVCOM_API LONG WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
        return kOk;
    auto* obj = reinterpret_cast<const KeyObject*>(hKey);
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        if (!Handles().erase(obj))
            return kInvalidHandle;
    }
    delete obj;
    return kOk;
}

KIVCOM_API LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                                      const BYTE* lpData, DWORD cbData) {
    return Guard([&]() -> long {
        if (!lpData && cbData)
            return kNoAccess;
        if (ValueNameTooLong(lpValueName))
            return kInvalidParameter;
        Path path;
        bool predefined;
        if (!Resolve(hKey, path, predefined))
            return kInvalidHandle;
        std::vector<uint8_t> data(lpData, lpData + (lpData ? cbData : 0));
        const Name name = ValueNameOf(lpValueName);
        return Update([&](Key& root, bool* changed) -> long {
            long err = kOk;
            Key* k = WriteKey(root, path, predefined, changed, &err);
            if (!k)
                return err;
            k->SetValue(name, dwType, std::move(data));
            *changed = true;
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                        LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guard([&]() -> long {
        if (lpReserved || (lpData && !lpcbData))
            return kInvalidParameter;
        return ReadHandleKey(hKey, [&](const Key* k) -> long {
            const Value* v = k->FindValue(ValueNameOf(lpValueName));
            if (!v)
                return kFileNotFound;
            if (lpType)
                *lpType = v->type;
            if (lpcbData) {
                const DWORD size = static_cast<DWORD>(v->data.size());
                if (lpData && *lpcbData < size) {
                    *lpcbData = size;
                    return kMoreData;
                }
                if (lpData)
                    std::copy(v->data.begin(), v->data.end(), lpData);
                *lpcbData = size;
            }
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                     LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                     PFILETIME lpftLastWriteTime) {
    return Guard([&]() -> long {
        if (!lpName || !lpcchName || lpReserved)
            return kInvalidParameter;
        return ReadHandleKey(hKey, [&](const Key* k) -> long {
            if (dwIndex >= k->subkeys.size())
                return kNoMoreItems;
            const Name& name = k->subkeys[dwIndex]->name;
            if (name.size() >= *lpcchName)
                return kMoreData;
            CopyName(name, lpName);
            *lpcchName = static_cast<DWORD>(name.size());
            // Keys carry no class text here.
            if (lpcchClass) {
                if (lpClass && *lpcchClass)
                    lpClass[0] = 0;
                *lpcchClass = 0;
            }
            if (lpftLastWriteTime)
                *lpftLastWriteTime = StoreTime();
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                     LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                     LPBYTE lpData, LPDWORD lpcbData) {
    return Guard([&]() -> long {
        if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
            return kInvalidParameter;
        return ReadHandleKey(hKey, [&](const Key* k) -> long {
            if (dwIndex >= k->values.size())
                return kNoMoreItems;
            const Value& v = k->values[dwIndex];
            if (v.name.size() >= *lpcchValueName)
                return kMoreData;
            CopyName(v.name, lpValueName);
            *lpcchValueName = static_cast<DWORD>(v.name.size());
            if (lpType)
                *lpType = v.type;
            if (lpcbData) {
                const DWORD size = static_cast<DWORD>(v.data.size());
                if (lpData && *lpcbData < size) {
                    *lpcbData = size;
                    return kMoreData;
                }
                if (lpData)
                    std::copy(v.data.begin(), v.data.end(), lpData);
                *lpcbData = size;
            }
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guard([&]() -> long {
        if (!lpSubKey)
            return kInvalidParameter;
        Path path, sub;
        bool predefined;
        if (!Resolve(hKey, path, predefined))
            return kInvalidHandle;
        long r = SplitSubkey(lpSubKey, sub);
        if (r != kOk)
            return r;
        // The roots themselves, HKEY_CLASSES_ROOT's Software\Classes included, stay.
        if (predefined && sub.empty())
            return kAccessDenied;
        return Update([&](Key& root, bool* changed) -> long {
            Key* base = root.Walk(path);
            if (!base)
                return predefined ? kFileNotFound : kKeyDeleted;
            // An empty subkey names the handle's own key.
            Path full = path;
            full.insert(full.end(), sub.begin(), sub.end());
            if (full.empty())
                return kAccessDenied; // a handle of HKEY_CURRENT_USER itself
            Key* parent = root.Walk(Path(full.begin(), full.end() - 1));
            Key* target = parent ? parent->Find(full.back()) : nullptr;
            if (!target)
                return kFileNotFound;
            // Windows deletes only leaf keys here.
            if (!target->subkeys.empty())
                return kAccessDenied;
            parent->Remove(full.back());
            *changed = true;
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guard([&]() -> long {
        Path path;
        bool predefined;
        if (!Resolve(hKey, path, predefined))
            return kInvalidHandle;
        const Name name = ValueNameOf(lpValueName);
        return Update([&](Key& root, bool* changed) -> long {
            Key* k = root.Walk(path);
            if (!k)
                return predefined ? kFileNotFound : kKeyDeleted;
            if (!k->RemoveValue(name))
                return kFileNotFound;
            *changed = true;
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guard([&]() -> long {
        Path path, sub;
        bool predefined;
        if (!Resolve(hKey, path, predefined))
            return kInvalidHandle;
        long r = SplitSubkey(lpSubKey, sub);
        if (r != kOk)
            return r;
        return Update([&](Key& root, bool* changed) -> long {
            Key* k = root.Walk(path);
            if (!k) {
                if (!predefined)
                    return kKeyDeleted;
                if (sub.empty())
                    return kOk; // an absent root has no contents to delete
                return kFileNotFound;
            }
            if (sub.empty()) {
                // No subkey: the key's values and subkeys go, the key stays.
                *changed = !k->values.empty() || !k->subkeys.empty();
                k->values.clear();
                k->subkeys.clear();
                return kOk;
            }
            Path parentPath(sub.begin(), sub.end() - 1);
            Key* parent = k->Walk(parentPath);
            if (!parent || !parent->Remove(sub.back()))
                return kFileNotFound;
            *changed = true;
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                        LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                        LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                        LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                        LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                        PFILETIME lpftLastWriteTime) {
    return Guard([&]() -> long {
        if (lpReserved)
            return kInvalidParameter;
        return ReadHandleKey(hKey, [&](const Key* k) -> long {
            if (lpcchClass) {
                if (lpClass && *lpcchClass)
                    lpClass[0] = 0;
                *lpcchClass = 0;
            }
            DWORD maxSub = 0, maxName = 0, maxData = 0;
            for (const auto& s : k->subkeys)
                maxSub = std::max(maxSub, static_cast<DWORD>(s->name.size()));
            for (const Value& v : k->values) {
                maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
                maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
            }
            if (lpcSubKeys)
                *lpcSubKeys = static_cast<DWORD>(k->subkeys.size());
            if (lpcbMaxSubKeyLen)
                *lpcbMaxSubKeyLen = maxSub;
            if (lpcbMaxClassLen)
                *lpcbMaxClassLen = 0;
            if (lpcValues)
                *lpcValues = static_cast<DWORD>(k->values.size());
            if (lpcbMaxValueNameLen)
                *lpcbMaxValueNameLen = maxName;
            if (lpcbMaxValueLen)
                *lpcbMaxValueLen = maxData;
            if (lpcbSecurityDescriptor)
                *lpcbSecurityDescriptor = 0;
            if (lpftLastWriteTime)
                *lpftLastWriteTime = StoreTime();
            return kOk;
        });
    });
}

KIVCOM_API LONG WINAPI KivRegBeginTransaction(void) {
    return Guard([]() -> long { return BeginTransaction(); });
}

KIVCOM_API LONG WINAPI KivRegEndTransaction(BOOL commit) {
    return Guard([commit]() -> long { return EndTransaction(commit != FALSE); });
}

} // extern "C"
