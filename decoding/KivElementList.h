// The element list of a data answer: count elements "mask;data" separated by white space,
// decoded by a parser made for that one shape.
//
// Its results are exactly those of a loop of KivScan(p, "%u;%u\t%n", ...) that moves p on
// by the %n count after each element and stops at the first element that yields fewer
// than two numbers, on every text:
//   - white space (the scanner's six ASCII characters) may stand before each number and
//     after each element, and is consumed; none may stand between a mask and its ';';
//   - each number may carry a sign and wraps modulo 2^32; only its low 8 bits are stored;
//   - two elements need white space between them, else the next digits belong to the data
//     number before;
//   - the text ends at its first null code unit.
//
// The text is read up to its first null code unit and never beyond it; a null list is the
// empty text. The fast path reads eight code units at a time, so it must know that they
// are there: a caller that knows where the text's memory ends (the terminator of the BSTR
// that holds the list) passes its length, and the text is read once; without it, the
// parser finds the first null as it goes, looking one code unit further only when a window
// needs it, which reads the text a second time as a plain scan would. Either way nothing
// is allocated and the time follows the characters consumed.
#pragma once

#include <windows.h>

#include "KivIOUnit.h"

#include <cstddef>

struct KivElementListResult {
    // All count elements decoded (always so for a count of 0 or less).
    bool complete;
    // Elements decoded and stored: records[0] to records[decoded - 1]; the records after
    // them are not written. On failure, the index of the element that failed.
    LONG decoded;
    // Code units from list to where decoding stopped: behind the white space after the
    // last decoded element, which is also where the failed element began.
    std::size_t position;
};

// length: the code units from list to the text's terminator, so list[length] is a null
// and every code unit before it may be read (an earlier null still ends the text); or
// KivLengthUnknown.
constexpr std::size_t KivLengthUnknown = static_cast<std::size_t>(-1);

KivElementListResult KivParseElementList(const OLECHAR* list, LONG count, KivUnitData* records,
                                         std::size_t length = KivLengthUnknown) noexcept;

// The parser's fast path comes in two forms, in 64-bit words (on 64-bit little-endian
// machines) and in code units (elsewhere), and the call above uses the machine's own. This
// one runs the form named, so that the tests hold both to the scanner on every machine
// (on a big-endian machine Wide runs the form in code units).
enum class KivElementListForm { Wide, Narrow };
KivElementListResult KivParseElementList(const OLECHAR* list, LONG count, KivUnitData* records,
                                         KivElementListForm form,
                                         std::size_t length = KivLengthUnknown) noexcept;
