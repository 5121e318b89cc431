// Error objects and the thread's error information: CreateErrorInfo, SetErrorInfo,
// GetErrorInfo.
//
// The object keeps its texts as plain strings, so a kept error object does not count as a
// live BSTR; each Get* hands out a new BSTR that the caller frees. The information
// belongs to the thread (no apartment needed, as on Windows) and is released when the
// thread ends.
#include <oleauto.h>

#include "com_text.h"
#include "errorinfo.h"

#include <atomic>
#include <new>
#include <optional>
#include <string>

namespace {

class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IErrorInfo))
            *ppv = static_cast<IErrorInfo*>(this);
        else if (IsEqualIID(riid, IID_ICreateErrorInfo))
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID)
            return E_INVALIDARG;
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Give(source_, p); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Give(description_, p); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Give(helpFile_, p); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* p) override {
        if (!p)
            return E_INVALIDARG;
        *p = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Keep(source_, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Keep(description_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Keep(helpFile_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD n) override {
        helpContext_ = n;
        return S_OK;
    }

    void Put(std::u16string source, std::u16string description) noexcept {
        source_ = std::move(source);
        description_ = std::move(description);
    }

private:
    ~ErrorObject() = default;

    // A text never set (or set to null) reads as a null string, an empty one as an empty
    // string, as Wine hands them out.
    using Text = std::optional<std::u16string>;
    static HRESULT Give(const Text& text, BSTR* out) {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (!text)
            return S_OK;
        *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Keep(Text& text, LPOLESTR s) {
        try {
            text = s ? Text(s) : Text();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    GUID guid_{};
    Text source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// Releases what the thread still holds when it ends.
struct Slot {
    IErrorInfo* info = nullptr;
    ~Slot() {
        if (info)
            info->Release();
    }
};

thread_local Slot t_slot;

void Replace(IErrorInfo* info) {
    IErrorInfo* old = t_slot.info;
    t_slot.info = info;
    if (old)
        old->Release();
}

} // namespace

namespace kivcom {

void SetThreadErrorText(const std::string& source, const std::string& description) noexcept {
    ErrorObject* obj = nullptr;
    try {
        std::u16string s, d;
        if (!FromUtf8(source, s) || !FromUtf8(description, d))
            return Replace(nullptr);
        obj = new ErrorObject;
        obj->Put(std::move(s), std::move(d));
    } catch (const std::bad_alloc&) {
        return Replace(nullptr);
    }
    Replace(obj); // takes over the object's first reference
}

} // namespace kivcom

extern "C" {

KIVCOM_API HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = new (std::nothrow) ErrorObject;
    return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

KIVCOM_API HRESULT WINAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved)
        return E_INVALIDARG;
    if (perrinfo)
        perrinfo->AddRef();
    Replace(perrinfo);
    return S_OK;
}

KIVCOM_API HRESULT WINAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (dwReserved || !pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = t_slot.info; // the caller takes over the thread's reference
    t_slot.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

} // extern "C"
