// kivsimd's server: one simulated I/O system served over TCP to many clients with the
// protocol of docs/protocol.md. Every connection is served on one network thread; the
// simulator runs requests and delivers events on its own threads and hands the results
// back to the network thread, so no client can hold up another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KivSimSystem.h"

namespace kivnet {

struct ServerOptions {
    std::string listen = "127.0.0.1:7010";
    std::string token; // empty: clients need not prove anything
    // A client that has not completed the handshake by then is dropped.
    uint32_t handshakeTimeoutMs = 5000;
    // Per connection, so one client cannot exhaust the server.
    size_t maxRequests = 1024; // accepted and not yet answered
    size_t maxSubscriptions = 4096;
    // Answers waiting for a client that does not read them: past the first the server
    // reads no more of its requests, past the second it drops the connection.
    size_t pauseOutputBytes = size_t(4) << 20;
    size_t maxOutputBytes = size_t(64) << 20;
};

class Server {
public:
    // `log` gets one line per connection, disconnection, refused handshake and fault
    // change (from the network thread); null logs nothing.
    using Log = std::function<void(const std::string&)>;

    Server(ServerOptions options, kivsim::SystemDesc system, Log log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener. On success `where` is the address it listens on, its port the
    // one picked when port 0 was asked ("127.0.0.1:40123", "[::1]:7010"). An address
    // beyond loopback needs a token.
    bool Listen(std::string* where, std::string* why);
    // SIGINT and SIGTERM (Ctrl-C on Windows) stop Run().
    void StopOnSignals();
    // Serves on the calling thread until Stop().
    void Run();
    // From any thread: every connection is closed and Run() returns.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kivnet
