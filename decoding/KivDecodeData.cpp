// Data answers: a header "-noelts,all,mark,cc" with four numbers, a tab, then noelts
// elements "mask;data" separated by white space.
#include "decoding/KivDecoding.h"

#include "decoding/KivScanner.h"

#include <cstdint>

namespace {

// Whether count elements can fit in the code units from list to the end of the stored
// string: each takes at least three ("0;0") and all but the last need a separator after
// them, else the next number would run into the one before. A count beyond this is sure
// to fail in createObjectArray, so it is refused before its array is allocated.
bool ListCanHold(const OLECHAR* text, UINT length, const OLECHAR* list, LONG count) {
    std::uint64_t room = length - static_cast<std::uint64_t>(list - text);
    return 4u * static_cast<std::uint64_t>(count) - 1u <= room;
}

} // namespace

KivDecodeResult KivDecodeDataAnswer(const OLECHAR* text, UINT length,
                                    const KivRetrievalParams& entry, KivDataAnswer* answer) {
    KivDataAnswer a;
    a.mark = entry.mark; // the empty text leaves it as it was
    if (text && text[0] != 0) {
        int noelts = 0, all = 0;
        if (KivScan(text, OLESTR("-noelts,all,mark,cc %d,%d,%lu,%lu"), &noelts, &all, &a.mark,
                    &a.cc) < 4)
            return KivDecodeResult::NoDataHeader;
        a.noelts = noelts;
        a.all = all;
        if (a.noelts > 0) {
            const OLECHAR* tab = text;
            while (*tab != 0 && *tab != u'\t')
                ++tab;
            if (*tab == 0)
                return KivDecodeResult::NoElementList;
            a.list = tab + 1;
            a.listLength = length - static_cast<std::size_t>(a.list - text);
            a.count = entry.noOfElts == KivNoOfEltsHeaderOnly ? 0 : a.noelts;
            if (a.count > 0 && !ListCanHold(text, length, a.list, a.count))
                return KivDecodeResult::BadElementList;
        }
    }
    *answer = a;
    return KivDecodeResult::Decoded;
}

HRESULT createObjectArray(const OLECHAR* list, LONG count, KivUnitData* records,
                          std::size_t length) {
    return KivParseElementList(list, count, records, length).complete ? S_OK : E_FAIL;
}

void KivStoreRetrieval(const KivDataAnswer& answer, KivRetrievalParams* record) {
    record->mark = answer.mark;
    record->noOfElts = answer.noelts;
    record->bLast = answer.all;
    record->cursor.cursor[0] = answer.cc;
}
