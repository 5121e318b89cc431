// kivio: drives one I/O unit through the KivIOUnit component from the shell.
//
//   kivio [GLOBAL OPTIONS] URL COMMAND [ARGS]
//   kivio [GLOBAL OPTIONS] units | demo [URL] | system export | monitor [OPTIONS]
//
// Exit codes: 0 success, 1 a failed operation (its reason and status are printed), 2 a
// usage error, 141 standard output closed by its reader.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "tools/kivio/KivioCli.h"
#include "tools/kivio/KivioClient.h"
#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioEnv.h"
#include "tools/kivio/KivioExplain.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/monitor/KivioMonitor.h"
#include "KivioVersion.h" // generated: KIVIO_VERSION, KIVIO_REVISION

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What the platform left in this thread's error information with the failure, such as a
// damaged registry file's name and how to recover; empty when there is nothing.
std::string ThreadErrorText() {
    // GetErrorInfo hands over the thread's error object and clears it, so a second call for the
    // same failure would find nothing. PrintFailure therefore calls this once and keeps the text.
    CComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return {};
    CComBSTR text;
    if (FAILED(info->GetDescription(&text)))
        return {};
    return KivioUtf8(text.m_str, text.Length());
}

// The status by name where it has one, else in hex.
std::string StatusText(HRESULT hr) {
    // The comparison depends on the exact words KivioStatusName gives for a status it does not
    // know. If they change there, the hexadecimal form is no longer chosen here.
    std::string name = KivioStatusName(hr);
    return name == "unknown status" ? KivioHex(uint32_t(hr)) : name;
}

// "kivio: Init failed (E_INVALIDARG): no unit at ...", then the hint; --verbose adds the
// status code and the component's whole text with its location trail.
void PrintFailure(const KivioFailure& f, const KivioOptions& o) {
    // A message set where the failure was raised wins. Otherwise the component's text stands in,
    // without its location trail, which only --verbose and the JSON form show.
    const std::string message = f.message.empty() ? KivioStripTrail(f.text) : f.message;
    std::string line = "kivio: " + f.operation + " failed (" + StatusText(f.status) + ")";
    if (!message.empty())
        line += ": " + message;
    KivioErr(line);
    const std::string why = ThreadErrorText();
    if (!why.empty())
        KivioErr("kivio: " + why);
    if (!f.hint.empty())
        KivioErr("kivio: " + f.hint);
    if (o.verbose)
        KivioErr("kivio: status " + KivioHex(uint32_t(f.status)) +
                 ", error text: " + (f.text.empty() ? "(none)" : f.text));
    // The JSON object comes in addition to the lines above, not instead of them. It carries both
    // the short message and the untouched text, and it is the one place here where the cause is
    // printed. The hint and the cause are left out when empty, so a reader of the JSON must treat
    // both keys as optional.
    if (o.json) {
        nlohmann::json e = {{"operation", f.operation},
                            {"status", KivioHex(uint32_t(f.status))},
                            {"name", KivioStatusName(f.status)},
                            {"message", message},
                            {"text", f.text}};
        if (!f.hint.empty())
            e["hint"] = f.hint;
        if (!f.cause.empty())
            e["cause"] = f.cause;
        KivioPrintJson("error", {{"error", e}});
    }
}

// The limit is inclusive. The value that failed is quoted back under the name the usage text gives
// it, so `what` should match the argument's name there.
uint32_t Number(const std::string& text, uint32_t max, const char* what) {
    auto v = KivioParseNumber(text, max);
    if (!v)
        throw KivioUsageError{std::string(what) + " \"" + text + "\" is not a number from 0 to " +
                              std::to_string(max) + " (decimal, or hexadecimal with 0x)"};
    return *v;
}

// "2", "2.3" (a byte and one of its bits) or, with `value`, "2.3=1".
struct BitAddress {
    // 0 to 65535, the range ParseAt enforces.
    uint32_t byte = 0;
    // Empty when the text names a whole byte. ParseAt with needBit never returns it empty, and the
    // set command relies on that when it dereferences it.
    std::optional<unsigned> bit;
    // Filled in only when ParseAt is called with needValue; otherwise it stays 0 and means
    // nothing.
    unsigned value = 0;
};

// Cuts the text from the right: first the value after "=", then the bit after the dot, and what is
// left is the byte. "1.3=1" gives value 1, then bit 3, then byte 1. Errors quote the whole text as
// typed, not the piece that failed.
BitAddress ParseAt(const std::string& text, bool needBit, bool needValue) {
    const char* form =
        needValue ? "BYTE.BIT=0|1, such as 1.3=1" : "BYTE or BYTE.BIT, such as 2 or 2.3";
    BitAddress a;
    std::string rest = text;
    if (needValue) {
        // The split is at the first "=", so "2.3=1=1" leaves "1=1" as the value and is refused. A
        // missing "=" gives an empty value and is refused by the same test.
        size_t eq = rest.find('=');
        std::string v = eq == std::string::npos ? std::string() : rest.substr(eq + 1);
        if (v != "0" && v != "1")
            throw KivioUsageError{"\"" + text + "\" is not " + std::string(form) +
                                  " (the value is 0 or 1)"};
        a.value = v == "1" ? 1u : 0u;
        rest = rest.substr(0, eq);
    }
    size_t dot = rest.find('.');
    // Without a dot, substr gets npos as its length and takes the whole text, so "2" is parsed as
    // byte 2.
    auto byte = KivioParseNumber(rest.substr(0, dot), 0xFFFF);
    if (!byte)
        throw KivioUsageError{"\"" + text + "\" is not " + std::string(form) +
                              " (the byte is 0 to 65535)"};
    a.byte = *byte;
    if (dot != std::string::npos) {
        std::string b = rest.substr(dot + 1);
        // Exactly one digit is accepted, so "2.03" and "2.8" are both refused and the shift by
        // this bit in main stays within a byte.
        if (b.size() != 1 || b[0] < '0' || b[0] > '7')
            throw KivioUsageError{"\"" + text + "\" is not " + std::string(form) +
                                  " (the bit is 0 to 7)"};
        a.bit = unsigned(b[0] - '0');
    } else if (needBit) {
        throw KivioUsageError{"\"" + text + "\" is not " + std::string(form) + " (no bit given)"};
    }
    return a;
}

std::string Version() {
    return std::string("kivio ") + KIVIO_VERSION + " (" + KIVIO_REVISION + ")";
}

bool WriteFile(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as they were generated on every platform.
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A failed open leaves the stream in a failed state and flush reports a failed write, so this
    // one result covers both.
    return bool(out.flush());
}

// A usage error: the reason, the command's usage line, where help is.
int Usage(CLI::App& app, const std::string& why, const std::string& command = {}) {
    KivioErr("kivio: " + why);
    // CLI11 lists here the subcommands it has parsed. Before parsing there are none, so a caller
    // that already knows the command passes its name in `command`.
    const CLI::App* cmd = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    if (!command.empty())
        cmd = app.get_subcommand(command);
    std::string usage = KivioUsage(cmd);
    for (size_t at = 0; at < usage.size();) {
        size_t nl = usage.find('\n', at);
        if (nl == std::string::npos)
            nl = usage.size();
        // The first line gets the label and later ones get seven blanks, the width of "usage: ",
        // so a usage text of several lines stays aligned.
        KivioErr((at ? "       " : "usage: ") + usage.substr(at, nl - at));
        at = nl + 1;
    }
    KivioErr(std::string("Run kivio ") + (cmd == &app ? "" : cmd->get_name() + " ") +
             "--help for more information.");
    return kExitUsage;
}

std::string CommandNeeded(const CLI::App& app) {
    std::string names;
    // With a filter, get_subcommands returns the declared subcommands whether parsed or not. Those
    // without a name, as CLI11 makes for option groups, are skipped.
    for (const CLI::App* c :
         app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }))
        names += (names.empty() ? "" : ", ") + c->get_name();
    return "a command is needed: " + names;
}

} // namespace

int main(int argc, char** argv) {
    KivioSetupConsole();
    KivioArgs a;
    CLI::App app{"", "kivio"};
    KivioDefineCli(app, a, Version());

    std::string given;
    // Runs before parse so that an unknown option gets this message and the usage of the command
    // it was given to, rather than the parser's own error.
    const std::string unknown = KivioUnknownOption(app, argc, argv, &given);
    if (!unknown.empty())
        return Usage(app, unknown, given);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports requests such as --help by throwing, with exit code 0. app.exit then
        // prints the text asked for, and it is not an error.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return Usage(app, e.what());
    }
    // These outputs come from the option definitions alone, so they need no command and are
    // handled before one is demanded. If the man page cannot be written, the completion is not
    // tried.
    if (!a.writeMan.empty() || !a.writeCompletion.empty()) {
        bool ok =
            (a.writeMan.empty() || WriteFile(a.writeMan, KivioManPage(app, Version()))) &&
            (a.writeCompletion.empty() || WriteFile(a.writeCompletion, KivioBashCompletion(app)));
        return ok ? 0 : kExitFailure;
    }

    if (app.get_subcommands().empty())
        return Usage(app, CommandNeeded(app));

    KivioOptions& options = a.options;
    try {
        CLI::App* cmd = app.get_subcommands().front();
        const std::string name = cmd->get_name();
        KivioSetCommand(name);
        // Any answer other than "none" or "required" leaves the URL optional, and neither check
        // below applies.
        const std::string urlUse = KivioUrlUse(name);
        if (urlUse == "none" && !a.url.empty())
            throw KivioUsageError{name + " takes no URL"};
        if (urlUse == "required" && a.url.empty())
            throw KivioUsageError{name + " needs a URL, the " +
                                  std::string("unit address /controller/IOSYSTEM/IOBUSES/bus/unit "
                                              "(see `kivio units`)")};
        if (options.csv && name != "read" && name != "watch" && name != "units")
            throw KivioUsageError{"--csv applies to read, watch and units, not to " + name};
        KivioReadArgs read;
        KivioWriteArgs write;
        if (name == "read") {
            read.inputs = a.direction == "inputs";
            read.portion = a.portion;
            if (!a.readAt.empty()) {
                // Neither a bit nor a value is demanded, so a whole byte may be named and read.bit
                // then stays empty.
                BitAddress at = ParseAt(a.readAt, false, false);
                read.byte = at.byte;
                read.bit = at.bit;
            }
            read.intervalMs = a.intervalMs;
            if (a.readCount)
                read.count = a.readCount;
        }
        if (name == "write") {
            write.inputs = a.direction == "inputs";
            write.byte = Number(a.writeByte, 0xFFFF, "BYTE");
            write.value = Number(a.writeData, 0xFFFFFFFFu, "DATA");
            write.mask = Number(a.writeMask, 0xFFFFFFFFu, "MASK");
            write.strict = a.strict;
        }
        if (name == "set") {
            BitAddress at = ParseAt(a.assignment, true, true);
            write.inputs = a.direction == "inputs";
            write.byte = at.byte;
            write.bit = at.bit;
            // One bit becomes a mask and a value in the same position: "2.3=1" gives mask 8 and
            // value 8, "2.3=0" gives mask 8 and value 0. From here on, set takes the same path as
            // write.
            write.mask = 1u << *at.bit;
            write.value = at.value << *at.bit;
            write.strict = a.strict;
        }
        KivioWatchArgs watch = a.watch;
        if (name == "watch") {
            watch.values = a.watchWhat == "values";
            if (a.watchCount)
                watch.count = a.watchCount;
            if (a.watchSeconds)
                watch.seconds = a.watchSeconds;
        }

        // Made only after the arguments above are parsed, so a mistyped one is reported before
        // Start is called. It is declared outside the inner try because the handler below still
        // needs it for KivioExplainInit.
        KivioClient client(options);
        try {
            client.Start();
            if (name == "props")
                return KivioCmdProps(client, a.url);
            if (name == "enable" || name == "disable")
                return KivioCmdSetState(client, a.url, name == "enable");
            if (name == "config")
                return KivioCmdConfig(client, a.url, a.configType, a.raw);
            if (name == "read")
                return KivioCmdRead(client, a.url, read);
            if (name == "write" || name == "set")
                return KivioCmdWrite(client, a.url, write);
            if (name == "watch")
                return KivioCmdWatch(client, a.url, watch);
            if (name == "units")
                return KivioCmdUnits(client);
            if (name == "system")
                return KivioCmdSystemExport(client);
            if (name == "demo")
                return KivioCmdDemo(client, a.url);
            if (name == "monitor")
                return KivioCmdMonitor(client, a.monitor);
        } catch (KivioFailure& f) {
            // Only a failed Init with no cause yet is looked into. The failure is caught by
            // non-const reference so that the explanation can be added to it before it is printed.
            if (f.operation == "Init" && f.cause.empty()) {
                try {
                    KivioExplainInit(client, a.url, f);
                } catch (...) {
                    // The failure is told as the component gave it.
                }
            }
            PrintFailure(f, options);
            return kExitFailure;
        }
        // Reached when no branch above returned. A new command needs its own branch, or it ends
        // here as a usage error.
        throw KivioUsageError{"unknown command " + name};
    } catch (const KivioUsageError& u) {
        return Usage(app, u.why);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one.
        KivioErr("kivio: out of memory");
        return kExitFailure;
    } catch (const std::exception& e) {
        KivioErr(std::string("kivio: ") + e.what());
        return kExitFailure;
    }
}
