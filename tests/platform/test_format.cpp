// The Win32 formatter: each conversion the project uses, flags, width and precision, and
// the 1024-character cap.
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "platform_test_util.h"

using plat_test::Narrow;

namespace {

// Passes its arguments on through a va_list and checks the returned count against the length of
// the text. That comparison does not suit output with a zero character inside, so the Characters
// test calls wsprintfW directly for it. The buffer holds 1024 characters, the most the formatter
// writes with its terminator.
std::string FormatW(const WCHAR* fmt, ...) {
    WCHAR buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = wvsprintfW(buf, fmt, args);
    va_end(args);
    std::string r = Narrow(buf);
    EXPECT_EQ(n, static_cast<int>(r.size())); // the count leaves out the terminator
    return r;
}

// The narrow counterpart of FormatW. Returning buf builds a std::string from it, so the caller
// does not depend on the local array.
std::string FormatA(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = wvsprintfA(buf, fmt, args);
    va_end(args);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

} // namespace

// Some rows differ from standard C: "%.0d" of 0 prints "0" where printf prints nothing, and "%#x"
// of 0 keeps its prefix. Precision is applied before width: 5 under "%8.3d" becomes "005" and then
// gets five blanks. A minus sign does count toward a zero-padded width, so -42 under "%05d" is
// "-0042".
TEST(Format, Integers) {
    struct Case {
        const WCHAR* fmt;
        LONG value;
        const char* expected;
    } cases[] = {
        {OLESTR("%d"), 42, "42"},
        {OLESTR("%d"), -42, "-42"},
        {OLESTR("%i"), 7, "7"},
        {OLESTR("%d"), INT_MIN, "-2147483648"},
        {OLESTR("%ld"), -1, "-1"},
        {OLESTR("%li"), 2147483647, "2147483647"},
        {OLESTR("%u"), -1, "4294967295"},
        {OLESTR("%lu"), -2, "4294967294"},
        {OLESTR("%x"), 255, "ff"},
        {OLESTR("%X"), 255, "FF"},
        {OLESTR("%lx"), -1, "ffffffff"},
        {OLESTR("%#x"), 255, "0xff"},
        {OLESTR("%#X"), 255, "0XFF"},
        {OLESTR("%hd"), -5, "-5"},
        {OLESTR("%hu"), 65535, "65535"},
        {OLESTR("%5d"), 42, "   42"},
        {OLESTR("%-5d|"), 42, "42   |"},
        {OLESTR("%05d"), 42, "00042"},
        {OLESTR("%05d"), -42, "-0042"},
        {OLESTR("%#06x"), 255, "0x0000ff"}, // the prefix is not counted in the width
        {OLESTR("%#8x|"), 255, "      0xff|"},
        {OLESTR("%-#8x|"), 255, "0xff      |"},
        {OLESTR("%-05d|"), 42, "42   |"}, // left-justified output is filled with blanks
        {OLESTR("%010d"), -5, "-000000005"},
        {OLESTR("%#x"), 0, "0x0"},
        {OLESTR("%.3x"), 10, "00a"},
        {OLESTR("%.3d"), 7, "007"},
        {OLESTR("%8.3d"), 5, "     005"},
        {OLESTR("%.0d"), 0, "0"},
        {OLESTR("%2d"), 12345, "12345"},
        {OLESTR("[%d]"), 0, "[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.fmt));
        EXPECT_EQ(FormatW(c.fmt, c.value), c.expected);
    }
}

TEST(Format, SizePrefixesReadTheirOwnWidth) {
    // The trailing %d shows that %I64d consumed exactly its 64-bit argument. Had it taken less or
    // more, the 5 would be read from the wrong place.
    EXPECT_EQ(FormatW(OLESTR("%I64d|%d"), -1234567890123LL, 5), "-1234567890123|5");
    EXPECT_EQ(FormatW(OLESTR("%I64u"), 18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(FormatW(OLESTR("%I64x"), 0x123456789ABCull), "123456789abc");
#ifndef _WIN32
    // h means short, as documented (Wine's user32 prints the whole int instead).
    EXPECT_EQ(FormatW(OLESTR("%hd"), 0x12345), "9029");
    // The low 16 bits are kept and then read as signed or unsigned. 0x12345 leaves 0x2345, which
    // is 9029; 0xFFFF is -1 as a signed short; 0x1FFFF leaves 0xFFFF, which is 65535 unsigned.
    EXPECT_EQ(FormatW(OLESTR("%hd"), 0xFFFF), "-1");
    EXPECT_EQ(FormatW(OLESTR("%hu"), 0x1FFFF), "65535");
#endif
}

// In the wide formatter %s and %ls take wide text, while %hs and %S take narrow text. The argument
// must match, since a variadic call converts nothing. For the same reason the null pointers are
// cast to the type the conversion expects.
TEST(Format, Strings) {
    const WCHAR* abc = OLESTR("abc");
    const char* narrow = "narrow";
    EXPECT_EQ(FormatW(OLESTR("%s"), abc), "abc");
    EXPECT_EQ(FormatW(OLESTR("%ls"), abc), "abc");
    EXPECT_EQ(FormatW(OLESTR("%hs"), narrow), "narrow");
    EXPECT_EQ(FormatW(OLESTR("%S"), narrow), "narrow");
    EXPECT_EQ(FormatW(OLESTR("%5s"), abc), "  abc");
    EXPECT_EQ(FormatW(OLESTR("%-5s|"), abc), "abc  |");
    EXPECT_EQ(FormatW(OLESTR("%.2s"), abc), "ab");
    EXPECT_EQ(FormatW(OLESTR("%.2hs"), narrow), "na");
    EXPECT_EQ(FormatW(OLESTR("%2s"), abc), "abc"); // width never truncates
    EXPECT_EQ(FormatW(OLESTR("%s"), static_cast<const WCHAR*>(nullptr)), "(null)");
    EXPECT_EQ(FormatW(OLESTR("%hs"), static_cast<const char*>(nullptr)), "(null)");
}

TEST(Format, Characters) {
    EXPECT_EQ(FormatW(OLESTR("%c"), OLECHAR('A')), "A");
    EXPECT_EQ(FormatW(OLESTR("%lc"), OLECHAR('B')), "B");
    // A capital C switches to the other character width, so in the wide formatter it takes a
    // narrow character, as %hc does.
    EXPECT_EQ(FormatW(OLESTR("%C"), 'C'), "C");
    EXPECT_EQ(FormatW(OLESTR("%hc"), 'D'), "D");
    EXPECT_EQ(FormatW(OLESTR("%3c|"), OLECHAR('E')), "  E|");
    EXPECT_EQ(FormatW(OLESTR("%-3c|"), OLECHAR('F')), "F  |");
    EXPECT_EQ(FormatW(OLESTR("%03c|"), OLECHAR('G')), "  G|"); // 0 pads numbers only

    // %c writes a zero character as it is.
    WCHAR buf[8];
    // The count of 3 includes the embedded zero. The buffer is checked cell by cell because a
    // conversion to a string would stop at that zero.
    EXPECT_EQ(wsprintfW(buf, OLESTR("[%c]"), 0), 3);
    EXPECT_EQ(buf[0], OLECHAR('['));
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], OLECHAR(']'));
#ifndef _WIN32
    // %hc and %lc drop it, as documented (Wine writes it).
    EXPECT_EQ(FormatW(OLESTR("[%hc%lc]"), 0, 0), "[]");
#endif
}

TEST(Format, StringsPadWithBlanksOnly) {
    EXPECT_EQ(FormatW(OLESTR("%05s|"), OLESTR("ab")), "   ab|");
    EXPECT_EQ(FormatW(OLESTR("%-05s|"), OLESTR("ab")), "ab   |");
    // Precision cuts first and width pads afterwards: "abcdef" becomes "abc", then gets two blanks
    // to reach five characters.
    EXPECT_EQ(FormatW(OLESTR("%5.3s|"), OLESTR("abcdef")), "  abc|");
}

TEST(Format, PercentAndLiteralText) {
    EXPECT_EQ(FormatW(OLESTR("100%%")), "100%");
    EXPECT_EQ(FormatW(OLESTR("no conversions")), "no conversions");
    EXPECT_EQ(FormatW(OLESTR("")), "");
    EXPECT_EQ(FormatW(OLESTR("abc%")), "abc"); // a lone % at the end prints nothing
    // No * width, no %n and no + or blank flag: such characters are copied as they are.
    EXPECT_EQ(FormatW(OLESTR("%*d"), 5), "*d");
    // Only the percent sign is dropped. The rest is literal text, and the argument passed along is
    // not printed.
    EXPECT_EQ(FormatW(OLESTR("%n|"), 0), "n|");
    EXPECT_EQ(FormatW(OLESTR("%+d"), 5), "+d");
    EXPECT_EQ(FormatW(OLESTR("%y")), "y");
}

TEST(Format, MixedAsTheErrorTagsUseIt) {
    EXPECT_EQ(FormatW(OLESTR(":%s[%d]; "), OLESTR("KivIOUnitImpl"), 123), ":KivIOUnitImpl[123]; ");
    EXPECT_EQ(FormatW(OLESTR("SetLogicalState. Invalid state %d"), -3),
              "SetLogicalState. Invalid state -3");
    // 48879 is 0xBEEF. The "0x" here is literal text and %08X fills the digits to eight, whereas
    // "%#" would write the prefix itself.
    EXPECT_EQ(FormatW(OLESTR("%hs=%u (0x%08X)"), "mask", 48879u, 48879u),
              "mask=48879 (0x0000BEEF)");
}

TEST(Format, AnsiForms) {
    EXPECT_EQ(FormatA("%s", "text"), "text");
    EXPECT_EQ(FormatA("%S", OLESTR("wide")), "wide");
    EXPECT_EQ(FormatA("%ls|%hs", OLESTR("w"), "n"), "w|n");
    EXPECT_EQ(FormatA("%-4d|%04x", 3, 0xAB), "3   |00ab");
    EXPECT_EQ(FormatA("%c%C", 'a', OLECHAR('b')), "ab");
    char buf[16];
    EXPECT_EQ(wsprintfA(buf, "%d-%d", 1, 2), 3);
    EXPECT_STREQ(buf, "1-2");
}

TEST(Format, OutputIsCappedAt1024CharactersWithTerminator) {
    std::vector<WCHAR> longText(1500, OLECHAR('y'));
    longText.push_back(0);
    // The buffer is larger than the cap and filled with '#', so a write beyond element 1023 would
    // be visible.
    std::vector<WCHAR> out(2048, OLECHAR('#'));
    int n = wsprintfW(out.data(), OLESTR("%s"), longText.data());
#ifndef _WIN32
    // The documented count of characters stored (Wine's user32 answers 1024 here).
    EXPECT_EQ(n, 1023);
#endif
    // 1023 characters and the terminator make up the 1024, so the last 'y' is at index 1022 and
    // the zero at 1023.
    EXPECT_EQ(out[1022], OLECHAR('y'));
    EXPECT_EQ(out[1023], 0);
    EXPECT_EQ(out[1024], OLECHAR('#')); // nothing written past the cap

    // Literal text counts toward the same cap.
    std::vector<WCHAR> fmt(1200, OLECHAR('z'));
    fmt.push_back(0);
    n = wsprintfW(out.data(), fmt.data());
#ifndef _WIN32
    EXPECT_EQ(n, 1023);
#endif
    EXPECT_EQ(out[1022], OLECHAR('z'));
    EXPECT_EQ(out[1023], 0);
    (void)n;
}

TEST(Format, WsprintfWReturnsCountAndTerminates) {
    WCHAR buf[32];
    EXPECT_EQ(wsprintfW(buf, OLESTR("%s-%d"), OLESTR("ab"), 12), 5);
    EXPECT_EQ(Narrow(buf), "ab-12");
    EXPECT_EQ(buf[5], 0);
}
