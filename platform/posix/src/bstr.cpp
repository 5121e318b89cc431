// BSTR: a 32-bit byte length, then the characters, then a null character. The block
// starts 4 bytes before the length so that the characters are 8-byte aligned.
#include <kivfault.h>
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

#include "memory_live.h"

namespace {

constexpr size_t kHeader = 8;             // 4 bytes unused, then the byte length
constexpr size_t kMaxBytes = 0x7FFFFFF0u; // room for header and terminator in 32 bits

char* BlockOf(BSTR b) {
    return reinterpret_cast<char*>(b) - kHeader;
}

uint32_t ByteLengthOf(BSTR b) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<char*>(b) - sizeof(uint32_t), sizeof n);
    return n;
}

// A new BSTR of `bytes` bytes, zero-filled and terminated; null on failure.
BSTR AllocateBytes(size_t bytes) {
    if (bytes > kMaxBytes)
        return nullptr;
    if (KivFaultHit())
        return nullptr;
    // Two terminating bytes after the data, and an odd byte length still gets a whole
    // null character at the next even offset.
    size_t total = kHeader + bytes + 2 + (bytes & 1);
    char* block = static_cast<char*>(std::calloc(1, total));
    if (!block)
        return nullptr;
    uint32_t n = static_cast<uint32_t>(bytes);
    std::memcpy(block + kHeader - sizeof n, &n, sizeof n);
    kivplat::CountAllocation();
    return reinterpret_cast<BSTR>(block + kHeader);
}

size_t Length(const OLECHAR* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

} // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(Length(psz)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    BSTR b = AllocateBytes(static_cast<size_t>(ui) * sizeof(OLECHAR));
    if (b && strIn)
        std::memcpy(b, strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
    return b;
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    BSTR b = AllocateBytes(len);
    if (b && psz)
        std::memcpy(b, psz, len);
    return b;
}

INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr)
        return FALSE;
    BSTR old = *pbstr;
    // Allocate first and free last: psz may point into the old string.
    BSTR fresh = AllocateBytes(static_cast<size_t>(len) * sizeof(OLECHAR));
    if (!fresh)
        return FALSE; // the old string stays as it was
    if (psz) {
        std::memcpy(fresh, psz, static_cast<size_t>(len) * sizeof(OLECHAR));
    } else if (old) {
        // No source: keep what fits of the old text (the rest is zero).
        size_t keep = SysStringLen(old) < len ? SysStringLen(old) : len;
        std::memcpy(fresh, old, keep * sizeof(OLECHAR));
    }
    SysFreeString(old);
    *pbstr = fresh;
    return TRUE;
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr)
        return FALSE;
    if (!psz) {
        // A null source gives an empty string, as the platform does.
        return SysReAllocStringLen(pbstr, OLESTR(""), 0);
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(Length(psz)));
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (!bstrString)
        return;
    kivplat::CountRelease();
    std::free(BlockOf(bstrString));
}

UINT WINAPI SysStringLen(BSTR pbstr) {
    return pbstr ? ByteLengthOf(pbstr) / sizeof(OLECHAR) : 0;
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    return bstr ? ByteLengthOf(bstr) : 0;
}
}
