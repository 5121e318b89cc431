#include "decoding/KivElementList.h"
#include "decoding/KivScanChars.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

using kivscan::ReadNumber;
using kivscan::SkipWhite;

// One element at p by the scanner's own rules; false, with p unmoved, when fewer than two
// numbers are read.
bool ParseExact(const OLECHAR*& p, std::uint32_t& mask, std::uint32_t& data) {
    const OLECHAR* q = SkipWhite(p);
    if (!ReadNumber(q, mask) || *q != u';')
        return false;
    q = SkipWhite(q + 1);
    if (!ReadNumber(q, data))
        return false;
    p = SkipWhite(q);
    return true;
}

// The fast path takes the common element, one to three digits, ';', one to three digits,
// from a window of eight code units, without a branch per code unit, and leaves every
// other shape to ParseExact. Its numbers cannot wrap and carry no sign, so its results
// are the exact path's. It comes in two forms: where 64-bit words are the machine's own,
// the window is read as two words of four 16-bit lanes (the first code unit in the lowest
// lane, so on little-endian machines); elsewhere, as on the 32-bit Windows target, whose
// 64-bit products and shifts take several instructions each, one code unit at a time.
constexpr std::ptrdiff_t kWindow = 8;
constexpr bool kWideWords = sizeof(void*) >= 8 && std::endian::native == std::endian::little;

// ---- the form in 64-bit words

constexpr std::uint64_t EachLane(std::uint64_t v) {
    return v * 0x0001000100010001ull;
}

// The top bit of each lane of x set where the code unit is not a decimal digit.
inline std::uint64_t NonDigitLanes(std::uint64_t x) {
    constexpr std::uint64_t kHigh = EachLane(0x8000);
    const std::uint64_t t = x ^ EachLane(u'0'); // a digit becomes its value, 0 to 9
    // With the top bit set no lane borrows from the next; it stays set where the low 15
    // bits are 10 or more.
    return (((t | kHigh) - EachLane(10)) | t) & kHigh;
}

// The value of the decimal number in the first n (1 to 3) lanes of x, all digits.
inline std::uint32_t NumberOf(std::uint64_t x, unsigned n) {
    // The digits' values right-aligned, so that lanes 0 to 3 hold the digits of weights
    // 1000, 100, 10 and 1; one product sums them into its top lane, as no lower lane of
    // it exceeds 999 and so none carries into the next.
    const std::uint64_t digits = (x & EachLane(0x000F)) << (16 * (4 - n));
    return static_cast<std::uint32_t>((digits * 0x03E80064000A0001ull) >> 48);
}

// The common element at p, as ParseFast.
inline bool ParseFastWide(const OLECHAR*& p, std::uint32_t& mask, std::uint32_t& data) {
    std::uint64_t first, second;
    std::memcpy(&first, p, sizeof(first));
    std::memcpy(&second, p + 4, sizeof(second));
    const std::uint64_t stopsFirst = NonDigitLanes(first);
    const std::uint64_t stopsSecond = NonDigitLanes(second);
    // A lane index is its bit index / 16; no stop in a word reads as lane 4 of it.
    const unsigned semicolon = static_cast<unsigned>(std::countr_zero(stopsFirst)) >> 4;
    const std::uint64_t laterFirst = stopsFirst & (stopsFirst - 1);
    const unsigned end = laterFirst != 0
                             ? static_cast<unsigned>(std::countr_zero(laterFirst)) >> 4
                             : 4u + (static_cast<unsigned>(std::countr_zero(stopsSecond)) >> 4);
    const unsigned dataDigits = end - semicolon - 1;
    if (semicolon - 1u > 2u || dataDigits - 1u > 2u || p[semicolon] != u';')
        return false;
    std::uint64_t dataLanes;
    std::memcpy(&dataLanes, p + semicolon + 1, sizeof(dataLanes));
    mask = NumberOf(first, semicolon);
    data = NumberOf(dataLanes, dataDigits);
    p = SkipWhite(p + end);
    return true;
}

// ---- the form in code units

// The value of the n (1 to 3) decimal digits at p.
inline std::uint32_t NumberOf(const OLECHAR* p, unsigned n) {
    const std::uint32_t d0 = p[0] - u'0', d1 = p[1] - u'0', d2 = p[2] - u'0';
    const std::uint32_t two = d0 * 10 + d1;
    return n == 1 ? d0 : n == 2 ? two : two * 10 + d2;
}

// The common element at p, as ParseFast.
inline bool ParseFastNarrow(const OLECHAR*& p, std::uint32_t& mask, std::uint32_t& data) {
    unsigned stops = 1u << kWindow; // no stop in the window reads as one just after it
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (unsigned k = 0; k < kWindow; ++k)
        stops |= static_cast<unsigned>(static_cast<unsigned>(p[k]) - u'0' > 9u) << k;
    const unsigned semicolon = static_cast<unsigned>(std::countr_zero(stops));
    const unsigned end = static_cast<unsigned>(std::countr_zero(stops & (stops - 1)));
    const unsigned dataDigits = end - semicolon - 1;
    if (semicolon - 1u > 2u || dataDigits - 1u > 2u || p[semicolon] != u';')
        return false;
    mask = NumberOf(p, semicolon);
    data = NumberOf(p + semicolon + 1, dataDigits);
    p = SkipWhite(p + end);
    return true;
}

// The common element at p, which has kWindow readable code units; false, with p unmoved,
// for any other shape. The first non-digit of the window must be the ';', the second ends
// the data.
template <bool Wide>
inline bool ParseFast(const OLECHAR*& p, std::uint32_t& mask, std::uint32_t& data) {
    if constexpr (Wide)
        return ParseFastWide(p, mask, data);
    else
        return ParseFastNarrow(p, mask, data);
}

template <bool Wide>
KivElementListResult Parse(const OLECHAR* list, LONG count, KivUnitData* records,
                           std::size_t length) noexcept {
    static const OLECHAR kEmpty[1] = {0};
    if (!list) {
        list = kEmpty;
        length = 0;
    }
    const OLECHAR* p = list;
    // Every code unit before known may be read, and known itself; once it stands on the
    // terminator, ended is set and it moves no more. Without the length, known moves on
    // over code units found not to be null.
    const bool given = length != KivLengthUnknown;
    const OLECHAR* known = given ? list + length : list;
    bool ended = given;
    for (LONG i = 0; i < count; ++i) {
        std::uint32_t mask = 0, data = 0;
        // What the exact path consumed holds no null.
        if (known < p)
            known = p;
        while (!ended && known - p < kWindow - 1) {
            if (*known == 0)
                ended = true;
            else
                ++known;
        }
        // The window may reach the terminator but never beyond it.
        const bool fast = known - p >= kWindow - 1 && ParseFast<Wide>(p, mask, data);
        if (!fast && !ParseExact(p, mask, data))
            return {false, i, static_cast<std::size_t>(p - list)};
        records[i].mask = static_cast<unsigned char>(mask & 0xFFu);
        records[i].data = static_cast<unsigned char>(data & 0xFFu);
    }
    return {true, count > 0 ? count : 0, static_cast<std::size_t>(p - list)};
}

} // namespace

KivElementListResult KivParseElementList(const OLECHAR* list, LONG count, KivUnitData* records,
                                         std::size_t length) noexcept {
    return Parse<kWideWords>(list, count, records, length);
}

KivElementListResult KivParseElementList(const OLECHAR* list, LONG count, KivUnitData* records,
                                         KivElementListForm form, std::size_t length) noexcept {
    if (form == KivElementListForm::Wide && std::endian::native == std::endian::little)
        return Parse<true>(list, count, records, length);
    return Parse<false>(list, count, records, length);
}
