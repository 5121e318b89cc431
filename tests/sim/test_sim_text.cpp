// The simulated controller's argument-text parsers, answer formatters and text conversion.
#include <gtest/gtest.h>

#include "KivSimText.h"

using namespace kivsim;

namespace {

// One argument text and what it must parse to. Rows with ok false fill the numbers with zeros,
// which are not compared.
struct ReadCase {
    const char* text;
    bool ok;
    uint32_t mark;
    int32_t count;
    uint32_t cc;
};

class ReadArgsTest : public ::testing::TestWithParam<ReadCase> {};

// The ASSERT ties the result to the expected outcome first, so the branch below matches the row:
// accepted texts have their three numbers compared, refused ones must have given a reason.
TEST_P(ReadArgsTest, Parses) {
    const ReadCase& c = GetParam();
    std::string why;
    auto r = ParseReadArgs(c.text, &why);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (r) {
        EXPECT_EQ(r->mark, c.mark);
        EXPECT_EQ(r->count, c.count);
        EXPECT_EQ(r->cc, c.cc);
    } else {
        EXPECT_FALSE(why.empty());
    }
}

// The mark is unsigned and the count signed, both 32 bits wide: 4294967295 is taken as a mark and
// 4294967296 refused, while the count runs from -2147483648 to 2147483647. Each key must appear
// exactly once, in lower case and with a decimal value. In the row "-mark  -noelts 8 -cc 0" the
// next key stands where the number should be, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadArgsTest,
    ::testing::Values(ReadCase{"-mark 0 -noelts 8 -cc 0", true, 0, 8, 0},
                      ReadCase{"-mark 12 -noelts 0 -cc 0", true, 12, 0, 0},
                      ReadCase{"-mark 4294967295 -noelts -3 -cc 7", true, 4294967295u, -3, 7},
                      ReadCase{"-mark 1 -noelts -2147483648 -cc 0", true, 1, INT32_MIN, 0},
                      ReadCase{"-mark 1 -noelts 2147483647 -cc 0", true, 1, INT32_MAX, 0},
                      ReadCase{"  -noelts\t5  -cc 0 -mark 3 ", true, 3, 5,
                               0}, // any order, any blanks
                      ReadCase{"-mark 4294967296 -noelts 1 -cc 0", false, 0, 0, 0},
                      ReadCase{"-mark 1 -noelts 2147483648 -cc 0", false, 0, 0, 0},
                      ReadCase{"-mark -1 -noelts 1 -cc 0", false, 0, 0, 0},
                      ReadCase{"-mark 0x10 -noelts 1 -cc 0", false, 0, 0, 0},
                      ReadCase{"-mark 1 -noelts 8", false, 0, 0, 0},
                      ReadCase{"-mark 1 -mark 2 -noelts 8 -cc 0", false, 0, 0, 0},
                      ReadCase{"-Mark 1 -noelts 8 -cc 0", false, 0, 0, 0},
                      ReadCase{"-mark 1 -noelts 8 -cc", false, 0, 0, 0},
                      ReadCase{"-mark 1 -noelts 8 -cc 0 -x 1", false, 0, 0, 0},
                      ReadCase{"-mark  -noelts 8 -cc 0", false, 0, 0, 0},
                      ReadCase{"", false, 0, 0, 0}));

struct WriteCase {
    const char* text;
    bool ok;
    uint32_t start, data, mask;
};

class WriteArgsTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteArgsTest, Parses) {
    const WriteCase& c = GetParam();
    // The reason is not asked for here, so the refused rows also prove that a null pointer is
    // accepted for it.
    auto w = ParseWriteArgs(c.text, nullptr);
    ASSERT_EQ(bool(w), c.ok) << c.text;
    if (w) {
        EXPECT_EQ(w->start, c.start);
        EXPECT_EQ(w->data, c.data);
        EXPECT_EQ(w->mask, c.mask);
    }
}

// These keys are capitalised, the reverse of the read arguments: "-mark" is refused here and
// "-Mark" there. The data is unsigned, so -15 is refused although the read count may be negative.
// A surplus value at the end is refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteArgsTest,
    ::testing::Values(WriteCase{"-Mark 2 -Data 15 -Mask 255", true, 2, 15, 255},
                      WriteCase{"-Mark 65535 -Data 4294967295 -Mask 4294967295", true, 65535,
                                4294967295u, 4294967295u},
                      WriteCase{"-Mask 1 -Data 0 -Mark 0", true, 0, 0, 1},
                      WriteCase{"-mark 2 -Data 15 -Mask 255", false, 0, 0, 0},
                      WriteCase{"-Mark 2 -Data -15 -Mask 255", false, 0, 0, 0},
                      WriteCase{"-Mark 2 -Data 15", false, 0, 0, 0},
                      WriteCase{"-Mark 2 -Data 15 -Mask 255 255", false, 0, 0, 0}));

// A state of nullopt stands for refusal, so one comparison covers both outcomes.
struct StateCase {
    const char* text;
    std::optional<Logical> state;
};

class StateArgsTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateArgsTest, Parses) {
    EXPECT_EQ(ParseStateArgs(GetParam().text, nullptr), GetParam().state) << GetParam().text;
}

// "blk" gives Disabled and "unblk" Enabled. Key and word must match in letter case, but blanks and
// tabs around them do not matter, and a second word is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StateArgsTest,
    ::testing::Values(StateCase{"-S blk", Logical::Disabled},
                      StateCase{"-S unblk", Logical::Enabled},
                      StateCase{" -S\tunblk ", Logical::Enabled}, StateCase{"-S Blk", std::nullopt},
                      StateCase{"-s blk", std::nullopt}, StateCase{"-S", std::nullopt},
                      StateCase{"-S blk unblk", std::nullopt}, StateCase{"", std::nullopt}));

// As in StateCase, nullopt means that the text must be refused.
struct ConfCase {
    const char* text;
    std::optional<int> type;
};

class ConfTypeArgsTest : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfTypeArgsTest, Parses) {
    EXPECT_EQ(ParseConfTypeArgs(GetParam().text, nullptr), GetParam().type) << GetParam().text;
}

// The accepted values are 1 and 2; their neighbours 0 and 3 are there to catch a range that is off
// by one.
INSTANTIATE_TEST_SUITE_P(Table, ConfTypeArgsTest,
                         ::testing::Values(ConfCase{"-ConfType 1", 1}, ConfCase{"-ConfType 2", 2},
                                           ConfCase{"-ConfType 3", std::nullopt},
                                           ConfCase{"-ConfType 0", std::nullopt},
                                           ConfCase{"-conftype 1", std::nullopt},
                                           ConfCase{"-ConfType", std::nullopt},
                                           ConfCase{"", std::nullopt}));

// The first letter is the logical state, u for enabled and b for disabled, the second the physical
// one: r running, d deactivated, f unconfigured. A count of 0 is still written as "/0", so leaving
// the count out is different from passing zero.
TEST(SimFormat, ValueWithAndWithoutCount) {
    EXPECT_EQ(FormatValue(Logical::Enabled, Physical::Running), "-Value u/r");
    EXPECT_EQ(FormatValue(Logical::Disabled, Physical::Deactivated, 0u), "-Value b/d/0");
    EXPECT_EQ(FormatValue(Logical::Enabled, Physical::Unconfigured, 4294967295u),
              "-Value u/f/4294967295");
}

// The header puts the number of elements first although it is the last argument: (false, 12, 4, e,
// 3) becomes 3,0,12,4. Each element follows a tab with its two fields joined by a semicolon.
// Without elements the tab stays, and the array may then be null. The count decides how much of
// the array is read, so the last call writes one element of three.
TEST(SimFormat, DataHeaderThenTabSeparatedElements) {
    Element e[] = {{255, 1}, {15, 8}, {0, 0}};
    EXPECT_EQ(FormatData(false, 12, 4, e, 3), "-noelts,all,mark,cc 3,0,12,4\t255;1\t15;8\t0;0");
    EXPECT_EQ(FormatData(true, 7, 0, nullptr, 0), "-noelts,all,mark,cc 0,1,7,0\t");
    EXPECT_EQ(FormatData(true, 4294967295u, 4294967295u, e, 1),
              "-noelts,all,mark,cc 1,1,4294967295,4294967295\t255;1");
}

struct Utf8Case {
    std::string utf8;
    std::u16string utf16;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// The same pair is used in both directions, so a row must be well-formed text that survives the
// way back.
TEST_P(Utf8Test, RoundTrips) {
    EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
    EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8);
}

// The rows take one, two, three and four UTF-8 bytes per character. U+1F600 lies beyond 16 bits
// and becomes two UTF-16 units, D83D and DE00, which the way back must join again.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Test,
                         ::testing::Values(Utf8Case{"", u""}, Utf8Case{"abc", u"abc"},
                                           Utf8Case{"\xC3\xA4", u"\u00E4"},
                                           Utf8Case{"\xE2\x82\xAC", u"\u20AC"},
                                           Utf8Case{"\xF0\x9F\x98\x80", u"\U0001F600"}));

// Used in one direction only, since the replacement character no longer tells which bytes it came
// from.
struct BadUtf8Case {
    std::string utf8;
    std::u16string utf16;
};

class BadUtf8Test : public ::testing::TestWithParam<BadUtf8Case> {};

TEST_P(BadUtf8Test, BecomesReplacementCharacter) {
    EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// A bad sequence yields one replacement character, not one per byte: the three bytes ED A0 80 give
// a single U+FFFD. A valid byte that cuts a sequence short is kept, as the x in the last row. The
// literal "a\xFF" ends before the b because b is a hex digit and would be taken into the escape.
INSTANTIATE_TEST_SUITE_P(Table, BadUtf8Test,
                         ::testing::Values(BadUtf8Case{"a\xFF"
                                                       "b",
                                                       u"a\uFFFDb"},
                                           BadUtf8Case{"\xC3", u"\uFFFD"},         // cut short
                                           BadUtf8Case{"\xC0\x80", u"\uFFFD"},     // overlong
                                           BadUtf8Case{"\xED\xA0\x80", u"\uFFFD"}, // surrogate
                                           BadUtf8Case{"\xE2\x82x", u"\uFFFDx"}));

TEST(SimUtf16, LoneSurrogateBecomesReplacementCharacter) {
    std::u16string s = u"a";
    s += char16_t(0xD800);
    s += u"b";
    // EF BF BD is U+FFFD in UTF-8, and the letters on both sides must survive.
    EXPECT_EQ(Utf16ToUtf8(s), "a\xEF\xBF\xBD"
                              "b");
}

} // namespace
