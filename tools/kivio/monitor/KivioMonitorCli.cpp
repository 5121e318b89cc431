/*
 * Declares the monitor subcommand and its help on the CLI11 application. Parsing then writes the
 * options straight into the caller's KivioMonitorArgs.
 */
#include "tools/kivio/monitor/KivioMonitor.h"

#include <CLI/CLI.hpp>

// The options keep references into `args`, so it must outlive the parse.
CLI::App* KivioAddMonitorCommand(CLI::App& app, KivioMonitorArgs& args) {
    std::string about =
        "a live I/O monitor in the browser: the units' states and bytes as lamps, updated as\n"
        "they change; a click writes a bit (no URL; the first line printed is the page's "
        "address)";
    // The command is declared even where it cannot run, so the help can say why.
    if (!KivioMonitorAvailable())
        about += ".\nNot in this Windows build: the monitor is POSIX-only for now";
    CLI::App* monitor = app.add_subcommand("monitor", about);
    // The default quoted in the help repeats the initial value of KivioMonitorArgs::listen; change
    // both together.
    monitor->add_option("--listen", args.listen,
                        "address to serve on, ADDR:PORT (default 127.0.0.1:8087; port 0 picks "
                        "one).\nAn address outside the loopback network needs --token-file");
    monitor->add_option("--token-file", args.tokenFile,
                        "file whose first line is the token that every API request must carry\n"
                        "(Authorization: Bearer TOKEN); the page asks for it once");
    // An option bound to a vector would otherwise take every value that follows it. Now each
    // --unit takes one, and several units need several --unit.
    monitor
        ->add_option("--unit", args.units,
                     "show just this unit (repeatable); default: every unit of the system")
        ->allow_extra_args(false);
    monitor->add_flag("--read-only", args.readOnly, "serve no writes: lamps and buttons only show");
    monitor->add_flag("--open", args.open, "open the page in the desktop's browser (xdg-open)");
    monitor->footer(
        "Examples:\n  kivio monitor\n"
        "  kivio monitor --listen 127.0.0.1:0 --unit /c1/IOSYSTEM/IOBUSES/b1/d8 "
        "--unit /c1/IOSYSTEM/IOBUSES/b2/d32\n"
        "  kivio monitor --listen 0.0.0.0:8087 --token-file ~/.kivio-token --read-only\n"
        "Stop it with Ctrl-C. docs/monitor-api.md describes its JSON API.");
    return monitor;
}
