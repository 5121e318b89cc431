// Runs the kivio program beside this test program as a child process, as a user runs it
// from the shell, and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct KivioRun {
    int exitCode = -1;
    std::string out; // standard output, line ends as "\n"
    std::string err; // standard error, likewise
};

// `program` is a file name in the folder of this test program.
KivioRun KivioRunProgram(const std::string& program, const std::vector<std::string>& args);
