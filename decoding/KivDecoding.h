// The controller's answer texts read into plain values: state answers, data answers and
// their element lists, configuration answers.
//
// These functions know nothing of the unit object. The unit checks the VARIANT, its own
// out-pointers and its bound state, calls them on the answer's text, and turns every
// refusal into its own message and location tag:
//
//   KivDataAnswer answer;
//   switch (KivDecodeDataAnswer(text, SysStringLen(bstr), *pRetPar, &answer)) { ... }
//   if (FAILED(createObjectArray(answer.list, answer.count, records, answer.listLength)))
//       ...report...
//
// Every text is read up to its first null code unit; a null text is the empty text. No
// function writes an output when it refuses a text, and none allocates but
// KivDecodeConfiguration.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include "KivIOUnit.h"
#include "decoding/KivElementList.h"

#include <cstddef>

// Why a text was refused, one value per message the unit reports.
enum class KivDecodeResult {
    Decoded,
    NoValuePrefix,  // a state answer that does not begin with "-Value "
    StateTooShort,  // a state answer that ends before the letters, "/" or count it needs
    NoDataHeader,   // a data answer without its header and four numbers
    NoElementList,  // a data answer that announces elements and has no tab before them
    BadElementList, // an element list that ends early or breaks the "mask;data" form
};

// ---------------------------------------------------------------------------------------
// State answers: "-Value ", the logical-state letter, "/", the physical-state letter, and
// for the bit-value form "/" and a signed decimal count. Letters outside the tables give
// the Unknown members; what follows the last item read is ignored.

KivDecodeResult KivDecodeProperties(const OLECHAR* text, KivIOUnitLogicalState* logical,
                                    KivIOUnitPhysicalState* physical);
KivDecodeResult KivDecodeState(const OLECHAR* text, KivIOUnitLogicalState* logical);
// Both states and the count: the count is read as a signed number and kept as its 32-bit
// pattern ("-1" gives 0xFFFFFFFF).
KivDecodeResult KivDecodeStateAndBitValueChange(const OLECHAR* text, KivIOUnitLogicalState* logical,
                                                KivIOUnitPhysicalState* physical,
                                                ULONG* bitValueChangeCount);

// ---------------------------------------------------------------------------------------
// Data answers: the header "-noelts,all,mark,cc %d,%d,%lu,%lu" at the first code unit,
// the first tab of the text, then the element list, noelts elements "mask;data"
// separated by white space.

// The caller's noOfElts on entry that asks for the header alone: with it, a positive
// noelts decodes no element (the tab is still required).
constexpr LONG KivNoOfEltsHeaderOnly = -3;

struct KivDataAnswer {
    // The header's four numbers; for the empty text noelts 0, all 1, the entry's mark, cc 0.
    LONG noelts = 0; // goes to noOfElts; also 0 or negative
    LONG all = 1;    // goes to bLast
    ULONG mark = 0;  // goes to mark
    ULONG cc = 0;    // goes to the first cursor word
    // The element list: its first code unit (just after the first tab), the code units
    // from there to the text's terminator, and how many elements to decode from it. count
    // is 0 and list may be null when there are none.
    const OLECHAR* list = nullptr;
    std::size_t listLength = 0;
    LONG count = 0;
};

// Reads the header of a data answer and finds its element list. length is the stored
// length of the text (SysStringLen), which bounds how many elements it can hold: a count
// that cannot fit is refused as BadElementList here, before an array is made for it.
// entry is the caller's retrieval record as it came in.
KivDecodeResult KivDecodeDataAnswer(const OLECHAR* text, UINT length,
                                    const KivRetrievalParams& entry, KivDataAnswer* answer);

// The element list parser: decodes count elements from list into records (count records,
// zeroed by the caller), each parse starting where the one before stopped, so the text is
// read once. Only the low 8 bits of each number are kept. S_OK, or E_FAIL when the list
// ends early or an element breaks its form (the records are then the caller's to drop).
// A count of 0 or less reads nothing. length, where the caller knows it, is the code units
// from list to the text's terminator (the answer's listLength), which spares the parser
// looking for the terminator as it goes (KivElementList.h).
HRESULT createObjectArray(const OLECHAR* list, LONG count, KivUnitData* records,
                          std::size_t length = KivLengthUnknown);

// What a decoded answer leaves in the caller's retrieval record: mark, noOfElts, bLast
// and the first cursor word; the other three cursor words are never touched.
void KivStoreRetrieval(const KivDataAnswer& answer, KivRetrievalParams* record);

// ---------------------------------------------------------------------------------------
// Configuration answers: the text is handed on as it stands.

// A new BSTR with the text up to its first null (null for a null text). E_OUTOFMEMORY,
// with null stored, when the copy cannot be made.
HRESULT KivDecodeConfiguration(const OLECHAR* text, BSTR* xml);
