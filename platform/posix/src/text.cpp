// Code pages and wide-string helpers. The ANSI code page of this platform is UTF-8: CP_ACP
// and CP_THREAD_ACP convert as CP_UTF8 does, and GetACP() answers CP_UTF8.
#include <windows.h>

#include "com_text.h"
#include "text_utf.h"

namespace {

bool IsUtf8Page(UINT cp) {
    return cp == CP_ACP || cp == CP_THREAD_ACP || cp == CP_OEMCP || cp == CP_UTF8;
}

constexpr char16_t kReplacement = 0xFFFD;

// Lets a converter set the error and return in one statement. The 0 can't be mistaken for a count,
// because both converters refuse empty input and a success therefore yields at least one unit.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

} // namespace

extern "C" {

UINT WINAPI GetACP(void) {
    return CP_UTF8;
}

UINT WINAPI GetOEMCP(void) {
    return CP_UTF8;
}

// Converts in a single pass that serves both uses: with cchWideChar 0 it only counts the units
// needed, otherwise it also stores them. The result includes a terminator only if the input did,
// so "ab" gives 3 with length -1 and 2 with length 2.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (!IsUtf8Page(CodePage))
        return Fail(ERROR_INVALID_PARAMETER);
    // Lengths below -1 are refused here, which makes the later cast of cbMultiByte to size_t
    // lossless.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    // UTF-8 takes no flag but MB_ERR_INVALID_CHARS; the ANSI page also takes the
    // composition flags, which have nothing to do for UTF-8 text.
    DWORD allowed = CodePage == CP_UTF8
                        ? MB_ERR_INVALID_CHARS
                        : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS);
    if (dwFlags & ~allowed)
        return Fail(ERROR_INVALID_FLAGS);

    size_t n = 0;
    if (cbMultiByte == -1) {
        while (lpMultiByteStr[n])
            ++n;
        ++n; // the terminator converts too
    } else {
        n = static_cast<size_t>(cbMultiByte);
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    size_t out = 0;
    // Stores one UTF-16 unit, or merely counts it when there is no output size. It returns false
    // before writing past the buffer; units stored earlier stay there when the call then fails.
    auto put = [&](char16_t c) -> bool {
        if (cchWideChar > 0) {
            if (out >= static_cast<size_t>(cchWideChar))
                return false;
            lpWideCharStr[out] = c;
        }
        ++out;
        return true;
    };
    for (size_t i = 0; i < n;) {
        char32_t cp;
        size_t used;
        bool ok = kivplat::DecodeUtf8(s + i, n - i, cp, used);
        // Advances before ok is examined, so a malformed sequence is stepped over and decoding
        // resumes after it.
        i += used;
        if (!ok) {
            if (dwFlags & MB_ERR_INVALID_CHARS)
                return Fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement;
        }
        bool fits;
        // Code points above 0xFFFF need two units. For 0x1F600 the remainder is 0xF600, whose
        // upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. With room for one unit
        // only, the second put fails and so does the call.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            fits = put(static_cast<char16_t>(0xD800 + (cp >> 10))) &&
                   put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            fits = put(static_cast<char16_t>(cp));
        }
        if (!fits)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The count is returned as an int, so a larger one is reported as an error instead of turning
    // negative.
    if (out > 0x7FFFFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    return static_cast<int>(out);
}

// Mirrors MultiByteToWideChar: cbMultiByte 0 asks for the size in bytes, and a length of -1
// includes the terminator in both the input and the count.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    if (!IsUtf8Page(CodePage))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER);
    // UTF-8 never needs a default character, and refuses to be given one.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD allowed = CodePage == CP_UTF8 ? WC_ERR_INVALID_CHARS
                                        : (WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_DISCARDNS |
                                           WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS);
    if (dwFlags & ~allowed)
        return Fail(ERROR_INVALID_FLAGS);
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = FALSE;

    size_t n = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[n])
            ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        char32_t cp = lpWideCharStr[i++];
        // A high surrogate joins the next unit only if that unit exists within n and is a low
        // surrogate. 0xD83D, 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. The i < n test
        // keeps a high surrogate at the end of a counted string from reading beyond it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i < n && lpWideCharStr[i] >= 0xDC00 &&
            lpWideCharStr[i] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (dwFlags & WC_ERR_INVALID_CHARS)
                return Fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement; // a lone surrogate
        }
        unsigned char bytes[4];
        size_t len = kivplat::EncodeUtf8(cp, bytes);
        if (cbMultiByte > 0) {
            // Checked for the whole character before any byte is copied, so the output never ends
            // in part of a UTF-8 sequence: a 3-byte character with 2 bytes left fails.
            if (out + len > static_cast<size_t>(cbMultiByte))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            for (size_t k = 0; k < len; ++k)
                lpMultiByteStr[out + k] = static_cast<char>(bytes[k]);
        }
        out += len;
    }
    if (out > 0x7FFFFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    return static_cast<int>(out);
}

// Counts UTF-16 units, so a surrogate pair counts as two; null has length 0.
int WINAPI lstrlenW(LPCWSTR lpString) {
    if (!lpString)
        return 0;
    int n = 0;
    while (lpString[n])
        ++n;
    return n;
}

// Counts bytes, not characters: a two-byte UTF-8 letter adds 2.
int WINAPI lstrlenA(LPCSTR lpString) {
    if (!lpString)
        return 0;
    int n = 0;
    while (lpString[n])
        ++n;
    return n;
}

// The terminator is copied as well, and no size is checked: lpString1 must have room for the whole
// of lpString2 plus one unit.
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2)
        return nullptr;
    LPWSTR d = lpString1;
    while ((*d++ = *lpString2++) != 0) {
    }
    return lpString1;
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2)
        return nullptr;
    // With no room even for a terminator, nothing is written, so the destination may be left
    // unterminated.
    if (iMaxLength <= 0)
        return lpString1;
    // At most iMaxLength - 1 characters, then always a terminator.
    int i = 0;
    // With iMaxLength 4, "hello" is copied as "hel" and i stops at 3, where the terminator goes.
    // With iMaxLength 1 only the terminator is written.
    for (; i < iMaxLength - 1 && lpString2[i]; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

// Ordinal comparison by UTF-16 code unit (the platform's is locale-aware; every text the
// project compares is ASCII, where the orders agree for letters and digits). A null string
// sorts before any other. The result is -1, 0 or 1 as on Windows.
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    // At least one pointer is null here, so equality means that both are.
    if (!lpString1 || !lpString2)
        return lpString1 == lpString2 ? 0 : (lpString1 ? 1 : -1);
    for (;; ++lpString1, ++lpString2) {
        if (*lpString1 != *lpString2)
            return *lpString1 < *lpString2 ? -1 : 1;
        // Reached only when the units match, so a zero means both strings ended together. A prefix
        // was settled above: "ab" against "abc" compares 0 with 'c' and gives -1.
        if (!*lpString1)
            return 0;
    }
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2)
        return lpString1 == lpString2 ? 0 : (lpString1 ? 1 : -1);
    for (;; ++lpString1, ++lpString2) {
        // Lower case, as Windows compares case-insensitively.
        char16_t a = kivcom::FoldChar(*lpString1), b = kivcom::FoldChar(*lpString2);
        // Any ASCII capital that remains after FoldChar is moved to lower case, which decides the
        // order against characters lying between the two ranges: '_' (95) sorts before 'A',
        // compared as 'a' (97), though 'A' itself is 65.
        if (a >= u'A' && a <= u'Z')
            a = static_cast<char16_t>(a + 32);
        if (b >= u'A' && b <= u'Z')
            b = static_cast<char16_t>(b + 32);
        if (a != b)
            return a < b ? -1 : 1;
        if (!a)
            return 0;
    }
}
}
