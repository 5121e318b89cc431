/*
 * Turns the JSON text of a system file into a SystemDesc, builds a ready-made system in code, and
 * writes a SystemDesc out as JSON. LoadSystemFile reads the bytes and hands them to ParseSystem,
 * which runs a SAX pass for syntax and nesting before it builds the DOM and walks it through
 * Reader, from controllers to buses to units. Reader checks keys, types and ranges on the way, and
 * the first complaint ends the load: Fail runs the SAX pass again to find the line and throws
 * SystemFileError. SystemToJson writes the same keys that ParseSystem accepts.
 */
#include "KivSimSystem.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace kivsim {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------
// Line numbers. The DOM keeps no positions, so a pass through the SAX interface finds the
// line a value starts on, by its JSON pointer. The first pass only checks syntax and
// nesting; a message that needs a line makes another pass for that one value, so that a
// large file costs no table of every value's line. The input iterator counts what the
// parser has read; at each event that is the end of the token (plus at most one character
// of look-ahead, which the line search steps back over).

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // `base` is the start of the text and `consumed` a counter owned by the caller, which must
    // outlive the iterator. Copies share the counter. With a null counter the iterator just marks
    // a position, as the end iterator in SaxPass does.
    CountingIterator(const char* p, const char* base, size_t* consumed)
        : p_(p), base_(base), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        // The count is the distance from the start after the step: once the character at offset 4
        // is passed, the counter holds 5, an exclusive end that LineBefore takes as it is. Storing
        // the distance instead of adding one keeps the count right when the parser works on a
        // copy.
        if (consumed_)
            *consumed_ = size_t(p_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator t = *this;
        ++*this;
        return t;
    }
    // The counter is left out of the comparison, since the end iterator has none and must still
    // match the reading one.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char* base_ = nullptr;
    size_t* consumed_ = nullptr;
};

// Turns offsets into line numbers, counted from 1, by a binary search over the newline offsets
// gathered once in rising order. It keeps a view of the text, so the text must outlive it.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n')
                breaks_.push_back(i);
    }
    // The line of the last character before `end` that is not white space.
    int LineBefore(size_t end) const {
        // The parser's error position can count the end of input as one more character read, so
        // `end` may lie past the text; the clamp keeps text_[i - 1] in range.
        size_t i = std::min(end, text_.size());
        while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\r' ||
                         text_[i - 1] == '\n'))
            --i;
        return LineOf(i ? i - 1 : 0);
    }
    int LineOf(size_t pos) const {
        return int(std::lower_bound(breaks_.begin(), breaks_.end(), pos) - breaks_.begin()) + 1;
    }

private:
    std::string_view text_;
    std::vector<size_t> breaks_;
};

// A system file nests at most a few levels; a deeper file is refused before its paths
// (each as long as its depth) pile up in memory.
constexpr size_t kMaxNesting = 64;

class LineSax {
public:
    // With a target, `targetLine` receives the line of the value at that pointer (of the
    // last one, should an object repeat a key, as the DOM keeps the last).
    LineSax(const LineIndex& index, const size_t* consumed, const std::string* target = nullptr)
        : index_(index), consumed_(consumed), target_(target) {}

    // Stays 0 when no value has the target's pointer. Lines start at 1, so Fail can tell the two
    // cases apart.
    int targetLine = 0;
    int errorLine = 0;
    std::string errorText;

    // The value callbacks drop the content, as the pass needs just the place of a value in the
    // tree. Returning true tells the parser to go on.
    bool null() { return Value(); }
    bool boolean(bool) { return Value(); }
    bool number_integer(json::number_integer_t) { return Value(); }
    bool number_unsigned(json::number_unsigned_t) { return Value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return Value(); }
    bool string(json::string_t&) { return Value(); }
    bool binary(json::binary_t&) { return Value(); }
    bool start_object(std::size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(true); }
    bool end_array() { return Close(); }
    bool key(json::string_t& k) {
        // The parser reports a key before its value, so the key waits in the innermost frame until
        // ChildPath builds the value's path from it.
        if (!stack_.empty())
            stack_.back().key = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::json::exception& ex) {
        errorLine = index_.LineBefore(position);
        errorText = ex.what();
        // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line
        // L, column C: "; keep the part that says what is wrong.
        size_t colon = errorText.find(": ");
        if (colon != std::string::npos)
            errorText = errorText.substr(colon + 2);
        return false;
    }

private:
    // One open array or object. `index` is the number of the next element and matters for arrays,
    // `key` is the latest key and matters for objects, and `path` is the container's own JSON
    // pointer.
    struct Frame {
        bool array;
        size_t index;
        std::string key;
        std::string path;
    };

    // Gives the pointer of the value that starts now; the root's is the empty string. In an array
    // it also advances the index, so it must run once per value: the third element of
    // /controllers/0/buses gets /controllers/0/buses/2, and a second call would give 3.
    std::string ChildPath() {
        if (stack_.empty())
            return "";
        Frame& f = stack_.back();
        if (f.array)
            return f.path + "/" + std::to_string(f.index++);
        return f.path + "/" + Escape(f.key);
    }
    // A JSON pointer uses "/" between levels and "~" as its escape sign, so the key "a/b" becomes
    // "a~1b" and is not taken for two levels. Working character by character keeps the "~" it
    // writes from being escaped again.
    static std::string Escape(const std::string& key) {
        std::string out;
        for (char c : key) {
            if (c == '~')
                out += "~0";
            else if (c == '/')
                out += "~1";
            else
                out += c;
        }
        return out;
    }
    int Line() const { return index_.LineBefore(*consumed_); }
    void Note(const std::string& path) {
        if (target_ && path == *target_)
            targetLine = Line();
    }
    bool Value() {
        if (target_)
            Note(ChildPath());
        else if (!stack_.empty() && stack_.back().array)
            ++stack_.back().index; // the path is not needed, only the count
        return true;
    }
    bool Open(bool array) {
        // The stack holds the containers already open, so 64 levels pass and the 65th is refused.
        // Returning false stops the parser without a call to parse_error, which is why the line
        // and text are set here.
        if (stack_.size() >= kMaxNesting) {
            errorLine = Line();
            errorText = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
            return false;
        }
        std::string path = ChildPath();
        // The line is taken at the opening bracket, so a message about an object or array points
        // to its start. This must come before the push, while the top frame is still the parent.
        Note(path);
        stack_.push_back(Frame{array, 0, {}, path});
        return true;
    }
    bool Close() {
        if (!stack_.empty())
            stack_.pop_back();
        return true;
    }

    const LineIndex& index_;
    const size_t* consumed_;
    const std::string* target_;
    std::vector<Frame> stack_;
};

// Runs the SAX pass over text; false on a syntax error or too deep a nesting.
bool SaxPass(std::string_view text, LineSax& sax, size_t* consumed) {
    // `consumed` must be the counter that `sax` was built with, because LineSax reads through its
    // own pointer what this iterator writes. sax_parse is strict by default, so text after the
    // root value also counts as an error.
    CountingIterator first(text.data(), text.data(), consumed);
    CountingIterator last(text.data() + text.size(), text.data(), nullptr);
    return json::sax_parse(first, last, &sax);
}

// ---------------------------------------------------------------------------------------
// Reading the DOM with messages that name the place.

class Reader {
public:
    // The file name is copied, but the text and the index are held by view and reference and must
    // outlive the Reader.
    Reader(const std::string& file, std::string_view text, const LineIndex& index)
        : file_(file), text_(text), index_(index) {}

    [[noreturn]] void Fail(const std::string& path, const std::string& what) const {
        size_t consumed = 0;
        LineSax sax(index_, &consumed, &path);
        SaxPass(text_, sax, &consumed);
        int line = sax.targetLine ? sax.targetLine : 1;
        throw SystemFileError(SystemFileError::Kind::Malformed,
                              file_ + ":" + std::to_string(line) + ": " + what);
    }

    // Call this before looking up keys in `obj`, as it also makes sure that `obj` is an object.
    // Refusing unknown keys keeps a misspelt optional key from quietly giving the default: "masks"
    // for "mask" is an error, not a mask of 0xFF.
    void Keys(const json& obj, const std::string& path, const std::string& where,
              std::initializer_list<const char*> allowed) const {
        if (!obj.is_object())
            Fail(path, where + " must be an object");
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            bool ok = false;
            for (const char* a : allowed)
                ok = ok || it.key() == a;
            if (!ok)
                Fail(path + "/" + it.key(), where + ": unknown key \"" + it.key() + "\"");
        }
    }

    // The reference points into the DOM and is good as long as the parsed root lives.
    const json& Required(const json& obj, const std::string& path, const char* key,
                         const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end())
            Fail(path, where + ": \"" + key + "\" is missing");
        return *it;
    }

    std::string Name(const json& obj, const std::string& path, const std::string& where) const {
        const json& v = Required(obj, path, "name", where);
        std::string p = path + "/name";
        if (!v.is_string())
            Fail(p, where + ": \"name\" must be a string");
        std::string s = v.get<std::string>();
        if (s.empty())
            Fail(p, where + ": \"name\" is empty");
        // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be
        // negative and be taken for a control character. "/" is refused because UnitAddress joins
        // the names with it.
        for (unsigned char c : s)
            if (c == '/' || c <= ' ' || c == 0x7F)
                Fail(p,
                     where + ": name \"" + s + "\" contains a blank, control character or \"/\"");
        return s;
    }

    bool Bool(const json& obj, const std::string& path, const char* key, bool def,
              const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end())
            return def;
        if (!it->is_boolean())
            Fail(path + "/" + key, where + ": \"" + key + "\" must be true or false");
        return it->get<bool>();
    }

    uint32_t Unsigned(const json& obj, const std::string& path, const char* key, uint32_t def,
                      uint32_t max, const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end())
            return def;
        // nlohmann stores whole numbers without a sign as unsigned and those with a minus as
        // signed, while 5.0 is a float and fails the first test. The range is checked in 64 bits
        // before the narrowing, so 4294967296 is refused and does not wrap to 0.
        if (!it->is_number_integer() ||
            (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) ||
            it->get<uint64_t>() > max)
            Fail(path + "/" + key,
                 where + ": \"" + key + "\" must be an integer from 0 to " + std::to_string(max));
        return uint32_t(it->get<uint64_t>());
    }

    // A missing key and an empty string both come back empty, and ReadUnit treats both as "not
    // given".
    std::string Text(const json& obj, const std::string& path, const char* key,
                     const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end())
            return {};
        if (!it->is_string())
            Fail(path + "/" + key, where + ": \"" + key + "\" must be a string");
        return it->get<std::string>();
    }

    // A missing array gives `count` copies of `fill`. One that is present must have exactly
    // `count` values, so the result has that length either way.
    std::vector<uint8_t> Bytes(const json& obj, const std::string& path, const char* key,
                               size_t count, uint8_t fill, const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end())
            return std::vector<uint8_t>(count, fill);
        std::string p = path + "/" + key;
        if (!it->is_array())
            Fail(p, where + ": \"" + key + "\" must be an array of " + std::to_string(count) +
                        " byte values");
        if (it->size() != count)
            Fail(p, where + ": \"" + key + "\" has " + std::to_string(it->size()) + " values for " +
                        std::to_string(count) + " bytes");
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; ++i) {
            const json& b = (*it)[i];
            if (!b.is_number_integer() || (!b.is_number_unsigned() && b.get<int64_t>() < 0) ||
                b.get<uint64_t>() > 255)
                Fail(p + "/" + std::to_string(i), where + ": \"" + key + "\" value " +
                                                      std::to_string(i) +
                                                      " must be an integer from 0 to 255");
            out.push_back(uint8_t(b.get<uint64_t>()));
        }
        return out;
    }

    ImageDesc Image(const json& unit, const std::string& path, const char* key,
                    const std::string& where) const {
        // A unit without this key gets an image of no bytes.
        ImageDesc image;
        auto it = unit.find(key);
        if (it == unit.end())
            return image;
        std::string p = path + "/" + key;
        std::string w = where + " " + key;
        Keys(*it, p, w, {"bytes", "initial", "mask"});
        // A missing "bytes" counts as 0, so an "initial" of one value without it is refused as 1
        // value for 0 bytes.
        uint32_t count = Unsigned(*it, p, "bytes", 0, kMaxUnitBytes, w);
        // The sum runs over the inputs and outputs of the units read so far and is checked before
        // Bytes allocates anything for this image. At 64 MiB, 1024 images of 65536 bytes fit and
        // one more byte is refused. So an image must be read just once per unit.
        imageBytes_ += count;
        if (imageBytes_ > kMaxSystemImageBytes)
            Fail(p + "/bytes", w + ": the images of the units come to more than " +
                                   std::to_string(kMaxSystemImageBytes >> 20) +
                                   " MiB, the most a simulated system may hold");
        image.bytes = Bytes(*it, p, "initial", count, 0, w);
        image.mask = Bytes(*it, p, "mask", count, 0xFF, w);
        // A bit set outside the mask is an error: 0x1F under mask 0x0F leaves 0x10. The default
        // zeros cannot fail here, so the path under "initial" names a value that is in the file.
        for (size_t i = 0; i < count; ++i)
            if (image.bytes[i] & ~image.mask[i])
                Fail(p + "/initial/" + std::to_string(i),
                     w + ": initial byte " + std::to_string(i) + " (" +
                         std::to_string(image.bytes[i]) + ") sets bits outside its mask (" +
                         std::to_string(image.mask[i]) + ")");
        return image;
    }

    const json& Array(const json& obj, const std::string& path, const char* key,
                      const std::string& where) const {
        const json& v = Required(obj, path, key, where);
        if (!v.is_array())
            Fail(path + "/" + key, where + ": \"" + key + "\" must be an array");
        return v;
    }

private:
    std::string file_;
    std::string_view text_;
    const LineIndex& index_;
    mutable uint64_t imageBytes_ = 0; // of the units read so far
};

// Builds one unit from its JSON object. `address` serves the messages and the default run-time
// text, so the caller must have read the name beforehand.
UnitDesc ReadUnit(const Reader& r, const json& j, const std::string& path,
                  const std::string& address) {
    std::string where = "unit " + address;
    r.Keys(j, path, "unit",
           {"name", "inputs", "outputs", "logicalState", "physicalState", "configuration"});
    UnitDesc u;
    u.name = r.Name(j, path, "unit");
    u.inputs = r.Image(j, path, "inputs", where);
    u.outputs = r.Image(j, path, "outputs", where);
    std::string logical = r.Text(j, path, "logicalState", where);
    if (logical == "disabled")
        u.logical = Logical::Disabled;
    else if (!logical.empty() && logical != "enabled")
        r.Fail(path + "/logicalState",
               where + ": \"logicalState\" must be \"enabled\" or \"disabled\"");
    std::string physical = r.Text(j, path, "physicalState", where);
    static const std::pair<const char*, Physical> conditions[] = {
        {"running", Physical::Running},
        {"unconnected", Physical::Unconnected},
        {"unconfigured", Physical::Unconfigured},
        {"startup", Physical::Startup},
        {"init", Physical::Init}};
    // An error is kept as a flag beside the condition, which stays Running. An empty text changes
    // neither.
    if (physical == "error") {
        u.inError = true;
    } else if (!physical.empty()) {
        bool found = false;
        for (auto& c : conditions)
            if (physical == c.first) {
                u.condition = c.second;
                found = true;
            }
        if (!found)
            r.Fail(path + "/physicalState",
                   where + ": \"physicalState\" must be one of \"running\", \"error\", "
                           "\"unconnected\", \"unconfigured\", \"startup\", \"init\"");
    }
    auto cfg = j.find("configuration");
    if (cfg != j.end()) {
        std::string p = path + "/configuration";
        r.Keys(*cfg, p, where + " configuration", {"runTime", "general"});
        u.runTimeConfig = r.Text(*cfg, p, "runTime", where + " configuration");
        u.generalConfig = r.Text(*cfg, p, "general", where + " configuration");
    }
    // This comes last because the default text is made from the name and the image sizes in `u`.
    // An empty general text is left empty, and UnitConfig makes it on request.
    if (u.runTimeConfig.empty())
        u.runTimeConfig = DefaultConfig(address, u, 1);
    return u;
}

// insert reports false when the name is already in `seen`. The caller chooses the scope by the set
// it passes: one for the controllers, a new one per controller for its buses and per bus for its
// units.
void Unique(const Reader& r, std::set<std::string>& seen, const std::string& name,
            const std::string& path, const std::string& what) {
    if (!seen.insert(name).second)
        r.Fail(path + "/name", what + " \"" + name + "\" is defined twice");
}

// The high four bits come first and zeros are kept: 0x3F gives "3F" and 0x05 gives "05".
std::string Hex2(uint8_t b) {
    const char* d = "0123456789ABCDEF";
    return std::string{d[b >> 4], d[b & 15]};
}

} // namespace

// For c1, b1 and d8 the result is /c1/IOSYSTEM/IOBUSES/b1/d8.
std::string UnitAddress(const std::string& controller, const std::string& bus,
                        const std::string& unit) {
    return "/" + controller + "/IOSYSTEM/IOBUSES/" + bus + "/" + unit;
}

// Type 1 writes one element per image with its byte count; any other type also lists the mask of
// each byte, so that text grows with the image. Name and images must be filled in first.
std::string DefaultConfig(const std::string& address, const UnitDesc& unit, int type) {
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<IOUnit address=\"" << address << "\" name=\"" << unit.name << "\" configuration=\""
      << (type == 1 ? "RunTime" : "General") << "\">\n";
    auto image = [&](const char* tag, const ImageDesc& img) {
        x << "  <" << tag << " bytes=\"" << img.bytes.size() << "\"";
        if (type == 1) {
            x << "/>\n";
            return;
        }
        x << ">\n";
        // The loop goes by the mask while the count above comes from the bytes; the two agree as
        // long as an image has one mask entry per byte. A mask of 0x3F in byte 0 gives a Byte
        // element with index 0 and mask 0x3F.
        for (size_t i = 0; i < img.mask.size(); ++i)
            x << "    <Byte index=\"" << i << "\" mask=\"0x" << Hex2(img.mask[i]) << "\"/>\n";
        x << "  </" << tag << ">\n";
    };
    image("Inputs", unit.inputs);
    image("Outputs", unit.outputs);
    x << "</IOUnit>\n";
    return x.str();
}

// Any type other than 1 selects the general text. A default made here is returned but not stored,
// so it is built again on the next call.
std::string UnitConfig(const std::string& address, const UnitDesc& unit, int type) {
    const std::string& own = type == 1 ? unit.runTimeConfig : unit.generalConfig;
    return own.empty() ? DefaultConfig(address, unit, type) : own;
}

// Throws SystemFileError for the first fault found and returns nothing partial.
SystemDesc ParseSystem(std::string_view text, const std::string& fileName) {
    LineIndex index(text);
    size_t consumed = 0;
    LineSax sax(index, &consumed);
    if (!SaxPass(text, sax, &consumed))
        throw SystemFileError(SystemFileError::Kind::Malformed, fileName + ":" +
                                                                    std::to_string(sax.errorLine) +
                                                                    ": " + sax.errorText);
    // The SAX pass has accepted this same text, so syntax errors are already reported with their
    // line and the depth of the DOM is bounded.
    json root = json::parse(text.begin(), text.end());

    Reader r(fileName, text, index);
    r.Keys(root, "", "the system", {"controllers"});
    const json& controllers = r.Array(root, "", "controllers", "the system");
    // At least one controller is required, whereas empty "buses" and "units" arrays are accepted,
    // though the keys themselves must be there.
    if (controllers.empty())
        r.Fail("/controllers", "the system has no controller");
    SystemDesc system;
    std::set<std::string> cnames;
    for (size_t ci = 0; ci < controllers.size(); ++ci) {
        std::string cp = "/controllers/" + std::to_string(ci);
        const json& cj = controllers[ci];
        r.Keys(cj, cp, "controller", {"name", "online", "latencyMs", "buses"});
        ControllerDesc c;
        c.name = r.Name(cj, cp, "controller");
        Unique(r, cnames, c.name, cp, "controller");
        std::string cw = "controller " + c.name;
        c.online = r.Bool(cj, cp, "online", true, cw);
        c.latencyMs = r.Unsigned(cj, cp, "latencyMs", 0, 3600000, cw);
        const json& buses = r.Array(cj, cp, "buses", cw);
        // The set starts empty for each controller, so b1 may occur under both c1 and c2; their
        // units still differ in address.
        std::set<std::string> bnames;
        for (size_t bi = 0; bi < buses.size(); ++bi) {
            std::string bp = cp + "/buses/" + std::to_string(bi);
            const json& bj = buses[bi];
            r.Keys(bj, bp, "bus", {"name", "units"});
            BusDesc b;
            b.name = r.Name(bj, bp, "bus");
            Unique(r, bnames, b.name, bp, "bus");
            const json& units = r.Array(bj, bp, "units", "bus " + b.name);
            std::set<std::string> unames;
            for (size_t ui = 0; ui < units.size(); ++ui) {
                std::string up = bp + "/units/" + std::to_string(ui);
                // The name is read first so the messages can carry the address.
                r.Keys(units[ui], up, "unit",
                       {"name", "inputs", "outputs", "logicalState", "physicalState",
                        "configuration"});
                std::string uname = r.Name(units[ui], up, "unit");
                Unique(r, unames, uname, up, "unit");
                // ReadUnit needs the finished address, which is unique because the names were
                // checked at each of the three levels.
                b.units.push_back(ReadUnit(r, units[ui], up, UnitAddress(c.name, b.name, uname)));
            }
            c.buses.push_back(std::move(b));
        }
        system.controllers.push_back(std::move(c));
    }
    return system;
}

// `path` also serves as the file name in the messages of ParseSystem.
SystemDesc LoadSystemFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SystemFileError(SystemFileError::Kind::NotFound,
                              path + ": the system file cannot be opened");
    // Read in pieces up to one byte past the limit, so that an endless source (a device,
    // a pipe) is refused as soon as it passes it.
    std::string text;
    char buf[65536];
    // A short read sets the end and fail flags but gcount still tells how much arrived, so the
    // last piece is kept. The size is tested between reads: a file of exactly 16 MiB fills 256
    // buffers, gets an empty read and is accepted, while a longer one brings in at most one more
    // buffer.
    while (in && text.size() <= kMaxSystemFileBytes) {
        in.read(buf, sizeof buf);
        text.append(buf, size_t(in.gcount()));
    }
    // Reaching the end of the file does not set the bad flag, so this singles out a real read
    // error.
    if (in.bad())
        throw SystemFileError(SystemFileError::Kind::NotFound,
                              path + ": the system file cannot be read");
    if (text.size() > kMaxSystemFileBytes)
        throw SystemFileError(SystemFileError::Kind::Malformed,
                              path + ": the system file is larger than " +
                                  std::to_string(kMaxSystemFileBytes >> 20) +
                                  " MiB, the most a system file may hold");
    return ParseSystem(text, path);
}

namespace {

// An empty mask means that every bit carries a signal. A mask that is given must have one entry
// per byte, as the lengths are not compared here.
UnitDesc MakeUnit(const std::string& controller, const std::string& bus, std::string name,
                  std::vector<uint8_t> in, std::vector<uint8_t> inMask, std::vector<uint8_t> out,
                  std::vector<uint8_t> outMask, Physical condition = Physical::Running) {
    UnitDesc u;
    u.name = std::move(name);
    u.inputs.bytes = std::move(in);
    // The size is taken from u.inputs.bytes because `in` has just been moved from.
    u.inputs.mask =
        inMask.empty() ? std::vector<uint8_t>(u.inputs.bytes.size(), 0xFF) : std::move(inMask);
    u.outputs.bytes = std::move(out);
    u.outputs.mask =
        outMask.empty() ? std::vector<uint8_t>(u.outputs.bytes.size(), 0xFF) : std::move(outMask);
    u.condition = condition;
    // Made last, from the name now held in `u`, since `name` has been moved from.
    u.runTimeConfig = DefaultConfig(UnitAddress(controller, bus, u.name), u, 1);
    return u;
}

} // namespace

// These values do not pass through Reader, so whoever edits them must keep its rules: unique names
// and no initial bit outside the mask, as with 0x0A under 0x0F. The controller and bus names given
// to MakeUnit must match the enclosing ones, because they go into the address in the run-time
// text.
SystemDesc DefaultSystem() {
    SystemDesc s;
    ControllerDesc c1;
    c1.name = "c1";
    {
        BusDesc b1{"b1", {}};
        // 8 digital inputs and outputs.
        b1.units.push_back(MakeUnit("c1", "b1", "d8", {0x5A}, {}, {0x00}, {}));
        // 16 digital inputs and outputs.
        b1.units.push_back(MakeUnit("c1", "b1", "d16", {0x01, 0x80}, {}, {0x00, 0x00}, {}));
        c1.buses.push_back(std::move(b1));
        BusDesc b2{"b2", {}};
        // 32 digital inputs and outputs.
        b2.units.push_back(MakeUnit("c1", "b2", "d32", {0x11, 0x22, 0x33, 0x44}, {},
                                    {0x00, 0x00, 0x00, 0x00}, {}));
        // Mixed: two digital input bytes, three 16-bit analog inputs, one digital output
        // byte and one 16-bit analog output.
        b2.units.push_back(MakeUnit("c1", "b2", "mixed",
                                    {0x0F, 0xF0, 0xE8, 0x03, 0xD0, 0x07, 0x00, 0x00}, {},
                                    {0x00, 0x00, 0x00}, {}));
        c1.buses.push_back(std::move(b2));
    }
    ControllerDesc c2;
    c2.name = "c2";
    {
        BusDesc b1{"b1", {}};
        // Only some bits carry signals: 12 inputs over two bytes, 6 outputs.
        b1.units.push_back(
            MakeUnit("c2", "b1", "partial", {0x0A, 0x30}, {0x0F, 0xF0}, {0x00}, {0x3F}));
        // Configured but not connected to the bus.
        b1.units.push_back(MakeUnit("c2", "b1", "unwired", {0x00, 0x00}, {}, {0x00, 0x00}, {},
                                    Physical::Unconnected));
        c2.buses.push_back(std::move(b1));
        BusDesc b2{"b2", {}};
        // A large unit, read in portions: 64 input and 32 output bytes.
        std::vector<uint8_t> in(64), out(32, 0);
        // The pattern runs from 1 at index 0 to 190 at index 63, so each byte differs and none
        // wraps. From index 85 on it would: 85 * 3 + 1 is 256, which is stored as 0.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = uint8_t(i * 3 + 1);
        b2.units.push_back(MakeUnit("c2", "b2", "d512", in, {}, out, {}));
        c2.buses.push_back(std::move(b2));
    }
    s.controllers.push_back(std::move(c1));
    s.controllers.push_back(std::move(c2));
    return s;
}

// The default nlohmann object sorts its keys, so the order in the output is not the order written
// here; the reader looks keys up by name and does not depend on it.
std::string SystemToJson(const SystemDesc& system) {
    auto image = [](const ImageDesc& img) {
        // A vector of bytes becomes a JSON array of numbers, which is what Reader::Bytes expects,
        // with "bytes" equal to its length.
        return json{{"bytes", img.bytes.size()}, {"initial", img.bytes}, {"mask", img.mask}};
    };
    auto physicalName = [](const UnitDesc& u) -> const char* {
        // The error flag wins over the condition, and the condition is then not written: a unit in
        // error whose condition is Startup reads back as in error with condition Running.
        if (u.inError)
            return "error";
        switch (u.condition) {
        case Physical::Unconnected:
            return "unconnected";
        case Physical::Unconfigured:
            return "unconfigured";
        case Physical::Startup:
            return "startup";
        case Physical::Init:
            return "init";
        // Takes in Running and any other value without a name in the file format.
        default:
            return "running";
        }
    };
    json controllers = json::array();
    for (const ControllerDesc& c : system.controllers) {
        json buses = json::array();
        for (const BusDesc& b : c.buses) {
            json units = json::array();
            for (const UnitDesc& u : b.units) {
                // A default text stays a default: it is made again when the file is read.
                json config = json::object();
                if (!u.runTimeConfig.empty())
                    config["runTime"] = u.runTimeConfig;
                // An empty general text stands for the default, so the key is left out and the
                // unit reads back with it empty again.
                if (!u.generalConfig.empty())
                    config["general"] = u.generalConfig;
                units.push_back(
                    json{{"name", u.name},
                         {"inputs", image(u.inputs)},
                         {"outputs", image(u.outputs)},
                         {"logicalState", u.logical == Logical::Enabled ? "enabled" : "disabled"},
                         {"physicalState", physicalName(u)},
                         {"configuration", config}});
            }
            buses.push_back(json{{"name", b.name}, {"units", units}});
        }
        controllers.push_back(json{
            {"name", c.name}, {"online", c.online}, {"latencyMs", c.latencyMs}, {"buses", buses}});
    }
    // dump indents by two spaces and throws if a string is not valid UTF-8, so names and
    // configuration texts set in code must be UTF-8.
    return json{{"controllers", controllers}}.dump(2);
}

} // namespace kivsim
