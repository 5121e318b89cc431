// kivio end to end, as a user runs it: the program is started as a child process against
// the simulated I/O system (the built-in one, or tests/kivio/data/plant.json), and its
// output and exit code are checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "tests/support/KivRun.h"
#include "tests/support/KivServerProcess.h"

using nlohmann::json;

namespace {

// Units of the simulated system that kivio brings along, sized as the tests below expect: d8 has
// one input byte, d32 four and d512 sixty-four, with 32 output bytes. The case of an address
// matters, so it has to be spelled exactly this way.
const std::string kD8 = "/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::string kD32 = "/c1/IOSYSTEM/IOBUSES/b2/d32";
const std::string kBig = "/c2/IOSYSTEM/IOBUSES/b2/d512";
const std::string kUnwired = "/c2/IOSYSTEM/IOBUSES/b1/unwired";
const std::string kPartial = "/c2/IOSYSTEM/IOBUSES/b1/partial"; // output mask 0x3F
const std::string kPlant = KIVIO_TEST_DATA "/plant.json";
// In plant.json this unit has three input bytes and two output bytes, whose last masks are 0x0F
// and 0x03, so short last portions and bits without a signal can both be tested.
const std::string kValves = "/line1/IOSYSTEM/IOBUSES/fb/valves";
const std::string kSensor = "/line1/IOSYSTEM/IOBUSES/fb/sensor";

// Starts a new process for each call, and with it a new simulated system unless a server is set,
// so a disable or a write in one case does not reach the next.
KivRun Kivio(const std::vector<std::string>& args, const KivRunOptions& options = {}) {
    return KivRunProgram(KIVIO_PROGRAM, args, options);
}

std::string Show(const std::vector<std::string>& args) {
    std::string s = "kivio";
    for (const std::string& a : args)
        s += " " + a;
    return s;
}

std::string Show(const KivRun& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// getline takes the line ends off and yields nothing after a final one, so "a\nb\n" gives two
// lines; an empty line in the middle is kept as an empty string.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One JSON object per line, as --json promises.
std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> out;
    for (const std::string& line : Lines(text)) {
        // The false turns exceptions off, so text that is not JSON comes back as a discarded value
        // and is reported with its line instead of ending the test by a throw. It is still added
        // below, so the counts that callers check match the lines printed.
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(j.is_object()) << line;
        out.push_back(j);
    }
    return out;
}

// Event and read times differ from run to run: ISO 8601 with milliseconds and a zone
// ("Z" or an offset) becomes TIME.
std::string MaskTimes(const std::string& text) {
    static const char kShape[] = "0000-00-00T00:00:00.000"; // 0 stands for a digit
    const size_t n = sizeof kShape - 1;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The length is checked first, so text[i + k] stays inside the text; a time cut off at the
        // end is copied as it is.
        bool match = i + n <= text.size();
        for (size_t k = 0; match && k < n; ++k)
            match = kShape[k] == '0' ? digit(text[i + k]) : text[i + k] == kShape[k];
        // Length of the zone: 1 for "Z", 6 for an offset such as "+02:00", 0 for none. A time
        // without a zone is left unmasked, so a test that expects TIME fails on it.
        size_t zone = 0;
        if (match && i + n < text.size() && text[i + n] == 'Z')
            zone = 1;
        else if (match && i + n + 6 <= text.size() && (text[i + n] == '+' || text[i + n] == '-') &&
                 digit(text[i + n + 1]) && digit(text[i + n + 2]) && text[i + n + 3] == ':' &&
                 digit(text[i + n + 4]) && digit(text[i + n + 5]))
            zone = 6;
        if (match && zone) {
            out += "TIME";
            // Passes over the whole time at once: 23 characters plus 1 for "Z" make 24, and 29
            // with an offset. Where nothing matches, one character is copied and the match is
            // tried again at the next.
            i += n + zone;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// RFC 4180 records: quoted fields may hold commas, quotes (doubled) and line ends.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
    // There is one record with one empty field from the start, so rows.back().back() exists before
    // the first character is read.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one, and ++i passes over the second; a
            // quote on its own ends the quoted part. The field "a""b" thus gives a"b. This test
            // has to come before the one for a quote on its own.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                rows.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // A final line end has already opened a new record with one empty field, which is dropped
    // here; empty text likewise gives no records.
    if (rows.back().size() == 1 && rows.back()[0].empty())
        rows.pop_back();
    return rows;
}

// A file that cannot be opened gives an empty string, so callers have to notice missing text
// themselves, as the check on the number of documented kinds does.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- results in human form ---

struct TextCase {
    std::vector<std::string> args;
    // Compared whole, after MaskTimes, so blanks and column widths count as well.
    std::string out;
};

class KivioText : public ::testing::TestWithParam<TextCase> {};

TEST_P(KivioText, PrintsTheExpectedTable) {
    const TextCase& c = GetParam();
    KivRun r = Kivio(c.args);
    ASSERT_EQ(r.exitCode, 0) << Show(c.args) << "\n" << Show(r);
    EXPECT_EQ(MaskTimes(r.out), c.out) << Show(c.args);
    EXPECT_EQ(r.err, "") << Show(c.args);
}

// Bytes and bits count from 0, bit 0 being the lowest. For "set outputs 1.1=0" the mask is 1 << 1
// = 0x02 with data 0, and byte 1, which held 0x02, reads back as 0x00 under its signal mask 0x03.
// Three input bytes read with --portion 2 make one portion of 2 bytes and one of 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, KivioText,
    ::testing::Values(
        TextCase{{kD8, "props"},
                 "unit      /c1/IOSYSTEM/IOBUSES/b1/d8\nlogical   enabled\nphysical  running\n"},
        // Only an asynchronous answer decoded on class 3 carries the bit-change count.
        TextCase{{"--async", "--class", "3", kUnwired, "props"},
                 "unit      /c2/IOSYSTEM/IOBUSES/b1/unwired\nlogical   enabled\nphysical  "
                 "unconnected\nchanges   0\n"},
        TextCase{{"--async", "--class", "2", kD8, "props"},
                 "unit      /c1/IOSYSTEM/IOBUSES/b1/d8\nlogical   enabled\nphysical  running\n"},
        TextCase{{"--system", kPlant, kValves, "props"},
                 "unit      /line1/IOSYSTEM/IOBUSES/fb/valves\nlogical   disabled\nphysical  "
                 "deactivated\n"},
        TextCase{
            {"--system", kPlant, "--class", "1", kSensor, "props"},
            "unit      /line1/IOSYSTEM/IOBUSES/fb/sensor\nlogical   enabled\nphysical  startup\n"},
        TextCase{{kD8, "disable"}, "/c1/IOSYSTEM/IOBUSES/b1/d8 disabled\n"},
        TextCase{{"--async", kD8, "enable"}, "/c1/IOSYSTEM/IOBUSES/b1/d8 enabled\n"},
        // Masks and data kept apart, portions numbered, the last one short.
        TextCase{{"--system", kPlant, kValves, "read", "inputs", "--portion", "2"},
                 "portion   byte  mask  data  mask bits  data bits\n"
                 "      1      0  0xFF  0x01  11111111   00000001\n"
                 "      1      1  0xFF  0x80  11111111   10000000\n"
                 "      2      2  0x0F  0x05  00001111   00000101\n"
                 "3 input bytes in 2 portions of up to 2\n"},
        TextCase{{"--async", "--system", kPlant, kValves, "read", "outputs"},
                 "portion   byte  mask  data  mask bits  data bits\n"
                 "      1      0  0xFF  0x00  11111111   00000000\n"
                 "      1      1  0x03  0x02  00000011   00000010\n"
                 "2 output bytes in 1 portion of up to 16\n"},
        // A write shows what took effect: the bytes under the mask, read back.
        TextCase{{kD32, "write", "outputs", "1", "0x00A5", "0x00FF"},
                 "WriteOutputData byte 1 data 0x000000A5 mask 0x000000FF: written\n"
                 "read back:\n"
                 "   byte  mask  data  mask bits  data bits\n"
                 "      1  0xFF  0xA5  11111111   10100101\n"},
        TextCase{{"--async", kD32, "write", "inputs", "3", "4294967295", "0"},
                 "WriteInputData byte 3 data 0xFFFFFFFF mask 0x00000000: written\n"},
        TextCase{{"--system", kPlant, kValves, "set", "outputs", "1.1=0"},
                 "out 1.1 = 0: WriteOutputData byte 1 data 0x00000000 mask 0x00000002: written\n"
                 "read back:\n"
                 "   byte  mask  data  mask bits  data bits\n"
                 "      1  0x03  0x00  00000011   00000000\n"},
        // One byte, one bit, and a repeated read, as field tools poll.
        TextCase{{"--system", kPlant, kValves, "read", "inputs", "2"},
                 "portion   byte  mask  data  mask bits  data bits\n"
                 "      1      2  0x0F  0x05  00001111   00000101\n"},
        TextCase{{"--system", kPlant, kValves, "read", "inputs", "1.7"}, "in 1.7 = 1\n"},
        TextCase{{"--system", kPlant, kValves, "read", "inputs", "2.6"},
                 "in 2.6 = 0  (no signal on this bit: the byte's mask is 0x0F)\n"},
        TextCase{{"--system", kPlant, kValves, "read", "outputs", "0.0", "--interval", "10",
                  "--count", "3"},
                 "TIME  out 0.0 = 0\nTIME  out 0.0 = 0\nTIME  out 0.0 = 0\n"},
        // Laid out one element a line unless --raw.
        TextCase{{"--system", kPlant, kValves, "config"},
                 "<Cfg unit=\"valves\">\n  <In bytes=\"3\"/>\n  <Note>run time</Note>\n</Cfg>\n"},
        TextCase{{"--system", kPlant, kValves, "config", "general", "--raw"},
                 "<Cfg unit=\"valves\" kind=\"general\"><In bytes=\"3\"><Byte index=\"2\" "
                 "mask=\"0x0F\"/></In></Cfg>"},
        TextCase{{"--async", "--class", "2", "--system", kPlant, kValves, "config", "general"},
                 "<Cfg unit=\"valves\" kind=\"general\">\n  <In bytes=\"3\">\n    <Byte "
                 "index=\"2\" mask=\"0x0F\"/>\n"
                 "  </In>\n</Cfg>\n"},
        TextCase{{"--system", kPlant, "units"},
                 "units of the simulated controller inside kivio\n"
                 "address                            inputs  outputs  controller\n"
                 "/line1/IOSYSTEM/IOBUSES/fb/valves       3        2  line1 online\n"
                 "/line1/IOSYSTEM/IOBUSES/fb/sensor       1        0  line1 online\n"
                 "/spare/IOSYSTEM/IOBUSES/fb/u1           0        0  spare offline\n"},
        // Each change is made once the event of the one before arrived: one event each.
        TextCase{{"--utc", kD8, "watch", "state", "--drive", "--count", "3"},
                 "watching state of /c1/IOSYSTEM/IOBUSES/b1/d8 (subscription type 1, cookie 1)\n"
                 "event  time                      kind    logical    physical\n"
                 "    1  TIME  state   disabled   deactivated\n"
                 "    2  TIME  state   enabled    running\n"
                 "    3  TIME  state   disabled   deactivated\n"
                 "unsubscribed after 3 events\n"},
        TextCase{{"--utc", "--class", "1", "--async", kD8, "watch", "--drive", "--count", "2"},
                 "watching state of /c1/IOSYSTEM/IOBUSES/b1/d8 (subscription type 0, cookie 1)\n"
                 "event  time                      kind    logical\n"
                 "    1  TIME  state   disabled\n"
                 "    2  TIME  state   enabled\n"
                 "unsubscribed after 2 events\n"},
        // A values event names the bit that changed, with its old and new value.
        TextCase{
            {"--utc", "--system", kPlant, kValves, "watch", "values", "--drive", "--count", "2"},
            "watching values of /line1/IOSYSTEM/IOBUSES/fb/valves (subscription type 2, "
            "cookie 1)\n"
            "event  time                      kind    logical    physical      changes\n"
            "    1  TIME  values  disabled   deactivated   in 0.0 1\u21920\n"
            "    2  TIME  values  disabled   deactivated   in 0.1 0\u21921\n"
            "unsubscribed after 2 events\n"}));

// --- results as JSON ---

// The kinds of line and their fields as docs/kivio-json.md writes them down: a heading
// "## `kind`" and a table whose rows begin with "| `field` |".
std::map<std::string, std::set<std::string>> DocumentedKinds() {
    std::map<std::string, std::set<std::string>> kinds;
    std::string kind;
    std::istringstream in(Slurp(KIVIO_DOCS "/kivio-json.md"));
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match just at the start of the line, so this tests for a
        // prefix. The name is what stands between the backquotes: for the kind props it is cut
        // from index 4 up to the next backquote.
        if (line.rfind("## `", 0) == 0) {
            kind = line.substr(4, line.find('`', 4) - 4);
            // Makes an entry even when no field row follows, so a kind without fields of its own
            // is still known.
            kinds[kind];
        } else if (!kind.empty() && line.rfind("| `", 0) == 0) {
            // A field row belongs to the last kind heading above it; rows ahead of the first one
            // are skipped. The name is cut from index 3, after the bar, the blank and the
            // backquote.
            kinds[kind].insert(line.substr(3, line.find('`', 3) - 3));
        }
    }
    return kinds;
}

// Every line of every command's --json output is one JSON object with its documented
// kind, the command, and only the fields documented for that kind.
TEST(KivioJson, EveryLineIsADocumentedKind) {
    const auto kinds = DocumentedKinds();
    // An unreadable document gives an empty map, and without this stop the checks below would fail
    // for a reason that is hard to see.
    ASSERT_GE(kinds.size(), 10u) << "docs/kivio-json.md not read";
    // Together these runs have to print each documented kind at least once, so a kind added to the
    // document needs a run here. The last one fails on purpose, to give an error line; exit codes
    // are therefore not checked.
    const std::vector<std::string> runs[] = {
        {"--json", kD8, "props"},
        {"--json", "--async", "--class", "3", kUnwired, "props"},
        {"--json", kD8, "disable"},
        {"--json", kD8, "config", "general"},
        {"--json", kD32, "read", "inputs", "--portion", "3"},
        {"--json", kD32, "read", "inputs", "1.4", "--interval", "5", "--count", "2"},
        {"--json", kPartial, "write", "outputs", "0", "0xFF", "0xFF"},
        {"--json", kD32, "set", "outputs", "2.7=1"},
        {"--json", kD8, "watch", "values", "--drive", "--count", "2"},
        {"--json", "--class", "1", kD8, "watch", "--drive", "--count", "1"},
        {"--json", "units"},
        {"--json", "/c1/IOSYSTEM/IOBUSES/b1/nothere", "props"},
    };
    std::set<std::string> seen;
    for (const auto& args : runs) {
        KivRun r = Kivio(args);
        const std::string command = args[args.size() > 2 && args[1][0] == '/' ? 2 : 1];
        for (const json& j : JsonLines(r.out)) {
            ASSERT_TRUE(j.contains("kind")) << Show(args) << "\n" << j.dump();
            const std::string kind = j["kind"];
            seen.insert(kind);
            auto doc = kinds.find(kind);
            ASSERT_NE(doc, kinds.end()) << "undocumented kind " << kind << ": " << Show(args);
            EXPECT_TRUE(j.contains("command")) << j.dump();
            for (auto it = j.begin(); it != j.end(); ++it) {
                // These two belong to the lines of every kind and are not looked up in the tables;
                // another field has to be listed under its own kind.
                if (it.key() != "kind" && it.key() != "command") {
                    EXPECT_TRUE(doc->second.count(it.key()))
                        << "field " << it.key() << " of " << kind << " is not documented";
                }
            }
        }
    }
    // The check in the other direction: it finds a kind that is documented but that no run
    // printed.
    for (const auto& [kind, fields] : kinds)
        EXPECT_TRUE(seen.count(kind)) << "no run printed a " << kind << " line";
}

TEST(KivioJson, PropsIsOneObject) {
    struct {
        std::vector<std::string> args;
        json expected;
    } cases[] = {
        {{"--json", kD8, "props"},
         {{"kind", "props"},
          {"command", "props"},
          {"url", kD8},
          {"logical", "enabled"},
          {"physical", "running"}}},
        {{"--json", "--async", "--class", "3", kUnwired, "props"},
         {{"kind", "props"},
          {"command", "props"},
          {"url", kUnwired},
          {"logical", "enabled"},
          {"physical", "unconnected"},
          {"bitChanges", 0}}},
    };
    for (auto& c : cases) {
        KivRun r = Kivio(c.args);
        ASSERT_EQ(r.exitCode, 0) << Show(c.args) << "\n" << Show(r);
        auto objects = JsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << Show(r);
        // The whole object is compared, so an extra or missing field fails as well as a wrong
        // value; the order of the keys does not matter. bitChanges is expected in the second case
        // alone.
        EXPECT_EQ(objects[0], c.expected) << Show(c.args);
    }
}

// Every byte of a large unit, one object per portion, on both call paths.
TEST(KivioJson, ReadGivesEachPortionWithItsPosition) {
    for (bool async : {false, true}) {
        std::vector<std::string> args = {"--json", kBig, "read", "inputs", "--portion", "10"};
        if (async)
            args.insert(args.begin(), "--async");
        KivRun r = Kivio(args);
        ASSERT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        auto portions = JsonLines(r.out);
        // 64 input bytes in portions of 10 make seven portions, the last with four bytes.
        ASSERT_EQ(portions.size(), 7u) << Show(r);
        // Runs on across portions, so a byte left out, repeated or out of order at a portion's
        // edge is found.
        unsigned next = 0;
        for (size_t k = 0; k < portions.size(); ++k) {
            const json& p = portions[k];
            EXPECT_EQ(p["kind"], "portion");
            EXPECT_EQ(p["direction"], "inputs");
            EXPECT_EQ(p["portion"], k + 1);
            EXPECT_EQ(p["last"], k + 1 == portions.size()) << k;
            for (const json& b : p["bytes"]) {
                EXPECT_EQ(b["byte"], next);
                EXPECT_EQ(b["mask"], 255);
                // The pattern expected in this unit's inputs: byte 0 holds 1, byte 1 holds 4 and
                // byte 63 holds 190.
                EXPECT_EQ(b["data"], (next * 3 + 1) & 0xFF) << next;
                ++next;
            }
            // The mark is the number of bytes read so far, and so the start of the next portion:
            // 10 after the first, 60 after the sixth and 64 after the last.
            EXPECT_EQ(p["mark"], next) << k;
        }
        EXPECT_EQ(next, 64u);
    }
}

// Each pass of a repeated read is numbered and stamped, in order.
TEST(KivioJson, RepeatedReadNumbersAndStampsEachPass) {
    KivRun r = Kivio({"--json", kD32, "read", "outputs", "--interval", "20", "--count", "3"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << Show(r);
    for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k]["pass"], k + 1);
        // Equal to TIME alone, so the field holds a full time and nothing around it.
        EXPECT_EQ(MaskTimes(lines[k]["time"].get<std::string>()), "TIME");
        std::string t = lines[k]["time"];
        // The JSON times are in UTC although --utc is not given.
        EXPECT_EQ(t.back(), 'Z') << t;
        if (k) {
            // The strings have one width and one zone, so their alphabetical order is the order in
            // time. The stamps have to differ, which the 20 ms between passes allows at a
            // resolution of one millisecond.
            EXPECT_LT(lines[k - 1]["time"].get<std::string>(), t);
        }
    }
}

TEST(KivioJson, WriteEchoesWhatWasWrittenAndReadBack) {
    // One number is decimal and one hexadecimal; both have to come back as plain JSON numbers, 15
    // and 255.
    std::vector<std::string> args = {"--json", kD32, "write", "outputs", "2", "15", "0xff"};
    KivRun r = Kivio(args);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    // The outer braces of readBack make an array with one object, the single byte under the mask.
    // The warnings field is present even when there are none, as an empty array.
    EXPECT_EQ(objects[0], (json{{"kind", "write"},
                                {"command", "write"},
                                {"url", kD32},
                                {"direction", "outputs"},
                                {"byte", 2},
                                {"data", 15},
                                {"mask", 255},
                                {"readBack", {{{"byte", 2}, {"mask", 255}, {"data", 15}}}},
                                {"warnings", json::array()}}));
}

TEST(KivioJson, ConfigCarriesTheXmlAsSent) {
    KivRun r = Kivio({"--json", "--system", kPlant, kValves, "config", "runtime"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["type"], "runtime");
    // One string without the line breaks and indents that the text form adds, so a program gets
    // the document unchanged.
    EXPECT_EQ(objects[0]["xml"],
              "<Cfg unit=\"valves\"><In bytes=\"3\"/><Note>run time</Note></Cfg>");
}

TEST(KivioJson, UnitsListsTheBuiltInSystem) {
    KivRun r = Kivio({"--json", "units"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto units = JsonLines(r.out);
    // The first and the last entry are checked by position below, so the order of the listing is
    // part of what is tested.
    ASSERT_EQ(units.size(), 7u) << Show(r);
    EXPECT_EQ(units[0], (json{{"kind", "unit"},
                              {"command", "units"},
                              {"address", kD8},
                              {"controller", "c1"},
                              {"online", true},
                              {"bus", "b1"},
                              {"inputBytes", 1},
                              {"outputBytes", 1}}));
    EXPECT_EQ(units[6]["address"], kBig);
    EXPECT_EQ(units[6]["inputBytes"], 64);
    EXPECT_EQ(units[6]["outputBytes"], 32);
}

// The subscription, each event with the bit that changed and the running count, the end.
TEST(KivioJson, WatchValuesNamesEachChangedBit) {
    for (bool async : {false, true}) {
        std::vector<std::string> args = {"--json",  kD8,       "watch", "values",
                                         "--drive", "--count", "3"};
        if (async)
            args.insert(args.begin(), "--async");
        KivRun r = Kivio(args);
        ASSERT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        auto objects = JsonLines(r.out);
        // One line for the subscription, three events and one line for the end.
        ASSERT_EQ(objects.size(), 5u) << Show(r);
        EXPECT_EQ(objects[0]["kind"], "subscribed");
        EXPECT_EQ(objects[0]["type"], 2);
        // d8's inputs are 0x5A; the driver flips bits 0, 1, 2 in turn.
        const unsigned olds[] = {0, 1, 0};
        // 0x5A is 01011010 in binary, so bits 0, 1 and 2 start as 0, 1 and 0. The second event
        // therefore has to report bit 1 going from 1 to 0.
        for (unsigned i = 1; i <= 3; ++i) {
            const json& e = objects[i];
            EXPECT_EQ(e["kind"], "event");
            EXPECT_EQ(e["event"], i);
            EXPECT_EQ(e["subscription"], "values");
            EXPECT_EQ(e["logical"], "enabled");
            EXPECT_EQ(e["physical"], "running");
            // Each event comes from one flipped bit, so the running count equals the event's
            // number.
            EXPECT_EQ(e["bitChanges"], i);
            EXPECT_EQ(e["changes"], (json{{{"direction", "inputs"},
                                           {"byte", 0},
                                           {"bit", i - 1},
                                           {"old", olds[i - 1]},
                                           {"new", 1 - olds[i - 1]}}}))
                << e.dump();
            // Compared with the subscription's own cookie, not with a fixed number.
            EXPECT_EQ(e["cookie"], objects[0]["cookie"]);
            EXPECT_FALSE(e.contains("error")) << e.dump();
        }
        EXPECT_EQ(objects[4], (json{{"kind", "unsubscribed"},
                                    {"command", "watch"},
                                    {"url", kD8},
                                    {"cookie", objects[0]["cookie"]},
                                    {"events", 3}}));
    }
}

// --- CSV ---

// A header, then records of as many fields; what the JSON output says, read back.
TEST(KivioCsv, ParsesBackToTheSameValues) {
    KivRun units = Kivio({"--csv", "--system", kPlant, "units"});
    ASSERT_EQ(units.exitCode, 0) << Show(units);
    auto rows = Csv(units.out);
    // The header and the three units of plant.json.
    ASSERT_EQ(rows.size(), 4u) << units.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"address", "controller", "bus", "online",
                                                 "inputBytes", "outputBytes"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"/spare/IOSYSTEM/IOBUSES/fb/u1", "spare", "fb",
                                                 "false", "0", "0"}));

    KivRun read = Kivio({"--csv", "--system", kPlant, kValves, "read", "inputs", "--portion", "2"});
    ASSERT_EQ(read.exitCode, 0) << Show(read);
    rows = Csv(read.out);
    // One record per input byte after the header; portions do not show as records, though
    // --portion 2 is given.
    ASSERT_EQ(rows.size(), 4u) << read.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "pass", "direction", "byte", "bit", "mask",
                                                 "data", "value"}));
    EXPECT_EQ(MaskTimes(rows[3][0]), "TIME");
    // Masks and data are decimal here: 0x0F is 15 and 0x05 is 5. The bit and value columns stay
    // empty because whole bytes were read. The first column, the time, differs from run to run and
    // is checked apart.
    EXPECT_EQ(std::vector<std::string>(rows[3].begin() + 1, rows[3].end()),
              (std::vector<std::string>{"1", "inputs", "2", "", "15", "5", ""}));

    KivRun watch = Kivio({"--csv", kD8, "watch", "values", "--drive", "--count", "2"});
    ASSERT_EQ(watch.exitCode, 0) << Show(watch);
    rows = Csv(watch.out);
    ASSERT_EQ(rows.size(), 3u) << watch.out;
    // An ASSERT, because the checks below index columns up to 7.
    ASSERT_EQ(rows[0].size(), 11u);
    EXPECT_EQ(rows[0][5], "direction");
    for (size_t k = 1; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), rows[0].size()) << watch.out;
        EXPECT_EQ(rows[k][0], std::to_string(k));
        EXPECT_EQ(rows[k][5], "inputs");
        EXPECT_EQ(rows[k][7], std::to_string(k - 1)); // bits 0, then 1
    }
}

// --- times ---

TEST(KivioTime, TextIsLocalWithItsOffsetAndUtcOnRequest) {
    // POSIX time zone text: "XYZ-2" is two hours east of UTC.
    KivRunOptions east;
    east.env = {{"TZ", "XYZ-2"}};
    KivRun local = Kivio({kD8, "watch", "--drive", "--count", "1"}, east);
    ASSERT_EQ(local.exitCode, 0) << Show(local);
    // Two blanks follow the time, so the search finds the offset at the end of the time column,
    // just ahead of the event's kind.
    EXPECT_NE(local.out.find("+02:00  state"), std::string::npos) << local.out;
    // The same zone is kept, so the Z can come from --utc alone.
    KivRun utc = Kivio({"--utc", kD8, "watch", "--drive", "--count", "1"}, east);
    ASSERT_EQ(utc.exitCode, 0) << Show(utc);
    EXPECT_NE(utc.out.find("Z  state"), std::string::npos) << utc.out;
}

// --- writes that report what took effect ---

struct WriteCase {
    std::vector<std::string> args;
    int exitCode;
    // A fragment that must appear somewhere in the text: a warning when exitCode is 0, the reason
    // for the refusal when it is 1.
    std::string inErr; // on standard error
};

class KivioWriteEffect : public ::testing::TestWithParam<WriteCase> {};

TEST_P(KivioWriteEffect, NamesWhatDidNotTakeEffect) {
    const WriteCase& c = GetParam();
    KivRun r = Kivio(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(c.args) << "\n" << Show(r);
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << Show(c.args) << "\n" << Show(r);
    // A run that only warns still writes the remaining bits and shows them; with --strict nothing
    // is written, so there is nothing to read back.
    if (c.exitCode == 0) {
        EXPECT_NE(r.out.find("read back:"), std::string::npos) << Show(r);
    }
}

// The refused bits follow from the masks. For the partial unit, 0xFF without 0x3F leaves 0xC0. For
// d8 the mask 0xFFFF spans two bytes, of which the unit has one, so the high byte falls on output
// byte 1 and its bits 0xFF are not written. Bit 0.7 is 0x80, also outside 0x3F.
INSTANTIATE_TEST_SUITE_P(
    Commands, KivioWriteEffect,
    ::testing::Values(
        WriteCase{{kPartial, "write", "outputs", "0", "0xFF", "0xFF"},
                  0,
                  "kivio: warning: bits 0xC0 of output byte 0 are outside its signal mask 0x3F: "
                  "not written"},
        WriteCase{{kPartial, "write", "outputs", "0", "0xFF", "0xFF", "--strict"},
                  1,
                  "kivio: WriteOutputData failed (E_INVALIDARG): bits 0xC0 of output byte 0 are "
                  "outside its signal mask 0x3F (--strict: nothing written)"},
        WriteCase{{kD8, "write", "outputs", "0", "0x1FF", "0xFFFF"},
                  0,
                  "kivio: warning: output byte 1 (bits 0xFF) is beyond the unit's 1 output "
                  "byte: not written"},
        WriteCase{{kD8, "write", "--strict", "outputs", "0", "0x1FF", "0xFFFF"},
                  1,
                  "output byte 1 (bits 0xFF) is beyond the unit's 1 output byte (--strict"},
        WriteCase{{kPartial, "set", "outputs", "0.7=1", "--strict"},
                  1,
                  "bits 0x80 of output byte 0 are outside its signal mask 0x3F"}));

// --- standard output that fails ---

// `kivio … | head -1`: kivio ends at once when its reader is gone, idle or busy, whatever
// SIGPIPE is set to (141, the code of a process ended by SIGPIPE).
TEST(KivioOutput, EndsWhenItsReaderIsGone) {
    struct {
        std::vector<std::string> args;
        // With false, SIGPIPE itself can end the process; with true the write fails instead, so
        // kivio has to notice that and leave with the same code by itself.
        bool ignoreSigpipe;
    } cases[] = {
        {{kD8, "watch"}, false},                              // no event ever comes
        {{kD8, "watch", "values", "--drive"}, false},         // an event after each change
        {{kD8, "watch", "values", "--drive"}, true},          // writes fail with EPIPE
        {{kD32, "read", "inputs", "--interval", "10"}, true}, // a repeated read
    };
    for (const auto& c : cases) {
        KivRunOptions head;
        head.closeAfterLines = 1;
        head.ignoreSigpipe = c.ignoreSigpipe;
        // A watch without events could otherwise wait for ever; the limit turns that into timedOut
        // and a failed test.
        head.limitMs = 20000;
        KivRun r = Kivio(c.args, head);
        EXPECT_FALSE(r.timedOut) << Show(c.args) << " outlived its reader";
        // 128 + 13, SIGPIPE being signal 13, the way a shell reports it.
        EXPECT_EQ(r.exitCode, 141) << Show(c.args) << "\n" << Show(r);
        EXPECT_EQ(Lines(r.out).size(), 1u) << Show(r);
    }
}

TEST(KivioOutput, AFullDiskIsAFailure) {
    const std::string device = KivRunFullDevice();
    // Platforms without such a device give an empty name, and the test then counts as skipped, not
    // as passed.
    if (device.empty())
        GTEST_SKIP() << "no full device on this platform";
    KivRunOptions full;
    full.outputFile = device;
    KivRun r = Kivio({kD8, "props"}, full);
    // The command itself succeeds, but its output is lost, so the run must not end with 0.
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    EXPECT_NE(r.err.find("kivio: cannot write to standard output"), std::string::npos) << Show(r);
}

// SIGTERM, SIGHUP and SIGINT end a watch as its count would: unsubscribed, closing line,
// exit 0.
TEST(KivioOutput, StopSignalsUnsubscribeAndExitZero) {
    if (!KivRunSignals())
        GTEST_SKIP() << "no signals to send on this platform";
    for (int sig : {15 /* SIGTERM */, 1 /* SIGHUP */, 2 /* SIGINT */}) {
        KivRunOptions stop;
        // By then the subscription stands, so the signal meets a running watch and not the start
        // of the program.
        stop.signalAfterLines = 2; // the subscription line and the table header
        stop.signal = sig;
        stop.limitMs = 20000;
        KivRun r = Kivio({kD8, "watch"}, stop);
        EXPECT_FALSE(r.timedOut) << "signal " << sig;
        EXPECT_EQ(r.exitCode, 0) << "signal " << sig << "\n" << Show(r);
        // No --drive was given, so nothing changes and the count is 0.
        EXPECT_NE(r.out.find("unsubscribed after 0 events\n"), std::string::npos)
            << "signal " << sig << "\n"
            << Show(r);
    }
}

// --- the system as a file ---

// The export is a system file: loaded again it gives the same system and the same export.
TEST(KivioSystem, ExportLoadsAgain) {
    // An empty prefix stands for the built-in system, the other one for plant.json.
    for (const std::vector<std::string>& from :
         {std::vector<std::string>{}, std::vector<std::string>{"--system", kPlant}}) {
        std::vector<std::string> args = from;
        args.insert(args.end(), {"system", "export"});
        KivRun exported = Kivio(args);
        ASSERT_EQ(exported.exitCode, 0) << Show(exported);
        EXPECT_FALSE(json::parse(exported.out, nullptr, false).is_discarded()) << exported.out;
        // from.size() is 0 or 2, so the two passes use different file names.
        const std::string file = "kivio-export-" + std::to_string(from.size()) + ".json";
        {
            // The block closes the file, which writes out its buffer before the runs below load
            // it.
            std::ofstream out(file, std::ios::binary);
            out << exported.out;
        }
        std::vector<std::string> units = from;
        units.push_back("units");
        KivRun before = Kivio(units);
        KivRun after = Kivio({"--system", file, "units"});
        KivRun again = Kivio({"--system", file, "system", "export"});
        // Removed ahead of the checks; the three runs that could need it are over.
        std::remove(file.c_str());
        EXPECT_EQ(after.exitCode, 0) << Show(after);
        EXPECT_EQ(after.out, before.out);
        // The texts have to be equal to the byte, so loading and exporting must keep the order and
        // the layout too.
        EXPECT_EQ(again.out, exported.out);
    }
}

// --- failures: the reason in the user's terms and the status, exit 1 ---

struct FailureCase {
    std::vector<std::string> args;
    // Searched one by one, so their order does not matter. An entry that ends in "\n" also fixes
    // the end of its line, which shows that no further text follows the reason there.
    std::vector<std::string> inErr; // each must appear on standard error
    std::string cause;              // the JSON error's cause, where kivio finds one
};

class KivioFailureExit : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KivioFailureExit, PrintsTheReasonAndTheStatus) {
    const FailureCase& c = GetParam();
    for (bool asJson : {false, true}) {
        std::vector<std::string> args = c.args;
        if (asJson)
            args.insert(args.begin(), "--json");
        KivRun r = Kivio(args);
        EXPECT_EQ(r.exitCode, 1) << Show(args) << "\n" << Show(r);
        for (const std::string& s : c.inErr)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << Show(r);
        // The location trail only under --verbose.
        EXPECT_EQ(r.err.find("KivIOUnitImpl["), std::string::npos) << Show(r);
        if (!asJson) {
            // In text form standard output stays empty, so a script that reads it gets no error
            // text as data.
            EXPECT_EQ(r.out, "") << Show(r);
            continue;
        }
        // The same failure as the last object on standard output.
        auto objects = JsonLines(r.out);
        ASSERT_FALSE(objects.empty()) << Show(r);
        // The last object is taken, since a command may have printed results before it failed.
        EXPECT_EQ(objects.back()["kind"], "error");
        const json& e = objects.back()["error"];
        ASSERT_TRUE(e.is_object()) << Show(r);
        // The message and the status name in the JSON have to be the same text that standard error
        // shows, so the two cannot drift apart.
        EXPECT_NE(r.err.find(e["message"].get<std::string>()), std::string::npos) << Show(r);
        EXPECT_NE(r.err.find(e["name"].get<std::string>()), std::string::npos) << Show(r);
        // A missing cause counts as "", so a case with an empty cause also fails when kivio
        // reports one.
        EXPECT_EQ(e.value("cause", ""), c.cause) << Show(r);
    }
}

// Where a message offers the nearest address, the given one differs from it in case, in the unit
// or in the controller. The time-out case passes 50 ms and expects the same number back in the
// text.
INSTANTIATE_TEST_SUITE_P(
    Commands, KivioFailureExit,
    ::testing::Values(
        FailureCase{{"/c1/iosystem/iobuses/b1/d8", "props"},
                    {"kivio: Init failed (E_INVALIDARG): Init Invalid url specified\n",
                     "case as written; nearest: /c1/IOSYSTEM/IOBUSES/b1/d8,"},
                    "bad-address"},
        // Each reason why Init could not connect, found through the simulator's control
        // interface.
        FailureCase{
            {"/c1/IOSYSTEM/IOBUSES/b1/nothere", "props"},
            {"kivio: Init failed (E_INVALIDARG): no unit at /c1/IOSYSTEM/IOBUSES/b1/nothere\n",
             "nearest: /c1/IOSYSTEM/IOBUSES/b1/d8", "see kivio units"},
            "no-unit"},
        FailureCase{{"/c7/IOSYSTEM/IOBUSES/b1/d8", "props"},
                    {"no controller c7 in the system (it has c1, c2)",
                     "nearest: /c1/IOSYSTEM/IOBUSES/b1/d8"},
                    "no-controller"},
        FailureCase{{"--system", kPlant, "/spare/IOSYSTEM/IOBUSES/fb/u1", "disable"},
                    {"kivio: Init failed (E_INVALIDARG): controller spare is offline\n"},
                    "controller-offline"},
        FailureCase{
            {"--system", KIVIO_TEST_DATA "/broken.json", "/c1/IOSYSTEM/IOBUSES/b/u", "props"},
            {"Init failed (ERROR_INVALID_DATA): system file invalid: ",
             "broken.json:3: controller c1: \"latencyMs\" must be an integer"},
            "system-file"},
        FailureCase{{"--system", KIVIO_TEST_DATA "/no-such-system.json", "units"},
                    {"failed (ERROR_FILE_NOT_FOUND): system file missing: ", "no-such-system.json"},
                    "system-file"},
        // The largest start byte travels unchanged and the controller refuses it.
        FailureCase{{kD32, "write", "inputs", "65535", "1", "1"},
                    {"WriteInputData failed (E_INVALIDARG)", "start byte 65535 is beyond"},
                    ""},
        FailureCase{{kD8, "write", "outputs", "4", "1", "1"},
                    {"WriteOutputData failed (E_INVALIDARG)", "start byte 4 is beyond"},
                    ""},
        // Asynchronously the text comes with the completion.
        FailureCase{{"--async", kD8, "write", "inputs", "9", "1", "1"},
                    {"WriteInputData failed (E_INVALIDARG)", "start byte 9 is beyond"},
                    ""},
        FailureCase{{kD32, "read", "inputs", "4"},
                    {"byte 4 is beyond the unit's 4 input bytes"},
                    "beyond-unit"},
        // Class hints: what the class lacks and which class has it.
        FailureCase{{"--class", "2", kD8, "watch", "values"},
                    {"Subscribe failed (E_INVALIDARG): Subscribe. Unknown subscription type.",
                     "value subscriptions need class 3 (KivIOUnit3): use --class 3"},
                    ""},
        FailureCase{{"--class", "1", kD8, "config", "general"},
                    {"failed (E_NOINTERFACE)", "class 1 has no IKivIOUnit2; use --class 2 or 3"},
                    ""},
        // The request's time-out reaches the controller.
        FailureCase{{"--timeout", "50", "--system", KIVIO_TEST_DATA "/slow.json",
                     "/slow/IOSYSTEM/IOBUSES/fb/u1", "props"},
                    {"GetProperties failed (ERROR_TIMEOUT): Request timed out after 50 ms"},
                    ""}));

// The component's whole text, with its location trail, under --verbose.
TEST(KivioFailure, VerboseAddsTheStatusAndTheWholeText) {
    KivRun r = Kivio({"--verbose", "/c1/IOSYSTEM/IOBUSES/b1/nothere", "props"});
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    // 0x80070057 is the number of E_INVALIDARG, the name that the short form prints for this same
    // address. The trail that starts with KivIOUnitImpl[ is what the failure cases above must not
    // show.
    EXPECT_NE(r.err.find("kivio: status 0x80070057, error text: Init failed to "
                         "connect:KivIOUnitImpl["),
              std::string::npos)
        << Show(r);
}

// A controller server that cannot be reached: kivio names it and where its address came
// from. The port is one a kivsimd listened on and gave up, so nothing listens there.
TEST(KivioFailure, NamesAServerOutOfReachAndItsSetting) {
    std::string address;
    {
        KivServerProcess gone;
        // Port 0 lets the system choose a free port, and Address() then gives the real one. Start
        // is asserted, since without an address the cases below would test nothing.
        ASSERT_TRUE(gone.Start(KIVIO_SIMD, {"--listen", "127.0.0.1:0", "--quiet"})) << gone.Log();
        address = gone.Address();
        // Stop has to succeed, or a server might still be listening there.
        ASSERT_EQ(gone.Stop(), 0) << gone.Log();
    }
    struct Case {
        std::vector<std::string> args;
        KivRunOptions options;
        // The option or variable that the message has to name as the source of the address.
        std::string setting;
        // The call that meets the missing server first: Init for a command on a unit,
        // GetControllerCount for the units command, which takes no address.
        std::string operation;
    };
    KivRunOptions viaEnv;
    viaEnv.env = {{"KIVCONTROLLER_SERVER", address}};
    const Case cases[] = {
        {{"--server", address, kD8, "props"}, {}, "--server", "Init"},
        {{"--json", kD8, "props"}, viaEnv, "KIVCONTROLLER_SERVER", "Init"},
        {{"units"}, viaEnv, "KIVCONTROLLER_SERVER", "IKivSimulator::GetControllerCount"},
    };
    for (const Case& c : cases) {
        KivRun r = Kivio(c.args, c.options);
        EXPECT_EQ(r.exitCode, 1) << Show(c.args) << "\n" << Show(r);
        // The text is matched up to the opening parenthesis; what follows it is left open.
        EXPECT_NE(r.err.find("kivio: " + c.operation +
                             " failed (ERROR_NOT_CONNECTED): cannot "
                             "reach the controller server " +
                             address + " ("),
                  std::string::npos)
            << Show(c.args) << "\n"
            << Show(r);
        EXPECT_NE(r.err.find("its address comes from " + c.setting +
                             "; check the address, or start the server there: kivsimd --listen " +
                             address + "\n"),
                  std::string::npos)
            << Show(c.args) << "\n"
            << Show(r);
        if (c.args[0] == "--json") {
            auto objects = JsonLines(r.out);
            ASSERT_FALSE(objects.empty()) << Show(r);
            EXPECT_EQ(objects.back()["error"].value("cause", ""), "server-unreachable") << Show(r);
        }
    }
}

// --- usage errors: the reason, the usage line, exit 2, nothing run ---

TEST(KivioUsage, ExitsWithTwoAndTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason; // the first line, after "kivio: "
        std::string usage;  // the usage line that follows, after "usage: kivio [GLOBAL OPTIONS] "
    };
    // Several number cases lie one past a limit: bit 8 where 7 is the highest, byte 65536 after
    // 65535, and mask 4294967296, which is 2 to the power of 32 and needs a 33rd bit. "0x" has no
    // digits and "-1" has a sign. An empty usage text means that the usage line is not checked for
    // that case.
    const Case cases[] = {
        {{},
         "a command is needed: props, enable, disable, config, read, write, set, watch, "
         "units, system, demo, monitor",
         "URL COMMAND [ARGS]"},
        {{kD8}, "a command is needed", "URL COMMAND [ARGS]"},
        {{kD8, "bogus"}, "The following argument was not expected: bogus", ""},
        {{"props"}, "props needs a URL", "URL props"},
        {{kD8, "units"}, "units takes no URL", "units"},
        {{kD8, "monitor"}, "monitor takes no URL", "monitor [OPTIONS]"},
        {{"--class", "4", kD8, "props"}, "--class: 4 not in {1,2,3}", ""},
        {{"--class", "x", kD8, "props"}, "--class", ""},
        {{"--frobnicate", kD8, "props"}, "unknown option --frobnicate", ""},
        {{kD8, "watch", "--interval", "100"},
         "watch has no option --interval (an option of read); its options: --poll, --count, "
         "--seconds, --drive",
         "URL watch [state|values] [OPTIONS]"},
        {{kD8, "props", "--strict"},
         "props has no option --strict (an option of write, set); "
         "it takes none",
         "URL props"},
        {{kD8, "read"}, "WHAT is required", "URL read inputs|outputs [BYTE[.BIT]] [OPTIONS]"},
        {{kD8, "read", "sideways"}, "WHAT: sideways not in {inputs,outputs}", ""},
        {{kD8, "read", "inputs", "--portion", "0"}, "--portion", ""},
        {{kD8, "read", "inputs", "--count", "2"}, "--count requires --interval", ""},
        {{kD8, "read", "inputs", "2.8"},
         "\"2.8\" is not BYTE or BYTE.BIT, such as 2 or 2.3 "
         "(the bit is 0 to 7)",
         "URL read inputs|outputs [BYTE[.BIT]] [OPTIONS]"},
        {{kD8, "read", "inputs", "x"},
         "\"x\" is not BYTE or BYTE.BIT, such as 2 or 2.3 (the byte is 0 to 65535)",
         ""},
        {{kD8, "write", "outputs", "1", "2"},
         "MASK is required",
         "URL write inputs|outputs BYTE DATA MASK [OPTIONS]"},
        {{kD8, "write", "outputs", "65536", "1", "1"},
         "BYTE \"65536\" is not a number from 0 to 65535",
         ""},
        {{kD8, "write", "outputs", "0", "0x", "1"}, "DATA \"0x\" is not a number", ""},
        {{kD8, "write", "outputs", "0", "1", "4294967296"}, "MASK \"4294967296\" is not", ""},
        {{kD8, "write", "outputs", "0", "-1", "1"}, "DATA \"-1\" is not a number", ""},
        {{kD8, "set", "outputs", "1.3"},
         "\"1.3\" is not BYTE.BIT=0|1, such as 1.3=1 (the value "
         "is 0 or 1)",
         "URL set inputs|outputs BYTE.BIT=0|1 [OPTIONS]"},
        {{kD8, "set", "outputs", "1=1"},
         "\"1=1\" is not BYTE.BIT=0|1, such as 1.3=1 (no bit given)",
         ""},
        {{kD8, "config", "fancy"}, "TYPE: fancy not in {runtime,general}", ""},
        {{kD8, "watch", "values", "--count", "0"}, "--count", ""},
        {{kD8, "props", "extra"}, "The following argument was not expected: extra", ""},
        {{"--csv", kD8, "props"}, "--csv applies to read, watch and units, not to props", ""},
        {{"--json", "--csv", "units"}, "--json excludes --csv", ""},
        {{"system"}, "ACTION is required", "system export"},
    };
    for (const Case& c : cases) {
        KivRun r = Kivio(c.args);
        EXPECT_EQ(r.exitCode, 2) << Show(c.args) << "\n" << Show(r);
        // The reason has to open standard error, though the line may go on after it: the case with
        // the address alone gives just the start of its message.
        EXPECT_EQ(r.err.rfind("kivio: " + c.reason, 0), 0u) << Show(c.args) << "\n" << Show(r);
        if (!c.usage.empty()) {
            // The line ends on both sides make this a match of the whole usage line, not of a
            // part.
            EXPECT_NE(r.err.find("\nusage: kivio [GLOBAL OPTIONS] " + c.usage + "\n"),
                      std::string::npos)
                << Show(c.args) << "\n"
                << Show(r);
        }
        EXPECT_NE(r.err.find("--help for more information"), std::string::npos)
            << Show(c.args) << "\n"
            << Show(r);
        EXPECT_EQ(r.out, "") << Show(c.args);
    }
}

TEST(KivioUsage, HelpExplainsEveryCommandWithAnExample) {
    // The command stands ahead of --help without an address, so help has to work even where the
    // command itself would demand one.
    const std::vector<std::string> cases[] = {
        {"--help"},           {"props", "--help"}, {"read", "--help"},   {"write", "--help"},
        {"set", "--help"},    {"watch", "--help"}, {"config", "--help"}, {"units", "--help"},
        {"system", "--help"}, {"demo", "--help"},  {"monitor", "--help"}};
    for (const auto& args : cases) {
        KivRun r = Kivio(args);
        EXPECT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        EXPECT_NE(r.out.find("Example"), std::string::npos) << Show(args) << "\n" << Show(r);
        EXPECT_NE(r.out.find("Usage: kivio [GLOBAL OPTIONS] "), std::string::npos)
            << Show(args) << "\n"
            << Show(r);
    }
    KivRun top = Kivio({"--help"});
    // An environment variable is in the list too, so the top help has to name it and not the
    // commands and options alone.
    for (const char* word : {"props",    "enable",    "disable",
                             "config",   "read",      "write",
                             "set",      "watch",     "units",
                             "system",   "demo",      "--class",
                             "--async",  "--json",    "--csv",
                             "--utc",    "--verbose", "--timeout",
                             "--system", "--version", "KIVCONTROLLER_SYSTEM"})
        EXPECT_NE(top.out.find(word), std::string::npos) << word;
}

// The monitor is served by the POSIX build only for now; the Windows build says so in its
// help and when asked to serve.
TEST(KivioUsage, MonitorSaysWhereItIsBuilt) {
    KivRun help = Kivio({"--help"});
    // The line end and the two blanks find the entry in the command list, not a mention of the
    // word in other text.
    EXPECT_NE(help.out.find("\n  monitor "), std::string::npos) << Show(help);
#if defined(_WIN32)
    EXPECT_NE(help.out.find("the monitor is POSIX-only"), std::string::npos) << Show(help);
    KivRun run = Kivio({"monitor", "--listen", "127.0.0.1:0"});
    // Exit 1 and not 2: the command line is well formed, and it is the build that cannot serve it.
    EXPECT_EQ(run.exitCode, 1) << Show(run);
    EXPECT_NE(run.err.find("the monitor is POSIX-only"), std::string::npos) << Show(run);
    EXPECT_EQ(run.out, "");
#else
    EXPECT_EQ(help.out.find("POSIX-only"), std::string::npos) << Show(help);
#endif
}

TEST(KivioUsage, VersionNamesTheReleaseAndTheRevision) {
    KivRun r = Kivio({"--version"});
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    // KIVIO_VERSION is a string literal joined to its neighbours at compile time. The match ends
    // at the parenthesis, so the revision behind it may differ from build to build.
    EXPECT_EQ(r.out.rfind("kivio " KIVIO_VERSION " (", 0), 0u) << Show(r);
    EXPECT_EQ(r.err, "");
}

// --- the tour ---

TEST(KivioDemo, RunsToTheEndOnTheBuiltInSystem) {
    KivRun r = Kivio({"demo"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    // Masked so that the event lines can be compared with TIME in place of the actual time. In the
    // milestones, the write of 0xC3A5 at byte 1 puts the low byte first: byte 1 reads back 0xA5
    // and byte 2 reads back 0xC3.
    const std::string out = MaskTimes(r.out);
    // The steps that show the component working, in their order, each with the command
    // that does the same.
    const char* const milestones[] = {
        "$ kivio units",
        "/c2/IOSYSTEM/IOBUSES/b2/d512", // the system listed
        "bound",                        // Init
        "$ kivio /c1/IOSYSTEM/IOBUSES/b2/d32 props",
        "disabled:  logical disabled, physical deactivated", // SetLogicalState + GetProperties
        "enabled:   logical enabled, physical running",
        "$ kivio /c1/IOSYSTEM/IOBUSES/b2/d32 config general",
        "<Byte index=\"3\" mask=\"0xFF\"/>", // the general configuration
        "$ kivio /c1/IOSYSTEM/IOBUSES/b2/d32 read inputs --portion 2",
        "        2      3  0xFF  0x44  11111111   01000100", // inputs, second portion of 2
        "$ kivio /c1/IOSYSTEM/IOBUSES/b2/d32 write outputs 1 0xC3A5 0xFFFF",
        "        1      1  0xFF  0xA5  11111111   10100101", // outputs written and read back
        "        1      2  0xFF  0xC3  11111111   11000011",
        "$ kivio --async /c1/IOSYSTEM/IOBUSES/b2/d32 props",
        "logical enabled, physical running, 8 bit changes so far", // the asynchronous call
        "TIME  values  enabled    running       in 0.1 0\u21921",
        "TIME  state   disabled   deactivated",
        "2 state events and 4 values events", // unsubscribed
        "0x80070057 E_INVALIDARG: Init Invalid url specified",
        "Done.",
    };
    size_t at = 0;
    for (const char* m : milestones) {
        // The search begins where the previous milestone was found, so a text that appears only
        // earlier in the output counts as missing; that is how the order is checked.
        size_t found = out.find(m, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << m << "\n" << out;
        at = found;
    }
}

#if !defined(_WIN32)
// Without its modules beside it, kivio creates the classes through the registry; when the
// registry file is damaged, it prints the text that names the file and how to recover.
TEST(KivioRegistry, NamesADamagedRegistryFile) {
    char self[4096];
    // readlink adds no terminating zero, so the path is taken below together with its length n.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The folder of the test program, where kivio lies as well; the path is cut ahead of its last
    // slash.
    const std::string bin =
        std::string(self, size_t(n)).substr(0, std::string(self, size_t(n)).rfind('/'));
    const std::string alone = bin + "/kivio-alone", registry = alone + "/registry";
    // Starts from an empty folder and copies just the program, so no module lies beside it and the
    // registry has to be asked. The registry file gets one header line and nothing else. The
    // commands are joined by &&, so 0 means that all of them worked.
    ASSERT_EQ(std::system(("rm -rf '" + alone + "' && mkdir '" + alone + "' && cp '" + bin + "/" +
                           KIVIO_PROGRAM + "' '" + alone +
                           "/' && printf 'KIVCOM-REGISTRY 2\\n' > '" + registry + "'")
                              .c_str()),
              0);
    const char* old = std::getenv("KIVCOM_REGISTRY");
    // Copied into a string, because the setenv below may replace the text that getenv pointed to.
    const std::string saved = old ? old : "";
    // Set in this process, so that the kivio started next inherits it.
    setenv("KIVCOM_REGISTRY", registry.c_str(), 1);
    KivRun r = KivRunProgram(alone + "/" + KIVIO_PROGRAM, {kD8, "props"});
    setenv("KIVCOM_REGISTRY", saved.c_str(), 1);
    // Removed before the checks, so a failing one leaves no folder behind.
    std::system(("rm -rf '" + alone + "'").c_str());
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    EXPECT_NE(r.err.find("failed (ERROR_BADDB)"), std::string::npos) << Show(r);
    EXPECT_NE(r.err.find("\nkivio: The registry file " + registry + " is damaged at line 1: "),
              std::string::npos)
        << Show(r);
}
#endif

} // namespace
