// The element-list parser against the general scanner: on every text, the same elements,
// the same stop and the same position as a loop of KivScan(p, "%u;%u\t%n") that moves on
// by the %n count; on POSIX the C library's sscanf under the same loop agrees on every
// row within 32 bits. Each text is handed over in a heap block of exactly its length and
// terminator, so a read past the terminator shows under AddressSanitizer.
#include "decoding/KivElementList.h"
#include "decoding/KivScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr unsigned char kUntouched = 0x7E;

struct Outcome {
    bool complete = false;
    LONG decoded = 0;
    std::size_t position = 0;
    std::vector<KivUnitData> records; // the decoded ones, then those left untouched
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.complete == b.complete && a.decoded == b.decoded && a.position == b.position &&
           a.records.size() == b.records.size() &&
           std::equal(a.records.begin(), a.records.end(), b.records.begin(),
                      [](const KivUnitData& x, const KivUnitData& y) {
                          return x.mask == y.mask && x.data == y.data;
                      });
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << (o.complete ? "complete" : "stopped") << ", decoded " << o.decoded << ", position "
       << o.position << ", records";
    for (const KivUnitData& r : o.records)
        os << ' ' << int(r.mask) << ';' << int(r.data);
    return os;
}

std::vector<KivUnitData> Untouched(LONG count) {
    return std::vector<KivUnitData>(static_cast<std::size_t>(std::max<LONG>(count, 0)),
                                    KivUnitData{kUntouched, kUntouched});
}

// The parser's ways of running, each held to the same results: the two forms of its fast
// path, each told the text's length or finding the terminator itself.
struct Way {
    KivElementListForm form;
    bool lengthGiven;
};
constexpr Way kWays[] = {{KivElementListForm::Wide, true},
                         {KivElementListForm::Wide, false},
                         {KivElementListForm::Narrow, true},
                         {KivElementListForm::Narrow, false}};

std::string NameOf(const Way& way) {
    return std::string(way.form == KivElementListForm::Wide ? "in 64-bit words" : "in code units") +
           (way.lengthGiven ? ", length given" : ", length found");
}

Outcome ByParser(const std::u16string& text, LONG count, const Way& way) {
    // Exactly the text and its terminator, nothing readable behind.
    std::unique_ptr<OLECHAR[]> block(new OLECHAR[text.size() + 1]);
    std::copy(text.begin(), text.end(), block.get());
    block[text.size()] = 0;
    Outcome o;
    o.records = Untouched(count);
    KivElementListResult r = KivParseElementList(block.get(), count, o.records.data(), way.form,
                                                 way.lengthGiven ? text.size() : KivLengthUnknown);
    o.complete = r.complete;
    o.decoded = r.decoded;
    o.position = r.position;
    return o;
}

// The loop the parser replaces, with the scan function given: scan(p, &mask, &data, &used).
template <class Char, class Scan>
Outcome ByLoop(const std::basic_string<Char>& text, LONG count, const Scan& scan) {
    Outcome o;
    o.records = Untouched(count);
    const Char* p = text.c_str();
    for (LONG i = 0; i < count; ++i) {
        unsigned mask = 0, data = 0;
        int used = 0;
        if (scan(p, &mask, &data, &used) < 2) {
            o.decoded = i;
            o.position = static_cast<std::size_t>(p - text.c_str());
            return o;
        }
        o.records[static_cast<std::size_t>(i)] = {static_cast<unsigned char>(mask & 0xFFu),
                                                  static_cast<unsigned char>(data & 0xFFu)};
        p += used;
    }
    o.complete = true;
    o.decoded = std::max<LONG>(count, 0);
    o.position = static_cast<std::size_t>(p - text.c_str());
    return o;
}

Outcome ByScanner(const std::u16string& text, LONG count) {
    std::basic_string<WCHAR> wide(text.begin(), text.end());
    return ByLoop(wide, count, [](const WCHAR* p, unsigned* m, unsigned* d, int* n) {
        return KivScan(p, OLESTR("%u;%u\t%n"), m, d, n);
    });
}

#if !defined(_WIN32)
// Whether the C library's answer is fixed: ASCII, no null inside, no number beyond 32 bits
// (nine digits never are).
bool CLibraryAgrees(const std::u16string& text) {
    std::size_t run = 0;
    for (char16_t c : text) {
        if (c == 0 || c >= 0x80)
            return false;
        run = c >= u'0' && c <= u'9' ? run + 1 : 0;
        if (run > 9)
            return false;
    }
    return true;
}

Outcome ByCLibrary(const std::u16string& text, LONG count) {
    std::string narrow(text.begin(), text.end());
    return ByLoop(narrow, count, [](const char* p, unsigned* m, unsigned* d, int* n) {
        return std::sscanf(p, "%u;%u\t%n", m, d, n);
    });
}
#endif

struct Row {
    const char* name;
    std::u16string text;
    LONG count;
    bool complete;
    LONG decoded; // the recorded result; the rest is the scanner's to say
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.name;
}

// clang-format off
const Row kRows[] = {
    {"worked example", u"255;1\t15;8\t0;0", 3, true, 3},
    {"fewer wanted than there are", u"255;1\t15;8\t0;0", 2, true, 2},
    {"count zero reads nothing", u"x", 0, true, 0},
    {"negative count reads nothing", u"x", -5, true, 0},
    {"short list", u"1;2\t", 2, false, 1},
    {"empty text", u"", 1, false, 0},
    {"only white space", u" \t\r\n", 1, false, 0},
    {"blank after the semicolon", u"1; 2\t3;\t4", 2, true, 2},
    {"blank before the semicolon", u"1 ;2", 1, false, 0},
    {"any white space separates", u"1;2 3;4\n5;6\r\n7;8\v9;10\f11;12", 6, true, 6},
    {"leading white space", u" \t\n1;2", 1, true, 1},
    {"no separator: next digits join the data", u"1;23;4", 2, false, 1},
    {"semicolon after data", u"1;2;3", 2, false, 1},
    {"trailing text after the last element", u"1;2\tend", 1, true, 1},
    {"trailing text where an element is due", u"1;2\tend", 2, false, 1},
    {"signs", u"+1;-1\t-0;+0\t-255;+256", 3, true, 3},
    {"lone sign before mask", u"-;1", 1, false, 0},
    {"lone sign before data", u"1;-\t2;3", 1, false, 0},
    {"sign then blank", u"1;+ 2", 1, false, 0},
    {"double sign", u"--1;2", 1, false, 0},
    {"missing mask", u";1", 1, false, 0},
    {"missing data", u"1;", 1, false, 0},
    {"letter for mask", u"a;1", 1, false, 0},
    {"hex is digits then a letter", u"0x1;2", 1, false, 0},
    {"low eight bits kept", u"256;511\t65535;65792", 2, true, 2},
    {"largest 32-bit values", u"4294967295;4294967295", 1, true, 1},
    {"four and more digits", u"0001;0002\t1234;56789\t000000000000000000000007;8", 3, true, 3},
    {"three digits each, exactly a window", u"123;456\t", 1, true, 1},
    {"digits running to the terminator", u"123;456", 1, true, 1},
    {"window ending inside a long number", u"1;2\t3;456789", 2, true, 2},
};

// Texts where the C library's answer is open or differs in kind: numbers beyond 32 bits
// (the scanner wraps), code units beyond ASCII, nulls inside the text.
const Row kScannerOnlyRows[] = {
    {"null ends the text", u"1;2\0 3;4"s, 2, false, 1},
    {"null inside an element", u"12\0;3;4\t5;6"s, 1, false, 0},
    {"null right after the semicolon", u"1;\0" u"2\t3;4\t5;6"s, 1, false, 0},
    {"non-ASCII white space is not white space", u"1;2\u00A03;4", 2, false, 1},
    {"fullwidth digit is no digit", u"\uFF11;2\t3;4\t5;6", 1, false, 0},
    {"digit with a high bit is no digit", u"\u8031;2\t3;4\t5;6", 1, false, 0},
    {"digit plus 256 is no digit", u"1;\u01322\t3;4\t5;6", 1, false, 0},
    {"semicolon with a high bit is no semicolon", u"1\u803B2\t3;4\t5;6", 1, false, 0},
    {"tab with a high bit is no white space", u"1;2\u80093;4\t5;6\t", 2, false, 1},
    {"wrap beyond 32 bits", u"4294967296;4294967297\t-4294967295;8589934847", 2, true, 2},
    {"wrap far beyond 64 bits", u"99999999999999999999;100000000000000000000000000000000511", 1, true, 1},
};
// clang-format on

class ElementListTable : public testing::TestWithParam<Row> {};

TEST_P(ElementListTable, DecodesAsTheScannerDoes) {
    const Row& row = GetParam();
    for (const Way& way : kWays) {
        SCOPED_TRACE(NameOf(way));
        Outcome parsed = ByParser(row.text, row.count, way);
        EXPECT_EQ(parsed, ByScanner(row.text, row.count));
        EXPECT_EQ(parsed.complete, row.complete);
        EXPECT_EQ(parsed.decoded, row.decoded);
    }
}

// The parser as the decoder calls it runs the machine's own form.
TEST(ElementList, PlainCallDecodes) {
    const std::u16string text = u"255;1\t15;8\t0;0\t";
    KivUnitData records[3] = {};
    KivElementListResult r =
        KivParseElementList(reinterpret_cast<const OLECHAR*>(text.c_str()), 3, records);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.position, text.size());
    EXPECT_EQ(records[1].mask, 15);
    EXPECT_EQ(records[1].data, 8);
}

INSTANTIATE_TEST_SUITE_P(Rows, ElementListTable, testing::ValuesIn(kRows));
INSTANTIATE_TEST_SUITE_P(ScannerOnlyRows, ElementListTable, testing::ValuesIn(kScannerOnlyRows));

#if !defined(_WIN32)
class ElementListCLibrary : public testing::TestWithParam<Row> {};

TEST_P(ElementListCLibrary, AgreesWithTheCLibrary) {
    const Row& row = GetParam();
    for (const Way& way : kWays)
        EXPECT_EQ(ByParser(row.text, row.count, way), ByCLibrary(row.text, row.count))
            << NameOf(way);
}

INSTANTIATE_TEST_SUITE_P(Rows, ElementListCLibrary, testing::ValuesIn(kRows));
#endif

// Code units that sit at the edges of the rules: digits, the separators, signs, a null,
// and look-alikes that differ only in the bits a wide read might lose.
const char16_t kAlphabet[] = {u'0', u'9', u';',   u'\t',  u' ',   u'-',
                              u'x', 0,    0x8039, 0x0139, 0x803B, 0x8020};

// Every text of up to five code units from the alphabet, between a valid element before
// and a run of valid ones after, so that the window of the fast path meets each shape at
// every offset and near the terminator.
TEST(ElementList, AgreesWithTheScannerOnEveryShortShape) {
    const std::size_t letters = sizeof(kAlphabet) / sizeof(kAlphabet[0]);
    const std::u16string tails[] = {u"", u"\t7;7", u"\t1;2\t33;44\t255;0\t"};
    std::vector<std::size_t> digits;
    long checked = 0;
    for (std::size_t length = 0; length <= 5; ++length) {
        digits.assign(length, 0);
        for (;;) {
            std::u16string middle;
            for (std::size_t d : digits)
                middle.push_back(kAlphabet[d]);
            for (const std::u16string& tail : tails) {
                for (const std::u16string& text : {middle + tail, u"12;3 " + middle + tail}) {
                    const LONG count = 4;
                    const Outcome scanned = ByScanner(text, count);
                    for (const Way& way : kWays)
                        ASSERT_EQ(ByParser(text, count, way), scanned)
                            << NameOf(way) << ", text of " << text.size() << " code units, shape "
                            << checked;
                    ++checked;
                }
            }
            std::size_t k = 0;
            while (k < length && ++digits[k] == letters)
                digits[k++] = 0;
            if (k == length)
                break;
        }
    }
    EXPECT_GT(checked, 1000000);
}

// Longer texts of elements with random widths, signs, white space and faults.
TEST(ElementList, AgreesWithTheScannerOnRandomLists) {
    std::mt19937 random(19);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    auto number = [&] {
        std::u16string s;
        unsigned shape = pick(20);
        if (shape == 0)
            s += pick(2) ? u'-' : u'+';
        unsigned width = shape == 1 ? 4 + pick(20) : 1 + pick(3);
        for (unsigned i = 0; i < width; ++i)
            s.push_back(static_cast<char16_t>(u'0' + pick(10)));
        return s;
    };
    const std::u16string whites[] = {u"\t", u" ", u"\r\n", u"\t\t", u""};
    for (int round = 0; round < 20000; ++round) {
        std::u16string text;
        const unsigned elements = pick(12);
        for (unsigned e = 0; e < elements; ++e) {
            if (pick(30) == 0)
                text += whites[pick(5)];
            text += number();
            if (pick(40) == 0)
                text += u' ';
            text += pick(60) ? u';' : u',';
            if (pick(30) == 0)
                text += whites[pick(5)];
            text += number();
            text += pick(25) ? whites[pick(4)] : whites[pick(5)];
            if (pick(80) == 0)
                text.push_back(static_cast<char16_t>(pick(2) ? 0 : 0x8030 + pick(10)));
        }
        const LONG count = static_cast<LONG>(pick(14));
        const Outcome scanned = ByScanner(text, count);
        for (const Way& way : kWays) {
            const Outcome parsed = ByParser(text, count, way);
            ASSERT_EQ(parsed, scanned) << NameOf(way) << ", round " << round;
#if !defined(_WIN32)
            if (CLibraryAgrees(text)) {
                ASSERT_EQ(parsed, ByCLibrary(text, count)) << NameOf(way) << ", round " << round;
            }
#endif
        }
    }
}

TEST(ElementList, NullListIsTheEmptyText) {
    KivUnitData record{kUntouched, kUntouched};
    for (const Way& way : kWays) {
        KivElementListResult r = KivParseElementList(nullptr, 1, &record, way.form);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.decoded, 0);
        EXPECT_EQ(r.position, 0u);
        EXPECT_EQ(record.mask, kUntouched);
        r = KivParseElementList(nullptr, 0, nullptr, way.form, 0);
        EXPECT_TRUE(r.complete);
    }
}

} // namespace
