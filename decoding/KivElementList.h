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
// The text is a counted, terminated string like a BSTR: length code units, then a null at
// list[length] (an earlier null still ends it). The terminator lets the exact path read as
// the scanner does; the count lets the fast path read eight code units at a time without
// ever touching memory past the terminator. A null list is the empty text.
//
// The text is read in one forward pass and nothing is allocated: the time follows the
// characters consumed.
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

KivElementListResult KivParseElementList(const OLECHAR* list, std::size_t length, LONG count,
                                         KivUnitData* records) noexcept;
