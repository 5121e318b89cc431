// The scanf-style scanner on arbitrary texts, under the decoders' own formats and under
// formats taken from the input.
//
// Input: byte 0 chooses the format: below 0x80 it is the number of code units of a format
// that follows in the input; from 0x80 on it picks one of the decoders' formats. The rest
// is the text. Each conversion writes through its own 8-byte slot; the bytes beyond the
// 4 that any conversion may write must stay untouched, and %n never counts beyond the end
// of the text.
#include "decoding/KivScanner.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>

namespace {

const WCHAR* const kFormats[] = {
    u"%c/%c",     u"%c",          u"%c/%c/%ld",  u"-noelts,all,mark,cc %d,%d,%lu,%lu",
    u"%u;%u\t%n", u"%n%d%n %u%n", u"%%%c %% %n",
};
constexpr int kSlots = 24;
constexpr unsigned char kCanary = 0xA5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::u16string format;
    const uint8_t* rest = data + 1;
    size_t restSize = size - 1;
    if (data[0] >= 0x80) {
        const WCHAR* f = kFormats[(data[0] - 0x80) % (sizeof(kFormats) / sizeof(kFormats[0]))];
        for (; *f; ++f)
            format.push_back(static_cast<char16_t>(*f));
    } else {
        size_t bytes = std::min<size_t>(2u * data[0], restSize & ~size_t(1));
        format = KivFuzzUtf16(rest, bytes);
        rest += bytes;
        restSize -= bytes;
        format = format.substr(0, format.find(u'\0'));
    }
    // More conversions than slots would read arguments that were never passed.
    size_t percents = 0;
    for (char16_t c : format)
        percents += c == u'%';
    if (percents > kSlots)
        return 0;

    std::u16string text = KivFuzzUtf16(rest, restSize);
    size_t length = text.find(u'\0');
    if (length == std::u16string::npos)
        length = text.size();

    struct Slot {
        unsigned char bytes[8];
    } slots[kSlots];
    std::memset(slots, kCanary, sizeof(slots));
    void* p[kSlots];
    for (int i = 0; i < kSlots; ++i)
        p[i] = slots[i].bytes;
    const WCHAR* f = reinterpret_cast<const WCHAR*>(format.c_str());
    const WCHAR* t = reinterpret_cast<const WCHAR*>(text.c_str());
    int n =
        KivScan(t, f, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23]);
    KIV_FUZZ_CHECK(n >= -1 && n <= static_cast<int>(percents));
    for (int i = 0; i < kSlots; ++i)
        for (int b = 4; b < 8; ++b)
            KIV_FUZZ_CHECK(slots[i].bytes[b] == kCanary);

    // The decoders' element format: %n reports the code units consumed, within the text.
    if (format == u"%u;%u\t%n") {
        int used = -1;
        unsigned a = 0, b = 0;
        if (KivScan(t, f, &a, &b, &used) == 2)
            KIV_FUZZ_CHECK(used >= 3 && static_cast<size_t>(used) <= length);
    }
    // A null text is the empty text; a null format scans nothing.
    KIV_FUZZ_CHECK(KivScan(t, nullptr) == 0);
    return 0;
}
