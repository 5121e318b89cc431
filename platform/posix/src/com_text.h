// UTF-16 <-> UTF-8 and name folding for the registry, module and class code. Private to
// the platform library; the public conversion API lives in the text sources.
#pragma once

#include <cstddef>
#include <string>

namespace kivcom {

// A lone surrogate becomes U+FFFD; everything else converts exactly.
std::string ToUtf8(const char16_t* s, size_t n);
inline std::string ToUtf8(const std::u16string& s) {
    return ToUtf8(s.data(), s.size());
}
inline std::string ToUtf8(const char16_t* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return ToUtf8(s, n);
}

// Fails (false) on malformed UTF-8, so that a damaged file is never half-read.
bool FromUtf8(const char* s, size_t n, std::u16string& out);
inline bool FromUtf8(const std::string& s, std::u16string& out) {
    return FromUtf8(s.data(), s.size(), out);
}

// Upper-case mapping used for case-insensitive names (registry keys and values, module
// and resource names), as Windows compares them: ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic; other characters compare exactly.
char16_t FoldChar(char16_t c);
bool NamesEqual(const char16_t* a, size_t an, const char16_t* b, size_t bn);
inline bool NamesEqual(const std::u16string& a, const std::u16string& b) {
    return NamesEqual(a.data(), a.size(), b.data(), b.size());
}
// <0, 0, >0 in folded order.
int CompareNames(const std::u16string& a, const std::u16string& b);

} // namespace kivcom
