// kivsimd as a child process of a test: started with the arguments given, its first line
// ("listening on ADDR:PORT") read so the test knows where it is without a race, and killed
// or stopped on demand, at the latest when the object goes. Standard C++ interface; one
// source file per target.
#pragma once

#include <memory>
#include <string>
#include <vector>

class KivServerProcess {
public:
    KivServerProcess();
    ~KivServerProcess(); // kills it if it still runs
    KivServerProcess(const KivServerProcess&) = delete;
    KivServerProcess& operator=(const KivServerProcess&) = delete;

    // `program` is a file name beside this test program, or a path. False when it did not
    // print its listening line within `ms`; Log() then says why.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               unsigned ms = 20000);
    // "127.0.0.1:40123", from the listening line.
    const std::string& Address() const { return address_; }
    std::string Port() const;
    bool Running() const;
    // Gone at once, without a word to its clients (kill -9 / TerminateProcess); waited for.
    void Kill();
    // SIGTERM (on Windows the same as Kill); the exit code once it has ended, -1 if it
    // did not end within `ms`.
    int Stop(unsigned ms = 20000);
    // Stopped and silent while its sockets stay open (SIGSTOP, SIGCONT). False where the
    // system cannot do it.
    bool Pause();
    void Resume();
    // What it wrote to standard error so far.
    std::string Log() const;

    struct Impl;

private:
    // Takes the address from what it printed first; false when that is no listening line.
    bool Listening(const std::string& output);

    std::unique_ptr<Impl> impl_;
    std::string address_;
    std::string logPath_; // its standard error
};

// Sets (or with null, removes) a variable of this process's environment, as getenv in
// every module reads it.
void KivSetEnv(const char* name, const char* value);
// The folder of this test program, with a trailing separator.
std::string KivProgramFolder();
// A file's bytes; empty when it cannot be read.
std::string KivReadFile(const std::string& path);
// Sets a file's POSIX mode bits; false where files have none.
bool KivSetFileMode(const std::string& path, unsigned mode);
