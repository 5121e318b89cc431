// kivio end to end, as a user runs it: the program is started as a child process against
// the simulated I/O system (the built-in one, or tests/kivio/data/plant.json), and its
// output and exit code are checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "tests/kivio/KivioRun.h"

using nlohmann::json;

namespace {

const std::string kD8 = "/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::string kD32 = "/c1/IOSYSTEM/IOBUSES/b2/d32";
const std::string kBig = "/c2/IOSYSTEM/IOBUSES/b2/d512";
const std::string kUnwired = "/c2/IOSYSTEM/IOBUSES/b1/unwired";
const std::string kPlant = KIVIO_TEST_DATA "/plant.json";
const std::string kValves = "/line1/IOSYSTEM/IOBUSES/fb/valves";
const std::string kSensor = "/line1/IOSYSTEM/IOBUSES/fb/sensor";

KivioRun Kivio(const std::vector<std::string>& args) {
    return KivioRunProgram(KIVIO_PROGRAM, args);
}

std::string Show(const std::vector<std::string>& args) {
    std::string s = "kivio";
    for (const std::string& a : args)
        s += " " + a;
    return s;
}

std::string Show(const KivioRun& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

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
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(j.is_object()) << line;
        out.push_back(j);
    }
    return out;
}

// Event times differ from run to run.
std::string MaskTimes(const std::string& text) {
    static const char kShape[] = "00:00:00.000"; // 0 stands for a digit
    const size_t n = sizeof kShape - 1;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool match = i + n <= text.size();
        for (size_t k = 0; match && k < n; ++k)
            match = kShape[k] == '0' ? (text[i + k] >= '0' && text[i + k] <= '9')
                                     : text[i + k] == kShape[k];
        if (match) {
            out += "hh:mm:ss.mmm";
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// --- results in human form ---

struct TextCase {
    std::vector<std::string> args;
    std::string out;
};

class KivioText : public ::testing::TestWithParam<TextCase> {};

TEST_P(KivioText, PrintsTheExpectedTable) {
    const TextCase& c = GetParam();
    KivioRun r = Kivio(c.args);
    ASSERT_EQ(r.exitCode, 0) << Show(c.args) << "\n" << Show(r);
    EXPECT_EQ(MaskTimes(r.out), c.out) << Show(c.args);
    EXPECT_EQ(r.err, "") << Show(c.args);
}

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
        TextCase{{kD32, "write", "outputs", "1", "0x00A5", "0x00FF"},
                 "WriteOutputData byte 1 data 0x000000A5 mask 0x000000FF: written\n"},
        TextCase{{"--async", kD32, "write", "inputs", "3", "4294967295", "0"},
                 "WriteInputData byte 3 data 0xFFFFFFFF mask 0x00000000: written\n"},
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
        TextCase{{kD8, "watch", "state", "--drive", "--count", "3"},
                 "watching state of /c1/IOSYSTEM/IOBUSES/b1/d8 (subscription type 1, cookie 1)\n"
                 "event  time          kind    logical    physical\n"
                 "    1  hh:mm:ss.mmm  state   disabled   deactivated\n"
                 "    2  hh:mm:ss.mmm  state   enabled    running\n"
                 "    3  hh:mm:ss.mmm  state   disabled   deactivated\n"
                 "unsubscribed after 3 events\n"},
        TextCase{{"--class", "1", "--async", kD8, "watch", "--drive", "--count", "2"},
                 "watching state of /c1/IOSYSTEM/IOBUSES/b1/d8 (subscription type 0, cookie 1)\n"
                 "event  time          kind    logical\n"
                 "    1  hh:mm:ss.mmm  state   disabled\n"
                 "    2  hh:mm:ss.mmm  state   enabled\n"
                 "unsubscribed after 2 events\n"},
        TextCase{
            {"--system", kPlant, kValves, "watch", "values", "--drive", "--count", "2"},
            "watching values of /line1/IOSYSTEM/IOBUSES/fb/valves (subscription type 2, cookie 1)\n"
            "event  time          kind    logical    physical      changes\n"
            "    1  hh:mm:ss.mmm  values  disabled   deactivated   1\n"
            "    2  hh:mm:ss.mmm  values  disabled   deactivated   2\n"
            "unsubscribed after 2 events\n"}));

// --- results as JSON ---

TEST(KivioJson, PropsIsOneObject) {
    struct {
        std::vector<std::string> args;
        json expected;
    } cases[] = {
        {{"--json", kD8, "props"},
         {{"command", "props"}, {"url", kD8}, {"logical", "enabled"}, {"physical", "running"}}},
        {{"--json", "--async", "--class", "3", kUnwired, "props"},
         {{"command", "props"},
          {"url", kUnwired},
          {"logical", "enabled"},
          {"physical", "unconnected"},
          {"bitChanges", 0}}},
    };
    for (auto& c : cases) {
        KivioRun r = Kivio(c.args);
        ASSERT_EQ(r.exitCode, 0) << Show(c.args) << "\n" << Show(r);
        auto objects = JsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << Show(r);
        EXPECT_EQ(objects[0], c.expected) << Show(c.args);
    }
}

// Every byte of a large unit, one object per portion, on both call paths.
TEST(KivioJson, ReadGivesEachPortionWithItsPosition) {
    for (bool async : {false, true}) {
        std::vector<std::string> args = {"--json", kBig, "read", "inputs", "--portion", "10"};
        if (async)
            args.insert(args.begin(), "--async");
        KivioRun r = Kivio(args);
        ASSERT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        auto portions = JsonLines(r.out);
        ASSERT_EQ(portions.size(), 7u) << Show(r);
        unsigned next = 0;
        for (size_t k = 0; k < portions.size(); ++k) {
            const json& p = portions[k];
            EXPECT_EQ(p["command"], "read");
            EXPECT_EQ(p["what"], "inputs");
            EXPECT_EQ(p["portion"], k + 1);
            EXPECT_EQ(p["last"], k + 1 == portions.size()) << k;
            for (const json& b : p["bytes"]) {
                EXPECT_EQ(b["byte"], next);
                EXPECT_EQ(b["mask"], 255);
                EXPECT_EQ(b["data"], (next * 3 + 1) & 0xFF) << next;
                ++next;
            }
            EXPECT_EQ(p["mark"], next) << k;
        }
        EXPECT_EQ(next, 64u);
    }
}

TEST(KivioJson, WriteEchoesWhatWasWritten) {
    std::vector<std::string> args = {"--json", kD32, "write", "outputs", "2", "15", "0xff"};
    KivioRun r = Kivio(args);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0], (json{{"command", "write"},
                                {"url", kD32},
                                {"what", "outputs"},
                                {"byte", 2},
                                {"data", 15},
                                {"mask", 255}}));
}

TEST(KivioJson, ConfigCarriesTheXmlAsSent) {
    KivioRun r = Kivio({"--json", "--system", kPlant, kValves, "config", "runtime"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["type"], "runtime");
    EXPECT_EQ(objects[0]["xml"],
              "<Cfg unit=\"valves\"><In bytes=\"3\"/><Note>run time</Note></Cfg>");
}

TEST(KivioJson, UnitsListsTheBuiltInSystem) {
    KivioRun r = Kivio({"--json", "units"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto units = JsonLines(r.out);
    ASSERT_EQ(units.size(), 7u) << Show(r);
    EXPECT_EQ(units[0], (json{{"address", kD8},
                              {"controller", "c1"},
                              {"online", true},
                              {"bus", "b1"},
                              {"inputBytes", 1},
                              {"outputBytes", 1}}));
    EXPECT_EQ(units[6]["address"], kBig);
    EXPECT_EQ(units[6]["inputBytes"], 64);
    EXPECT_EQ(units[6]["outputBytes"], 32);
}

// The subscription, each event with the running bit-change count, and the end.
TEST(KivioJson, WatchValuesCountsTheBitChanges) {
    for (bool async : {false, true}) {
        std::vector<std::string> args = {"--json",  kD8,       "watch", "values",
                                         "--drive", "--count", "3"};
        if (async)
            args.insert(args.begin(), "--async");
        KivioRun r = Kivio(args);
        ASSERT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        auto objects = JsonLines(r.out);
        ASSERT_EQ(objects.size(), 5u) << Show(r);
        EXPECT_EQ(objects[0]["command"], "watch");
        EXPECT_EQ(objects[0]["type"], 2);
        for (unsigned i = 1; i <= 3; ++i) {
            const json& e = objects[i];
            EXPECT_EQ(e["event"], i);
            EXPECT_EQ(e["kind"], "values");
            EXPECT_EQ(e["logical"], "enabled");
            EXPECT_EQ(e["physical"], "running");
            EXPECT_EQ(e["bitChanges"], i);
            EXPECT_EQ(e["cookie"], objects[0]["cookie"]);
            EXPECT_FALSE(e.contains("error")) << e.dump();
        }
        EXPECT_EQ(objects[4], (json{{"command", "unwatch"},
                                    {"url", kD8},
                                    {"cookie", objects[0]["cookie"]},
                                    {"events", 3}}));
    }
}

// --- failures: the component's error text and the status, exit 1 ---

struct FailureCase {
    std::vector<std::string> args;
    std::vector<std::string> inErr; // each must appear on standard error
};

class KivioFailureExit : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KivioFailureExit, PrintsTheErrorTextAndTheStatus) {
    const FailureCase& c = GetParam();
    for (bool asJson : {false, true}) {
        std::vector<std::string> args = c.args;
        if (asJson)
            args.insert(args.begin(), "--json");
        KivioRun r = Kivio(args);
        EXPECT_EQ(r.exitCode, 1) << Show(args) << "\n" << Show(r);
        for (const std::string& s : c.inErr)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << Show(r);
        if (!asJson) {
            EXPECT_EQ(r.out, "") << Show(r);
            continue;
        }
        // The same failure as the last object on standard output.
        auto objects = JsonLines(r.out);
        ASSERT_FALSE(objects.empty()) << Show(r);
        const json& e = objects.back()["error"];
        ASSERT_TRUE(e.is_object()) << Show(r);
        EXPECT_NE(
            r.err.find(e["status"].get<std::string>() + " (" + e["name"].get<std::string>() + ")"),
            std::string::npos)
            << Show(r);
        EXPECT_NE(r.err.find(e["text"].get<std::string>()), std::string::npos) << Show(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KivioFailureExit,
    ::testing::Values(
        FailureCase{{"/c1/iosystem/iobuses/b1/d8", "props"},
                    {"Init failed with 0x80070057 (E_INVALIDARG)",
                     "Init Invalid url specified:KivIOUnitImpl["}},
        FailureCase{{"/c1/IOSYSTEM/IOBUSES/b1/nothere", "props"},
                    {"Init failed with 0x80070057 (E_INVALIDARG)", "Init failed to connect"}},
        FailureCase{{"--system", kPlant, "/spare/IOSYSTEM/IOBUSES/fb/u1", "disable"},
                    {"Init failed with 0x80070057 (E_INVALIDARG)", "Init failed to connect"}},
        // The largest start byte travels unchanged and the controller refuses it.
        FailureCase{
            {kD32, "write", "inputs", "65535", "1", "1"},
            {"WriteInputData failed with 0x80070057 (E_INVALIDARG)", "start byte 65535 is beyond"}},
        FailureCase{
            {kD8, "write", "outputs", "4", "1", "1"},
            {"WriteOutputData failed with 0x80070057 (E_INVALIDARG)", "start byte 4 is beyond"}},
        // Asynchronously the text comes with the completion.
        FailureCase{
            {"--async", kD8, "write", "inputs", "9", "1", "1"},
            {"WriteInputData failed with 0x80070057 (E_INVALIDARG)", "start byte 9 is beyond"}},
        FailureCase{{"--class", "2", kD8, "watch", "values"},
                    {"Subscribe failed with 0x80070057 (E_INVALIDARG)",
                     "Subscribe. Unknown subscription type."}},
        FailureCase{{"--class", "1", kD8, "config", "general"},
                    {"failed with 0x80004002 (E_NOINTERFACE)", "class 1 has no IKivIOUnit2"}},
        FailureCase{{"--system", KIVIO_TEST_DATA "/no-such-system.json", "units"},
                    {"failed with 0x80070002 (ERROR_FILE_NOT_FOUND)", "no-such-system.json"}}));

// --- usage errors: the reason, exit 2, nothing run ---

TEST(KivioUsage, ExitsWithTwoAndTheReason) {
    const std::vector<std::string> cases[] = {
        {},
        {kD8},
        {kD8, "bogus"},
        {"props"},
        {kD8, "units"},
        {"--class", "4", kD8, "props"},
        {"--class", "x", kD8, "props"},
        {"--frobnicate", kD8, "props"},
        {kD8, "read"},
        {kD8, "read", "sideways"},
        {kD8, "read", "inputs", "--portion", "0"},
        {kD8, "write", "outputs", "1", "2"},
        {kD8, "write", "outputs", "65536", "1", "1"},
        {kD8, "write", "outputs", "0", "0x", "1"},
        {kD8, "write", "outputs", "0", "1", "4294967296"},
        {kD8, "write", "outputs", "0", "-1", "1"},
        {kD8, "config", "fancy"},
        {kD8, "watch", "values", "--count", "0"},
        {kD8, "props", "extra"},
    };
    for (const auto& args : cases) {
        KivioRun r = Kivio(args);
        EXPECT_EQ(r.exitCode, 2) << Show(args) << "\n" << Show(r);
        EXPECT_EQ(r.err.rfind("kivio: ", 0), 0u) << Show(args) << "\n" << Show(r);
        EXPECT_NE(r.err.find("--help"), std::string::npos) << Show(args) << "\n" << Show(r);
        EXPECT_EQ(r.out, "") << Show(args);
    }
}

TEST(KivioUsage, HelpExplainsEveryCommandWithAnExample) {
    const std::vector<std::string> cases[] = {
        {"--help"},          {"props", "--help"},  {"read", "--help"},  {"write", "--help"},
        {"watch", "--help"}, {"config", "--help"}, {"units", "--help"}, {"demo", "--help"}};
    for (const auto& args : cases) {
        KivioRun r = Kivio(args);
        EXPECT_EQ(r.exitCode, 0) << Show(args) << "\n" << Show(r);
        EXPECT_NE(r.out.find("Example"), std::string::npos) << Show(args) << "\n" << Show(r);
    }
    KivioRun top = Kivio({"--help"});
    for (const char* word : {"props", "enable", "disable", "config", "read", "write", "watch",
                             "units", "demo", "--class", "--async", "--json", "--system"})
        EXPECT_NE(top.out.find(word), std::string::npos) << word;
}

// --- the tour ---

TEST(KivioDemo, RunsToTheEndOnTheBuiltInSystem) {
    KivioRun r = Kivio({"demo"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    const std::string out = MaskTimes(r.out);
    // The steps that show the component working, in their order.
    const char* const milestones[] = {
        "/c2/IOSYSTEM/IOBUSES/b2/d512",                      // the system listed
        "bound",                                             // Init
        "disabled:  logical disabled, physical deactivated", // SetLogicalState + GetProperties
        "enabled:   logical enabled, physical running",
        "<Byte index=\"3\" mask=\"0xFF\"/>",                 // the general configuration
        "        2      3  0xFF  0x44  11111111   01000100", // inputs, second portion of 2
        "        1      1  0xFF  0xA5  11111111   10100101", // outputs written and read back
        "        1      2  0xFF  0xC3  11111111   11000011",
        "logical enabled, physical running, 8 bit changes so far", // the asynchronous call
        "hh:mm:ss.mmm  values  enabled    running       9",
        "hh:mm:ss.mmm  state   disabled   deactivated",
        "2 state events and 4 values events", // unsubscribed
        "0x80070057 E_INVALIDARG: Init Invalid url specified",
        "Done.",
    };
    size_t at = 0;
    for (const char* m : milestones) {
        size_t found = out.find(m, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << m << "\n" << out;
        at = found;
    }
}

} // namespace
