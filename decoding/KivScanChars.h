// The character rules shared by the general scanner and the element-list parser, so that
// both read white space and numbers the same way (see KivScanner.h for the rules).
#pragma once

#include <windows.h>

#include <cstdint>

namespace kivscan {

inline bool IsWhite(WCHAR c) {
    // blank, or one of \t \n \v \f \r (9 to 13)
    return c == u' ' || static_cast<unsigned>(c) - 9u <= 4u;
}

// The value of a decimal digit, or more than 9 for any other code unit.
inline unsigned DigitOf(WCHAR c) {
    return static_cast<unsigned>(c) - static_cast<unsigned>(u'0');
}

inline const WCHAR* SkipWhite(const WCHAR* p) {
    while (IsWhite(*p))
        ++p;
    return p;
}

// Reads an optionally signed decimal number at p, wrapping modulo 2^32. A sign without a
// digit after it is no number: false, and p stays where it was.
inline bool ReadNumber(const WCHAR*& p, std::uint32_t& value) {
    const WCHAR* q = p;
    bool negative = false;
    if (*q == u'+' || *q == u'-') {
        negative = *q == u'-';
        ++q;
    }
    unsigned digit = DigitOf(*q);
    if (digit > 9)
        return false;
    std::uint32_t v = 0;
    do {
        v = v * 10u + digit;
        digit = DigitOf(*++q);
    } while (digit <= 9);
    value = negative ? 0u - v : v;
    p = q;
    return true;
}

} // namespace kivscan
