// Checking data records in tests: KivUnitData compared and printed, retrieval records
// preset to markers and compared whole, enumerators read to their end.
#pragma once

#include <gtest/gtest.h>

#include "KivIOUnit.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

inline bool operator==(const KivUnitData& a, const KivUnitData& b) {
    return a.mask == b.mask && a.data == b.data;
}
inline void PrintTo(const KivUnitData& d, std::ostream* os) {
    *os << '{' << int(d.mask) << ';' << int(d.data) << '}';
}

// Cursor words 2 to 4 are never written: preset, they must keep these values.
constexpr ULONG kKivCursorWord2 = 0xA2A2A2A2u, kKivCursorWord3 = 0xA3A3A3A3u,
                kKivCursorWord4 = 0xA4A4A4A4u;

inline KivRetrievalParams KivRecord(ULONG mark, LONG noOfElts, LONG bLast = 0, ULONG cc = 0) {
    KivRetrievalParams r;
    std::memset(&r, 0, sizeof(r));
    r.mark = mark;
    r.cursor.cursor[0] = cc;
    r.cursor.cursor[1] = kKivCursorWord2;
    r.cursor.cursor[2] = kKivCursorWord3;
    r.cursor.cursor[3] = kKivCursorWord4;
    r.noOfElts = noOfElts;
    r.bLast = bLast;
    return r;
}

inline ::testing::AssertionResult KivSameRecord(const KivRetrievalParams& got,
                                                const KivRetrievalParams& want) {
    if (std::memcmp(&got, &want, sizeof(got)) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "record {mark " << got.mark << ", cursor " << got.cursor.cursor[0] << ' ' << std::hex
           << got.cursor.cursor[1] << ' ' << got.cursor.cursor[2] << ' ' << got.cursor.cursor[3]
           << std::dec << ", noOfElts " << got.noOfElts << ", bLast " << got.bLast
           << "} expected {mark " << want.mark << ", cursor " << want.cursor.cursor[0]
           << ", noOfElts " << want.noOfElts << ", bLast " << want.bLast << "}";
}

// Reads to the end; an enumerator that is filled ends with S_FALSE.
inline std::vector<KivUnitData> KivReadAll(IEnumKivUnitData* e) {
    std::vector<KivUnitData> out;
    if (!e) {
        ADD_FAILURE() << "no enumerator";
        return out;
    }
    KivUnitData d;
    HRESULT hr;
    while ((hr = e->RemNext(1, &d, nullptr)) == S_OK && out.size() < 100000)
        out.push_back(d);
    EXPECT_EQ(hr, S_FALSE) << "how the enumerator ends";
    return out;
}

// An out-pointer's value before the call, which a call that must not write it keeps.
inline IEnumKivUnitData* const kKivUntouched =
    reinterpret_cast<IEnumKivUnitData*>(static_cast<uintptr_t>(0x10));
