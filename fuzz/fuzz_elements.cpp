// The element-list parser, in both forms of its fast path and with the length of the text
// given or not, against the general scanner on arbitrary texts: the same elements, the
// same stop and the same position as a loop of KivScan(p, "%u;%u\t%n") that moves on by
// the %n count, and nothing written past the elements decoded. The text sits in a block of
// exactly its length and terminator, so a read beyond shows.
//
// Input: byte 0 holds the element count plus one in its low seven bits (-1 to 126); with
// its top bit set each further byte picks one code unit of a small alphabet of digits,
// separators, signs, a null and look-alikes, else the rest is UTF-16LE text.
#include "decoding/KivElementList.h"
#include "decoding/KivScanner.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

const char16_t kAlphabet[16] = {u'0', u'1', u'5', u'9', u';',   u'\t',  u' ',   u'\n',
                                u'+', u'-', u'x', 0,    0x8031, 0x0131, 0x803B, 0x8009};
constexpr unsigned char kUntouched = 0x7E;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const LONG count = static_cast<LONG>(data[0] & 0x7F) - 1;
    std::u16string text;
    if (data[0] & 0x80) {
        for (size_t i = 1; i < size; ++i)
            text.push_back(kAlphabet[data[i] & 0xF]);
    } else {
        text = KivFuzzUtf16(data + 1, size - 1);
    }
    std::unique_ptr<OLECHAR[]> block(new OLECHAR[text.size() + 1]);
    std::copy(text.begin(), text.end(), block.get());
    block[text.size()] = 0;

    const size_t slots = static_cast<size_t>(count > 0 ? count : 0) + 1;

    // The loop that the parser stands in for.
    std::vector<KivUnitData> scanned(slots, KivUnitData{kUntouched, kUntouched});
    const OLECHAR* p = block.get();
    LONG decoded = 0;
    bool complete = true;
    for (; decoded < count; ++decoded) {
        unsigned mask = 0, value = 0;
        int used = 0;
        if (KivScan(p, OLESTR("%u;%u\t%n"), &mask, &value, &used) < 2) {
            complete = false;
            break;
        }
        scanned[static_cast<size_t>(decoded)] = {static_cast<unsigned char>(mask & 0xFFu),
                                                 static_cast<unsigned char>(value & 0xFFu)};
        p += used;
    }
    // Both forms of the parser's fast path, told the text's length and not.
    for (int way = 0; way < 4; ++way) {
        const KivElementListForm form =
            way < 2 ? KivElementListForm::Wide : KivElementListForm::Narrow;
        const size_t length = way % 2 ? text.size() : KivLengthUnknown;
        std::vector<KivUnitData> parsed(slots, KivUnitData{kUntouched, kUntouched});
        KivElementListResult r =
            KivParseElementList(block.get(), count, parsed.data(), form, length);
        KIV_FUZZ_CHECK(r.complete == complete);
        KIV_FUZZ_CHECK(r.decoded == decoded);
        KIV_FUZZ_CHECK(r.position == static_cast<size_t>(p - block.get()));
        KIV_FUZZ_CHECK(r.position <= text.size());
        KIV_FUZZ_CHECK(std::memcmp(parsed.data(), scanned.data(), slots * sizeof(KivUnitData)) ==
                       0);
    }
    return 0;
}
