// kivsimd: the simulated controller as a process of its own, shared by every client that
// connects.
//
//   kivsimd [--system FILE] [--listen ADDR:PORT] [--token-file FILE] [--quiet]
//
// The first line on standard output is always "listening on ADDR:PORT" (with the port
// picked when port 0 was asked), so a script can start it without a race. Exit codes: 0
// after SIGINT/SIGTERM, 1 when it cannot serve, 2 for a usage error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "KivNetAuth.h"
#include "KivSimServer.h"
#include "KivSimSystem.h"

namespace {

// Writes to standard error, which keeps messages out of standard output, where a script reads the
// listening line. main() also hands this function to the server as its log.
void Err(const std::string& line) {
    std::fprintf(stderr, "kivsimd: %s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    kivnet::ServerOptions options;
    std::string systemFile, tokenFile;
    bool quiet = false;

    CLI::App app{"kivsimd serves one simulated I/O system over TCP to every client of the "
                 "controller\naccess component that sets KIVCONTROLLER_SERVER=HOST:PORT.",
                 "kivsimd"};
    app.footer("Examples:\n"
               "  kivsimd                                   # 127.0.0.1:7010, built-in system\n"
               "  kivsimd --listen 127.0.0.1:0 --quiet      # a free port, named on stdout\n"
               "  kivsimd --system plant.json --listen 0.0.0.0:7010 --token-file token\n"
               "The traffic is not encrypted: beyond loopback, keep it on a trusted network or "
               "in a tunnel.");
    // Off so that options are spelled the same on every platform: CLI11 would otherwise accept the
    // /option form on Windows.
    app.allow_windows_style_options(false);
    app.add_option("--system", systemFile,
                   "JSON file describing the I/O system (default: built in)");
    app.add_option("--listen", options.listen,
                   "address and port to listen on (default 127.0.0.1:7010, IPv6 as [::1]:7010);\n"
                   "port 0 picks a free one. Beyond loopback --token-file is required");
    app.add_option("--token-file", tokenFile,
                   "file holding the token clients must prove they have: one line of 16 to 256\n"
                   "printable characters, readable by its owner only");
    app.add_option("--handshake-timeout", options.handshakeTimeoutMs,
                   "milliseconds a new connection has to complete the handshake (default 5000)")
        ->check(CLI::Range(10u, 600000u));
    app.add_flag("--quiet", quiet, "log nothing but the listening line and fatal errors");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a ParseError with exit code 0, and app.exit() prints the text
        // for it. Real mistakes skip app.exit(), whose own codes differ from the 2 promised for a
        // usage error.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        Err(e.what());
        Err("Run with --help for more information.");
        return 2;
    }

    try {
        // The token has to be in the options before the server is built from them. Without a token
        // file it stays empty, which asks no proof of clients.
        if (!tokenFile.empty()) {
            std::string why;
            if (!kivnet::ReadTokenFile(tokenFile, &options.token, &why)) {
                Err(why);
                return 1;
            }
        }
        kivsim::SystemDesc system;
        try {
            system =
                systemFile.empty() ? kivsim::DefaultSystem() : kivsim::LoadSystemFile(systemFile);
        } catch (const kivsim::SystemFileError& e) {
            Err(e.what());
            return 1;
        }
        // With --quiet the server gets an empty function and logs nothing; the direct Err() calls
        // for fatal errors still print.
        kivnet::Server server(options, std::move(system), quiet ? kivnet::Server::Log() : Err);
        std::string where, why;
        if (!server.Listen(&where, &why)) {
            Err(why);
            return 1;
        }
        // The handlers are set before the listening line is printed, so a script may send SIGTERM
        // as soon as it has read that line and still gets exit code 0.
        server.StopOnSignals();
        std::printf("listening on %s\n", where.c_str());
        // Standard output to a pipe is buffered and Run() blocks, so without the flush a waiting
        // script would not see the line.
        std::fflush(stdout);
        server.Run();
        if (!quiet)
            Err("stopped");
        return 0;
    } catch (const std::exception& e) {
        Err(e.what());
        return 1;
    }
}
