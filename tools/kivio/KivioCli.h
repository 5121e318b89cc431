// kivio's command line: the options and commands (one definition, from which the help,
// the usage lines, the man page and the shell completion are all made) and what the
// parse leaves for main.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/monitor/KivioMonitor.h"

struct KivioArgs {
    KivioOptions options;
    std::string url;

    std::string configType;
    bool raw = false;

    std::string direction; // read, write, set: inputs or outputs
    std::string readAt;    // BYTE or BYTE.BIT
    int32_t portion = 16;
    uint32_t intervalMs = 0;
    uint32_t readCount = 0;

    std::string writeByte, writeData, writeMask;
    std::string assignment; // set: BYTE.BIT=V
    bool strict = false;

    std::string watchWhat;
    KivioWatchArgs watch;
    uint32_t watchCount = 0, watchSeconds = 0;

    std::string systemAction;

    KivioMonitorArgs monitor;

    // Hidden: the build writes the man page and the completion script with these.
    std::string writeMan, writeCompletion;
};

// Defines every option and command on `app`, bound to `args`.
void KivioDefineCli(CLI::App& app, KivioArgs& args, const std::string& version);

// The usage line of the program or of one of its commands:
// "kivio [GLOBAL OPTIONS] URL read inputs|outputs [BYTE[.BIT]] [OPTIONS]".
std::string KivioUsage(const CLI::App* app);

// Whether a command is given a unit address: "required", "optional" or "none".
const char* KivioUrlUse(const std::string& command);

// The values a positional or an option accepts when it lists them ({inputs,outputs}).
std::vector<std::string> KivioChoices(const CLI::Option* opt);

// Finds an option that the command given does not have before the parser does, so that
// the message names it (the parser would first complain about the value after it).
// Empty when every option is known; `command` receives the command given, if any.
std::string KivioUnknownOption(CLI::App& app, int argc, const char* const* argv,
                               std::string* command);

// The man page (roff) and the bash completion script, made from the definitions.
std::string KivioManPage(const CLI::App& app, const std::string& version);
std::string KivioBashCompletion(const CLI::App& app);
