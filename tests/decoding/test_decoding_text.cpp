// The decoders as plain functions over text, without a unit object: the data answer's
// header and element list, which any element-list parser must decode alike, and the
// state answers' outcomes.
#include "decoding/KivDecoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reinterprets the pointer without copying, so the result is valid only while the string lives and
// is unchanged. The cast relies on OLECHAR being 16 bits wide, like char16_t.
const OLECHAR* Ole(const std::u16string& s) {
    return reinterpret_cast<const OLECHAR*>(s.c_str());
}

// An element list, the count asked for, and what it decodes to (or E_FAIL).
struct ListRow {
    const char* name;
    // Handed over from its first element, without the header and tab that precede the list in a
    // full data answer.
    std::u16string list;
    LONG count;
    HRESULT status;
    std::vector<std::pair<int, int>> records; // mask, data
};

// Each row pins one rule. In LowEightBits, 256 keeps 0, 511 and -1 both keep 255, and +7 keeps 7.
// In NoSeparator the second number takes both digits of 12, so the next element would have to
// start at a semicolon and fails.
const ListRow kLists[] = {
    {"TabsBetween", u"255;1\t15;8\t0;0", 3, S_OK, {{255, 1}, {15, 8}, {0, 0}}},
    {"AnyWhiteSpace", u"1;2 \r\n3; 4\v5;6", 3, S_OK, {{1, 2}, {3, 4}, {5, 6}}},
    {"LowEightBits", u"256;511\t-1;+7", 2, S_OK, {{0, 255}, {255, 7}}},
    {"RestNotRead", u"1;1\t2;2\tx", 2, S_OK, {{1, 1}, {2, 2}}},
    {"NothingAsked", u"", 0, S_OK, {}},
    {"NegativeCount", u"garbage", -5, S_OK, {}},
    {"TooShort", u"1;1", 2, E_FAIL, {}},
    {"BlankBeforeSemicolon", u"1 ;1", 1, E_FAIL, {}},
    {"NoSeparator", u"1;12;2", 2, E_FAIL, {}},
    {"Letter", u"1;1\tx;1", 2, E_FAIL, {}},
};

class ElementList : public ::testing::TestWithParam<ListRow> {};

} // namespace

TEST_P(ElementList, DecodesInOnePass) {
    const ListRow& r = GetParam();
    // Without the length of the text, and with it as UnpackData knows it.
    for (bool lengthGiven : {false, true}) {
        SCOPED_TRACE(lengthGiven ? "length given" : "length found");
        // A negative count must become zero before the cast, which would otherwise ask for an
        // enormous vector.
        std::vector<KivUnitData> records(r.count > 0 ? static_cast<size_t>(r.count) : 0u);
        EXPECT_EQ(createObjectArray(Ole(r.list), r.count, records.data(),
                                    lengthGiven ? r.list.size() : KivLengthUnknown),
                  r.status);
        // A failed row stops here: what the records hold after E_FAIL is not checked.
        if (r.status != S_OK)
            continue;
        // Fatal on mismatch, because the loop below indexes both vectors by the size of the first.
        ASSERT_EQ(records.size(), r.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].mask, r.records[i].first) << i;
            EXPECT_EQ(records[i].data, r.records[i].second) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ElementList, ::testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataAnswer, HeaderElementListAndRecord) {
    KivRetrievalParams entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.mark = 9;
    entry.noOfElts = 3;
    // A marker in the second cursor slot, to show later that storing the answer replaces only the
    // first.
    entry.cursor.cursor[1] = 0x11;
    // The stray " x" after the fourth number shows that the list begins after the tab, not
    // straight after the header.
    const std::u16string text = u"-noelts,all,mark,cc 3,0,12,4 x\t255;1\t15;8\t0;0";
    KivDataAnswer a;
    ASSERT_EQ(KivDecodeDataAnswer(Ole(text), UINT(text.size()), entry, &a),
              KivDecodeResult::Decoded);
    EXPECT_EQ(a.noelts, 3);
    EXPECT_EQ(a.all, 0);
    EXPECT_EQ(a.mark, 12u);
    EXPECT_EQ(a.cc, 4u);
    EXPECT_EQ(a.count, 3);
    // The list is a pointer into the caller's text, not a copy. The tab is at index 30 of 45 code
    // units, so the list starts at 31 and is 14 long.
    EXPECT_EQ(a.list, Ole(text) + text.find(u'\t') + 1);
    EXPECT_EQ(a.listLength, text.size() - (text.find(u'\t') + 1));
    // Storing moves the mark from 9 to 12 and puts cc into the first cursor slot.
    KivStoreRetrieval(a, &entry);
    EXPECT_EQ(entry.mark, 12u);
    EXPECT_EQ(entry.noOfElts, 3);
    EXPECT_EQ(entry.bLast, 0);
    EXPECT_EQ(entry.cursor.cursor[0], 4u);
    EXPECT_EQ(entry.cursor.cursor[1], 0x11u);

    // the header alone: no element is to be decoded, the tab is still needed
    entry.noOfElts = KivNoOfEltsHeaderOnly;
    ASSERT_EQ(KivDecodeDataAnswer(Ole(text), UINT(text.size()), entry, &a),
              KivDecodeResult::Decoded);
    EXPECT_EQ(a.count, 0);
    // The element count still reports the header's 3, although none is to be decoded.
    EXPECT_EQ(a.noelts, 3);

    // the empty answer (and a null text) keeps the entry's mark
    entry.mark = 5;
    for (const OLECHAR* empty :
         {reinterpret_cast<const OLECHAR*>(u""), static_cast<const OLECHAR*>(nullptr)}) {
        // The answer object is reused and still holds mark 12 and all 0, so the 5 and 1 expected
        // below must come from this call.
        ASSERT_EQ(KivDecodeDataAnswer(empty, 0, entry, &a), KivDecodeResult::Decoded);
        EXPECT_EQ(a.mark, 5u);
        EXPECT_EQ(a.all, 1);
        EXPECT_EQ(a.count, 0);
    }
}

TEST(DataAnswer, RefusalsWriteNothing) {
    KivRetrievalParams entry;
    std::memset(&entry, 0, sizeof(entry));
    struct Row {
        std::u16string text;
        KivDecodeResult result;
    };
    // In order: a header with three numbers instead of four, a blank before the header, and a list
    // set off by a blank where a tab is needed.
    const Row rows[] = {
        {u"-noelts,all,mark,cc 3,0,12", KivDecodeResult::NoDataHeader},
        {u" -noelts,all,mark,cc 0,1,0,0", KivDecodeResult::NoDataHeader},
        {u"-noelts,all,mark,cc 2,0,1,1 1;1 2;2", KivDecodeResult::NoElementList},
        // a count the stored text cannot hold is refused before anything is parsed
        {u"-noelts,all,mark,cc 1000000,0,0,0\t0;0", KivDecodeResult::BadElementList},
    };
    for (const Row& r : rows) {
        KivDataAnswer a;
        // A marker found neither in the entry nor in any row's text, so any write to the mark
        // would show.
        a.mark = 77;
        EXPECT_EQ(KivDecodeDataAnswer(Ole(r.text), UINT(r.text.size()), entry, &a), r.result)
            << std::string(r.text.begin(), r.text.end());
        EXPECT_EQ(a.mark, 77u);
    }
}

// The variables carry over from call to call, so the order matters: the last checks rely on what
// the earlier successful decode stored.
TEST(StateAnswer, OutcomesAndWhatIsWritten) {
    KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
    ULONG count = 0;
    EXPECT_EQ(KivDecodeProperties(Ole(u"-Value b/f"), &l, &p), KivDecodeResult::Decoded);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled);
    EXPECT_EQ(p, IOUnitPhysicalState_Unconfigured);
    EXPECT_EQ(KivDecodeStateAndBitValueChange(Ole(u"-Value u/r/-1"), &l, &p, &count),
              KivDecodeResult::Decoded);
    // The count is unsigned, so -1 arrives as all 32 bits set.
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_EQ(KivDecodeState(Ole(u"-Value "), &l), KivDecodeResult::StateTooShort);
    EXPECT_EQ(KivDecodeProperties(nullptr, &l, &p), KivDecodeResult::NoValuePrefix);
    count = 3;
    // The letter b would have given Disabled, as in the first call, so Enabled surviving from the
    // u answer proves the missing count stopped the state from being written too.
    EXPECT_EQ(KivDecodeStateAndBitValueChange(Ole(u"-Value b/d"), &l, &p, &count),
              KivDecodeResult::StateTooShort);
    EXPECT_EQ(l, IOUnitLogicalState_Enabled) << "a refusal writes nothing";
    EXPECT_EQ(count, 3u);
}
