// Runs a program (kivio, as a user runs it from the shell; regsvr32; a probe) as a child
// process to its end and collects what it printed. Standard C++ interface; one source file
// per target.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct KivRun {
    int exitCode = -1;     // a child ended by a signal counts as 128 + the signal, as in a shell
    std::string out;       // standard output, line ends as "\n"
    std::string err;       // standard error, likewise
    bool timedOut = false; // killed after the run's time limit
};

struct KivRunOptions {
    // Added to (or replacing in) the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Standard output goes through a pipe whose reader stops and closes it after this many
    // lines, as `| head -N` does (0: read to the end).
    size_t closeAfterLines = 0;
    // POSIX: the child starts with SIGPIPE ignored, as under some shells and runners.
    bool ignoreSigpipe = false;
    // POSIX: once this many lines were read, the child gets `signal`.
    size_t signalAfterLines = 0;
    int signal = 0;
    // Standard output goes to this file instead (POSIX: /dev/full).
    std::string outputFile;
    // The child is killed once this has passed.
    unsigned limitMs = 60000;
};

// `program` is a file name in the folder of this test program, or a path (one with a
// folder separator).
KivRun KivRunProgram(const std::string& program, const std::vector<std::string>& args,
                     const KivRunOptions& options = {});

// What the platform lets a test do to the child: send it POSIX signals, and the path of a
// device on which every write fails as on a full disk (empty where there is none).
bool KivRunSignals();
std::string KivRunFullDevice();
