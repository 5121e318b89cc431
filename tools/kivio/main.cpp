// kivio: drives one I/O unit through the KivIOUnit component from the shell.
//
//   kivio [--class 1|2|3] [--async] [--json] [--system FILE] URL COMMAND [ARGS]
//   kivio units | demo | monitor
//
// Exit codes: 0 success, 1 a failed operation (its error text and status are printed),
// 2 a usage error.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/kivio/KivioClient.h"
#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/monitor/KivioMonitor.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUrlHelp =
    "unit address /controller/IOSYSTEM/IOBUSES/bus/unit (see `kivio units`)";

struct UsageError {
    std::string why;
};

void PrintFailure(const KivioFailure& f, bool json) {
    std::string line = "kivio: " + f.operation + " failed with " + KivioHex(uint32_t(f.status)) +
                       " (" + KivioStatusName(f.status) + ")";
    if (!f.text.empty())
        line += ": " + f.text;
    KivioErr(line);
    if (json)
        KivioOut(nlohmann::json{{"error",
                                 {{"operation", f.operation},
                                  {"status", KivioHex(uint32_t(f.status))},
                                  {"name", KivioStatusName(f.status)},
                                  {"text", f.text}}}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

uint32_t Number(const std::string& text, uint32_t max, const char* what) {
    auto v = KivioParseNumber(text, max);
    if (!v)
        throw UsageError{std::string(what) + " \"" + text + "\" is not a number from 0 to " +
                         std::to_string(max) + " (decimal, or hexadecimal with 0x)"};
    return *v;
}

} // namespace

int main(int argc, char** argv) {
    KivioOptions options;
    std::string url;

    CLI::App app{
        "kivio drives one I/O unit of a robot controller's fieldbus through the KivIOUnit "
        "component.\n"
        "Without a real controller it talks to the simulated I/O system built into the controller\n"
        "access component (or described by --system FILE); `kivio units` lists its units.",
        "kivio"};
    app.footer("Examples:\n"
               "  kivio units\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 props\n"
               "  kivio --json /c1/IOSYSTEM/IOBUSES/b2/d32 read inputs --portion 2\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b2/d32 write outputs 1 0xA5 0xFF\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch values --drive --count 3\n"
               "  kivio demo\n"
               "Exit codes: 0 success, 1 a failed operation (error text and status printed), 2 a "
               "usage error.");
    // Unit addresses begin with "/": never read as Windows-style options.
    app.allow_windows_style_options(false);
    app.fallthrough();
    app.require_subcommand(1, 1);
    app.add_option("--class", options.unitClass,
                   "component class of the unit object: 1 KivIOUnit, 2 KivIOUnit2, 3 KivIOUnit3 "
                   "(default 3).\n"
                   "Class 1 has no configuration types, class 3 alone has value subscriptions.\n"
                   "Example: kivio --class 2 /c1/IOSYSTEM/IOBUSES/b1/d8 config runtime")
        ->check(CLI::Range(1, 3));
    app.add_flag(
        "--async", options.async,
        "make each call asynchronous: the answer arrives at a callback and is decoded with the\n"
        "matching unpack operation. Example: kivio --async --class 3 /c1/IOSYSTEM/IOBUSES/b1/d8 "
        "props");
    app.add_flag("--json", options.json,
                 "print one JSON object per result or event, for scripts.\n"
                 "Example: kivio --json /c1/IOSYSTEM/IOBUSES/b1/d8 props");
    app.add_option("--system", options.system,
                   "JSON file describing the simulated I/O system (instead of the built-in one).\n"
                   "Example: kivio --system plant.json units");
    app.add_option("URL", url, kUrlHelp);

    auto* props = app.add_subcommand(
        "props", "logical and physical state (GetProperties); with --class 3 --async also the "
                 "bit-change count,\n"
                 "decoded by UnpackStateAndBitValueChange from the callback's answer");
    props->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 props");
    auto* enable = app.add_subcommand("enable", "enable the unit (SetLogicalState)");
    enable->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 enable");
    auto* disable = app.add_subcommand("disable", "disable the unit (SetLogicalState)");
    disable->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 disable");

    std::string configType;
    bool raw = false;
    auto* config = app.add_subcommand(
        "config",
        "the configuration XML: GetConfiguration, or GetConfiguration2 with a type (class 2 or 3)");
    config->add_option("TYPE", configType, "runtime or general; none asks GetConfiguration")
        ->check(CLI::IsMember({"runtime", "general"}));
    config->add_flag("--raw", raw, "print the XML as the controller sent it, not laid out");
    config->footer("Examples:\n  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 config\n"
                   "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 config general --raw");

    std::string readWhat;
    int32_t portion = 16;
    auto* read = app.add_subcommand("read", "all input or output bytes, portion by portion "
                                            "(ReadInputData / ReadOutputData), as a table:\n"
                                            "portion, byte, mask and data in hex and as bits");
    read->add_option("WHAT", readWhat, "inputs or outputs")
        ->required()
        ->check(CLI::IsMember({"inputs", "outputs"}));
    read->add_option("--portion", portion, "bytes asked for per read (default 16)")
        ->check(CLI::Range(1, 65536));
    read->footer("Example: kivio /c2/IOSYSTEM/IOBUSES/b2/d512 read inputs --portion 10");

    std::string writeWhat, writeByte, writeData, writeMask;
    auto* write = app.add_subcommand(
        "write",
        "set bits of up to four bytes from BYTE on under MASK (WriteInputData / WriteOutputData);\n"
        "the lowest byte of DATA and MASK goes to BYTE. Numbers in decimal or 0x hex");
    write->add_option("WHAT", writeWhat, "inputs or outputs")
        ->required()
        ->check(CLI::IsMember({"inputs", "outputs"}));
    write->add_option("BYTE", writeByte, "first byte, 0 to 65535")->required();
    write->add_option("DATA", writeData, "the bits to write, 32 bits")->required();
    write->add_option("MASK", writeMask, "the bits to change, 32 bits")->required();
    write->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b2/d32 write outputs 1 0x00A5 0x00FF");

    std::string watchWhat;
    KivioWatchArgs watchArgs;
    uint32_t watchCount = 0, watchSeconds = 0;
    auto* watch = app.add_subcommand(
        "watch",
        "subscribe (IKivSubscribe) and print the events as they arrive, until --count events,\n"
        "--seconds or Ctrl-C; then unsubscribe");
    watch
        ->add_option("KIND", watchWhat, "state (default) or values (state and bit values, class 3)")
        ->check(CLI::IsMember({"state", "values"}));
    watch->add_option("--poll", watchArgs.pollMs,
                      "least time between two events, in milliseconds (default 0)");
    watch->add_option("--count", watchCount, "stop after N events")
        ->check(CLI::Range(1u, 1000000u));
    watch->add_option("--seconds", watchSeconds, "stop after S seconds")
        ->check(CLI::Range(1u, 86400u));
    watch->add_flag(
        "--drive", watchArgs.drive,
        "make changes on the unit while watching, one after each event: toggle it (state) or\n"
        "flip one input bit (values). The simulated system changes nothing by itself");
    watch->footer("Examples:\n  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch state --drive --count 4\n"
                  "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch values --poll 100 --seconds 10");

    auto* units = app.add_subcommand(
        "units", "the units of the simulated system with their addresses (no URL)");
    units->footer("Example: kivio units");
    auto* demo = app.add_subcommand(
        "demo", "a guided tour of the component on the simulated system (URL optional)");
    demo->footer("Example: kivio demo");
    KivioMonitorArgs monitorArgs;
    KivioAddMonitorCommand(app, monitorArgs);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        KivioErr(std::string("kivio: ") + e.what());
        if (app.get_subcommands().empty())
            KivioErr(
                "kivio: commands: props, enable, disable, config, read, write, watch, units, demo, "
                "monitor");
        KivioErr("Run with --help for more information.");
        return kExitUsage;
    }

    try {
        CLI::App* cmd = app.get_subcommands().front();
        const std::string name = cmd->get_name();
        if ((name == "units" || name == "monitor") && !url.empty())
            throw UsageError{name + " takes no URL"};
        if (name != "units" && name != "demo" && name != "monitor" && url.empty())
            throw UsageError{name + " needs a URL: " + kUrlHelp};
        uint32_t byte = 0, value = 0, mask = 0;
        if (name == "write") {
            byte = Number(writeByte, 0xFFFF, "BYTE");
            value = Number(writeData, 0xFFFFFFFFu, "DATA");
            mask = Number(writeMask, 0xFFFFFFFFu, "MASK");
        }
        if (name == "watch") {
            watchArgs.values = watchWhat == "values";
            if (watchCount)
                watchArgs.count = watchCount;
            if (watchSeconds)
                watchArgs.seconds = watchSeconds;
        }

        KivioClient client(options);
        try {
            client.Start();
            if (name == "props")
                return KivioCmdProps(client, url);
            if (name == "enable" || name == "disable")
                return KivioCmdSetState(client, url, name == "enable");
            if (name == "config")
                return KivioCmdConfig(client, url, configType, raw);
            if (name == "read")
                return KivioCmdRead(client, url, readWhat == "inputs", portion);
            if (name == "write")
                return KivioCmdWrite(client, url, writeWhat == "inputs", byte, value, mask);
            if (name == "watch")
                return KivioCmdWatch(client, url, watchArgs);
            if (name == "units")
                return KivioCmdUnits(client);
            if (name == "demo")
                return KivioCmdDemo(client, url);
            if (name == "monitor")
                return KivioCmdMonitor(client, monitorArgs);
        } catch (const KivioFailure& f) {
            PrintFailure(f, options.json);
            return kExitFailure;
        }
        throw UsageError{"unknown command " + name};
    } catch (const UsageError& u) {
        KivioErr("kivio: " + u.why);
        KivioErr("Run with --help for more information.");
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        KivioErr("kivio: out of memory");
        return kExitFailure;
    } catch (const std::exception& e) {
        KivioErr(std::string("kivio: ") + e.what());
        return kExitFailure;
    }
}
