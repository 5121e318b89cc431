// The component module as a client loads it: by file, through its four entry points.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "KivIOUnit.h"

using KivText16 = std::basic_string<OLECHAR>;

// Loads the component module for the tests and converts the text they need. KivModuleFile works
// out the path, KivServerModule loads it and looks up the four exports, and kKivClasses lists the
// classes to run through. The wrappers call their function pointers unchecked, so Loaded must be
// true before they are used. Release every object obtained from the module before its
// KivServerModule ends, because the destructor may unload the code behind it.
inline KivText16 KivWiden(const char* text) {
    KivText16 out;
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // The count includes the terminator: "abc" gives 4, an empty string 1 and a failure 0. The
    // last two both return empty text.
    if (n > 1) {
        // The second call writes the terminator too, so the string is sized for it and then cut
        // back by one.
        out.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
        out.resize(static_cast<size_t>(n - 1));
    }
    return out;
}

// The length of -1 makes the conversion stop at the first null, so text after an embedded null is
// dropped.
inline std::string KivNarrow(const KivText16& text) {
    std::string out;
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
        out.resize(static_cast<size_t>(n - 1));
    }
    return out;
}

inline KivText16 KivGuidText(REFGUID id) {
    // The braced text form has 38 characters and a terminator, so 40 units are enough.
    OLECHAR buf[40] = {};
    StringFromGUID2(id, buf, 40);
    return KivText16(buf);
}

// The program's own folder, with its trailing separator.
inline KivText16 KivProgramFolder() {
    OLECHAR buf[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    KivText16 path(buf, n);
    size_t cut = path.find_last_of(OLESTR("\\/"));
    // The separator is kept: "/opt/kiv/test" has its last one at index 8, and 9 characters give
    // "/opt/kiv/". A path without any yields an empty folder.
    return cut == KivText16::npos ? KivText16() : path.substr(0, cut + 1);
}

// The module's file: KIV_MODULE_FILE is a full path, or a bare name found beside the
// program.
inline KivText16 KivModuleFile() {
    KivText16 file = KivWiden(KIV_MODULE_FILE);
    if (file.find_first_of(OLESTR("\\/")) == KivText16::npos)
        file = KivProgramFolder() + file;
    return file;
}

class KivServerModule {
public:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
    using PlainFn = HRESULT(STDAPICALLTYPE*)();

    // A failed load leaves every pointer null and is reported only through Loaded.
    KivServerModule() {
        m_module = LoadLibraryW(KivModuleFile().c_str());
        if (!m_module)
            return;
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnloadNow = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
        m_register = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllRegisterServer")));
        m_unregister = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllUnregisterServer")));
    }
    ~KivServerModule() {
        if (m_module)
            FreeLibrary(m_module);
    }
    // A copy would call FreeLibrary a second time for a single LoadLibraryW.
    KivServerModule(const KivServerModule&) = delete;
    KivServerModule& operator=(const KivServerModule&) = delete;

    bool Loaded() const {
        return m_module && m_getClassObject && m_canUnloadNow && m_register && m_unregister;
    }
    HMODULE Handle() const { return m_module; }
    KivText16 Path() const {
        OLECHAR buf[1024] = {};
        // With a null handle this call returns the program's own path, so the result names the
        // module only after a successful load.
        DWORD n = GetModuleFileNameW(m_module, buf, 1024);
        return KivText16(buf, n);
    }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
        return m_getClassObject(clsid, iid, ppv);
    }
    HRESULT CanUnloadNow() const { return m_canUnloadNow(); }
    HRESULT Register() const { return m_register(); }
    HRESULT Unregister() const { return m_unregister(); }

    // The class object's IClassFactory, or null.
    IClassFactory* Factory(REFCLSID clsid) const {
        IClassFactory* cf = nullptr;
        // The caller owns the returned reference and must release it. Null hides the error code,
        // so call GetClassObject directly where the code matters.
        if (FAILED(GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&cf))))
            return nullptr;
        return cf;
    }

private:
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    PlainFn m_canUnloadNow = nullptr;
    PlainFn m_register = nullptr;
    PlainFn m_unregister = nullptr;
};

// The three classes with what sets them apart.
struct KivClassInfo {
    const char* name; // type library name
    const CLSID* clsid;
    const char* progId; // version-independent program identifier
    const char* description;
};

// The server tests use the index here as the column of their query table, so the order of the
// entries must match it.
inline const KivClassInfo kKivClasses[] = {
    {"KivIOUnit", &CLSID_KivIOUnit, "KivIOUnit.KivIOUnit", "KivIOUnit Class"},
    {"KivIOUnit2", &CLSID_KivIOUnit2, "KivIOUnit.KivIOUnit2", "KivIOUnit2 Class"},
    {"KivIOUnit3", &CLSID_KivIOUnit3, "KivIOUnit.KivIOUnit3", "KivIOUnit3 Class"},
};
