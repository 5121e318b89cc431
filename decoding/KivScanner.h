// A scanf-style scanner over UTF-16 text, for the controller's answer texts.
//
// Directives, with the C library's meaning of each:
//   white space   matches any run of white space in the text, also none
//   %c            one code unit, stored through WCHAR*; white space is not skipped
//   %d  %u        optionally signed decimal number, stored through int* / unsigned int*
//   %ld %lu       the same, stored through LONG* / ULONG* (32 bits on every target)
//   %n            code units consumed so far, stored through int*; not counted
//   %%            a literal percent sign (after skipping white space)
//   other         a literal code unit, compared exactly
// Any other conversion ends the scan as a matching failure would.
//
// The result is the number of stored conversions (%n excluded), or -1 when the text ends
// before the first one is stored: 0 after a matching failure at the start.
//
// Two choices that the C library leaves open:
//   - A number beyond 32 bits wraps modulo 2^32 (as do its sign and the unsigned forms:
//     "-1" read by %u gives 0xFFFFFFFF). The data elements keep their low 8 bits only, so
//     wrapping keeps that rule exact for any digit string.
//   - White space is the six ASCII white-space characters: blank, \t, \n, \v, \f and \r.
//     No other code unit (U+00A0 included) counts as white space.
//
// The text ends at its first null code unit. The scanner reads only the code units that
// it consumes plus the one that stops each item, so its time follows the characters
// consumed, never the length of the rest of the text. A null text is the empty text; a
// null format scans nothing and gives 0.
#pragma once

#include <windows.h>

#include <cstdarg>

int KivScan(const WCHAR* text, const WCHAR* format, ...);
int KivScanV(const WCHAR* text, const WCHAR* format, va_list args);
