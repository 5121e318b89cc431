// A client of kivsimd that speaks the protocol by hand, to show what the server does with
// what the controller access component never sends. Plain C++ (asio stays inside).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "KivNetProto.h"

class KivRawClient {
public:
    KivRawClient();
    ~KivRawClient();
    KivRawClient(const KivRawClient&) = delete;
    KivRawClient& operator=(const KivRawClient&) = delete;

    // "127.0.0.1:40123". With `smallReceiveBuffer` the socket takes little before the
    // server's sending stalls.
    bool Connect(const std::string& address, bool smallReceiveBuffer = false);
    bool SendBytes(const std::string& bytes);
    bool Send(const kivnet::ClientMessage& m);
    // The next message within `ms`; none when nothing came or the server closed.
    std::optional<kivnet::ServerMessage> Next(unsigned ms);
    // Hello, Auth and Welcome.
    bool Handshake(const std::string& token = "", uint32_t heartbeatMs = 1000,
                   uint32_t linkTimeoutMs = 60000);
    // Reads (and drops) until the server closes the connection; false if it did not
    // within `ms`.
    bool WaitClosed(unsigned ms);
    bool Closed() const { return closed_; }

private:
    // One read, fed to the frame reader when `keep`; false when none ended by `deadline`.
    bool ReadSome(std::chrono::steady_clock::time_point deadline, bool keep);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool closed_ = false;
};
