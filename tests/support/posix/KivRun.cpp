/*
 * Runs a program with fork and execv and gathers its result. Standard error goes to a temporary
 * file, and so does standard output unless the caller names a file or sets a line limit, which
 * needs a pipe read while the child runs. The parent drains that pipe first, then polls for the
 * child's end, and reads the files only afterwards. One deadline covers both waits.
 */
#include "tests/support/KivRun.h"
#include "tests/support/KivServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end.
int Remaining(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

bool KivRunSignals() {
    return true;
}

std::string KivRunFullDevice() {
    return "/dev/full";
}

KivRun KivRunProgram(const std::string& program, const std::vector<std::string>& args,
                     const KivRunOptions& options) {
    static std::atomic<int> serial{0};
    // The process id separates test programs running at once in the same folder, the serial number
    // separates runs within one program.
    const std::string base = "kiv-run-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::string outPath = options.outputFile.empty() ? base + ".out" : options.outputFile;
    const std::string errPath = base + ".err";
    const std::string path =
        program.find('/') == std::string::npos ? KivProgramFolder() + program : program;
    const bool piped = options.closeAfterLines || options.signalAfterLines;
    KivRun r;
    int pipeFds[2] = {-1, -1};
    if (piped && pipe(pipeFds) != 0)
        return r;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options.limitMs);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = piped ? pipeFds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (piped) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        for (const auto& [name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        // An ignored signal stays ignored across execv, so the default is set explicitly rather
        // than inherited from the test program.
        signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; 127 is what a shell reports for a command not found.
        _exit(127);
    }
    if (pid < 0)
        return r;
    if (piped) {
        // While the parent held this write end open, read would never report the end of the
        // output.
        close(pipeFds[1]);
        size_t lines = 0;
        bool signalled = false;
        for (;;) {
            pollfd p{pipeFds[0], POLLIN, 0};
            int ready = poll(&p, 1, Remaining(end));
            if (ready <= 0)
                break; // the time limit passed; the child is killed below
            char buf[4096];
            ssize_t n = read(pipeFds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            // Like `head`, a line is taken whole; what came after it is dropped.
            size_t keep = 0;
            // With closeAfterLines 2, a buffer "a\nb\nc\n" adds "a\nb\n" to the output and the
            // rest is dropped.
            for (; keep < size_t(n); ++keep) {
                if (options.closeAfterLines && lines >= options.closeAfterLines)
                    break;
                r.out.push_back(buf[keep]);
                if (buf[keep] == '\n')
                    ++lines;
            }
            if (options.signalAfterLines && !signalled && lines >= options.signalAfterLines) {
                kill(pid, options.signal);
                signalled = true;
            }
            if (options.closeAfterLines && lines >= options.closeAfterLines)
                break;
        }
        // After an early stop, the child's next write to the pipe raises SIGPIPE, or fails with
        // EPIPE if it ignores the signal.
        close(pipeFds[0]);
    }
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        // The kill is sent once; the loop then goes on until waitpid has reaped the child, so no
        // zombie remains.
        if (Remaining(end) == 0 && !r.timedOut) {
            r.timedOut = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed at the time limit by SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                   : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Piped output is already in r.out, and a file named by the caller is neither read nor
    // removed.
    if (!piped && options.outputFile.empty())
        r.out = KivReadFile(outPath);
    r.err = KivReadFile(errPath);
    if (options.outputFile.empty())
        std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}
