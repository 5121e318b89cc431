// What kivio prints: texts converted for the terminal, names of statuses and states,
// the configuration XML laid out, times, JSON and CSV lines, and the one lock that keeps
// lines from two threads (the caller and the event delivery) apart.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KivIOUnit.h"

// The status of a wait that ran out of time, the one the controller access component
// reports for a request that timed out.
inline const HRESULT kKivioTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// UTF-16 (up to the first null) as UTF-8; a null BSTR is the empty text. Unpaired
// surrogates become U+FFFD.
std::string KivioUtf8(const OLECHAR* text);
std::string KivioUtf8(const OLECHAR* text, size_t length);
// UTF-8 as a new BSTR (null when out of memory). Ill-formed bytes become U+FFFD.
BSTR KivioBstr(const std::string& utf8);

// "0x80004004"
std::string KivioHex(uint32_t value, int digits = 8);
// The symbolic name of a status ("E_ABORT"), or "unknown status".
std::string KivioStatusName(HRESULT hr);

std::string KivioLogicalName(KivIOUnitLogicalState s);
std::string KivioPhysicalName(KivIOUnitPhysicalState s);

// Eight characters, the most significant bit first.
std::string KivioBits(uint8_t value);

// Decimal or 0x hexadecimal, nothing else, within [0, max].
std::optional<uint32_t> KivioParseNumber(const std::string& text, uint32_t max);

// One element per line, indented by nesting depth, two blanks a level. Text outside tags
// is kept (trimmed); comments, declarations and CDATA stay as they are.
std::string KivioPrettyXml(const std::string& xml);

// printf into a string (up to 1023 characters).
std::string KivioPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whole lines to standard output or standard error, one writer at a time. A failed write
// to standard output ends the process at once: 141 (as SIGPIPE would) for a pipe that
// nobody reads any more, 1 with a message for anything else (a full disk).
void KivioOut(const std::string& line);
void KivioErr(const std::string& line);
// Text as it is, no line end added.
void KivioOutRaw(const std::string& text);
// Ends the process as a failed write to standard output does (when its reader is gone).
[[noreturn]] void KivioOutputGone();

// The kivio command whose output this is; every JSON line names it.
void KivioSetCommand(const std::string& command);
// One JSON line: the fields with "kind" and "command" added.
void KivioPrintJson(const char* kind, nlohmann::json fields);
std::string KivioJsonText(const nlohmann::json& j);

// One CSV record (RFC 4180: fields with a comma, quote or line end are quoted).
void KivioPrintCsv(const std::vector<std::string>& fields);

// Milliseconds since 1970 (UTC).
int64_t KivioNowMs();
int64_t KivioFileTimeMs(const FILETIME& t);
// ISO 8601 with milliseconds and zone: "2026-12-24T10:23:47.555Z" in UTC, else local time
// with its offset ("2026-12-24T11:23:47.555+01:00").
std::string KivioIsoTime(int64_t unixMs, bool utc);

// An error text without the location trail that the component appends
// ("Init failed to connect:KivIOUnitImpl[149]; " is "Init failed to connect").
std::string KivioStripTrail(const std::string& text);
