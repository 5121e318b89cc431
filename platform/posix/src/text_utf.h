// UTF-8 <-> UTF-16 in the manner of the Win32 conversions. Private to the platform library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivplat {

// Decodes one code point from s[0..n); sets `used` to the bytes consumed (at least 1).
// Returns false for an ill-formed sequence; `used` then covers the bytes of it (the lead
// and the continuation bytes that follow), which the caller replaces with one U+FFFD.
inline bool DecodeUtf8(const unsigned char* s, size_t n, char32_t& cp, size_t& used) {
    unsigned char b = s[0];
    used = 1;
    if (b < 0x80) {
        cp = b;
        return true;
    }
    size_t len;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return false;
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed; their continuation
    // bytes still belong to the one bad sequence (one U+FFFD, as the platform converts).
    bool bad = n > 1 && ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] > 0x9F) ||
                         (b == 0xF0 && s[1] < 0x90) || (b == 0xF4 && s[1] > 0x8F));
    for (size_t i = 1; i < len; ++i) {
        if (i >= n || (s[i] & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (s[i] & 0x3F);
        used = i + 1;
    }
    return !bad;
}

// Appends the UTF-8 bytes of cp to out (room for 4) and returns how many.
inline size_t EncodeUtf8(char32_t cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace kivplat
