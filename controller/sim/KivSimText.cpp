/*
 * Turns request argument texts into plain values, formats answer texts from values, and converts
 * between UTF-8 and UTF-16. Requests are first cut into tokens; the read, write and configuration
 * parsers then describe their options in a small table and leave matching, number checks and the
 * exactly-once rule to one shared routine. Nothing is kept between calls. A refused request gives
 * an empty optional, with the reason stored only when the caller passed a string for it, while the
 * converters replace bad input and carry on.
 */
#include "KivSimText.h"

#include <limits>
#include <vector>

namespace kivsim {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The tokens are views into text, so they are valid only while its characters are.
std::vector<std::string_view> Tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !IsSpace(text[i]))
            ++i;
        // Trailing white space ends in an empty run, which must not become a token.
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Decimal digits only, within 32 bits.
std::optional<uint32_t> ParseUnsigned(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so no
        // number of digits can wrap the 64-bit value.
        if (v > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
    }
    return uint32_t(v);
}

std::optional<int32_t> ParseSigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + int64_t(c - '0');
        // One more than the maximum passes here because the sign is applied later: "-2147483648"
        // is valid, while "2147483648" is refused after the loop.
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        v = -v;
    if (v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return int32_t(v);
}

// isSigned selects which pointer is written; the other one is not used and may be null.
struct Option {
    const char* name;
    bool isSigned;
    uint32_t* uvalue;
    int32_t* svalue;
};

// Fills every option exactly once from "-name value" pairs.
bool ParseOptions(std::string_view args, Option* options, size_t n, std::string* why) {
    std::vector<std::string_view> tokens = Tokens(args);
    std::vector<bool> seen(n, false);
    auto fail = [&](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    // Names stand at even positions, and whatever follows a name is its value: in "-mark -cc 5"
    // the text "-cc" is refused as the number for "-mark".
    for (size_t i = 0; i < tokens.size(); i += 2) {
        size_t k = 0;
        while (k < n && tokens[i] != options[k].name)
            ++k;
        if (k == n)
            return fail("unknown option \"" + std::string(tokens[i]) + "\"");
        if (seen[k])
            return fail("option \"" + std::string(tokens[i]) + "\" given twice");
        if (i + 1 >= tokens.size())
            return fail("option \"" + std::string(tokens[i]) + "\" without a value");
        seen[k] = true;
        std::string_view value = tokens[i + 1];
        if (options[k].isSigned) {
            auto v = ParseSigned(value);
            if (!v)
                return fail("option \"" + std::string(tokens[i]) + "\": \"" + std::string(value) +
                            "\" is not a 32-bit number");
            *options[k].svalue = *v;
        } else {
            auto v = ParseUnsigned(value);
            if (!v)
                return fail("option \"" + std::string(tokens[i]) + "\": \"" + std::string(value) +
                            "\" is not an unsigned 32-bit number");
            *options[k].uvalue = *v;
        }
    }
    // Targets may already hold values when this fails, so callers pass locals and drop them on
    // failure.
    for (size_t k = 0; k < n; ++k)
        if (!seen[k])
            return fail(std::string("option \"") + options[k].name + "\" missing");
    return true;
}

void Append(std::string& s, uint64_t v) {
    s += std::to_string(v);
}

} // namespace

std::optional<Logical> ParseStateArgs(std::string_view args, std::string* why) {
    std::vector<std::string_view> t = Tokens(args);
    if (t.size() == 2 && t[0] == "-S") {
        if (t[1] == "blk")
            return Logical::Disabled;
        if (t[1] == "unblk")
            return Logical::Enabled;
    }
    if (why)
        *why = "expected \"-S blk\" or \"-S unblk\"";
    return std::nullopt;
}

std::optional<ReadArgs> ParseReadArgs(std::string_view args, std::string* why) {
    ReadArgs r;
    Option o[] = {{"-mark", false, &r.mark, nullptr},
                  {"-noelts", true, nullptr, &r.count},
                  {"-cc", false, &r.cc, nullptr}};
    if (!ParseOptions(args, o, 3, why))
        return std::nullopt;
    return r;
}

std::optional<WriteArgs> ParseWriteArgs(std::string_view args, std::string* why) {
    WriteArgs w;
    // "-Mark" differs from the read request's "-mark" only in case, and neither parser accepts the
    // other's spelling.
    Option o[] = {{"-Mark", false, &w.start, nullptr},
                  {"-Data", false, &w.data, nullptr},
                  {"-Mask", false, &w.mask, nullptr}};
    if (!ParseOptions(args, o, 3, why))
        return std::nullopt;
    return w;
}

std::optional<int> ParseConfTypeArgs(std::string_view args, std::string* why) {
    uint32_t type = 0;
    Option o[] = {{"-ConfType", false, &type, nullptr}};
    if (!ParseOptions(args, o, 1, why))
        return std::nullopt;
    if (type != 1 && type != 2) {
        if (why)
            *why = "configuration type " + std::to_string(type) + " is neither 1 nor 2";
        return std::nullopt;
    }
    return int(type);
}

std::string FormatValue(Logical logical, Physical physical, std::optional<uint32_t> count) {
    std::string s = "-Value ";
    // The enumerators' values are the letters themselves: Enabled and Running with a count of 5
    // give "-Value u/r/5". A count of 0 is still written.
    s += char(logical);
    s += '/';
    s += char(physical);
    if (count) {
        s += '/';
        Append(s, *count);
    }
    return s;
}

std::string FormatData(bool last, uint32_t nextMark, uint32_t cc, const Element* elements,
                       size_t count) {
    std::string s = "-noelts,all,mark,cc ";
    // An element takes at most eight characters, a tab and "255;255"; a header longer than its
    // allowance only makes the string grow.
    s.reserve(32 + count * 8);
    Append(s, count);
    s += last ? ",1," : ",0,";
    Append(s, nextMark);
    s += ',';
    Append(s, cc);
    // The tab is written even when no elements follow.
    s += '\t';
    for (size_t i = 0; i < count; ++i) {
        if (i)
            s += '\t';
        Append(s, elements[i].mask);
        s += ';';
        Append(s, elements[i].data);
    }
    return s;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // No input byte yields more than one UTF-16 unit (four bytes make two), so this is enough
    // room.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        // The smallest code point that needs this length; it refuses overlong forms such as C0 80,
        // which would decode to 0.
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        } else {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        size_t k = 1;
        // Stops at the first byte that is no continuation, which is then decoded afresh: E2 82 41
        // gives U+FFFD and "A".
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3F);
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\xFFFD';
            i += k;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair
            // D83D DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner is replaced alone; the unit after it is read by
            // itself.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC.
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace kivsim
