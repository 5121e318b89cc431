// Helpers shared by the platform tests: ASCII views of wide text for readable assertions,
// and an IUnknown that counts its AddRef and Release calls.
#pragma once

#include <windows.h>

#include <ole2.h>

#include <string>
#include <vector>

namespace plat_test {

// Wide text as ASCII ('?' for anything else), so failures print readably on both targets.
inline std::string Narrow(const WCHAR* s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i)
        r += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return r;
}
inline std::string Narrow(const WCHAR* s) {
    return s ? Narrow(s, static_cast<size_t>(lstrlenW(s))) : std::string();
}
// The whole BSTR, embedded nulls included.
inline std::string Whole(BSTR b) {
    return Narrow(static_cast<const WCHAR*>(b), SysStringLen(b));
}

inline std::vector<unsigned> Units(const WCHAR* s, size_t n) {
    return std::vector<unsigned>(s, s + n);
}

class CountingUnknown : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(++addRefs - releases + 1);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        return static_cast<ULONG>(addRefs - ++releases + 1);
    }

    int addRefs = 0;
    int releases = 0;
};

} // namespace plat_test
