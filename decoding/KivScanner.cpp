/*
 * Walks a format and a text side by side, with one cursor in each, and stores every converted
 * value through the next variadic argument. KivScan only wraps its arguments in a va_list;
 * KivScanV does the work and can be called directly by code that already holds one. Values stored
 * before a failure stay stored, so a caller has to compare the result with the number of
 * conversions it asked for before it uses them.
 */
#include "decoding/KivScanner.h"
#include "decoding/KivScanChars.h"

#include <cstdint>

using kivscan::IsWhite;
using kivscan::ReadNumber;
using kivscan::SkipWhite;

int KivScanV(const WCHAR* text, const WCHAR* format, va_list args) {
    static const WCHAR kEmpty[1] = {0};
    if (format == nullptr)
        return 0;
    const WCHAR* const start = text != nullptr ? text : kEmpty;
    const WCHAR* p = start;
    int stored = 0;
    // An input failure: -1 while nothing has been stored.
    auto ended = [&stored] { return stored != 0 ? stored : -1; };

    const WCHAR* f = format;
    while (*f != 0) {
        if (IsWhite(*f)) {
            do
                ++f;
            while (IsWhite(*f));
            // Succeeds on no white space and at the end of the text too, so a %n after it is still
            // reached.
            p = SkipWhite(p);
            continue;
        }
        // Reading f[1] is in bounds because *f is not null here. A lone % at the end goes on to
        // the switch and its default case.
        if (*f != u'%' || f[1] == u'%') {
            WCHAR want = *f;
            if (want == u'%') {
                p = SkipWhite(p);
                ++f;
            }
            if (*p == 0)
                return ended();
            if (*p != want)
                return stored;
            ++p;
            ++f;
            continue;
        }

        ++f;
        bool isLong = false;
        if (*f == u'l') {
            isLong = true;
            ++f;
        }
        switch (*f) {
        case u'c':
            if (isLong)
                return stored;
            if (*p == 0)
                return ended();
            *va_arg(args, WCHAR*) = *p++;
            ++stored;
            break;
        case u'n':
            if (isLong)
                return stored;
            *va_arg(args, int*) = static_cast<int>(p - start);
            break;
        case u'd':
        case u'u': {
            // Skipping comes before the end test, so a text of blanks alone gives -1, not 0.
            p = SkipWhite(p);
            if (*p == 0)
                return ended();
            std::uint32_t v = 0;
            if (!ReadNumber(p, v))
                return stored;
            // f still stands on the conversion letter here; it moves on only after the switch.
            if (*f == u'd') {
                if (isLong)
                    *va_arg(args, LONG*) = static_cast<LONG>(static_cast<std::int32_t>(v));
                else
                    *va_arg(args, int*) = static_cast<int>(static_cast<std::int32_t>(v));
            } else {
                if (isLong)
                    *va_arg(args, ULONG*) = static_cast<ULONG>(v);
                else
                    *va_arg(args, unsigned int*) = static_cast<unsigned int>(v);
            }
            ++stored;
            break;
        }
        default:
            // A conversion this scanner does not offer (or a lone % at the end).
            return stored;
        }
        ++f;
    }
    return stored;
}

int KivScan(const WCHAR* text, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int result = KivScanV(text, format, args);
    va_end(args);
    return result;
}
