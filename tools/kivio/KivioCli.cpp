/*
 * Defines the kivio command line on a CLI::App and derives the texts about it from that one
 * definition: usage lines, man page and bash completion. KivioDefineCli has to run first; the
 * other functions read names, types, groups and checks back through small helpers such as
 * Commands, Positionals, Flags and KivioChoices, so a new option reaches help, manual and
 * completion without a second list. KivioUrlUse is the exception, a table by command name kept by
 * hand. KivioUnknownOption walks the raw arguments against the same definition to explain an
 * option that does not fit its command.
 */
#include "tools/kivio/KivioCli.h"

#include <cstring>
#include <memory>
#include <set>

namespace {

const char* const kUrlHelp =
    "unit address /controller/IOSYSTEM/IOBUSES/bus/unit (see `kivio units`)";

// Usage lines name the program's own options "GLOBAL OPTIONS" and each command's
// "OPTIONS", and always say where the unit address goes.
class KivioFormatter : public CLI::Formatter {
public:
    // The name CLI11 passes in is ignored. The text comes from KivioUsage, which the man page uses
    // too, so help and manual show the same lines.
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::string u = KivioUsage(app);
        std::string out = "Usage: ";
        for (char c : u) {
            out += c;
            // Seven blanks match the width of "Usage: ", so the further lines of the program's
            // usage start in the same column as the first.
            if (c == '\n')
                out += "       ";
        }
        return out + "\n";
    }
    // Adds a newline where the base class left a footer without one. An empty footer stays empty,
    // so it does not turn into a blank line.
    std::string make_footer(const CLI::App* app) const override {
        std::string footer = CLI::Formatter::make_footer(app);
        return footer.empty() || footer.back() == '\n' ? footer : footer + "\n";
    }
};

// The separator goes before a part once something has been collected, so an empty list gives an
// empty string and a single part stands alone. Empty parts at the front vanish with their
// separator: {"", "a"} joined by "," gives "a".
std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : sep) + p;
    return out;
}

// The filter matters twice: called without one, get_subcommands returns the commands parsed so far
// rather than those defined, and subcommands without a name are CLI11's option groups, not
// commands.
std::vector<const CLI::App*> Commands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
}

// CLI11 gives the program a help flag and hands it on to its subcommands. Usage lines, man page
// and error texts leave it out; otherwise `props`, which defines no option of its own, would show
// "[OPTIONS]".
bool IsHelp(const CLI::Option* o) {
    return o->get_name() == "--help" || o->get_name() == "-h,--help" || o->check_lname("help");
}

// They come in the order they were added, which is their order on the command line.
// KivioBashCompletion counts on this when it numbers them.
std::vector<const CLI::Option*> Positionals(const CLI::App* app) {
    return app->get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// An option in the empty group is hidden. That is how --write-man and --write-completion stay out
// of the manual and completion texts built from this list.
std::vector<const CLI::Option*> Flags(const CLI::App* app) {
    return app->get_options(
        [](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty(); });
}

// A positional as a usage line shows it: its own text, its choices, or its name.
std::string PositionalUsage(const CLI::Option* o) {
    // An explicit option_text wins over choices, and choices win over the name. So read's WHAT,
    // which is required, shows as "inputs|outputs", its optional AT as "[BYTE[.BIT]]", and write's
    // BYTE by its plain name.
    std::string s = o->get_option_text();
    if (s.empty()) {
        std::vector<std::string> choices = KivioChoices(o);
        s = choices.empty() ? o->get_name() : Join(choices, "|");
    }
    return o->get_required() ? s : "[" + s + "]";
}

// An option's long name ("--portion"), and whether it takes a value.
std::string LongName(const CLI::Option* o) {
    // The loop returns in its first round, so the first long name stands for the option; the line
    // after it serves options without a long name. The completion also uses this text as the key
    // by which it merges options of the same name.
    for (const std::string& n : o->get_lnames())
        return "--" + n;
    return o->get_name();
}

// A plain flag expects zero items. KivioUnknownOption and the generated completion rely on this to
// decide whether the next word belongs to the option; a wrong answer would make them read a value
// as a command or an argument.
bool TakesValue(const CLI::Option* o) {
    return o->get_items_expected_max() > 0;
}

} // namespace

// A name not listed here counts as "required", so a new command that works without an address has
// to be added. Callers compare the returned words as text, so changing one means changing the
// comparisons in KivioUsage, KivioManPage and here together.
const char* KivioUrlUse(const std::string& command) {
    if (command == "units" || command == "system" || command == "monitor")
        return "none";
    if (command == "demo")
        return "optional";
    return "required";
}

// Reading the choices back from the check keeps them in one place, the definition. A type without
// braces, such as a plain FILE or a number range, gives an empty list, which callers take to mean
// that there are no fixed choices.
std::vector<std::string> KivioChoices(const CLI::Option* opt) {
    // A set check shows its members in the type name: "TEXT:{inputs,outputs}".
    std::string t = opt->get_type_name();
    // In "TEXT:{inputs,outputs}" the braces are at 5 and 20, so the inner text is the 14
    // characters between them. A missing or reversed pair ends in the empty list.
    size_t open = t.find('{'), close = t.rfind('}');
    std::vector<std::string> out;
    if (open == std::string::npos || close == std::string::npos || close < open)
        return out;
    std::string inner = t.substr(open + 1, close - open - 1);
    // With "inputs,outputs" the first round finds the comma at 6, takes "inputs" and moves to 7.
    // The second finds none, uses the end, 14, takes "outputs" and moves to 15, which ends the
    // loop. Empty members are dropped by the test that the comma lies beyond the start.
    for (size_t at = 0; at <= inner.size();) {
        size_t comma = inner.find(',', at);
        if (comma == std::string::npos)
            comma = inner.size();
        if (comma > at)
            out.push_back(inner.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// An app without a parent is the program itself and gets several lines; a command gets one. The
// recursion therefore goes one level deep.
std::string KivioUsage(const CLI::App* app) {
    if (!app->get_parent()) {
        std::vector<std::string> lines = {"kivio [GLOBAL OPTIONS] URL COMMAND [ARGS]"};
        // The first line shows URL as needed. Commands for which that does not hold get a line of
        // their own, such as "kivio [GLOBAL OPTIONS] [URL] demo".
        for (const CLI::App* c : Commands(*app))
            if (std::strcmp(KivioUrlUse(c->get_name()), "required") != 0)
                lines.push_back(KivioUsage(c));
        return Join(lines, "\n");
    }
    std::string line = "kivio [GLOBAL OPTIONS] ";
    const std::string url = KivioUrlUse(app->get_name());
    if (url == "required")
        line += "URL ";
    else if (url == "optional")
        line += "[URL] ";
    line += app->get_name();
    // For read the finished line is "kivio [GLOBAL OPTIONS] URL read inputs|outputs [BYTE[.BIT]]
    // [OPTIONS]".
    for (const CLI::Option* p : Positionals(app))
        line += " " + PositionalUsage(p);
    // One visible option besides help is enough to show "[OPTIONS]", hence the break. enable and
    // disable have none and end after their name.
    for (const CLI::Option* f : Flags(app))
        if (!IsHelp(f)) {
            line += " [OPTIONS]";
            break;
        }
    return line;
}

// CLI11 binds the options to the fields of a by reference, so a must outlive the parse.
void KivioDefineCli(CLI::App& app, KivioArgs& a, const std::string& version) {
    KivioOptions& o = a.options;
    auto formatter = std::make_shared<KivioFormatter>();
    formatter->label("OPTIONS", "OPTIONS");
    formatter->column_width(32);
    // A subcommand copies its parent's formatter, fall-through and Windows-style settings at the
    // moment it is added. These settings must therefore stay above the first add_subcommand, or
    // the commands would keep CLI11's defaults.
    app.formatter(formatter);
    app.description(
        "kivio drives one I/O unit of a robot controller's fieldbus through the KivIOUnit "
        "component.\n"
        "Without a real controller it talks to the simulated I/O system built into the "
        "controller\naccess component (or described by --system FILE); `kivio units` lists "
        "its units.");
    // Subcommands inherit the footer as well. The commands below each set their own; one added
    // without a footer would repeat this whole text in its help and in its man page section.
    app.footer("Examples:\n"
               "  kivio units\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 props\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b2/d32 read inputs 0.3\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b2/d32 set outputs 1.0=1\n"
               "  kivio --json /c1/IOSYSTEM/IOBUSES/b2/d32 read inputs --portion 2\n"
               "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch values --drive --count 3\n"
               "  kivio system export > my-system.json\n"
               "  kivio demo\n"
               "Output: text for people; --json prints JSON Lines (one object a line, each with a "
               "\"kind\"),\n"
               "--csv a header and one record a line (read, watch, units). Errors go to standard "
               "error.\n"
               "Environment: KIVCONTROLLER_SYSTEM names a system file (as --system does); "
               "KIVCONTROLLER_SERVER\n"
               "a shared kivsimd (as --server does); KIVCOM_REGISTRY the file registry on POSIX.\n"
               "Exit codes: 0 success, 1 a failed operation (its reason and status printed), 2 a "
               "usage error,\n"
               "141 standard output closed by its reader.");
    // Unit addresses begin with "/": never read as Windows-style options.
    app.allow_windows_style_options(false);
    // Lets a global option also stand after the command, as in `kivio /c1/IOSYSTEM/IOBUSES/b1/d8
    // props --json`. The generated bash completion depends on it too: it calls `units --csv`, and
    // --csv belongs to the program, not to units.
    app.fallthrough();
    // At most one command; main says that one is needed (the hidden build options need none).
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", version, "print the version and the source revision");
    app.add_option("--class", o.unitClass,
                   "component class of the unit object: 1 KivIOUnit, 2 KivIOUnit2, 3 KivIOUnit3 "
                   "(default 3).\n"
                   "Class 1 has no configuration types, class 3 alone has value subscriptions.\n"
                   "Example: kivio --class 2 /c1/IOSYSTEM/IOBUSES/b1/d8 config runtime")
        ->check(CLI::IsMember({1, 2, 3}));
    app.add_flag(
        "--async", o.async,
        "make each call asynchronous: the answer arrives at a callback and is decoded with the\n"
        "matching unpack operation. Example: kivio --async --class 3 /c1/IOSYSTEM/IOBUSES/b1/d8 "
        "props");
    // The pointer is kept for the excludes on --csv below. CLI11 makes an exclusion mutual, so the
    // two flags are refused together in either order.
    auto* json = app.add_flag("--json", o.json,
                              "print JSON Lines: one object a line, each with a \"kind\" "
                              "(docs/kivio-json.md).\n"
                              "Example: kivio --json /c1/IOSYSTEM/IOBUSES/b1/d8 props");
    app.add_flag("--csv", o.csv,
                 "print CSV for read, watch and units: a header, then one record a line.\n"
                 "Example: kivio --csv /c1/IOSYSTEM/IOBUSES/b1/d8 watch values --drive --count 2")
        ->excludes(json);
    app.add_flag("--utc", o.utc,
                 "times in UTC in text output too (JSON and CSV always give UTC; text gives "
                 "local time)");
    app.add_flag("--verbose", o.verbose,
                 "on a failure also print the status code and the component's whole error text,\n"
                 "with the places it passed");
    // The range runs from 1 ms to 3600000 ms, one hour. Zero is refused, so a request without a
    // time-out is asked for by leaving the option out.
    app.add_option("--timeout", o.timeoutMs,
                   "each request's time-out in milliseconds (KivInParams.timeOut; default none).\n"
                   "Example: kivio --timeout 200 /c1/IOSYSTEM/IOBUSES/b1/d8 props")
        ->type_name("MS")
        ->check(CLI::Range(1u, 3600000u));
    // No check is attached, so the type name stays exactly "FILE", the text ValueCases compares
    // with to offer file names. A check with a description would be appended to the type name and
    // end that match.
    app.add_option("--system", o.system,
                   "JSON file describing the simulated I/O system (docs/system-file.md) instead "
                   "of the\n"
                   "built-in one; KIVCONTROLLER_SYSTEM does the same. Example: kivio --system "
                   "plant.json units")
        ->type_name("FILE");
    app.add_option("--server", o.server,
                   "talk to the shared simulated controller kivsimd at HOST:PORT instead of the "
                   "one inside\n"
                   "kivio; KIVCONTROLLER_SERVER does the same. Example: kivio --server "
                   "127.0.0.1:7010 units")
        ->type_name("HOST:PORT");
    // Not marked as required, because units, system and monitor take no address and demo may go
    // without. Which command needs one is recorded in KivioUrlUse.
    app.add_option("URL", a.url, kUrlHelp);
    // The empty group hides these two from the help and from Flags, and so from the very man page
    // and completion texts.
    app.add_option("--write-man", a.writeMan)->group("")->type_name("FILE");
    app.add_option("--write-completion", a.writeCompletion)->group("")->type_name("FILE");

    auto* props = app.add_subcommand(
        "props", "logical and physical state (GetProperties); with --class 3 --async also the "
                 "bit-change count,\n"
                 "decoded by UnpackStateAndBitValueChange from the callback's answer");
    props->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 props");
    auto* enable = app.add_subcommand("enable", "enable the unit (SetLogicalState)");
    enable->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 enable");
    auto* disable = app.add_subcommand("disable", "disable the unit (SetLogicalState)");
    disable->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b1/d8 disable");

    auto* config = app.add_subcommand(
        "config",
        "the configuration XML: GetConfiguration, or GetConfiguration2 with a type (class 2 or 3)");
    config->add_option("TYPE", a.configType, "runtime or general; none asks GetConfiguration")
        ->check(CLI::IsMember({"runtime", "general"}));
    config->add_flag("--raw", a.raw, "print the XML as the controller sent it, not laid out");
    config->footer("Examples:\n  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 config\n"
                   "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 config general --raw");

    // read, write and set all store WHAT in a.direction, and write and set share a.strict. That
    // works because require_subcommand admits at most one command a run.
    auto* read = app.add_subcommand(
        "read", "input or output bytes (ReadInputData / ReadOutputData): all of them portion by "
                "portion,\n"
                "as a table of portion, byte, mask and data in hex and as bits; or one byte, or "
                "one bit");
    // The member list does three jobs: it rejects other words, shows as "inputs|outputs" in the
    // usage, and is what the completion offers for this position.
    read->add_option("WHAT", a.direction, "inputs or outputs")
        ->required()
        ->check(CLI::IsMember({"inputs", "outputs"}));
    read->add_option("AT", a.readAt,
                     "one byte (2) or one bit of it (2.3, bit 0 the lowest) instead of all")
        ->option_text("BYTE[.BIT]");
    read->add_option("--portion", a.portion, "bytes asked for per read (default 16)")
        ->type_name("N")
        ->check(CLI::Range(1, 65536));
    // The pointer is kept so that --count can name it in needs: --count without --interval is a
    // usage error. The upper limit, 86400000 ms, is 24 hours.
    auto* interval = read->add_option("--interval", a.intervalMs,
                                      "read again every MS milliseconds, until --count reads "
                                      "or Ctrl-C")
                         ->type_name("MS")
                         ->check(CLI::Range(1u, 86400000u));
    read->add_option("--count", a.readCount, "stop after N reads (with --interval)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000000u))
        ->needs(interval);
    read->footer("Examples:\n  kivio /c2/IOSYSTEM/IOBUSES/b2/d512 read inputs --portion 10\n"
                 "  kivio /c1/IOSYSTEM/IOBUSES/b2/d32 read inputs 2.3 --interval 500 --count 10");

    auto* write = app.add_subcommand(
        "write",
        "set bits of up to four bytes from BYTE on under MASK (WriteInputData / WriteOutputData);\n"
        "the lowest byte of DATA and MASK goes to BYTE. Numbers in decimal or 0x hex. The bytes\n"
        "are read back and shown; bits that cannot take effect are named in a warning");
    write->add_option("WHAT", a.direction, "inputs or outputs")
        ->required()
        ->check(CLI::IsMember({"inputs", "outputs"}));
    write->add_option("BYTE", a.writeByte, "first byte, 0 to 65535")->required();
    write->add_option("DATA", a.writeData, "the bits to write, 32 bits")->required();
    write->add_option("MASK", a.writeMask, "the bits to change, 32 bits")->required();
    write->add_flag("--strict", a.strict,
                    "bits outside the unit's signal mask or bytes beyond the unit are an error "
                    "(exit 1,\n"
                    "nothing written), as is a bit that reads back other than written");
    write->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b2/d32 write outputs 1 0x00A5 0x00FF");

    auto* set = app.add_subcommand(
        "set", "set one bit to 0 or 1 (WriteOutputData / WriteInputData with a one-bit mask),\n"
               "then read it back, as write does");
    set->add_option("WHAT", a.direction, "inputs or outputs")
        ->required()
        ->check(CLI::IsMember({"inputs", "outputs"}));
    set->add_option("ASSIGN", a.assignment, "byte, bit and value: 1.3=1 sets bit 3 of byte 1")
        ->required()
        ->option_text("BYTE.BIT=0|1");
    set->add_flag("--strict", a.strict,
                  "a bit outside the unit's signal mask or a byte beyond the unit is an error");
    set->footer("Example: kivio /c1/IOSYSTEM/IOBUSES/b2/d32 set outputs 0.7=1");

    auto* watch = app.add_subcommand(
        "watch",
        "subscribe (IKivSubscribe) and print the events as they arrive, until --count events,\n"
        "--seconds, Ctrl-C or SIGTERM; then unsubscribe. A values event names each bit that\n"
        "changed since the event before: in 0.3 0\u21921");
    watch
        ->add_option("KIND", a.watchWhat,
                     "state (default) or values (state and bit values, class 3)")
        ->check(CLI::IsMember({"state", "values"}));
    watch
        ->add_option("--poll", a.watch.pollMs,
                     "least time between two events, in milliseconds (default 0)")
        ->type_name("MS");
    // Separate from read's --count, with its own field and a lower limit, and it needs no other
    // option. The completion merges the two by name, which fits because both take a value and
    // neither has fixed choices.
    watch->add_option("--count", a.watchCount, "stop after N events")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
    watch->add_option("--seconds", a.watchSeconds, "stop after S seconds")
        ->type_name("S")
        ->check(CLI::Range(1u, 86400u));
    watch->add_flag(
        "--drive", a.watch.drive,
        "make changes on the unit while watching, one after each event: toggle it (state) or\n"
        "flip one input bit (values). The simulated system changes nothing by itself");
    watch->footer("Examples:\n  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch state --drive --count 4\n"
                  "  kivio /c1/IOSYSTEM/IOBUSES/b1/d8 watch values --poll 100 --seconds 10");

    auto* units = app.add_subcommand(
        "units", "the units of the simulated system with their addresses (no URL)");
    units->footer("Example: kivio units");
    auto* system = app.add_subcommand(
        "system", "export: print the simulated system (built-in or --system) as a system file, "
                  "with the\n"
                  "current values; a start for one's own (docs/system-file.md)");
    system->add_option("ACTION", a.systemAction, "export")
        ->required()
        ->check(CLI::IsMember({"export"}));
    system->footer("Example: kivio system export > my-system.json; kivio --system "
                   "my-system.json units");
    auto* demo = app.add_subcommand(
        "demo", "a guided tour of the component on the simulated system (URL optional)");
    demo->footer("Example: kivio demo");

    std::string monitorAbout =
        "a live I/O monitor in the browser: the units' states and bytes as lamps, updated as\n"
        "they change; a click writes a bit (no URL; the first line printed is the page's "
        "address)";
    // The command is defined even where the monitor is not available, with a note in its
    // description. Help, manual and completion thus list the same commands on each platform.
    if (!KivioMonitorAvailable())
        monitorAbout += ".\nNot in this Windows build: the monitor is POSIX-only for now";
    auto* monitor = app.add_subcommand("monitor", monitorAbout);
    monitor
        ->add_option("--listen", a.monitor.listen,
                     "address to serve on, ADDR:PORT (default 127.0.0.1:8087; port 0 picks "
                     "one).\nAn address outside the loopback network needs --token-file")
        ->type_name("ADDR:PORT");
    monitor
        ->add_option("--token-file", a.monitor.tokenFile,
                     "file whose first line is the token that every API request must carry\n"
                     "(Authorization: Bearer TOKEN); the page asks for it once")
        ->type_name("FILE");
    // An option that fills a list would otherwise go on taking the words after it as further
    // values. With one value per --unit, the option is repeated for more units, and
    // KivioUnknownOption is right to skip a single argument after it.
    monitor
        ->add_option("--unit", a.monitor.units,
                     "show just this unit (repeatable); default: every unit of the system")
        ->type_name("URL")
        ->allow_extra_args(false);
    monitor->add_flag("--read-only", a.monitor.readOnly,
                      "serve no writes: lamps and buttons only show");
    monitor->add_flag("--open", a.monitor.open,
                      "open the page in the desktop's browser (xdg-open)");
    monitor->footer(
        "Examples:\n  kivio monitor\n"
        "  kivio --server 127.0.0.1:7010 monitor --listen 127.0.0.1:0\n"
        "  kivio monitor --unit /c1/IOSYSTEM/IOBUSES/b1/d8 --unit /c1/IOSYSTEM/IOBUSES/b2/d32\n"
        "  kivio monitor --listen 0.0.0.0:8087 --token-file ~/.kivio-token --read-only\n"
        "Stop it with Ctrl-C. docs/monitor-api.md describes its JSON API.");
    // Has to come after the last add_subcommand, since it sets the help heading of the commands
    // that exist by now. Commands() does not serve here because it returns const pointers.
    for (CLI::App* c : app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
        c->group("Commands");
}

// Returns a message for the first option that neither the command nor the program knows, or an
// empty string when there is none. *commandName is written when a command word is met, also if a
// message follows, and is left untouched otherwise. The app must already be defined by
// KivioDefineCli, as the lookups go to its options.
std::string KivioUnknownOption(CLI::App& app, int argc, const char* const* argv,
                               std::string* commandName) {
    CLI::App* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            return {};
        // A lone "-" and a dash followed by a digit, such as -5, count as values, so a negative
        // number is not reported as an unknown option.
        const bool option = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
        if (!option) {
            // The first bare word that equals a command name selects the command. An address
            // before it matches none and is passed over; bare words after it are the command's
            // arguments.
            if (!command) {
                for (CLI::App* c :
                     app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
                    if (c->get_name() == arg) {
                        command = c;
                        *commandName = arg;
                    }
            }
            continue;
        }
        // Cuts "--portion=2" down to "--portion" for the lookup. Without "=" the whole argument
        // remains.
        const std::string name = arg.substr(0, arg.find('='));
        // Both are looked up because global options may follow the command as well. The command's
        // own option takes precedence when deciding about a value below.
        CLI::Option* own = command ? command->get_option_no_throw(name) : nullptr;
        CLI::Option* global = app.get_option_no_throw(name);
        if (!own && !global) {
            // With no command seen yet there is nothing to compare with: `kivio --portion 2 URL
            // read inputs` gives "unknown option --portion", although read has it.
            if (!command)
                return "unknown option " + name;
            // Names the other commands that do have the option. `kivio URL props --portion 2`
            // gives "props has no option --portion (an option of read); it takes none".
            std::string others;
            for (CLI::App* c :
                 app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
                if (c != command && c->get_option_no_throw(name))
                    others += (others.empty() ? "" : ", ") + c->get_name();
            std::vector<std::string> mine;
            for (const CLI::Option* f : Flags(command))
                if (!IsHelp(f))
                    mine.push_back(LongName(f));
            std::string message = command->get_name() + " has no option " + name;
            if (!others.empty())
                message += " (an option of " + others + ")";
            // With options to offer, the message lists them: --count after write gives "write has
            // no option --count (an option of read, watch); its options: --strict".
            message += mine.empty() ? "; it takes none" : "; its options: " + Join(mine, ", ");
            return message;
        }
        // The option's value is the next argument, unless given with "=".
        CLI::Option* o = own ? own : global;
        // Without this skip a value could pass for a command: in `--system units`, the word units
        // is a file name.
        if (TakesValue(o) && arg.find('=') == std::string::npos)
            ++i;
    }
    return {};
}

namespace {

// roff: a backslash escaped, a leading dot or quote kept from being a request, and
// hyphens as hyphen-minus so that options can be searched and copied.
std::string Roff(const std::string& text) {
    // Apply this once, to plain text, before font codes or requests are put around it: their
    // backslashes would be escaped as well.
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // \& has no width and moves the dot or quote away from the start of the line, where roff
        // would read a request. lineStart begins as true because the text may be put at the start
        // of a line.
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        lineStart = c == '\n';
        // The arrow, as used in the text for watch, takes three bytes in UTF-8: i moves on by two
        // here and the loop adds the third. A newline becomes a .br request on its own line, so
        // "a\nb" stays two lines in filled text.
        if (c == '\\')
            out += "\\e";
        else if (text.compare(i, 3, "\u2192") == 0)
            out += "\\(->", i += 2;
        else if (c == '-')
            out += "\\-";
        else if (c == '\n')
            out += "\n.br\n";
        else
            out += c;
    }
    return out;
}

// Texts in the definitions end lines where the help wraps; in a man page one flowing
// paragraph reads better, except for lists of examples.
std::string Flow(const std::string& text) {
    // Must run before Roff, which would turn each remaining newline into a forced break. Footers
    // with examples skip this step and so keep their lines.
    std::string out = text;
    for (char& c : out)
        if (c == '\n')
            c = ' ';
    return out;
}

// The font codes are added outside Roff so that they keep their backslashes. For --class the
// result is "\fB\-\-class\fR \fI1|2|3\fR"; a plain flag ends after its name.
std::string OptionHead(const CLI::Option* o) {
    std::string head = "\\fB" + Roff(LongName(o)) + "\\fR";
    if (TakesValue(o)) {
        std::vector<std::string> choices = KivioChoices(o);
        std::string type = o->get_type_name();
        if (!choices.empty())
            type = Join(choices, "|");
        else if (type.find(':') != std::string::npos)
            type = type.substr(0, type.find(':'));
        head += " \\fI" + Roff(type) + "\\fR";
    }
    return head;
}

void ManOptions(std::string& out, const CLI::App* app) {
    for (const CLI::Option* o : Flags(app)) {
        if (IsHelp(o))
            continue;
        // .TP takes the next line as the tag and what follows as its indented text, so the head
        // has to fit on one line. Flow keeps the description free of breaks.
        out += ".TP\n" + OptionHead(o) + "\n" + Roff(Flow(o->get_description())) + "\n";
    }
}

} // namespace

std::string KivioManPage(const CLI::App& app, const std::string& version) {
    std::string out;
    out += ".TH KIVIO 1 \"\" \"" + Roff(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\nkivio \\- drive one I/O unit of a robot controller's fieldbus through "
           "the KivIOUnit component\n";
    out += ".SH SYNOPSIS\n";
    // The program's usage already holds the commands that need no address. The loop adds those
    // that do, so between them each command appears once.
    out += ".nf\n" + Roff(KivioUsage(&app)) + "\n";
    for (const CLI::App* c : Commands(app))
        if (std::strcmp(KivioUrlUse(c->get_name()), "required") == 0)
            out += Roff(KivioUsage(c)) + "\n";
    out += ".fi\n";
    out += ".SH DESCRIPTION\n" + Roff(Flow(app.get_description())) + "\n";
    out += ".SH GLOBAL OPTIONS\n";
    ManOptions(out, &app);
    out += ".SH COMMANDS\n";
    // A command's section has its usage, description, positionals, options and examples in that
    // order. Definition order decides the order of the sections, as it does in the completion.
    for (const CLI::App* c : Commands(app)) {
        out += ".SS " + Roff(c->get_name()) + "\n";
        out += ".nf\n" + Roff(KivioUsage(c)) + "\n.fi\n";
        out += Roff(Flow(c->get_description())) + "\n";
        for (const CLI::Option* p : Positionals(c)) {
            out += ".TP\n\\fI" + Roff(PositionalUsage(p)) + "\\fR\n" +
                   Roff(Flow(p->get_description())) + "\n";
        }
        ManOptions(out, c);
        // .nf turns filling off, so the example lines keep their layout. The footer goes to Roff
        // without Flow for the same reason.
        if (!c->get_footer().empty())
            out += ".PP\n.nf\n" + Roff(c->get_footer()) + "\n.fi\n";
    }
    out += ".SH NOTES\n.nf\n" + Roff(app.get_footer()) + "\n.fi\n";
    out += ".SH SEE ALSO\n\\fBregsvr\\fR, docs/kivio-json.md and docs/system-file.md in the "
           "sources\n";
    // The SYNOPSIS and each command's usage go through Roff, whose line breaks are .br
    // requests; in no-fill blocks those are harmless.
    return out;
}

namespace {

// The quotes make one bash argument for compgen -W, which splits it at blanks. Nothing inside is
// escaped, so a word must not contain a blank, a double quote, a backquote, a backslash or a
// dollar sign.
std::string Words(const std::vector<std::string>& words) {
    return "\"" + Join(words, " ") + "\"";
}

// Options that take a value, and the values they offer (a word list, FILE for file names).
void ValueCases(std::string& out, const std::vector<const CLI::Option*>& options) {
    // Writes one arm of the script's `case $prev` for each option with a value. --class gets the
    // word list "1 2 3" and --system file names; --timeout just returns, so nothing is offered
    // where a number is to be typed.
    for (const CLI::Option* o : options) {
        if (!TakesValue(o))
            continue;
        std::vector<std::string> choices = KivioChoices(o);
        std::string action = "return 0";
        if (!choices.empty())
            action = "COMPREPLY=($(compgen -W " + Words(choices) + " -- \"$cur\")); return 0";
        else if (o->get_type_name() == "FILE")
            action = "COMPREPLY=($(compgen -f -- \"$cur\")); return 0";
        out += "        " + LongName(o) + ") " + action + " ;;\n";
    }
}

} // namespace

// The script first walks the words before the cursor to find the command and count its arguments,
// then completes by the previous word, and last by command and position. Option names and choices
// are fixed when the script is generated, so it has to be made again after the definitions change;
// unit addresses are asked for at completion time.
std::string KivioBashCompletion(const CLI::App& app) {
    std::vector<std::string> globals, commands, valued;
    for (const CLI::Option* o : Flags(&app)) {
        globals.push_back(LongName(o));
        if (TakesValue(o))
            valued.push_back(LongName(o));
    }
    for (const CLI::App* c : Commands(app))
        commands.push_back(c->get_name());

    // The word loop uses two case statements in a row because bash runs just the first matching
    // arm: the first notes the file given to --system, the second steps over option values,
    // --system's included.
    std::string out =
        "# bash completion for kivio, made by kivio from its own option definitions.\n"
        "_kivio() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local cmd='' system='' positional=0 i w\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        w=${COMP_WORDS[i]}\n"
        "        case $w in\n"
        "        --system) system=${COMP_WORDS[i+1]} ;;\n"
        "        esac\n"
        "        case $w in\n";
    // Options with a value skip it, whichever command they belong to.
    std::set<std::string> skip(valued.begin(), valued.end());
    // The set merges names that occur more than once, such as --count of read and watch, and sorts
    // them, so the generated pattern does not depend on the order of definition.
    for (const CLI::App* c : Commands(app))
        for (const CLI::Option* o : Flags(c))
            if (TakesValue(o))
                skip.insert(LongName(o));
    out += "        " + Join(std::vector<std::string>(skip.begin(), skip.end()), "|") +
           ") ((i++)) ;;\n";
    // Bare words before the command, such as the address, are not counted. positional is therefore
    // 0 while the first argument after the command is being typed.
    out += "        -*) ;;\n"
           "        *)\n"
           "            if [[ -n $cmd ]]; then\n"
           "                ((positional++))\n"
           "            else\n"
           "                case \" " +
           Join(commands, " ") +
           " \" in\n"
           "                *\" $w \"*) cmd=$w ;;\n"
           "                esac\n"
           "            fi ;;\n"
           "        esac\n"
           "    done\n"
           "    case $prev in\n";
    {
        std::vector<const CLI::Option*> all = Flags(&app);
        std::set<std::string> seen;
        for (const CLI::App* c : Commands(app))
            for (const CLI::Option* o : Flags(c))
                all.push_back(o);
        std::vector<const CLI::Option*> unique;
        // Keeps the first option of each name, the program's own before those of the commands,
        // because the arms match by name without regard to the command. If two commands gave one
        // name different choices, those of the first would be offered for both.
        for (const CLI::Option* o : all)
            if (seen.insert(LongName(o)).second)
                unique.push_back(o);
        ValueCases(out, unique);
    }
    // No command yet: a dash asks for global options, a slash for unit addresses, and anything
    // else for command names. The addresses come from running the same kivio with the --system
    // file typed so far; tail drops the CSV header and cut keeps the first column.
    out += "    esac\n"
           "    if [[ -z $cmd ]]; then\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W " +
           Words(globals) +
           " -- \"$cur\"))\n"
           "        elif [[ $cur == /* ]]; then\n"
           "            # The addresses the simulated system has, as kivio lists them.\n"
           "            local units\n"
           "            units=$(\"${COMP_WORDS[0]}\" ${system:+--system \"$system\"} units --csv "
           "2>/dev/null | tail -n +2 | cut -d, -f1)\n"
           "            COMPREPLY=($(compgen -W \"$units\" -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W " +
           Words(commands) +
           " -- \"$cur\"))\n"
           "        fi\n"
           "        return 0\n"
           "    fi\n"
           "    case $cmd in\n";
    // Once the command is known, a dash offers that command's options, --help included since
    // IsHelp is not applied here. Otherwise the argument's position decides.
    for (const CLI::App* c : Commands(app)) {
        std::vector<std::string> options;
        for (const CLI::Option* o : Flags(c))
            options.push_back(LongName(o));
        out += "    " + c->get_name() +
               ")\n"
               "        if [[ $cur == -* ]]; then\n"
               "            COMPREPLY=($(compgen -W " +
               Words(options) +
               " -- \"$cur\"))\n"
               "            return 0\n"
               "        fi\n"
               "        case $positional in\n";
        // The index rises for positionals without choices too, so the numbers stay in step with
        // the script's count. For read, 0 offers inputs and outputs, while 1, the free-form AT,
        // gets no arm and so no suggestion.
        int index = 0;
        for (const CLI::Option* p : Positionals(c)) {
            std::vector<std::string> choices = KivioChoices(p);
            if (!choices.empty())
                out += "        " + std::to_string(index) + ") COMPREPLY=($(compgen -W " +
                       Words(choices) + " -- \"$cur\")) ;;\n";
            ++index;
        }
        out += "        esac ;;\n";
    }
    out += "    esac\n"
           "    return 0\n"
           "}\n"
           "complete -F _kivio kivio\n";
    return out;
}
