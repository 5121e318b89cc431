/*
 * Runs one server program per object as a child process that tests can start, pause and stop.
 * Start forks with the child's output on a pipe, waits up to ms for a first line, and keeps the
 * child only if Listening accepts what was read. Impl holds the pid and the pipe's reading end,
 * and a pid of 0 or less means there is no child. Start and the destructor both call Kill, so a
 * child does not outlive its object or a restart.
 */
#include "tests/support/KivServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

struct KivServerProcess::Impl {
    pid_t pid = -1;
    int out = -1; // its standard output
    bool paused = false;

    void Reap(int* status) {
        if (pid <= 0)
            return;
        while (waitpid(pid, status, 0) < 0) {
        }
        // A collected pid may be given to another process, so it is forgotten at once.
        pid = -1;
        if (out >= 0)
            close(out);
        out = -1;
    }
};

KivServerProcess::KivServerProcess() : impl_(std::make_unique<Impl>()) {}

KivServerProcess::~KivServerProcess() {
    Kill();
    if (!logPath_.empty())
        std::remove(logPath_.c_str());
}

std::string KivProgramFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminator, so its count sets the length; on failure the string is empty
    // and the folder becomes "./".
    std::string self(buf, n > 0 ? size_t(n) : 0);
    size_t cut = self.rfind('/');
    return cut == std::string::npos ? std::string("./") : self.substr(0, cut + 1);
}

bool KivSetFileMode(const std::string& path, unsigned mode) {
    return chmod(path.c_str(), mode_t(mode)) == 0;
}

void KivSetEnv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

bool KivServerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                             unsigned ms) {
    Kill();
    static std::atomic<int> serial{0};
    // The log name is made once per object, so a restarted server appends to the same file.
    if (logPath_.empty())
        logPath_ = "/tmp/kivsimd-test-" + std::to_string(getpid()) + "-" +
                   std::to_string(++serial) + ".log";
    std::string path =
        program.find('/') == std::string::npos ? KivProgramFolder() + program : program;
    // Everything the child needs is made before the fork: after it, only system calls.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    const char* logPath = logPath_.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // program.
        if (in < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(pipefd[1], 1);
        dup2(err, 2);
        close(pipefd[0]);
        close(pipefd[1]);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While this process held a writing end, the read below would not see end of file when the
    // child dies.
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return false;
    }
    impl_->pid = pid;
    impl_->out = pipefd[0];
    // The first line, read with a bound on the wait.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{impl_->out, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(impl_->out, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, size_t(n));
    }
    if (!Listening(line)) {
        Kill();
        return false;
    }
    return true;
}

bool KivServerProcess::Running() const {
    return impl_->pid > 0 && waitpid(impl_->pid, nullptr, WNOHANG) == 0;
}

void KivServerProcess::Kill() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (impl_->pid <= 0)
        return;
    kill(impl_->pid, SIGKILL);
    int status = 0;
    impl_->Reap(&status);
    impl_->paused = false;
}

int KivServerProcess::Stop(unsigned ms) {
    if (impl_->pid <= 0)
        return -1;
    // A stopped process does not act on SIGTERM until it is continued.
    if (impl_->paused)
        Resume();
    kill(impl_->pid, SIGTERM);
    int status = 0;
    // Looks every 10 ms; with ms = 25 it looks three times, then kills and returns -1. An end by
    // SIGTERM (15) returns 128 + 15 = 143.
    for (unsigned waited = 0; waited < ms; waited += 10) {
        pid_t r = waitpid(impl_->pid, &status, WNOHANG);
        if (r == impl_->pid) {
            impl_->pid = -1;
            close(impl_->out);
            impl_->out = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    Kill();
    return -1;
}

bool KivServerProcess::Pause() {
    if (impl_->pid <= 0 || kill(impl_->pid, SIGSTOP) != 0)
        return false;
    impl_->paused = true;
    return true;
}

void KivServerProcess::Resume() {
    if (impl_->pid > 0)
        kill(impl_->pid, SIGCONT);
    impl_->paused = false;
}
