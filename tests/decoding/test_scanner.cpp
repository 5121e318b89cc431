// The scanner against the C library's sscanf: one table of ASCII texts and formats, each
// row with its recorded result, so that both targets check the same values; on POSIX the
// C library must agree with every recorded row, which shows the recorded column is the
// standard meaning and not the scanner's own.
#include "decoding/KivScanner.h"

#include <oleauto.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using WString = std::basic_string<WCHAR>;

WString Widen(const char* s) {
    WString w;
    for (; *s != 0; ++s)
        w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
    return w;
}

// What a conversion stores through, as read from the format.
enum class Kind { Char, Int, Long, Unsigned, ULong };

std::vector<Kind> KindsOf(const char* format) {
    std::vector<Kind> kinds;
    for (const char* f = format; *f != 0; ++f) {
        if (*f != '%')
            continue;
        ++f;
        if (*f == '%')
            continue;
        bool isLong = *f == 'l';
        if (isLong)
            ++f;
        switch (*f) {
        case 'c':
            kinds.push_back(Kind::Char);
            break;
        case 'n':
        case 'd':
            kinds.push_back(isLong ? Kind::Long : Kind::Int);
            break;
        case 'u':
            kinds.push_back(isLong ? Kind::ULong : Kind::Unsigned);
            break;
        default:
            ADD_FAILURE() << "format not understood by the test: " << format;
        }
    }
    return kinds;
}

constexpr int kSlots = 5;
// A value of the table meaning "nothing was stored there".
constexpr std::int64_t N = INT64_MIN;

// Destinations of one call, preset to a marker so that an untouched slot shows.
template <class C, class L, class UL> struct Slots {
    C c[kSlots];
    int i[kSlots];
    L l[kSlots];
    unsigned u[kSlots];
    UL ul[kSlots];
    Slots() {
        for (int k = 0; k < kSlots; ++k) {
            c[k] = static_cast<C>(0x7E);
            i[k] = 0x7E7E7E7E;
            l[k] = 0x7E7E7E7E;
            u[k] = 0x7E7E7E7Eu;
            ul[k] = 0x7E7E7E7Eu;
        }
    }
    // The value in slot k as the table writes it: 32-bit patterns read as signed for %d,
    // unsigned for %u, the code unit for %c.
    std::int64_t Value(Kind kind, int k) const {
        switch (kind) {
        case Kind::Char:
            return c[k] == static_cast<C>(0x7E)
                       ? N
                       : static_cast<std::int64_t>(static_cast<std::uint16_t>(c[k]));
        case Kind::Int:
            return i[k] == 0x7E7E7E7E ? N : i[k];
        case Kind::Long:
            return l[k] == 0x7E7E7E7E ? N : static_cast<std::int32_t>(l[k]);
        case Kind::Unsigned:
            return u[k] == 0x7E7E7E7Eu ? N : static_cast<std::uint32_t>(u[k]);
        case Kind::ULong:
            return ul[k] == 0x7E7E7E7Eu ? N : static_cast<std::uint32_t>(ul[k]);
        }
        return N;
    }
};

using WideSlots = Slots<WCHAR, LONG, ULONG>;
using NarrowSlots = Slots<char, long, unsigned long>;

// Calls call(p0, p1, ...) with each pointer of the type its conversion stores through.
template <class Call, class S, class... P>
int Dispatch(const Call& call, const std::vector<Kind>& kinds, S& s, P*... ptrs) {
    constexpr std::size_t k = sizeof...(P);
    if constexpr (k < kSlots) {
        if (k < kinds.size()) {
            switch (kinds[k]) {
            case Kind::Char:
                return Dispatch(call, kinds, s, ptrs..., &s.c[k]);
            case Kind::Int:
                return Dispatch(call, kinds, s, ptrs..., &s.i[k]);
            case Kind::Long:
                return Dispatch(call, kinds, s, ptrs..., &s.l[k]);
            case Kind::Unsigned:
                return Dispatch(call, kinds, s, ptrs..., &s.u[k]);
            case Kind::ULong:
                return Dispatch(call, kinds, s, ptrs..., &s.ul[k]);
            }
        }
    }
    return call(ptrs...);
}

struct Row {
    const char* text;
    const char* format;
    int result;
    std::array<std::int64_t, kSlots> values; // per conversion, in format order; N: not stored
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "text \"" << r.text << "\" format \"" << r.format << "\"";
}

struct Outcome {
    int result = 0;
    std::array<std::int64_t, kSlots> values{N, N, N, N, N};
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << o.result << " {";
    for (auto v : o.values)
        os << ' ' << (v == N ? std::string("-") : std::to_string(v));
    return os << " }";
}

template <class S> Outcome Collect(int result, const S& s, const std::vector<Kind>& kinds) {
    Outcome o;
    o.result = result;
    for (std::size_t k = 0; k < kinds.size() && k < kSlots; ++k)
        o.values[k] = s.Value(kinds[k], static_cast<int>(k));
    return o;
}

Outcome ScanWide(const Row& row) {
    auto kinds = KindsOf(row.format);
    WString text = Widen(row.text), format = Widen(row.format);
    WideSlots s;
    int r =
        Dispatch([&](auto*... p) { return KivScan(text.c_str(), format.c_str(), p...); }, kinds, s);
    return Collect(r, s, kinds);
}

Outcome Expected(const Row& row) {
    Outcome o;
    o.result = row.result;
    o.values = row.values;
    return o;
}

// Signs, blanks, tabs, line breaks, missing pieces, %n positions, early ends; every number
// within 32 bits.
// clang-format off
const Row kTable[] = {
    // signs and digits
    {"42", "%d", 1, {42, N, N, N, N}},
    {"-42", "%d", 1, {-42, N, N, N, N}},
    {"+42", "%d", 1, {42, N, N, N, N}},
    {"007", "%d", 1, {7, N, N, N, N}},
    {"-2147483648", "%d", 1, {-2147483648LL, N, N, N, N}},
    {"2147483647", "%ld", 1, {2147483647, N, N, N, N}},
    {"-2147483648", "%ld", 1, {-2147483648LL, N, N, N, N}},
    {"4294967295", "%u", 1, {4294967295LL, N, N, N, N}},
    {"4294967295", "%lu", 1, {4294967295LL, N, N, N, N}},
    {"-1", "%u", 1, {4294967295LL, N, N, N, N}},
    {"-1", "%lu", 1, {4294967295LL, N, N, N, N}},
    {"-0", "%u", 1, {0, N, N, N, N}},
    {"+7", "%lu", 1, {7, N, N, N, N}},
    {"--5", "%d", 0, {N, N, N, N, N}},
    {"+-5", "%u", 0, {N, N, N, N, N}},
    {"-", "%d", 0, {N, N, N, N, N}},
    {"+", "%u", 0, {N, N, N, N, N}},
    {"- 5", "%d", 0, {N, N, N, N, N}},
    {"x5", "%d", 0, {N, N, N, N, N}},
    {"12abc", "%d%n", 1, {12, 2, N, N, N}},
    {"0x1A", "%u%n", 1, {0, 1, N, N, N}},
    {"1.5", "%d%n", 1, {1, 1, N, N, N}},
    // white space before numbers and in the format
    {"  \t\n 42", "%d", 1, {42, N, N, N, N}},
    {"\v\f\r9", "%u", 1, {9, N, N, N, N}},
    {"1 2", "%d%d", 2, {1, 2, N, N, N}},
    {"1\t\n2", "%d %d", 2, {1, 2, N, N, N}},
    {"12", "%d %d", 1, {12, N, N, N, N}},
    {"7", " \t %d", 1, {7, N, N, N, N}},
    {"3,4", "%d,%d", 2, {3, 4, N, N, N}},
    {"3, 4", "%d,%d", 2, {3, 4, N, N, N}},
    {"3 ,4", "%d,%d", 1, {3, N, N, N, N}},
    {"3 ,4", "%d ,%d", 2, {3, 4, N, N, N}},
    {"3;4", "%d,%d", 1, {3, N, N, N, N}},
    // %c takes any one code unit and skips nothing
    {"a b", "%c%c%c", 3, {'a', ' ', 'b', N, N}},
    {"a b", "%c %c", 2, {'a', 'b', N, N, N}},
    {"  x", " %c", 1, {'x', N, N, N, N}},
    {"  x", "%c", 1, {' ', N, N, N, N}},
    {"   ", "%c", 1, {' ', N, N, N, N}},
    {"ab", "a %c", 1, {'b', N, N, N, N}},
    {"\t", "%c%n", 1, {'\t', 1, N, N, N}},
    // the state answer forms
    {"u/r", "%c/%c", 2, {'u', 'r', N, N, N}},
    {"u", "%c/%c", 1, {'u', N, N, N, N}},
    {"ur", "%c/%c", 1, {'u', N, N, N, N}},
    {"u/", "%c/%c", 1, {'u', N, N, N, N}},
    {"", "%c/%c", -1, {N, N, N, N, N}},
    {" u/r", "%c/%c", 1, {' ', N, N, N, N}},
    {"u/r/-1", "%c/%c/%ld", 3, {'u', 'r', -1, N, N}},
    {"u/r/ 12", "%c/%c/%ld", 3, {'u', 'r', 12, N, N}},
    {"u/r/", "%c/%c/%ld", 2, {'u', 'r', N, N, N}},
    {"u/r", "%c/%c/%ld", 2, {'u', 'r', N, N, N}},
    {"u/r/x", "%c/%c/%ld", 2, {'u', 'r', N, N, N}},
    // %n: code units consumed so far, never counted
    {"", "%n", 0, {0, N, N, N, N}},
    {"", " %n", 0, {0, N, N, N, N}},
    {"abc", "abc%n", 0, {3, N, N, N, N}},
    {"ab", "abc%n", -1, {N, N, N, N, N}},
    {"a", "a%nb", -1, {1, N, N, N, N}},
    {"x", "%n%d", 0, {0, N, N, N, N}},
    {"", "%n%d", -1, {0, N, N, N, N}},
    {"5 ", "%d %n", 1, {5, 2, N, N, N}},
    {"  7  x", "%n%d%n %n", 1, {0, 7, 3, 5, N}},
    // the data element form
    {"255;1\t15;8", "%u;%u\t%n", 2, {255, 1, 6, N, N}},
    {"0;0", "%u;%u\t%n", 2, {0, 0, 3, N, N}},
    {"255; 1\t", "%u;%u\t%n", 2, {255, 1, 7, N, N}},
    {"1;2\n\n 3", "%u;%u\t%n", 2, {1, 2, 6, N, N}},
    {"1;-2 ", "%u;%u\t%n", 2, {1, 4294967294LL, 5, N, N}},
    {"255 ;1", "%u;%u\t%n", 1, {255, N, N, N, N}},
    {"255;", "%u;%u\t%n", 1, {255, N, N, N, N}},
    {"255", "%u;%u\t%n", 1, {255, N, N, N, N}},
    {";1", "%u;%u\t%n", 0, {N, N, N, N, N}},
    {"1;x", "%u;%u\t%n", 1, {1, N, N, N, N}},
    {"", "%u;%u\t%n", -1, {N, N, N, N, N}},
    {" \t", "%u;%u\t%n", -1, {N, N, N, N, N}},
    // the data answer header
    {"-noelts,all,mark,cc 3,0,12,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 4, {3, 0, 12, 4, N}},
    {"-noelts,all,mark,cc3,0,12,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 4, {3, 0, 12, 4, N}},
    {"-noelts,all,mark,cc\t 3, -1,+12, 4\tx", "-noelts,all,mark,cc %d,%d,%lu,%lu", 4, {3, -1, 12, 4, N}},
    {"-noelts,all,mark,cc -2,1,7,0", "-noelts,all,mark,cc %d,%d,%lu,%lu", 4, {-2, 1, 7, 0, N}},
    {"-noelts,all,mark,cc 3,0,12", "-noelts,all,mark,cc %d,%d,%lu,%lu", 3, {3, 0, 12, N, N}},
    {"-noelts,all,mark,cc 3,0,12,", "-noelts,all,mark,cc %d,%d,%lu,%lu", 3, {3, 0, 12, N, N}},
    {"-noelts,all,mark,cc 3 ,0,12,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 1, {3, N, N, N, N}},
    {"-noelts,all,mark,cc 3,0,,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 2, {3, 0, N, N, N}},
    {" -noelts,all,mark,cc 3,0,12,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 0, {N, N, N, N, N}},
    {"-NOELTS,all,mark,cc 3,0,12,4", "-noelts,all,mark,cc %d,%d,%lu,%lu", 0, {N, N, N, N, N}},
    {"-noelts,all", "-noelts,all,mark,cc %d,%d,%lu,%lu", -1, {N, N, N, N, N}},
    {"-noelts,all,mark,cc ", "-noelts,all,mark,cc %d,%d,%lu,%lu", -1, {N, N, N, N, N}},
    {"", "-noelts,all,mark,cc %d,%d,%lu,%lu", -1, {N, N, N, N, N}},
    // literal percent sign
    {"50%", "%d%%%n", 1, {50, 3, N, N, N}},
    {"50 %", "%d%%%n", 1, {50, 4, N, N, N}},
    {"50x", "%d%%%n", 1, {50, N, N, N, N}},
    // early ends
    {"5", "%d%d", 1, {5, N, N, N, N}},
    {"", "%d", -1, {N, N, N, N, N}},
    {"   ", "%d", -1, {N, N, N, N, N}},
    {"", " ", 0, {N, N, N, N, N}},
    {"", "x", -1, {N, N, N, N, N}},
    {"x", "x", 0, {N, N, N, N, N}},
    {"y", "x%d", 0, {N, N, N, N, N}},
};
// clang-format on

class ScannerTable : public testing::TestWithParam<Row> {};

TEST_P(ScannerTable, MatchesRecordedResult) {
    EXPECT_EQ(ScanWide(GetParam()), Expected(GetParam()));
}

#if !defined(_WIN32)
// The table's formats are the test's own constants; a row without a conversion would make
// sscanf(text, format) the call that format-security warnings are about, so the rows go
// through vsscanf.
int CScan(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = std::vsscanf(text, format, args);
    va_end(args);
    return r;
}

// The recorded column is the C library's own answer.
TEST_P(ScannerTable, RecordedResultIsTheCLibrarys) {
    const Row& row = GetParam();
    auto kinds = KindsOf(row.format);
    NarrowSlots s;
    int r = Dispatch([&](auto*... p) { return CScan(row.text, row.format, p...); }, kinds, s);
    EXPECT_EQ(Collect(r, s, kinds), Expected(row));
}
#endif

INSTANTIATE_TEST_SUITE_P(Rows, ScannerTable, testing::ValuesIn(kTable));

// Beyond 32 bits the C library leaves the result open; the scanner wraps modulo 2^32.
// clang-format off
const Row kWrapTable[] = {
    {"4294967296", "%u", 1, {0, N, N, N, N}},
    {"4294967297", "%d", 1, {1, N, N, N, N}},
    {"2147483648", "%d", 1, {-2147483648LL, N, N, N, N}},
    {"-2147483649", "%ld", 1, {2147483647, N, N, N, N}},
    {"-4294967295", "%u", 1, {1, N, N, N, N}},
    {"18446744073709551621", "%lu", 1, {5, N, N, N, N}},
    {"99999999999999999999", "%u", 1, {1661992959, N, N, N, N}},
    {"10000000000000000000000000000000000000123", "%d%n", 1, {123, 41, N, N, N}},
    {"256;511\t", "%u;%u\t%n", 2, {256, 511, 8, N, N}},
};
// clang-format on

class ScannerWrap : public testing::TestWithParam<Row> {};

TEST_P(ScannerWrap, WrapsModulo2To32) {
    EXPECT_EQ(ScanWide(GetParam()), Expected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ScannerWrap, testing::ValuesIn(kWrapTable));

// Texts beyond ASCII: code units, not characters, and only ASCII white space.
TEST(Scanner, WorksOnCodeUnits) {
    const WCHAR nbsp5[] = {0x00A0, u'5', 0};
    const WCHAR ideographic5[] = {0x3000, u'5', 0};
    int v = -7;
    EXPECT_EQ(KivScan(nbsp5, OLESTR("%d"), &v), 0);
    EXPECT_EQ(KivScan(ideographic5, OLESTR(" %d"), &v), 0);
    EXPECT_EQ(v, -7);

    const WCHAR euro[] = {0x20AC, 0xD83D, 0xDE00, u'!', 0};
    WCHAR a = 0, b = 0, c = 0;
    int n = -1;
    EXPECT_EQ(KivScan(euro, OLESTR("%c%c%c%n"), &a, &b, &c, &n), 3);
    EXPECT_EQ(a, 0x20AC);
    EXPECT_EQ(b, 0xD83D);
    EXPECT_EQ(c, 0xDE00);
    EXPECT_EQ(n, 3);

    const WCHAR accented[] = {0x00E9, u'4', 0};
    const WCHAR format[] = {0x00E9, u'%', u'd', 0};
    EXPECT_EQ(KivScan(accented, format, &v), 1);
    EXPECT_EQ(v, 4);
}

TEST(Scanner, StopsAtTheFirstNull) {
    const WCHAR text[] = {u'1', u'2', 0, u' ', u'3', 0};
    int a = -7, b = -7, n = -7;
    EXPECT_EQ(KivScan(text, OLESTR("%d%d"), &a, &b), 1);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(KivScan(text, OLESTR("%d %n"), &a, &n), 1);
    EXPECT_EQ(n, 2);
    WCHAR c = u'?';
    EXPECT_EQ(KivScan(text + 2, OLESTR("%c"), &c), -1);
    EXPECT_EQ(c, u'?');
}

// The scanner reads what it consumes and the one code unit that ends each item, nothing
// after: these arrays have no terminator (a read past them shows under AddressSanitizer).
TEST(Scanner, ReadsNoFurtherThanItConsumes) {
    const WCHAR element[] = {u'1', u'2', u';', u'3', u'\t', u'x'};
    unsigned mask = 0, data = 0;
    int n = -1;
    EXPECT_EQ(KivScan(element, OLESTR("%u;%u\t%n"), &mask, &data, &n), 2);
    EXPECT_EQ(mask, 12u);
    EXPECT_EQ(data, 3u);
    EXPECT_EQ(n, 5);

    const WCHAR prefix[] = {u'-', u'V', u'a', u'l', u'u', u'e', u' ', u'u', u'/', u'r'};
    WCHAR l = 0, p = 0;
    EXPECT_EQ(KivScan(prefix + 7, OLESTR("%c/%c"), &l, &p), 2);
    EXPECT_EQ(l, u'u');
    EXPECT_EQ(p, u'r');
}

TEST(Scanner, NullTextIsEmptyAndNullFormatScansNothing) {
    int v = -7;
    EXPECT_EQ(KivScan(nullptr, OLESTR("%d"), &v), -1);
    EXPECT_EQ(KivScan(nullptr, OLESTR(" "), &v), 0);
    EXPECT_EQ(KivScan(OLESTR("5"), nullptr, &v), 0);
    EXPECT_EQ(v, -7);
}

TEST(Scanner, UnofferedConversionEndsTheScan) {
    int a = -7, b = -7;
    EXPECT_EQ(KivScan(OLESTR("1 2"), OLESTR("%d %x"), &a, &b), 1);
    EXPECT_EQ(KivScan(OLESTR("1 2"), OLESTR("%d %"), &a, &b), 1);
    EXPECT_EQ(KivScan(OLESTR("1 2"), OLESTR("%5d"), &a), 0);
    EXPECT_EQ(b, -7);
}

} // namespace
