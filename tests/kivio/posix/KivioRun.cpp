/*
 * Forks, points the child's standard streams at files and executes the program, then waits and
 * reads the files back. With files instead of pipes, a child that prints much cannot block on a
 * full pipe while the parent waits. The program is looked up in the folder of the running
 * executable, whereas the output files lie in the current directory until they have been read.
 */
#include "tests/kivio/KivioRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string Folder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? size_t(n) : 0);
    size_t cut = self.rfind('/');
    return cut == std::string::npos ? std::string("./") : self.substr(0, cut + 1);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

KivioRun KivioRunProgram(const std::string& program, const std::vector<std::string>& args) {
    static std::atomic<int> serial{0};
    const std::string base =
        "kivio-run-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::string outPath = base + ".out", errPath = base + ".err";
    const std::string path = Folder() + program;
    KivioRun r;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stream buffers
        // that fork copied from the parent.
        _exit(127);
    }
    if (pid < 0)
        return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A signal becomes 128 plus its number, as in a shell: SIGTERM, 15, gives 143.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                   : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}
