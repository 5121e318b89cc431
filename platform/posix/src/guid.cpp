// The platform's own identifiers and the GUID text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <objbase.h>

extern "C" {
const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const CLSID CLSID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace {

// 32 hex digits, four dashes and two braces.
constexpr int kGuidChars = 38; // without the terminator

// Writes exactly `digits` hex digits, highest first and zero-padded, and leaves `out` just past
// them so that calls chain. With value 0x1A and 4 digits the shifts are 12, 8, 4 and 0, giving
// "001A".
void PutHex(OLECHAR*& out, uint32_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i)
        *out++ = static_cast<OLECHAR>(hex[(value >> (i * 4)) & 0xF]);
}

// Writes kGuidChars + 1 units, terminator included, without a bounds check; callers must supply
// that much room.
void Format(REFGUID g, OLECHAR* out) {
    *out++ = u'{';
    PutHex(out, g.Data1, 8);
    *out++ = u'-';
    PutHex(out, g.Data2, 4);
    *out++ = u'-';
    PutHex(out, g.Data3, 4);
    *out++ = u'-';
    // The first two bytes of Data4 form the fourth group, and the other six form the last one.
    PutHex(out, g.Data4[0], 2);
    PutHex(out, g.Data4[1], 2);
    *out++ = u'-';
    for (int i = 2; i < 8; ++i)
        PutHex(out, g.Data4[i], 2);
    *out++ = u'}';
    *out = 0;
}

int HexValue(OLECHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads exactly `digits` digits and moves `in` only on success. The terminator is not a hex digit,
// so a short text stops the loop before anything past its end is read.
bool ReadHex(const OLECHAR*& in, int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexValue(in[i]);
        if (v < 0)
            return false;
        // For "1aF" the value grows 0x1, 0x1A, 0x1AF; eight digits just fill the 32 bits.
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    in += digits;
    return true;
}

// Exactly the braced form, hex digits of either case, nothing after the closing brace.
bool Parse(LPCOLESTR s, GUID& g) {
    // `s` must not be null. Each check returns at the first mismatch, so `p` never reads beyond
    // the terminator. A failure may leave `g` partly filled.
    const OLECHAR* p = s;
    uint32_t v;
    if (*p++ != u'{')
        return false;
    if (!ReadHex(p, 8, v))
        return false;
    g.Data1 = v;
    if (*p++ != u'-' || !ReadHex(p, 4, v))
        return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (*p++ != u'-' || !ReadHex(p, 4, v))
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    if (*p++ != u'-')
        return false;
    for (int i = 0; i < 8; ++i) {
        // The last dash stands between the second and third bytes of Data4.
        if (i == 2 && *p++ != u'-')
            return false;
        if (!ReadHex(p, 2, v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    return *p++ == u'}' && *p == 0;
}

// On success the caller owns the string and releases it with CoTaskMemFree; when allocation fails
// `*out` is null.
HRESULT ToTaskString(REFGUID g, LPOLESTR* out) {
    if (!out)
        return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (!*out)
        return E_OUTOFMEMORY;
    Format(g, *out);
    return S_OK;
}

} // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < kGuidChars + 1)
        return 0;
    Format(rguid, lpsz);
    // The count includes the terminator, so success gives 39.
    return kGuidChars + 1;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return ToTaskString(rclsid, lplpsz);
}

HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return ToTaskString(rclsid, lplpsz);
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid)
        return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = CLSID_NULL;
        return S_OK;
    }
    // Parsing into a local keeps a half-read GUID out of the caller's variable.
    GUID g;
    // An opening brace commits to the GUID form: malformed braced text fails here and is never
    // looked up as a program identifier.
    if (lpsz[0] == u'{') {
        if (!Parse(lpsz, g)) {
            *pclsid = CLSID_NULL;
            return CO_E_CLASSSTRING;
        }
        *pclsid = g;
        return S_OK;
    }
    // Any other text is a program identifier; an unknown one is a bad class string.
    HRESULT hr = CLSIDFromProgID(lpsz, &g);
    if (FAILED(hr)) {
        *pclsid = CLSID_NULL;
        return CO_E_CLASSSTRING;
    }
    *pclsid = g;
    return S_OK;
}

// Unlike CLSIDFromString, takes only the braced form, with no program identifier lookup.
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid)
        return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = IID_NULL;
        return S_OK;
    }
    GUID g;
    if (!Parse(lpsz, g)) {
        *lpiid = IID_NULL;
        return E_INVALIDARG; // the documented status for badly formed text
    }
    *lpiid = g;
    return S_OK;
}
}
