/*
 * Turns kivio's values into text and puts that text on standard output. The converters cover UTF-8
 * and UTF-16, status and state names, numbers, XML, JSON, CSV and times. Output lines go through
 * KivioOut or KivioOutRaw to WriteOut, which flushes each write and ends the process when one
 * fails. One lock covers these and KivioErr, so lines from the event threads and the main thread
 * do not mix.
 */
#include "tools/kivio/KivioOutput.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/kivio/KivioEnv.h"

namespace {

std::mutex g_outLock;
// Written and read without a lock, so it has to be set before another thread prints JSON.
std::string g_command;

// Lock held. A write that fails ends the process now: another thread may be printing
// events, and nothing it could still print would reach anyone.
void WriteOut(const char* data, size_t size) {
    // Cleared so that an older error is not blamed for this write; if it is still 0 after a
    // failure, the message just says "write failed".
    errno = 0;
    bool ok = std::fwrite(data, 1, size, stdout) == size;
    // Flushing each time shows a failure at once and gives a reader on a pipe every line as it is
    // printed. The flush stands before "&& ok" so that it runs even after a short write.
    ok = std::fflush(stdout) == 0 && ok;
    if (ok)
        return;
    int error = errno;
    // 141 is 128 + 13, what a shell reports for a process ended by SIGPIPE. _Exit runs no
    // destructors or exit handlers, which other threads might still depend on.
    if (KivioBrokenPipe(error))
        std::_Exit(141);
    std::string line = std::string("kivio: cannot write to standard output: ") +
                       (error ? std::strerror(error) : "write failed") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. An era is 400 years, or 146097 days. For 1970-01-01 this gives year 1969,
    // era 4, day 306 of the year and day 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// The same steps backwards: day 0 becomes 719468, era 4 with day 135080, year 369 of the era and
// day 306, which is month index 10 from March, so January 1. The last line adds the year back for
// January and February.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Rounds towards minus infinity where "/" rounds towards zero: -1 by 1000 gives -1, not 0. Times
// before 1970 need this.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Encodes one code point and checks nothing, so the caller has to keep surrogates out. U+20AC
// becomes E2 82 AC.
void Append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

std::string KivioUtf8(const OLECHAR* text) {
    if (!text)
        return {};
    size_t n = 0;
    while (text[n])
        ++n;
    return KivioUtf8(text, n);
}

std::string KivioUtf8(const OLECHAR* text, size_t length) {
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    // Stops at a zero unit even before `length` is reached.
    for (size_t i = 0; i < length && text[i]; ++i) {
        uint32_t c = uint16_t(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && uint16_t(text[i + 1]) >= 0xDC00 &&
            uint16_t(text[i + 1]) <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step skips the low half, which is already used.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair on its own has no UTF-8 form, so the replacement character stands in for
            // it.
            c = 0xFFFD;
        }
        Append(out, c);
    }
    return out;
}

// The caller owns the returned string and has to free it or attach it to an owner. Invalid input
// does not fail the conversion but turns into replacement characters.
BSTR KivioBstr(const std::string& utf8) {
    std::vector<OLECHAR> units;
    units.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0xFFFD;
        // The lead byte gives the length; 0 marks a byte that cannot begin a sequence, such as a
        // continuation byte.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= utf8.size();
        if (ok) {
            cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (size_t k = 1; k < len && ok; ++k) {
                unsigned char c = static_cast<unsigned char>(utf8[i + k]);
                ok = (c & 0xC0) == 0x80;
                cp = (cp << 6) | (c & 0x3F);
            }
            // The smallest code point for each length, to refuse overlong forms: C0 80 decodes to
            // 0, which is below 0x80 and so not valid in two bytes.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                ok = false;
        }
        // Only one byte is skipped, so decoding picks up again at the next valid character: C3 41
        // gives U+FFFD and then "A".
        if (!ok) {
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            units.push_back(OLECHAR(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(OLECHAR(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(OLECHAR(cp));
        }
        i += len;
    }
    // The length is passed along, so a zero character inside the text does not cut it short.
    return SysAllocStringLen(units.data(), UINT(units.size()));
}

// `digits` is a minimum filled with zeros; a larger value is still printed in full.
std::string KivioHex(uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, unsigned(value));
    return buf;
}

std::string KivioStatusName(HRESULT hr) {
    struct Name {
        uint32_t hr;
        const char* name;
    };
    static const Name kNames[] = {
        {0x00000000u, "S_OK"},
        {0x00000001u, "S_FALSE"},
        {0x80004001u, "E_NOTIMPL"},
        {0x80004002u, "E_NOINTERFACE"},
        {0x80004003u, "E_POINTER"},
        {0x80004004u, "E_ABORT"},
        {0x80004005u, "E_FAIL"},
        {0x8000FFFFu, "E_UNEXPECTED"},
        {0x80070002u, "ERROR_FILE_NOT_FOUND"},
        {0x80070005u, "E_ACCESSDENIED"},
        {0x8007000Du, "ERROR_INVALID_DATA"},
        {0x8007000Eu, "E_OUTOFMEMORY"},
        {0x80070015u, "ERROR_NOT_READY"},
        {0x80070057u, "E_INVALIDARG"},
        {0x800703F1u, "ERROR_BADDB"},
        {0x8007007Eu, "ERROR_MOD_NOT_FOUND"},
        {uint32_t(kKivioTimeout), "ERROR_TIMEOUT"},
        {0x80070038u, "ERROR_TOO_MANY_CMDS"},
        {0x800704D4u, "ERROR_CONNECTION_ABORTED"},
        {0x800708CAu, "ERROR_NOT_CONNECTED"},
        {0x80040110u, "CLASS_E_NOAGGREGATION"},
        {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE"},
        {0x80040154u, "REGDB_E_CLASSNOTREG"},
        {0x800401F0u, "CO_E_NOTINITIALIZED"},
        {0x800401F9u, "CO_E_ERRORINDLL"},
    };
    // Compared as unsigned, since HRESULT is signed and the failure codes in the table have the
    // top bit set.
    for (const Name& n : kNames)
        if (n.hr == uint32_t(hr))
            return n.name;
    return "unknown status";
}

std::string KivioLogicalName(KivIOUnitLogicalState s) {
    switch (s) {
    case IOUnitLogicalState_Disabled:
        return "disabled";
    case IOUnitLogicalState_Enabled:
        return "enabled";
    default:
        return "unknown";
    }
}

std::string KivioPhysicalName(KivIOUnitPhysicalState s) {
    switch (s) {
    case IOUnitPhysicalState_Deactivated:
        return "deactivated";
    case IOUnitPhysicalState_Running:
        return "running";
    case IOUnitPhysicalState_Error:
        return "error";
    case IOUnitPhysicalState_Unconnected:
        return "unconnected";
    case IOUnitPhysicalState_Unconfigured:
        return "unconfigured";
    case IOUnitPhysicalState_Startup:
        return "startup";
    case IOUnitPhysicalState_Init:
        return "init";
    default:
        return "unknown";
    }
}

// The highest bit comes first: 0xA5 gives "10100101".
std::string KivioBits(uint8_t value) {
    std::string s(8, '0');
    for (int i = 0; i < 8; ++i)
        if (value & (0x80 >> i))
            s[size_t(i)] = '1';
    return s;
}

// Takes decimal digits, or hex after "0x". Signs, blanks and empty text are refused, and so is
// "0x" alone, which counts as decimal and fails at the "x". A leading zero does not mean octal:
// "010" is ten.
std::optional<uint32_t> KivioParseNumber(const std::string& text, uint32_t max) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (text.size() == start)
        return std::nullopt;
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        // Checked against max after each digit, so the 64-bit value cannot overflow however long
        // the text is.
        v = v * (hex ? 16 : 10) + uint64_t(d);
        if (v > max)
            return std::nullopt;
    }
    return uint32_t(v);
}

// Goes through the text once, tag by tag, without validating it. `depth` counts the open elements
// and sets the indent of two spaces each, so "<a><b>1</b></a>" becomes three lines with "<b>1</b>"
// indented between the tags of a.
std::string KivioPrettyXml(const std::string& xml) {
    std::string out;
    int depth = 0;
    size_t i = 0;
    auto line = [&](int level, const std::string& s) {
        // Surplus closing tags can make the depth negative, which must not reach the conversion to
        // size_t.
        out.append(size_t(level > 0 ? level : 0) * 2, ' ');
        out += s;
        out += '\n';
    };
    while (i < xml.size()) {
        if (xml[i] != '<') {
            size_t next = xml.find('<', i);
            std::string text =
                Trim(xml.substr(i, next == std::string::npos ? std::string::npos : next - i));
            if (!text.empty())
                line(depth, text);
            if (next == std::string::npos)
                break;
            i = next;
            continue;
        }
        // The end of this markup: comments and CDATA end with their own closers.
        size_t end;
        // `end` is the last character of the markup, hence the + 2 for the three-character
        // closers. A ">" inside a comment or CDATA does not end it.
        if (xml.compare(i, 4, "<!--") == 0)
            end = xml.find("-->", i + 4), end = end == std::string::npos ? end : end + 2;
        else if (xml.compare(i, 9, "<![CDATA[") == 0)
            end = xml.find("]]>", i + 9), end = end == std::string::npos ? end : end + 2;
        else
            end = xml.find('>', i);
        if (end == std::string::npos) { // unterminated: keep the rest as it is
            line(depth, Trim(xml.substr(i)));
            break;
        }
        std::string tag = xml.substr(i, end - i + 1);
        bool closing = tag.size() > 1 && tag[1] == '/';
        bool special = tag.size() > 1 && (tag[1] == '?' || tag[1] == '!');
        bool selfClosing = tag.size() > 1 && tag[tag.size() - 2] == '/';
        i = end + 1;
        if (closing) {
            // Reduced before printing, so the closing tag lines up with its opening tag.
            --depth;
            line(depth, tag);
            continue;
        }
        if (special || selfClosing) {
            line(depth, tag);
            continue;
        }
        // <a>text</a> stays on one line.
        size_t textEnd = xml.find('<', i);
        if (textEnd != std::string::npos && xml.compare(textEnd, 2, "</") == 0) {
            std::string text = xml.substr(i, textEnd - i);
            // Text that spans lines, or is blank, falls through to the general case, so "<a></a>"
            // takes two lines.
            if (text.find('\n') == std::string::npos && !Trim(text).empty()) {
                size_t closeEnd = xml.find('>', textEnd);
                if (closeEnd != std::string::npos) {
                    line(depth, tag + Trim(text) + xml.substr(textEnd, closeEnd - textEnd + 1));
                    // The closing tag is consumed here together with the opening one, so the depth
                    // stays as it is.
                    i = closeEnd + 1;
                    continue;
                }
            }
        }
        line(depth, tag);
        ++depth;
    }
    return out;
}

std::string KivioPrintf(const char* format, ...) {
    // Longer results are cut to 1023 characters, so this is meant for short, bounded text.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

void KivioOut(const std::string& line) {
    // The newline is added before the write, so the line and its end go out together under one
    // lock.
    std::string text = line + "\n";
    std::lock_guard<std::mutex> lk(g_outLock);
    WriteOut(text.data(), text.size());
}

void KivioOutRaw(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_outLock);
    WriteOut(text.data(), text.size());
}

// Exits with the same code as a write that meets a closed pipe, for callers that notice the
// missing reader without writing.
void KivioOutputGone() {
    std::_Exit(141);
}

void KivioSetCommand(const std::string& command) {
    g_command = command;
}

std::string KivioJsonText(const nlohmann::json& j) {
    // Invalid UTF-8 is replaced instead of making dump throw, and the result has no line breaks,
    // so each object takes one line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void KivioPrintJson(const char* kind, nlohmann::json fields) {
    // `fields` is a copy, so the caller's object stays as it was. Entries already named "kind" or
    // "command" are overwritten.
    fields["kind"] = kind;
    fields["command"] = g_command;
    KivioOut(KivioJsonText(fields));
}

void KivioPrintCsv(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += ',';
        const std::string& f = fields[i];
        // Only fields with a comma, quote or line break are quoted, and quotes inside are doubled:
        // a"b becomes "a""b".
        if (f.find_first_of(",\"\r\n") == std::string::npos) {
            line += f;
            continue;
        }
        line += '"';
        for (char c : f) {
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    KivioOut(line);
}

int64_t KivioNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t KivioFileTimeMs(const FILETIME& t) {
    // 100-nanosecond intervals since 1601-01-01.
    constexpr int64_t kUnixEpochMs = 11644473600000LL;
    uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // 10000 ticks make a millisecond and the rest is dropped. Moments before 1970 come out
    // negative.
    return int64_t(ticks / 10000) - kUnixEpochMs;
}

std::string KivioIsoTime(int64_t unixMs, bool utc) {
    // Rounding down keeps the milliseconds within 0 to 999: -1 gives second -1 and 999 ms, shown
    // as 1969-12-31T23:59:59.999Z.
    const int64_t secs = FloorDiv(unixMs, 1000);
    const int ms = int(unixMs - secs * 1000);
    int64_t wall = secs; // the clock reading shown, in seconds since 1970 of that clock
    std::tm local{};
    // When the platform has no local time for the moment, the result falls back to UTC and is
    // marked with "Z".
    if (!utc && KivioLocalTime(secs, &local))
        wall = DaysFromCivil(int64_t(local.tm_year) + 1900, unsigned(local.tm_mon + 1),
                             unsigned(local.tm_mday)) *
                   86400 +
               local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    else
        utc = true;
    const int64_t days = FloorDiv(wall, 86400);
    const int64_t inDay = wall - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    std::string out =
        KivioPrintf("%04lld-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<long long>(y), m, d,
                    int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60), ms);
    if (utc)
        return out + "Z";
    // The offset is the difference between the shown clock and UTC, in minutes, so it follows
    // daylight saving time at that moment: 7200 seconds give "+02:00" and -12600 give "-03:30".
    const int64_t offset = (wall - secs) / 60;
    const int64_t a = offset < 0 ? -offset : offset;
    return out + KivioPrintf("%c%02d:%02d", offset < 0 ? '-' : '+', int(a / 60), int(a % 60));
}

// Removes location tags and keeps the message: ":Foo[12]; Bar[3]; no answer" becomes "no answer".
std::string KivioStripTrail(const std::string& text) {
    auto ident = [](char c, bool first) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
               (!first && c >= '0' && c <= '9');
    };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // ":Name[123]; " or "Name[123]; " where a tag may begin.
        size_t j = i + (text[i] == ':' ? 1 : 0);
        // A tag may begin only at the start of the text, at a colon, or after a blank or
        // semicolon, so a name that starts in the middle of a word is kept.
        bool start = i == 0 || text[i] == ':' || text[i - 1] == ' ' || text[i - 1] == ';';
        size_t k = j;
        while (start && k < text.size() && ident(text[k], k == j))
            ++k;
        bool tag = start && k > j && k < text.size() && text[k] == '[';
        size_t digits = k + 1;
        while (tag && digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        // At least one digit and the closing "];" are required; otherwise one character is copied
        // and the search goes on from the next.
        tag = tag && digits > k + 1 && digits + 1 < text.size() && text[digits] == ']' &&
              text[digits + 1] == ';';
        if (!tag) {
            out += text[i++];
            continue;
        }
        i = digits + 2;
        if (i < text.size() && text[i] == ' ')
            ++i;
    }
    size_t end = out.find_last_not_of(" ;\t\r\n");
    return end == std::string::npos ? std::string() : out.substr(0, end + 1);
}

void KivioErr(const std::string& line) {
    std::lock_guard<std::mutex> lk(g_outLock);
    // Standard output is flushed first, so that both streams keep their order when they end up in
    // the same place.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
