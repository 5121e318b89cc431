// Shared pieces of the fuzz targets: fuzz bytes as UTF-16 text, and the check that keeps
// an input whose result breaks a promise of the code under test. Standard C++ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Every pair of bytes is one code unit, low byte first; an odd last byte is dropped.
inline std::u16string KivFuzzUtf16(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

// A broken promise of the code under test: report it and crash, so the fuzzer keeps the
// input.
#define KIV_FUZZ_CHECK(cond)                                                                       \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
