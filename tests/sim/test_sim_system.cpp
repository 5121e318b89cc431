// The system description: the built-in default and the JSON system file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "KivSimSystem.h"

using namespace kivsim;

namespace {

const char* kSmall = R"({
  "controllers": [
    {
      "name": "r1",
      "online": false,
      "latencyMs": 25,
      "buses": [
        {
          "name": "fb",
          "units": [
            {
              "name": "io",
              "inputs": { "bytes": 2, "initial": [1, 2], "mask": [255, 15] },
              "outputs": { "bytes": 1 },
              "logicalState": "disabled",
              "physicalState": "error",
              "configuration": { "runTime": "<rt/>", "general": "<g>\u00e4</g>" }
            },
            { "name": "bare" }
          ]
        }
      ]
    }
  ]
})";

// Sizes are checked with ASSERT before the elements are indexed, because an index past the end of
// a vector is undefined behaviour and would hide the real failure.
TEST(SimSystemFile, ReadsEveryField) {
    SystemDesc s = ParseSystem(kSmall, "small.json");
    ASSERT_EQ(s.controllers.size(), 1u);
    const ControllerDesc& c = s.controllers[0];
    EXPECT_EQ(c.name, "r1");
    EXPECT_FALSE(c.online);
    EXPECT_EQ(c.latencyMs, 25u);
    ASSERT_EQ(c.buses.size(), 1u);
    ASSERT_EQ(c.buses[0].units.size(), 2u);
    const UnitDesc& u = c.buses[0].units[0];
    EXPECT_EQ(u.inputs.bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(u.inputs.mask, (std::vector<uint8_t>{255, 15}));
    // The JSON gives just "bytes": 1 for the outputs, so the image must be filled with a zero byte
    // and the mask with 255, meaning that a unit without a mask has its bits mapped.
    EXPECT_EQ(u.outputs.bytes, (std::vector<uint8_t>{0}));
    EXPECT_EQ(u.outputs.mask, (std::vector<uint8_t>{255}));
    EXPECT_EQ(u.logical, Logical::Disabled);
    // The physical state "error" is read into a flag of its own, apart from the condition that the
    // bare unit is checked for below.
    EXPECT_TRUE(u.inError);
    EXPECT_EQ(u.runTimeConfig, "<rt/>");
    // The JSON escape must come out as UTF-8: U+00E4 is the two bytes C3 A4.
    EXPECT_EQ(u.generalConfig, "<g>\xC3\xA4</g>");
    // Defaults: no images, enabled, running, generated configuration naming the address.
    const UnitDesc& bare = c.buses[0].units[1];
    EXPECT_TRUE(bare.inputs.bytes.empty());
    EXPECT_EQ(bare.logical, Logical::Enabled);
    EXPECT_EQ(bare.condition, Physical::Running);
    EXPECT_FALSE(bare.inError);
    // The generated text holds the unit's full address, built from controller, bus and unit name,
    // so renaming one of them in kSmall means changing this string too.
    EXPECT_NE(bare.runTimeConfig.find("/r1/IOSYSTEM/IOBUSES/fb/bare"), std::string::npos);
    // The two generated configurations must differ, otherwise a caller handed the wrong one of
    // them could not be told from a correct one.
    EXPECT_NE(bare.runTimeConfig, bare.generalConfig);
}

// Goes from description to JSON and back, then walks both trees in step. Each pair of sizes is
// asserted equal before the shared index is used on both. Only the fields named in the innermost
// loop are compared, so a field added to the description needs its own line here.
TEST(SimSystemFile, DescriptionWrittenAsJsonReadsBackTheSame) {
    SystemDesc a = DefaultSystem();
    SystemDesc b = ParseSystem(SystemToJson(a), "again.json");
    ASSERT_EQ(a.controllers.size(), b.controllers.size());
    for (size_t c = 0; c < a.controllers.size(); ++c) {
        ASSERT_EQ(a.controllers[c].buses.size(), b.controllers[c].buses.size());
        for (size_t i = 0; i < a.controllers[c].buses.size(); ++i) {
            const auto& ua = a.controllers[c].buses[i].units;
            const auto& ub = b.controllers[c].buses[i].units;
            ASSERT_EQ(ua.size(), ub.size());
            for (size_t k = 0; k < ua.size(); ++k) {
                EXPECT_EQ(ua[k].name, ub[k].name);
                EXPECT_EQ(ua[k].inputs.bytes, ub[k].inputs.bytes);
                EXPECT_EQ(ua[k].outputs.mask, ub[k].outputs.mask);
                EXPECT_EQ(ua[k].condition, ub[k].condition);
                EXPECT_EQ(ua[k].generalConfig, ub[k].generalConfig);
            }
        }
    }
}

TEST(SimDefaultSystem, HasWhatTheDemoTours) {
    SystemDesc s = DefaultSystem();
    ASSERT_GE(s.controllers.size(), 2u);
    // Collects the distinct input image sizes, in bytes, over the whole system; sizes other than
    // the three asked for at the end do no harm.
    std::set<size_t> sizes;
    bool unmapped = false, unconnected = false;
    for (const ControllerDesc& c : s.controllers) {
        EXPECT_GE(c.buses.size(), 2u) << c.name;
        for (const BusDesc& b : c.buses)
            for (const UnitDesc& u : b.units) {
                sizes.insert(u.inputs.bytes.size());
                // Indexing the mask with the byte's index relies on the mask having one entry for
                // each input byte.
                for (size_t i = 0; i < u.inputs.bytes.size(); ++i) {
                    unmapped = unmapped || u.inputs.mask[i] != 0xFF;
                    // No input bit may be set where the mask has a zero. With mask 15, the value
                    // 16 gives 16 & ~15 = 16 and fails, while 9 gives 0 and passes. The parser
                    // refuses the same thing in a file, see the row InitialOutsideMask.
                    EXPECT_EQ(u.inputs.bytes[i] & ~u.inputs.mask[i], 0) << u.name;
                }
                unconnected = unconnected || u.condition == Physical::Unconnected;
            }
    }
    EXPECT_TRUE(sizes.count(1) && sizes.count(2) && sizes.count(4)); // 8, 16 and 32 bits
    EXPECT_TRUE(unmapped);
    EXPECT_TRUE(unconnected);
}

// One refused text. The name becomes the end of the test's name, so it must be unique in the table
// and made of letters and digits. The line counts from 1, and what is a piece of the expected
// message, where an empty piece leaves the wording open.
struct BadFile {
    const char* name;
    const char* text;
    int line;
    const char* what;
};

class SimBadSystemFile : public ::testing::TestWithParam<BadFile> {};

// Checks three things about a refusal: the message starts with file and line, it contains the
// expected wording, and its kind is Malformed. A text that is accepted reaches FAIL instead.
TEST_P(SimBadSystemFile, NamesFileLineAndFault) {
    const BadFile& c = GetParam();
    try {
        ParseSystem(c.text, "sys.json");
        FAIL() << "accepted";
    } catch (const SystemFileError& e) {
        std::string msg = e.what();
        std::string prefix = "sys.json:" + std::to_string(c.line) + ": ";
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // starts-with test.
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        // An empty piece is found at position 0, so the row Empty passes here with whatever
        // wording the parser chooses.
        EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
        EXPECT_EQ(e.kind, SystemFileError::Kind::Malformed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimBadSystemFile,
    ::testing::Values(
        BadFile{"Syntax", "{\n \"controllers\": [\n  {\"name\": \"c\",,}\n ]\n}", 3, "unexpected"},
        BadFile{"Truncated", "{\n \"controllers\": [\n", 2, "unexpected end"},
        BadFile{"Empty", "", 1, ""},
        BadFile{"NoControllers", "{\n \"controllers\": []\n}", 2, "no controller"},
        BadFile{"UnknownKey",
                "{\n \"controllers\": [ { \"name\": \"c\", \"buses\": [] } ],\n \"extra\": 1\n}", 3,
                "unknown key \"extra\""},
        BadFile{"MissingBuses", "{\"controllers\": [\n {\n  \"name\": \"c\"\n }\n]}", 2,
                "\"buses\" is missing"},
        BadFile{"BadName", "{\"controllers\": [\n {\"name\": \"a/b\", \"buses\": []}\n]}", 2,
                "name \"a/b\""},
        BadFile{"DuplicateController",
                "{\"controllers\": [\n {\"name\": \"c\", \"buses\": []},\n {\"name\": \"c\", "
                "\"buses\": []}\n]}",
                3, "defined twice"},
        BadFile{"OnlineNotBool",
                "{\"controllers\": [ {\"name\": \"c\",\n \"online\": 1, \"buses\": []}]}", 2,
                "\"online\" must be true or false"},
        BadFile{"NegativeLatency",
                "{\"controllers\": [ {\"name\": \"c\",\n\n \"latencyMs\": -5, \"buses\": []}]}", 3,
                "\"latencyMs\""},
        BadFile{
            "TooManyBytes",
            "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
            "{\"name\": \"u\",\n \"inputs\": {\"bytes\": 65537}}]}]}]}",
            3, "unit /c/IOSYSTEM/IOBUSES/b/u inputs: \"bytes\" must be an integer from 0 to 65536"},
        BadFile{"InitialCount",
                "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
                "{\"name\": \"u\", \"outputs\": {\"bytes\": 2,\n \"initial\": [1]}}]}]}]}",
                3, "has 1 values for 2 bytes"},
        BadFile{"ByteTooLarge",
                "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
                "{\"name\": \"u\", \"inputs\": {\"bytes\": 2, \"mask\": [255,\n 256]}}]}]}]}",
                3, "value 1 must be an integer from 0 to 255"},
        BadFile{"InitialOutsideMask",
                "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
                "{\"name\": \"u\", \"inputs\": {\"bytes\": 1, \"mask\": [15],\n\n \"initial\": "
                "[16]}}]}]}]}",
                4, "sets bits outside its mask"},
        BadFile{"BadPhysical",
                "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
                "{\"name\": \"u\",\n \"physicalState\": \"deactivated\"}]}]}]}",
                3, "\"physicalState\" must be one of"},
        BadFile{"DuplicateUnit",
                "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [\n"
                "{\"name\": \"u\"},\n{\"name\": \"u\"}]}]}]}",
                3, "unit \"u\" is defined twice"}),
    [](const ::testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// KIV_EXAMPLE_SYSTEM must be defined by the build as the path of the example. The checks go by
// position, second unit of the first bus and first unit of the second, so reordering the example
// breaks them even if its content stays the same.
TEST(SimSystemFile, TheShippedExampleIsValid) {
    SystemDesc s = LoadSystemFile(KIV_EXAMPLE_SYSTEM);
    ASSERT_EQ(s.controllers.size(), 1u);
    ASSERT_EQ(s.controllers[0].buses.size(), 2u);
    const UnitDesc& conveyor = s.controllers[0].buses[0].units[1];
    EXPECT_TRUE(conveyor.inError);
    EXPECT_EQ(conveyor.inputs.bytes.size(), 4u);
    const UnitDesc& spare = s.controllers[0].buses[1].units[0];
    EXPECT_EQ(spare.logical, Logical::Disabled);
    EXPECT_EQ(spare.condition, Physical::Unconnected);
}

// A system whose controllers array holds containers nested to `levels` in all (the root
// object is level 1, the controllers array level 2), one opening bracket per line, so
// that level k opens on line k + 1.
std::string NestedSystem(size_t levels, bool objects) {
    std::string text = "{\n\"controllers\":\n[\n";
    for (size_t level = 3; level <= levels; ++level)
        text += objects ? "{\"k\":\n" : "[\n";
    // The innermost object ends in "k": and needs a value to be valid JSON, whereas an innermost
    // array may stay empty. With fewer than three levels there is no such object.
    text += objects && levels >= 3 ? "0" : "";
    for (size_t level = 3; level <= levels; ++level)
        text += objects ? "}" : "]";
    return text + "]}";
}

// Deep nesting is refused at the first level past 64, naming the line where it opens,
// before the depth can cost memory; up to 64 levels the file is read on and refused for
// what it holds.
TEST(SimSystemFile, NestingDeeperThan64LevelsIsRefused) {
    struct Case {
        size_t levels;
        bool objects;
        bool refusedForNesting;
    };
    // 64 and 65 sit on both sides of the limit, and both bracket kinds are tried so that neither
    // escapes the count. The 300000 rows must end just like the 65 rows, which shows that reading
    // stops at the limit and not at the end of the text.
    const Case cases[] = {
        {64, false, false}, {64, true, false},     {65, false, true},
        {65, true, true},   {300000, false, true}, {300000, true, true},
    };
    for (const Case& c : cases) {
        // The cases run in one loop of one test, so each failure has to carry its own label to be
        // traced to a row.
        std::string where =
            std::to_string(c.levels) + (c.objects ? " object" : " array") + " levels";
        try {
            ParseSystem(NestedSystem(c.levels, c.objects), "deep.json");
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would return from
            // the test.
            ADD_FAILURE() << where << ": accepted";
        } catch (const SystemFileError& e) {
            std::string msg = e.what();
            EXPECT_EQ(e.kind, SystemFileError::Kind::Malformed) << where;
            bool nesting = msg.find("nesting deeper than 64 levels") != std::string::npos;
            // With 64 levels the text is still refused, because what lies in the controllers array
            // is not a controller, but that message must not speak of nesting.
            EXPECT_EQ(nesting, c.refusedForNesting) << where << ": " << msg;
            if (c.refusedForNesting)
                EXPECT_EQ(msg, "deep.json:66: nesting deeper than 64 levels") << where;
            else
                EXPECT_EQ(msg.rfind("deep.json:", 0), 0u) << where << ": " << msg;
        }
    }
}

TEST(SimSystemFile, MissingFileIsNamed) {
    try {
        LoadSystemFile("no-such-dir/none.json");
        FAIL() << "accepted";
    } catch (const SystemFileError& e) {
        // A file that cannot be found has a kind of its own, and its message starts with the path
        // alone: no text was read, so there is no line to name.
        EXPECT_EQ(e.kind, SystemFileError::Kind::NotFound);
        EXPECT_EQ(std::string(e.what()).rfind("no-such-dir/none.json: ", 0), 0u) << e.what();
    }
}

// A system of `units` units of `bytes` input bytes each on one bus, as JSON.
std::string UnitsSystem(size_t units, uint32_t bytes) {
    // The header ends with a newline and each later unit is preceded by one, so unit i stands on
    // line i + 2. ImagesOver64MiBAreRefused counts on this.
    std::string text = "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", "
                       "\"units\": [\n";
    for (size_t i = 0; i < units; ++i)
        text += std::string(i ? ",\n" : "") + "{\"name\": \"u" + std::to_string(i) +
                "\", \"inputs\": {\"bytes\": " + std::to_string(bytes) + "}}";
    return text + "]}]}]}";
}

// The file is held whole while it is read: one byte past 16 MiB is refused before the
// parser sees it, whatever it holds; up to the limit it is read.
TEST(SimSystemFile, FileOver16MiBIsRefused) {
    const char* path = "test_sim_system_size.json";
    const std::string system = UnitsSystem(1, 1);
    // The same content is tried at the limit and one byte past it, so the size is the only
    // difference between the two rounds.
    for (size_t size : {kMaxSystemFileBytes, kMaxSystemFileBytes + 1}) {
        {
            // Binary mode keeps the newline in the text from growing to two bytes on Windows,
            // which would push the file past the size under test. The inner block closes the
            // stream, so the data is on disk before it is loaded.
            std::ofstream out(path, std::ios::binary);
            // Blanks after the closing brace are legal JSON, so the padding changes the size
            // without making the content invalid.
            out << system << std::string(size - system.size(), ' ');
        }
        try {
            SystemDesc s = LoadSystemFile(path);
            // Reaching this line means the file was accepted, which is right only for the size at
            // the limit; the handler below makes the opposite check.
            EXPECT_EQ(size, kMaxSystemFileBytes);
            EXPECT_EQ(s.controllers.size(), 1u);
        } catch (const SystemFileError& e) {
            EXPECT_EQ(size, kMaxSystemFileBytes + 1) << e.what();
            EXPECT_EQ(e.kind, SystemFileError::Kind::Malformed);
            // The message has no line number, unlike those of the parser, since the refusal comes
            // before a line is read.
            EXPECT_EQ(
                std::string(e.what()),
                std::string(path) +
                    ": the system file is larger than 16 MiB, the most a system file may hold");
        }
    }
    std::remove(path);
#if !defined(_WIN32)
    // A source without end is refused as soon as it passes the limit.
    EXPECT_THROW(LoadSystemFile("/dev/zero"), SystemFileError);
#endif
}

// 1024 units of 64 KiB make the 64 MiB that a system may hold; the next unit is refused
// at its image, naming it.
TEST(SimSystemFile, ImagesOver64MiBAreRefused) {
    // The limit is inclusive: 1024 * 65536 = 67108864 bytes is exactly 64 MiB and must still be
    // read.
    EXPECT_EQ(ParseSystem(UnitsSystem(1024, kMaxUnitBytes), "cap.json")
                  .controllers[0]
                  .buses[0]
                  .units.size(),
              1024u);
    try {
        ParseSystem(UnitsSystem(1025, kMaxUnitBytes), "cap.json");
        FAIL() << "accepted";
    } catch (const SystemFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cap.json:1026: unit /c/IOSYSTEM/IOBUSES/b/u1024 inputs: the images of the units "
                  "come to more than 64 MiB, the most a simulated system may hold");
    }
}

TEST(SimSystemFile, LoadsFromDisk) {
    const char* path = "test_sim_system.json";
    {
        std::ofstream out(path, std::ios::binary);
        out << kSmall;
    }
    SystemDesc s = LoadSystemFile(path);
    // Removed before the checks, because a failing ASSERT returns at once and would leave the file
    // behind.
    std::remove(path);
    ASSERT_EQ(s.controllers.size(), 1u);
    EXPECT_EQ(s.controllers[0].buses[0].units[1].name, "bare");
}

} // namespace
