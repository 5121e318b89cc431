// Code-page conversion (documented lengths, size queries, short buffers) and the wide
// string helpers.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform_test_util.h"

using plat_test::Narrow;
using plat_test::Units;

namespace {

// Checks MultiByteToWideChar and WideCharToMultiByte against fixed strings, then the lstr family
// of string helpers. The conversion tests cover terminated and counted input, size queries with no
// buffer, buffers one unit short, refused arguments, and UTF-8 that is multi-byte or malformed.
// Narrow and Units turn wide results into values that can be compared. Tests that read the last
// error set it to 0 before the call, so the code they see comes from that call and not from an
// earlier one.
const UINT kAnsiPages[] = {CP_ACP, CP_THREAD_ACP, CP_UTF8};

} // namespace

// ASCII takes one byte and one UTF-16 unit per character in these pages, so both directions must
// report 16: 15 characters and the terminator.
TEST(CodePage, AsciiRoundTripInEachAnsiPage) {
    for (UINT cp : kAnsiPages) {
        SCOPED_TRACE(cp);
        const char* text = "Hello, unit 42!";
        WCHAR wide[32];
        int n = MultiByteToWideChar(cp, 0, text, -1, wide, 32);
        ASSERT_EQ(n, 16); // -1: the terminator is converted and counted
        EXPECT_EQ(wide[15], 0);
        EXPECT_EQ(Narrow(wide), text);

        char back[32];
        int m = WideCharToMultiByte(cp, 0, wide, -1, back, 32, nullptr, nullptr);
        ASSERT_EQ(m, 16);
        EXPECT_STREQ(back, text);
    }
}

TEST(CodePage, ExplicitLengthConvertsNoTerminator) {
    WCHAR wide[8];
    // The fill shows which units the call wrote. Converting 3 of "abcdef" must leave index 3 as
    // '#', so "abc#" proves that no terminator was added.
    for (WCHAR& c : wide)
        c = OLECHAR('#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", 3, wide, 8), 3);
    EXPECT_EQ(Narrow(wide, 4), "abc#");
    char narrow[8] = "#######";
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, OLESTR("xyz"), 2, narrow, 8, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(narrow, 3), "xy#");
}

TEST(CodePage, SizeQueryAndShortBuffer) {
    // With a buffer size of 0 the call only reports the units needed: 5 with -1, which counts the
    // terminator, and 4 for an explicit length of 4.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "four", -1, nullptr, 0), 5);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "four", 4, nullptr, 0), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, OLESTR("four"), -1, nullptr, 0, nullptr, nullptr), 5);

    // Four units hold the letters but not the terminator. The call must fail with 0 and not return
    // a shortened string as a success.
    WCHAR wide[4];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "four", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char narrow[4];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, OLESTR("four"), -1, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(CodePage, InvalidArguments) {
    WCHAR wide[4];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // A source length of 0 is an error, not an empty conversion, so a caller with counted text
    // that may be empty has to handle that case itself.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePage, Utf8BeyondAscii) {
    struct Case {
        const char* utf8;
        std::vector<unsigned> units;
    } cases[] = {
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"a\xC3\xA9z", {'a', 0xE9, 'z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        WCHAR wide[8];
        int n = MultiByteToWideChar(CP_UTF8, 0, c.utf8, -1, wide, 8);
        // The extra 1 is the terminator. The last single character, U+1F600, lies above U+FFFF and
        // needs the surrogate pair D83D DE00, so its n is 3.
        ASSERT_EQ(n, static_cast<int>(c.units.size()) + 1);
        EXPECT_EQ(Units(wide, c.units.size()), c.units);
        char back[16];
        int m = WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 16, nullptr, nullptr);
        ASSERT_GT(m, 0);
        EXPECT_STREQ(back, c.utf8);
    }
}

TEST(CodePage, MalformedUtf8) {
    WCHAR wide[8];
    SetLastError(0);
    // The byte FF occurs nowhere in valid UTF-8, so the strict flag makes the whole call fail,
    // although 'a' alone would convert.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without the flag a bad byte becomes U+FFFD and the rest still converts.
    int n = MultiByteToWideChar(CP_UTF8, 0,
                                "a\xFF"
                                "b",
                                3, wide, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(Units(wide, 3), (std::vector<unsigned>{'a', 0xFFFD, 'b'}));
}

TEST(CodePage, LoneSurrogateBecomesReplacementCharacter) {
    const WCHAR lone[] = {OLECHAR('a'), static_cast<WCHAR>(0xD800), OLECHAR('b'), 0};
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 16, nullptr, nullptr);
    // One byte for 'a', three for U+FFFD (EF BF BD), one for 'b' and the terminator make 6. The
    // expected literal is split because a hex escape would take the 'b' as another digit.
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD"
                      "b");
}

#ifndef _WIN32
TEST(CodePage, AnsiCodePageIsUtf8) {
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    WCHAR wide[4];
    // The two bytes form one character in UTF-8, giving one unit and the terminator. A single-byte
    // page would return 3.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9", -1, wide, 4), 2);
    EXPECT_EQ(wide[0], 0xE9);
}
#endif

TEST(WideString, LengthCopyAndCompare) {
    EXPECT_EQ(lstrlenW(OLESTR("abc")), 3);
    EXPECT_EQ(lstrlenW(OLESTR("")), 0);
    // Null counts as length 0 here and is not an error.
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenA("abcd"), 4);
    EXPECT_EQ(lstrlenA(nullptr), 0);

    WCHAR buf[8];
    EXPECT_EQ(lstrcpyW(buf, OLESTR("copy")), buf);
    EXPECT_EQ(Narrow(buf), "copy");
    EXPECT_EQ(lstrcpynW(buf, OLESTR("abcdef"), 4), buf);
    EXPECT_EQ(Narrow(buf), "abc"); // at most n-1 characters, always terminated
    lstrcpynW(buf, OLESTR("ab"), 8);
    EXPECT_EQ(Narrow(buf), "ab");

    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        int sign;
    } cases[] = {
        {OLESTR("abc"), OLESTR("abc"), 0}, {OLESTR("abc"), OLESTR("abd"), -1},
        {OLESTR("abd"), OLESTR("abc"), 1}, {OLESTR("ab"), OLESTR("abc"), -1},
        {OLESTR(""), OLESTR("a"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.a) + " vs " + Narrow(c.b));
        int r = lstrcmpW(c.a, c.b);
        // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(lstrcmpiW(OLESTR("KivIOUnit"), OLESTR("kiviounit")), 0);
    EXPECT_LT(lstrcmpiW(OLESTR("ABC"), OLESTR("abd")), 0);
    EXPECT_GT(lstrcmpiW(OLESTR("b"), OLESTR("A")), 0);
}
