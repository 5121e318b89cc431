// What the probe and the test both read: identifiers as text and the default value of a
// class-root registry key in the calling process's view.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <string>

inline std::string Wow64Narrow(const wchar_t* text) {
    char buf[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
    return buf;
}

inline std::wstring Wow64GuidText(REFGUID id) {
    wchar_t buf[40] = {};
    StringFromGUID2(id, buf, 40);
    return buf;
}

// The default value of HKEY_CLASSES_ROOT\key; empty when the key or a text value is missing.
inline std::string Wow64DefaultValue(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "";
    wchar_t text[MAX_PATH + 1] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t), type = 0;
    LONG lr = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return lr == ERROR_SUCCESS && type == REG_SZ ? Wow64Narrow(text) : "";
}
