// The state decoders of a bound unit object on arbitrary UTF-16 answers. Besides not
// crashing, each result is checked against a plain reading of the answer layout:
// "-Value " logical "/" physical ["/" count].
#include "fuzz/fuzz_unit_support.h"

#include <optional>

CComModule _Module;

namespace {

const char16_t kPrefix[] = u"-Value ";

LONG Logical(char16_t c) {
    return c == u'u'   ? IOUnitLogicalState_Enabled
           : c == u'b' ? IOUnitLogicalState_Disabled
                       : IOUnitLogicalState_Unknown;
}

LONG Physical(char16_t c) {
    switch (c) {
    case u'd':
        return IOUnitPhysicalState_Deactivated;
    case u'r':
        return IOUnitPhysicalState_Running;
    case u'e':
        return IOUnitPhysicalState_Error;
    case u'u':
        return IOUnitPhysicalState_Unconnected;
    case u'f':
        return IOUnitPhysicalState_Unconfigured;
    case u's':
        return IOUnitPhysicalState_Startup;
    case u'i':
        return IOUnitPhysicalState_Init;
    default:
        return IOUnitPhysicalState_Unknown;
    }
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// A signed decimal number after optional white space, wrapped to 32 bits.
std::optional<ULONG> Count(const std::u16string& s, size_t i) {
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    if (i >= s.size() || s[i] < u'0' || s[i] > u'9')
        return std::nullopt;
    uint32_t v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        v = v * 10u + static_cast<uint32_t>(s[i] - u'0');
    return negative ? 0u - v : v;
}

LONG Raw(LONG v) {
    return v;
}
KivIOUnitLogicalState* LogicalOut(LONG& v) {
    static_assert(sizeof(KivIOUnitLogicalState) == sizeof(LONG));
    return reinterpret_cast<KivIOUnitLogicalState*>(&v);
}
KivIOUnitPhysicalState* PhysicalOut(LONG& v) {
    static_assert(sizeof(KivIOUnitPhysicalState) == sizeof(LONG));
    return reinterpret_cast<KivIOUnitPhysicalState*>(&v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KivFuzzUnit& u = KivFuzzBoundUnit();
    std::u16string input = KivFuzzUtf16(data, size);
    std::u16string text = input.substr(0, input.find(u'\0')); // what the decoders read
    bool prefixed = text.compare(0, 7, kPrefix) == 0;

    CComVariant v = KivFuzzVariant(input);
    BSTR original = V_BSTR(&v);
    // Out-values are held as plain integers: a sentinel outside the enumerations shows
    // whether a failing call wrote them.
    const LONG kSentinelL = 77, kSentinelP = 88;

    // UnpackProperties: the prefix, a letter, "/", a letter.
    {
        LONG l = kSentinelL, p = kSentinelP;
        HRESULT hr = u.unit->UnpackProperties(&v, LogicalOut(l), PhysicalOut(p));
        bool ok = prefixed && text.size() >= 10 && text[8] == u'/';
        KIV_FUZZ_CHECK(hr == (ok ? S_OK : E_FAIL));
        if (ok) {
            KIV_FUZZ_CHECK(Raw(l) == Logical(text[7]) && Raw(p) == Physical(text[9]));
        } else {
            KIV_FUZZ_CHECK(l == kSentinelL && p == kSentinelP);
            KIV_FUZZ_CHECK(u.TextEndsWithTag());
        }
        KIV_FUZZ_CHECK(KivFuzzUnchanged(v, original));
    }
    // UnpackState: the prefix and one letter.
    {
        LONG l = kSentinelL;
        HRESULT hr = u.unit->UnpackState(&v, LogicalOut(l));
        bool ok = prefixed && text.size() >= 8;
        KIV_FUZZ_CHECK(hr == (ok ? S_OK : E_FAIL));
        KIV_FUZZ_CHECK(ok ? Raw(l) == Logical(text[7]) : l == kSentinelL);
        KIV_FUZZ_CHECK(KivFuzzUnchanged(v, original));
    }
    // UnpackStateAndBitValueChange: the properties, "/", and a count.
    {
        LONG l = kSentinelL, p = kSentinelP;
        ULONG count = 0xC0FFEEu;
        HRESULT hr =
            u.unit3->UnpackStateAndBitValueChange(&v, LogicalOut(l), PhysicalOut(p), &count);
        bool props = prefixed && text.size() >= 10 && text[8] == u'/';
        std::optional<ULONG> expected;
        if (props && text.size() >= 11 && text[10] == u'/')
            expected = Count(text, 11);
        KIV_FUZZ_CHECK(hr == (expected ? S_OK : E_FAIL));
        if (props)
            KIV_FUZZ_CHECK(Raw(l) == Logical(text[7]) && Raw(p) == Physical(text[9]));
        else
            KIV_FUZZ_CHECK(l == kSentinelL && p == kSentinelP);
        KIV_FUZZ_CHECK(expected ? count == *expected : count == 0xC0FFEEu);
        KIV_FUZZ_CHECK(KivFuzzUnchanged(v, original));
    }
    return 0;
}
