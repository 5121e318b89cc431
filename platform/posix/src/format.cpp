// The Win32 formatter (wsprintf/wvsprintf): %[-][#][0][width][.precision]type with the
// types c C d i u x X p s S and the size prefixes h, l (32-bit), w (as l), I64 (64-bit)
// and I (pointer size, with x/X). No floating point, no '*' width and no %n: a character
// after '%' that means nothing as a format field is copied as it is. The output holds at
// most 1024 characters including the terminator.
//
// Details the documentation leaves open follow what user32 does under Wine: the 0 flag
// pads numbers only, and only when right-justified; a "0x" prefix does not count towards
// the width; %c and %C write a zero character as it is (only %hc and %lc drop it, as
// documented).
#include <windows.h>

#include <cstdarg>

#include "text_utf.h"

namespace {

constexpr size_t kMaxOutput = 1024; // characters, terminator included

template <typename Ch> class Sink {
public:
    explicit Sink(Ch* out) : out_(out) {}
    void Put(Ch c) {
        if (n_ < kMaxOutput - 1)
            out_[n_++] = c;
    }
    void Repeat(Ch c, size_t count) {
        while (count-- > 0)
            Put(c);
    }
    int Finish() {
        out_[n_] = 0;
        return static_cast<int>(n_);
    }

private:
    Ch* out_;
    size_t n_ = 0;
};

struct Directive {
    bool left = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    char size = 0; // 0, 'h', 'l', 'I' (pointer size) or '8' (I64)
};

// A string argument as UTF-16 or as ANSI (UTF-8) text, converted into the output's width
// one code point at a time.
template <typename Ch>
void PutString(Sink<Ch>& sink, const Directive& directive, const char16_t* wide, const char* narrow) {
    static const char kNull[] = "(null)";
    if (!wide && !narrow)
        narrow = kNull;
    // Gather the converted characters first: padding needs their count.
    Ch buf[kMaxOutput];
    size_t count = 0;
    size_t limit = directive.hasPrecision ? directive.precision : kMaxOutput;
    if (limit > kMaxOutput)
        limit = kMaxOutput;
    auto add = [&](Ch c) {
        if (count < limit)
            buf[count++] = c;
    };
    if constexpr (sizeof(Ch) == 2) {
        if (wide) {
            for (size_t i = 0; wide[i] && count < limit; ++i)
                add(static_cast<Ch>(wide[i]));
        } else {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(narrow);
            size_t n = 0;
            while (s[n])
                ++n;
            for (size_t i = 0; i < n && count < limit;) {
                char32_t cp;
                size_t used;
                if (!kivplat::DecodeUtf8(s + i, n - i, cp, used))
                    cp = 0xFFFD;
                i += used;
                if (cp >= 0x10000) {
                    if (count + 2 > limit)
                        break;
                    cp -= 0x10000;
                    add(static_cast<Ch>(0xD800 + (cp >> 10)));
                    add(static_cast<Ch>(0xDC00 + (cp & 0x3FF)));
                } else {
                    add(static_cast<Ch>(cp));
                }
            }
        }
    } else {
        if (narrow) {
            for (size_t i = 0; narrow[i] && count < limit; ++i)
                add(static_cast<Ch>(narrow[i]));
        } else {
            for (size_t i = 0; wide[i] && count < limit;) {
                char32_t cp = wide[i++];
                if (cp >= 0xD800 && cp <= 0xDBFF && wide[i] >= 0xDC00 && wide[i] <= 0xDFFF)
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i++] - 0xDC00);
                else if (cp >= 0xD800 && cp <= 0xDFFF)
                    cp = 0xFFFD;
                unsigned char bytes[4];
                size_t len = kivplat::EncodeUtf8(cp, bytes);
                if (count + len > limit)
                    break;
                for (size_t k = 0; k < len; ++k)
                    add(static_cast<Ch>(bytes[k]));
            }
        }
    }
    size_t fill = directive.width > count ? directive.width - count : 0;
    if (!directive.left)
        sink.Repeat(Ch(' '), fill);
    for (size_t i = 0; i < count; ++i)
        sink.Put(buf[i]);
    if (directive.left)
        sink.Repeat(Ch(' '), fill);
}

template <typename Ch>
void PutNumber(Sink<Ch>& sink, const Directive& directive, uint64_t magnitude, bool negative, unsigned base,
               bool upper, bool prefix) {
    char digits[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // Precision is the least number of digits; none, or 0, means 1.
    size_t precision = directive.hasPrecision && directive.precision > 0 ? directive.precision : 1;
    if (precision > kMaxOutput)
        precision = kMaxOutput;
    size_t zeros = precision > n ? precision - n : 0;
    // The width counts the sign and the digits, not a "0x" prefix.
    size_t body = (negative ? 1 : 0) + zeros + n;
    size_t fill = directive.width > body ? directive.width - body : 0;
    if (directive.zero && !directive.left) {
        zeros += fill; // zeros go after the sign and prefix
        fill = 0;
    }
    if (!directive.left)
        sink.Repeat(Ch(' '), fill);
    if (negative)
        sink.Put(Ch('-'));
    if (prefix) {
        sink.Put(Ch('0'));
        sink.Put(upper ? Ch('X') : Ch('x'));
    }
    sink.Repeat(Ch('0'), zeros);
    while (n > 0)
        sink.Put(Ch(digits[--n]));
    if (directive.left)
        sink.Repeat(Ch(' '), fill);
}

template <typename Ch>
void PutChar(Sink<Ch>& sink, const Directive& directive, unsigned value, bool wideArg) {
    if (value == 0) {
        // %hc and %lc drop a zero character; %c and %C write it.
        if (directive.size == 0) {
            size_t fill = directive.width > 1 ? directive.width - 1 : 0;
            if (!directive.left)
                sink.Repeat(Ch(' '), fill);
            sink.Put(Ch(0));
            if (directive.left)
                sink.Repeat(Ch(' '), fill);
        }
        return;
    }
    if (wideArg) {
        char16_t s[2] = {static_cast<char16_t>(value), 0};
        Directive plain = directive;
        plain.hasPrecision = false;
        PutString(sink, plain, s, nullptr);
    } else {
        char s[2] = {static_cast<char>(value), 0};
        Directive plain = directive;
        plain.hasPrecision = false;
        PutString(sink, plain, nullptr, s);
    }
}

template <typename Ch> int Format(Ch* out, const Ch* fmt, va_list args) {
    constexpr bool kWide = sizeof(Ch) == 2;
    Sink<Ch> sink(out);
    if (!fmt)
        return sink.Finish();
    const Ch* p = fmt;
    while (*p) {
        if (*p != Ch('%')) {
            sink.Put(*p++);
            continue;
        }
        ++p;
        Directive directive;
        for (;; ++p) {
            if (*p == Ch('-'))
                directive.left = true;
            else if (*p == Ch('#'))
                directive.alternate = true;
            else if (*p == Ch('0'))
                directive.zero = true;
            else
                break;
        }
        while (*p >= Ch('0') && *p <= Ch('9')) {
            if (directive.width < 100000)
                directive.width = directive.width * 10 + static_cast<size_t>(*p - Ch('0'));
            ++p;
        }
        if (*p == Ch('.')) {
            directive.hasPrecision = true;
            ++p;
            while (*p >= Ch('0') && *p <= Ch('9')) {
                if (directive.precision < 100000)
                    directive.precision = directive.precision * 10 + static_cast<size_t>(*p - Ch('0'));
                ++p;
            }
        }
        if (*p == Ch('h'))
            directive.size = 'h', ++p;
        else if (*p == Ch('l') || *p == Ch('w'))
            directive.size = 'l', ++p;
        else if (*p == Ch('I') && p[1] == Ch('6') && p[2] == Ch('4'))
            directive.size = '8', p += 3;
        else if (*p == Ch('I') && (p[1] == Ch('x') || p[1] == Ch('X')))
            directive.size = 'I', ++p;
        Ch type = *p;
        if (!type)
            break; // a lone '%' at the end
        ++p;
        switch (type) {
        case Ch('c'):
        case Ch('C'): {
            unsigned v = static_cast<unsigned>(va_arg(args, int));
            // c is the output's own width unless a size prefix says otherwise; C the other.
            bool wideArg = directive.size == 'l'   ? true
                           : directive.size == 'h' ? false
                                              : ((type == Ch('c')) == kWide);
            PutChar(sink, directive, wideArg ? (v & 0xFFFF) : (v & 0xFF), wideArg);
            break;
        }
        case Ch('s'):
        case Ch('S'): {
            bool wideArg = directive.size == 'l'   ? true
                           : directive.size == 'h' ? false
                                              : ((type == Ch('s')) == kWide);
            if (wideArg)
                PutString(sink, directive, va_arg(args, const char16_t*), nullptr);
            else
                PutString(sink, directive, nullptr, va_arg(args, const char*));
            break;
        }
        case Ch('d'):
        case Ch('i'): {
            int64_t v = directive.size == '8' ? va_arg(args, int64_t) : va_arg(args, int32_t);
            if (directive.size == 'h')
                v = static_cast<int16_t>(v);
            bool negative = v < 0;
            uint64_t m = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            PutNumber(sink, directive, m, negative, 10, false, false);
            break;
        }
        case Ch('u'): {
            uint64_t v = directive.size == '8' ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
            if (directive.size == 'h')
                v = static_cast<uint16_t>(v);
            PutNumber(sink, directive, v, false, 10, false, false);
            break;
        }
        case Ch('x'):
        case Ch('X'): {
            uint64_t v;
            if (directive.size == 'I')
                v = static_cast<uint64_t>(va_arg(args, uintptr_t));
            else if (directive.size == '8')
                v = va_arg(args, uint64_t);
            else
                v = va_arg(args, uint32_t);
            if (directive.size == 'h')
                v = static_cast<uint16_t>(v);
            PutNumber(sink, directive, v, false, 16, type == Ch('X'), directive.alternate);
            break;
        }
        case Ch('p'): {
            // The address in upper-case hex, as wide as a pointer.
            Directive ptr = directive;
            ptr.hasPrecision = true;
            ptr.precision = sizeof(void*) * 2;
            PutNumber(sink, ptr, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true,
                      false);
            break;
        }
        default:
            sink.Put(type); // no meaning as a format field: copied (so %% gives %)
            break;
        }
    }
    return sink.Finish();
}

} // namespace

extern "C" {

int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
    if (!lpOut)
        return 0;
    va_list args;
    va_copy(args, arglist);
    int n = Format<char16_t>(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist) {
    if (!lpOut)
        return 0;
    va_list args;
    va_copy(args, arglist);
    int n = Format<char>(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list args;
    va_start(args, lpFmt);
    int n = wvsprintfW(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
    va_list args;
    va_start(args, lpFmt);
    int n = wvsprintfA(lpOut, lpFmt, args);
    va_end(args);
    return n;
}
}
