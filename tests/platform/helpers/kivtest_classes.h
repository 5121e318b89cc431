// Keys under the classes root for a test, removed again when the test ends.
//
// They are written per user, under HKCU\Software\Classes, wherever HKEY_CLASSES_ROOT shows
// that key (Windows merges it in; the POSIX store is that key). Wine 8 does not merge it,
// so there they go under HKEY_CLASSES_ROOT itself.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>
#include <vector>

class KivTestClasses {
public:
    using Text = std::basic_string<WCHAR>;

    KivTestClasses() {
        const WCHAR* probe = TEXT("KivIOUnitTests.MergeProbe");
        HKEY user = nullptr, k = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Classes"), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &user, nullptr);
        if (user && RegCreateKeyExW(user, probe, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                    nullptr) == ERROR_SUCCESS) {
            RegCloseKey(k);
            k = nullptr;
            bool merged = RegOpenKeyExW(HKEY_CLASSES_ROOT, probe, 0, KEY_READ, &k) == ERROR_SUCCESS;
            if (k)
                RegCloseKey(k);
            RegDeleteKeyW(user, probe);
            if (merged) {
                base_ = user;
                return;
            }
        }
        if (user)
            RegCloseKey(user);
        base_ = HKEY_CLASSES_ROOT;
    }
    ~KivTestClasses() {
        for (const Text& top : tops_)
            RegDeleteTreeW(base_, top.c_str());
        if (base_ != HKEY_CLASSES_ROOT)
            RegCloseKey(base_);
    }
    KivTestClasses(const KivTestClasses&) = delete;
    KivTestClasses& operator=(const KivTestClasses&) = delete;

    // Makes the key (path below the classes root) and, unless text is null, sets its
    // default value. The key's top-level part is removed at the end (for CLSID\{...}, the
    // class key: the shared CLSID key stays).
    bool Set(const Text& path, const WCHAR* text) {
        size_t first = path.find(TEXT('\\'));
        Text top = path.substr(0, first);
        if (top == TEXT("CLSID") && first != Text::npos)
            top = path.substr(0, path.find(TEXT('\\'), first + 1));
        bool known = false;
        for (const Text& t : tops_)
            known = known || t == top;
        if (!known)
            tops_.push_back(top);
        HKEY k = nullptr;
        if (RegCreateKeyExW(base_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr) != ERROR_SUCCESS)
            return false;
        LONG r = ERROR_SUCCESS;
        if (text) {
            size_t n = 0;
            while (text[n])
                ++n;
            r = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>((n + 1) * sizeof(WCHAR)));
        }
        RegCloseKey(k);
        return r == ERROR_SUCCESS;
    }

    static Text GuidText(const GUID& g) {
        WCHAR buf[40];
        StringFromGUID2(g, buf, 40);
        return Text(buf);
    }

private:
    HKEY base_ = nullptr;
    std::vector<Text> tops_;
};
