/*
 * Carries out the monitor command from its arguments to an orderly shutdown. The listen text and
 * the token file become a MonitorAccess, the client's units become a MonitorModel, and the server
 * joins the two. Bad arguments leave as KivioUsageError before the model exists. After that the
 * calling thread only waits for a stop request, while the server and the model work on their own
 * threads.
 */
#include "tools/kivio/monitor/KivioMonitor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioEnv.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/monitor/MonitorModel.h"
#include "tools/kivio/monitor/MonitorServer.h"

extern char** environ;

namespace {

constexpr int kExitFailure = 1;
// A token file is one short line; a larger file is not one.
constexpr std::streamsize kMaxTokenFile = 4096;

// Opens the page in the desktop's browser; the monitor does not wait for it.
void OpenBrowser(const std::string& url) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Its chatter must not mix with the monitor's own lines.
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
    int rc =
        posix_spawnp(&pid, "xdg-open", &files, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        KivioErr(std::string("kivio: cannot open a browser (xdg-open): ") + std::strerror(rc) +
                 "; open " + url + " yourself");
        return;
    }
    // The child must be waited for or it stays a zombie as long as the monitor runs. A detached
    // thread does that, with its own copy of pid because this function returns first; a wait
    // broken by a signal is repeated.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

bool KivioMonitorAvailable() {
    return true;
}

int KivioCmdMonitor(KivioClient& client, const KivioMonitorArgs& args) {
    if (client.Options().unitClass != 3)
        throw KivioUsageError{
            "monitor uses KivIOUnit3 objects (value subscriptions): leave out --class "
            "or give --class 3"};
    std::string why;
    auto listen = MonitorParseListen(args.listen, &why);
    if (!listen)
        throw KivioUsageError{"--listen " + why};
    MonitorAccess access;
    access.listen = *listen;
    access.readOnly = args.readOnly;
    if (!args.tokenFile.empty()) {
        std::ifstream in(args.tokenFile, std::ios::binary);
        std::string text(size_t(kMaxTokenFile), '\0');
        in.read(text.data(), kMaxTokenFile);
        // A file shorter than the buffer sets both eof and fail, which is the normal case. Fail
        // without eof means that the file could not be opened or read.
        if (!in && !in.eof())
            throw KivioUsageError{"--token-file " + args.tokenFile + ": cannot be read"};
        // Cuts the unread rest of the buffer: a 33-byte file leaves 33 characters. Without this, a
        // token with no newline after it would be followed by NULs and be refused.
        text.resize(size_t(in.gcount()));
        auto token = MonitorTokenFromText(text, &why);
        if (!token)
            throw KivioUsageError{"--token-file " + args.tokenFile + ": " + why};
        access.token = *token;
    }
    if (!listen->loopback && access.token.empty())
        throw KivioUsageError{
            "--listen " + args.listen +
            " is reachable from other machines: give --token-file FILE, whose token "
            "every request must then carry"};

    // A page that goes away leaves a socket whose next write would raise SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    KivioCatchStopRequests();

    std::unique_ptr<MonitorModel> model;
    try {
        model = std::make_unique<MonitorModel>(client, args.units);
    } catch (const MonitorRefusal& r) {
        throw KivioUsageError{r.text};
    }
    MonitorServer server(*model, access);
    try {
        // Bound before the model starts, so that a port already in use ends the command before any
        // unit is subscribed.
        server.Bind();
    } catch (const std::runtime_error& e) {
        KivioErr(std::string("kivio: ") + e.what());
        return kExitFailure;
    }
    model->Start();
    server.Start();
    KivioOut(server.Url());
    if (args.open)
        OpenBrowser(server.Url());
    // Its one line is printed: a reader of standard output that goes away does not stop it.
    while (!KivioStopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(kKivioSliceMs));
    // The server goes first: its Stop returns when no request runs any more, and a request that
    // called the model after the model's Stop would get an exception.
    server.Stop();
    model->Stop();
    KivioErr("kivio: monitor stopped");
    KivioStopDone();
    return 0;
}
