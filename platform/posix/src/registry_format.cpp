// The registry's text form: the tree in memory and the file format, both versions.
//
// Version 2 (written):
//
//   KIVCOM-REGISTRY 2
//   [HKEY_CURRENT_USER]           the root, always the first key
//   @=sz:"text"                   the key's default value
//   [1:Software]                  a key one level below the last key of level 0
//   "name"=dword:0000002a         a named value of the key above
//   [2:Classes]
//   ;end bytes=123 crc32=89abcdef the length and CRC-32 of everything before this line
//
// A key line gives its level and its own name, not its whole path, so the file grows
// linearly with the tree however deep it is. Keys below one parent and values of one key
// come in folded name order, each once, as the writer puts them; anything else is damage.
// Version 1 named every key by its whole path ("[HKEY_CURRENT_USER\Software\Classes]"),
// in any order, and had no closing line; it is still read.
#include "registry_store.h"

#include "com_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace kivreg {

using kivcom::CompareNames;

// Version 1 matches this name through CompareNames. Version 2 wants it byte for byte, as Serialize
// writes it.
const char16_t kRootName[] = u"HKEY_CURRENT_USER";

namespace {

const char kHeader1[] = "KIVCOM-REGISTRY 1";
const char kHeader2[] = "KIVCOM-REGISTRY 2";
// Parse uses this prefix to tell a registry file of an unknown format from a file that is no
// registry file.
const char kHeaderPrefix[] = "KIVCOM-REGISTRY ";
const char kTrailer[] = ";end bytes=";

// Registry types that have a text form in the file.
enum : uint32_t { kSz = 1, kExpandSz = 2, kDword = 4, kMultiSz = 7 };

// Binary search for the first item not below name. It works only while the vector is sorted by
// CompareNames, so each insertion has to go at the position returned here or keep that order in
// another way, as ParseVersion2 does.
template <class Vec, class GetName> auto LowerBound(Vec& v, const Name& name, GetName get) {
    return std::lower_bound(v.begin(), v.end(), name, [&](const auto& item, const Name& n) {
        return CompareNames(get(item), n) < 0;
    });
}

const Name& KeyName(const std::unique_ptr<Key>& k) {
    return k->name;
}
const Name& ValueName(const Value& v) {
    return v.name;
}

} // namespace

Key::~Key() {
    // Children are unlinked onto a list threaded through the nodes themselves, so freeing
    // needs neither recursion nor memory.
    Key* list = nullptr;
    // Ownership has to leave the unique_ptr before the vector is cleared. Otherwise clear() would
    // delete the children itself and recurse once per level of the tree.
    auto adopt = [&list](Key& k) {
        for (auto& child : k.subkeys) {
            Key* c = child.release();
            c->nextFree_ = list;
            list = c;
        }
        k.subkeys.clear();
    };
    adopt(*this);
    while (list) {
        Key* k = list;
        // The next node is read before adopt() pushes the children of k onto the front of the same
        // list, and before k is freed.
        list = k->nextFree_;
        adopt(*k);
        delete k; // has no children left
    }
}

// Returns null when there is no such child. The node lives on the heap, so the pointer survives
// insertions and removals of siblings and ends only with the child itself.
Key* Key::Find(const Name& child) const {
    auto& v = const_cast<std::vector<std::unique_ptr<Key>>&>(subkeys);
    auto it = LowerBound(v, child, KeyName);
    return (it != v.end() && CompareNames((*it)->name, child) == 0) ? it->get() : nullptr;
}

// Finds the child or makes it at its sorted place. A child that exists keeps the spelling it was
// created with, even if the name given here differs in case. created may be null.
Key& Key::Obtain(const Name& child, bool* created) {
    auto it = LowerBound(subkeys, child, KeyName);
    if (it != subkeys.end() && CompareNames((*it)->name, child) == 0) {
        if (created)
            *created = false;
        return **it;
    }
    auto k = std::make_unique<Key>();
    k->name = child;
    // The reference is taken before the move, which leaves k null. It stays good because the
    // vector moves only the pointer, not the node.
    Key& ref = *k;
    subkeys.insert(it, std::move(k));
    if (created)
        *created = true;
    return ref;
}

bool Key::Remove(const Name& child) {
    auto it = LowerBound(subkeys, child, KeyName);
    if (it == subkeys.end() || CompareNames((*it)->name, child) != 0)
        return false;
    // Erasing the pointer runs ~Key, so the whole subtree goes and pointers to keys inside it must
    // not be used again.
    subkeys.erase(it);
    return true;
}

// The pointer leads into the vector itself, unlike that of Find, so adding or removing a value of
// this key can invalidate it.
const Value* Key::FindValue(const Name& name) const {
    auto it = LowerBound(values, name, ValueName);
    return (it != values.end() && CompareNames(it->name, name) == 0) ? &*it : nullptr;
}

void Key::SetValue(const Name& name, uint32_t type, std::vector<uint8_t> data) {
    auto it = LowerBound(values, name, ValueName);
    if (it != values.end() && CompareNames(it->name, name) == 0) {
        // Windows keeps the name as first written; only type and data change.
        it->type = type;
        it->data = std::move(data);
        return;
    }
    Value v;
    v.name = name;
    v.type = type;
    v.data = std::move(data);
    values.insert(it, std::move(v));
}

bool Key::RemoveValue(const Name& name) {
    auto it = LowerBound(values, name, ValueName);
    if (it == values.end() || CompareNames(it->name, name) != 0)
        return false;
    values.erase(it);
    return true;
}

// Follows path one name at a time without creating anything. An empty path gives this key, and the
// first missing step gives null.
Key* Key::Walk(const Path& path) {
    Key* k = this;
    for (const Name& step : path) {
        k = k->Find(step);
        if (!k)
            return nullptr;
    }
    return k;
}

// ---- text form ---------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnitEscape(std::string& out, char prefix, char16_t c) {
    out += prefix;
    if (prefix == '\\')
        out += 'u';
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xF];
}

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Writes units as UTF-8, escaping those for which escape() answers true (and every lone
// surrogate, which UTF-8 cannot carry) with prefix and four hex digits.
template <class Escape>
void AppendText(std::string& out, const char16_t* s, size_t n, char prefix, Escape special) {
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        // The pair test must come first: the next branch takes any surrogate left over as a lone
        // one and would escape both halves of a valid pair.
        if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
            out += kivcom::ToUtf8(s + i, 2);
            ++i;
        } else if (IsHigh(c) || IsLow(c) || c < 0x20 || c == 0x7F) {
            // The short escapes exist only in quoted strings. In a key name a line feed becomes
            // %000a, since ParseComponent knows no other form.
            if (prefix == '\\' && c == u'\n')
                out += "\\n";
            else if (prefix == '\\' && c == u'\r')
                out += "\\r";
            else if (prefix == '\\' && c == u'\t')
                out += "\\t";
            else
                AppendUnitEscape(out, prefix, c);
        } else if (special(c)) {
            // The characters special in quoted text are the quote and the backslash, both ASCII,
            // so the cast to char loses nothing.
            if (prefix == '\\')
                (out += '\\') += static_cast<char>(c);
            else
                AppendUnitEscape(out, prefix, c);
        } else {
            out += kivcom::ToUtf8(&c, 1);
        }
    }
}

// Since control characters are escaped, a quoted string never holds a raw line feed and a value
// always fits on one line, which ForEachLine depends on.
void AppendQuoted(std::string& out, const char16_t* s, size_t n) {
    out += '"';
    AppendText(out, s, n, '\\', [](char16_t c) { return c == u'"' || c == u'\\'; });
    out += '"';
}

// A "]" inside a name needs no escape, because the reader takes the last character of the line as
// the closing bracket.
void AppendName(std::string& out, const Name& name) {
    AppendText(out, name.data(), name.size(), '%', [](char16_t c) { return c == u'%'; });
}

// Picks the readable form only where ParseValueLine can rebuild the very same bytes from it; other
// data goes out as hex with its type number.
void AppendValue(std::string& out, const Value& v) {
    if (v.name.empty())
        out += '@';
    else
        AppendQuoted(out, v.name.data(), v.name.size());
    out += '=';
    const size_t size = v.data.size();
    // Text must be whole 16-bit units ending in a zero unit. A string type with odd length, no
    // terminator or no data at all falls through to the hex form, so nothing is added or lost on
    // reading.
    const bool text = (v.type == kSz || v.type == kExpandSz || v.type == kMultiSz) && size >= 2 &&
                      size % 2 == 0 && v.data[size - 1] == 0 && v.data[size - 2] == 0;
    if (text) {
        std::u16string units(size / 2 - 1, u'\0');
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        out += v.type == kSz ? "sz:" : v.type == kExpandSz ? "expand:" : "multi:";
        AppendQuoted(out, units.data(), units.size());
    } else if (v.type == kDword && size == 4) {
        // The bytes are little-endian: 2a 00 00 00 is written as dword:0000002a. The top byte is
        // cast first, because shifting it as a signed int could run into the sign bit.
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out += buf;
    } else {
        // The type is decimal and the bytes are hex pairs split by commas, as in hex(3):0a,ff.
        // Empty data leaves nothing after the colon.
        out += "hex(" + std::to_string(v.type) + "):";
        for (size_t i = 0; i < size; ++i) {
            if (i)
                out += ',';
            out += kHex[v.data[i] >> 4];
            out += kHex[v.data[i] & 0xF];
        }
    }
    out += '\n';
}

// CRC-32 (the IEEE polynomial, reflected, as zlib computes it).
std::array<uint32_t, 256> MakeCrcTable() {
    // Entry n holds the result of running eight single-bit steps on byte value n, so that Crc32
    // can take a whole byte per step.
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

uint32_t Crc32(const char* p, size_t n) {
    static const std::array<uint32_t, 256> table = MakeCrcTable();
    // The register starts with all bits set and is inverted at the end, so zero bytes of input
    // give 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string TrailerLine(size_t bytes, uint32_t crc) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%zu crc32=%08x\n", kTrailer, bytes,
                  static_cast<unsigned>(crc));
    return buf;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads four hex digits of either case at i. i moves past them only on success, and four digits
// cannot exceed 0xFFFF, so the cast keeps the value.
bool ReadUnit(const std::string& s, size_t& i, char16_t& unit) {
    if (i + 4 > s.size())
        return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    unit = static_cast<char16_t>(v);
    i += 4;
    return true;
}

// One path component of a key line, up to the next backslash or the end.
bool ParseComponent(const std::string& s, size_t& i, size_t end, Name& out) {
    out.clear();
    while (i < end && s[i] != '\\') {
        if (s[i] == '%') {
            ++i;
            char16_t unit;
            // ReadUnit is bounded by the end of the string, not by end, so the position is checked
            // again afterwards.
            if (!ReadUnit(s, i, unit) || i > end)
                return false;
            out += unit;
            continue;
        }
        size_t run = i;
        while (i < end && s[i] != '\\' && s[i] != '%')
            ++i;
        std::u16string part;
        // The run is converted in one piece, since a character may take several bytes. Stopping at
        // a backslash or "%" cannot split one, as UTF-8 never uses ASCII bytes inside a longer
        // sequence.
        if (!kivcom::FromUtf8(s.data() + run, i - run, part))
            return false;
        // A control character has to come as an escape, the way AppendText writes it; a raw one
        // makes the name invalid.
        for (char16_t c : part)
            if (c < 0x20 || c == 0x7F)
                return false;
        out += part;
    }
    return true;
}

// A quoted string starting at s[i] == '"'; i ends after the closing quote.
bool ParseQuoted(const std::string& s, size_t& i, Name& out) {
    out.clear();
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size())
                return false;
            char e = s[i++];
            char16_t unit;
            switch (e) {
            case '\\':
                out += u'\\';
                break;
            case '"':
                out += u'"';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'u':
                if (!ReadUnit(s, i, unit))
                    return false;
                out += unit;
                break;
            default:
                return false;
            }
            continue;
        }
        size_t run = i;
        while (i < s.size() && s[i] != '"' && s[i] != '\\')
            ++i;
        std::u16string part;
        if (!kivcom::FromUtf8(s.data() + run, i - run, part))
            return false;
        out += part;
    }
    // Reached only when the line ends before a closing quote.
    return false;
}

// i may equal the length of s, which compares as empty and gives false, but must not exceed it, or
// compare() throws.
bool StartsWith(const std::string& s, size_t i, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.compare(i, n, prefix) == 0;
}

// Reverses AppendValue for one line without its line feed. out is filled only at the end, so a
// line that fails leaves it as it was.
bool ParseValueLine(const std::string& line, Value& out) {
    size_t i = 0;
    Name name;
    // The default value is written only as "@"; an empty quoted name is refused, so each value has
    // one spelling.
    if (line[0] == '@')
        i = 1;
    else if (!ParseQuoted(line, i, name) || name.empty() || name.size() > kMaxValueName)
        return false;
    if (i >= line.size() || line[i] != '=')
        return false;
    ++i;
    uint32_t type;
    std::vector<uint8_t> data;
    if (StartsWith(line, i, "sz:") || StartsWith(line, i, "expand:") ||
        StartsWith(line, i, "multi:")) {
        // The three tags differ in their first letter, which is enough to tell them apart once one
        // of them has matched.
        type = line[i] == 's' ? kSz : line[i] == 'e' ? kExpandSz : kMultiSz;
        i = line.find(':', i) + 1;
        Name text;
        if (!ParseQuoted(line, i, text) || i != line.size())
            return false;
        // Puts back the terminator that AppendValue left out, so sz:"" yields two zero bytes
        // rather than empty data.
        text += u'\0';
        for (char16_t c : text) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
    } else if (StartsWith(line, i, "dword:")) {
        i += 6;
        // Exactly eight digits are required, which also keeps d from overflowing.
        if (line.size() - i != 8)
            return false;
        uint32_t d = 0;
        for (; i < line.size(); ++i) {
            int h = HexDigit(line[i]);
            if (h < 0)
                return false;
            d = d * 16 + static_cast<uint32_t>(h);
        }
        type = kDword;
        for (int k = 0; k < 4; ++k)
            data.push_back(static_cast<uint8_t>(d >> (8 * k)));
    } else if (StartsWith(line, i, "hex(")) {
        i += 4;
        size_t close = line.find("):", i);
        // At most ten digits are let through, enough for 4294967295, so the 64-bit sum cannot
        // overflow before the range check below.
        if (close == std::string::npos || close == i || close - i > 10)
            return false;
        uint64_t t = 0;
        for (; i < close; ++i) {
            if (line[i] < '0' || line[i] > '9')
                return false;
            t = t * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (t > 0xFFFFFFFFu)
            return false;
        type = static_cast<uint32_t>(t);
        i = close + 2;
        while (i < line.size()) {
            // A comma is due before each byte but the first. In "hex(3):0a," the comma is taken,
            // then the length check finds no digits and the line fails.
            if (!data.empty()) {
                if (line[i] != ',')
                    return false;
                ++i;
            }
            if (i + 2 > line.size())
                return false;
            int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            data.push_back(static_cast<uint8_t>(hi * 16 + lo));
            i += 2;
        }
    } else {
        return false;
    }
    out.name = std::move(name);
    out.type = type;
    out.data = std::move(data);
    return true;
}

// Always returns false, so that a check can report and leave in one return statement. damage may
// be null when the caller wants no details.
bool Fail(Damage* damage, size_t line, std::string what) {
    if (damage) {
        damage->line = line;
        damage->what = std::move(what);
    }
    return false;
}

const char kBadKeyName[] = "a key name is empty or not valid text";
const char kLongKeyName[] = "a key name is longer than 255 characters";
const char kTooDeep[] = "a key lies deeper than 512 levels";
const char kBadValue[] = "a value line is malformed (or its name is longer than 16383 characters)";

// Lines of text[begin, end), each without its line feed, numbered from firstLine.
template <class F>
bool ForEachLine(const std::string& text, size_t begin, size_t end, size_t firstLine, F f) {
    // Stops at the first line for which f returns false. A line feed just before end closes the
    // last line and does not yield an empty one after it.
    size_t line = firstLine;
    for (size_t pos = begin; pos < end; ++line) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos || eol > end)
            eol = end;
        if (!f(text.substr(pos, eol - pos), line))
            return false;
        pos = eol + 1;
    }
    return true;
}

// Version 1: whole paths, any order, no closing line.
bool ParseVersion1(const std::string& text, Key& root, Damage* damage) {
    bool header = false;
    bool anyKey = false;
    Key* current = nullptr;
    size_t lastLine = 0;
    bool ok = ForEachLine(text, 0, text.size(), 1, [&](std::string line, size_t n) {
        lastLine = n;
        // Carriage returns are dropped in this version only. In version 2 they stay in the line,
        // where the exact comparisons refuse them.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            return true;
        if (!header) {
            if (line != kHeader1)
                return Fail(damage, n,
                            "it does not begin with \"" + std::string(kHeader2) +
                                "\": it is not a registry file");
            header = true;
            return true;
        }
        if (line[0] == '[') {
            if (line.size() < 2 || line.back() != ']')
                return Fail(damage, n, "a key line does not end with \"]\"");
            size_t end = line.size() - 1, i = 1;
            Name part;
            if (!ParseComponent(line, i, end, part) || part.empty())
                return Fail(damage, n, kBadKeyName);
            current = &root;
            size_t depth = 0;
            // HKEY_CLASSES_ROOT is stored as Software\Classes below the root. depth starts at 2 to
            // count those two levels, so [HKEY_CLASSES_ROOT\CLSID] lands at level 3 and the depth
            // limit holds for both spellings.
            if (kivcom::CompareNames(part, u"HKEY_CLASSES_ROOT") == 0) {
                current = &current->Obtain(u"Software", nullptr);
                current = &current->Obtain(u"Classes", nullptr);
                depth = 2;
            } else if (kivcom::CompareNames(part, kRootName) != 0) {
                return Fail(damage, n,
                            "a key lies outside HKEY_CURRENT_USER and HKEY_CLASSES_ROOT");
            }
            // ParseComponent stops only at a backslash or at end, so s[i] is a backslash here. One
            // at the very end of a path leaves an empty part and fails.
            while (i < end) {
                ++i; // the backslash
                if (!ParseComponent(line, i, end, part) || part.empty())
                    return Fail(damage, n, kBadKeyName);
                if (part.size() > kMaxKeyName)
                    return Fail(damage, n, kLongKeyName);
                if (++depth > kMaxDepth)
                    return Fail(damage, n, kTooDeep);
                // Missing parents are made on the way, which is why the keys may come in any
                // order. A key named twice is simply continued.
                current = &current->Obtain(part, nullptr);
            }
            anyKey = true;
            return true;
        }
        Value v;
        if (!current)
            return Fail(damage, n, "a value comes before the first key");
        if (!ParseValueLine(line, v))
            return Fail(damage, n, kBadValue);
        // Goes through SetValue, as the order is free here; if a name is repeated, the later line
        // wins.
        current->SetValue(v.name, v.type, std::move(v.data));
        return true;
    });
    if (!ok)
        return false;
    // The writer of this version always wrote the root key after the header.
    if (!header || !anyKey)
        return Fail(damage, lastLine ? lastLine : 1,
                    header ? "the file holds no key: it was cut short"
                           : "the file holds no registry header");
    return true;
}

// Version 2: levels, writer's order, closing line.
bool ParseVersion2(const std::string& text, Key& root, Damage* damage) {
    // Counts the lines so that damage to the closing line can be reported with its number. text
    // must not be empty, which Parse has checked.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (text.back() != '\n')
        ++lines;
    // The closing line: the last one, whole.
    size_t start = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    start = start == std::string::npos ? 0 : start + 1;
    const std::string last = text.substr(start);
    size_t bytes = 0;
    unsigned crc = 0;
    // Only the writer's own form of the line counts.
    if (text.back() != '\n' || last.compare(0, std::strlen(kTrailer), kTrailer) != 0 ||
        std::sscanf(last.c_str() + std::strlen(kTrailer), "%zu crc32=%8x", &bytes, &crc) != 2 ||
        last != TrailerLine(bytes, crc))
        return Fail(damage, lines, "the file ends without its closing line: it was cut short");
    // The count is checked before the checksum to give the more exact message when bytes are
    // missing or added.
    if (bytes != start)
        return Fail(damage, lines,
                    "the closing line counts " + std::to_string(bytes) + " bytes where " +
                        std::to_string(start) + " precede it");
    // This runs before any key is read, so the errors below arise only in a body that matches its
    // checksum.
    if (Crc32(text.data(), start) != crc)
        return Fail(damage, lines,
                    "the checksum in the closing line does not match: the file was changed "
                    "outside the registry functions or damaged");

    // The keys from the root down to the last key line, one per level.
    std::vector<Key*> levels;
    Key* current = nullptr;
    const size_t firstBody = std::strlen(kHeader2) + 1;
    return ForEachLine(
               text, firstBody, start, 2,
               [&](const std::string& line, size_t n) {
                   if (line.empty() || line[0] == ';')
                       return true;
                   if (line[0] == '[') {
                       if (line.size() < 2 || line.back() != ']')
                           return Fail(damage, n, "a key line does not end with \"]\"");
                       if (levels.empty()) {
                           // Compared piecewise: the root's line is "[" name "]".
                           if (line.compare(1, line.size() - 2, kivcom::ToUtf8(kRootName)) != 0)
                               return Fail(damage, n, "the first key is not HKEY_CURRENT_USER");
                           levels.push_back(&root);
                           current = &root;
                           return true;
                       }
                       size_t i = 1, level = 0;
                       // The loop ends once the number passes kMaxDepth, so a long run of digits
                       // cannot overflow level.
                       while (i < line.size() && line[i] >= '0' && line[i] <= '9' &&
                              level <= kMaxDepth)
                           level = level * 10 + static_cast<size_t>(line[i++] - '0');
                       // Each level has one spelling: no digits, a missing colon or a leading zero
                       // as in "01:" is refused. A plain "0:" passes here and fails at the range
                       // check.
                       if (i == 1 || i >= line.size() || line[i] != ':' ||
                           (line[1] == '0' && i > 2))
                           return Fail(damage, n, "a key line does not begin with its level");
                       if (level > kMaxDepth)
                           return Fail(damage, n, kTooDeep);
                       // Level 0 belongs to the root alone, and a key may lie at most one level
                       // below the key before it. After [2:Classes] levels holds three keys, so
                       // levels 1 to 3 are accepted and 4 is not.
                       if (level == 0 || level > levels.size())
                           return Fail(damage, n, "a key skips a level below the key before it");
                       const size_t end = line.size() - 1;
                       ++i;
                       Name name;
                       // A backslash ends the component early and leaves i short of end, so a path
                       // is refused where one name is due.
                       if (!ParseComponent(line, i, end, name) || i != end || name.empty())
                           return Fail(damage, n, kBadKeyName);
                       if (name.size() > kMaxKeyName)
                           return Fail(damage, n, kLongKeyName);
                       // Keeps the ancestors at levels 0 to level - 1, the last of which is the
                       // parent. After [2:Classes], a line [1:Other] cuts the list back to the
                       // root.
                       levels.resize(level);
                       Key& parent = *levels.back();
                       // Comparing with the last sibling is enough: if each name is above the one
                       // before, the whole vector is sorted and free of duplicates, as LowerBound
                       // needs, and the key can be appended without a search.
                       if (!parent.subkeys.empty() &&
                           kivcom::CompareNames(parent.subkeys.back()->name, name) >= 0)
                           return Fail(damage, n, "a key is out of order or repeated");
                       auto k = std::make_unique<Key>();
                       k->name = std::move(name);
                       current = k.get();
                       parent.subkeys.push_back(std::move(k));
                       levels.push_back(current);
                       return true;
                   }
                   if (!current)
                       return Fail(damage, n, "a value comes before the first key");
                   Value v;
                   if (!ParseValueLine(line, v))
                       return Fail(damage, n, kBadValue);
                   // The same rule as for keys lets the value be appended directly and still be
                   // found by FindValue.
                   if (!current->values.empty() &&
                       kivcom::CompareNames(current->values.back().name, v.name) >= 0)
                       return Fail(damage, n, "a value is out of order or repeated");
                   current->values.push_back(std::move(v));
                   return true;
               }) &&
           (!levels.empty() || Fail(damage, lines, "the file holds no root key"));
}

} // namespace

// Writes the root, then each key right before its own subtree. Because siblings are kept sorted,
// the output has the order that ParseVersion2 insists on.
std::string Serialize(const Key& root) {
    std::string out = kHeader2;
    out += "\n\n[";
    out += kivcom::ToUtf8(kRootName); // whatever the in-memory node is called
    out += "]\n";
    for (const Value& v : root.values)
        AppendValue(out, v);
    // Depth first, with a stack of its own: the child to visit next at each level.
    struct Frame {
        const Key* key;
        // Index of the next child to write; once it equals the number of children, the frame is
        // done.
        size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.key->subkeys.size()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced and the child taken before the push_back below, which may move the
        // frames and leave top dangling.
        const Key& k = *top.key->subkeys[top.next++];
        out += "\n[";
        // The stack holds one frame for each ancestor, so its size is the level of k: 1 for a
        // child of the root.
        out += std::to_string(stack.size());
        out += ':';
        AppendName(out, k.name);
        out += "]\n";
        for (const Value& v : k.values)
            AppendValue(out, v);
        stack.push_back({&k, 0});
    }
    // The line is computed from out as it stands and only then appended, so nothing may be written
    // after it.
    out += ClosingLine(out);
    return out;
}

// body must be everything before the closing line and end in a line feed, since the reader looks
// for the closing line after the last one.
std::string ClosingLine(const std::string& body) {
    return TrailerLine(body.size(), Crc32(body.data(), body.size()));
}

// Replaces the contents of root rather than merging into them; its name is left alone. The first
// line decides which parser runs.
bool Parse(const std::string& text, Key& root, Damage* damage) {
    root.values.clear();
    root.subkeys.clear();
    bool ok;
    const std::string first = text.substr(0, text.find('\n'));
    if (text.empty()) {
        ok = Fail(damage, 1, "the file is empty");
    } else if (first == kHeader2) {
        ok = ParseVersion2(text, root, damage);
    } else if (first.compare(0, std::strlen(kHeaderPrefix), kHeaderPrefix) == 0 &&
               first != kHeader1 && first != std::string(kHeader1) + "\r") {
        // Only the first 40 characters are quoted, so that an overlong first line does not fill
        // the message.
        ok = Fail(damage, 1,
                  "the file is of format \"" + first.substr(0, 40) +
                      "\", which this version does not read");
    } else {
        // Also takes files that do not start with a header at all. Version 1 allows blank lines
        // and comments before it, and reports a missing header itself.
        ok = ParseVersion1(text, root, damage);
    }
    // Parsers build straight into root, so a failure midway leaves part of a tree. It is dropped
    // here, and the caller sees either the whole registry or an empty root.
    if (!ok) {
        root.values.clear();
        root.subkeys.clear();
    }
    return ok;
}

} // namespace kivreg
