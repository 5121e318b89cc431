/*
 * Speaks the kivsimd protocol over one TCP socket in blocking steps, with a time limit on each
 * read. Bytes go out as given or framed from a message; bytes that come in pass through a frame
 * reader, which hands back whole messages to decode. Connect comes first, then Handshake or
 * hand-made sends. A read that fails marks the connection closed for good. There is no lock, so
 * reads belong on one thread.
 */
#include "tests/net/KivRawClient.h"

#include <asio.hpp>

#include <array>
#include <chrono>

#include "KivNetAuth.h"
#include "KivNetPlatform.h"

using asio::ip::tcp;

struct KivRawClient::Impl {
    struct SocketsHeld {
        SocketsHeld() { kivnet::platform::SocketsUp(); }
        ~SocketsHeld() { kivnet::platform::SocketsDown(); }
    } sockets; // first, so it goes last
    asio::io_context io;
    tcp::socket sock{io};
    kivnet::FrameReader reader{kivnet::kMaxServerMessage, true};
    std::array<char, 16384> buf{};
};

KivRawClient::KivRawClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl has to be complete where its unique_ptr is destroyed.
KivRawClient::~KivRawClient() = default;

bool KivRawClient::Connect(const std::string& address, bool smallReceiveBuffer) {
    std::string host, why;
    uint16_t port = 0;
    if (!kivnet::ParseEndpoint(address, &host, &port, &why))
        return false;
    asio::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(host, ec), port);
    if (ec)
        return false;
    impl_->sock.open(ep.protocol(), ec);
    // Set before connecting, since the receive window is first offered to the server during the
    // connect.
    if (!ec && smallReceiveBuffer)
        impl_->sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (!ec)
        impl_->sock.connect(ep, ec);
    return !ec;
}

bool KivRawClient::SendBytes(const std::string& bytes) {
    asio::error_code ec;
    asio::write(impl_->sock, asio::buffer(bytes), ec);
    return !ec;
}

bool KivRawClient::Send(const kivnet::ClientMessage& m) {
    std::string frames;
    kivnet::AppendFrames(&frames, kivnet::EncodeClient(m));
    return SendBytes(frames);
}

bool KivRawClient::ReadSome(std::chrono::steady_clock::time_point deadline, bool keep) {
    bool done = false;
    impl_->sock.async_read_some(asio::buffer(impl_->buf), [&](asio::error_code ec, size_t n) {
        done = true;
        if (ec)
            closed_ = true;
        else if (keep)
            impl_->reader.Feed(impl_->buf.data(), n);
    });
    // An io_context that ran out of work stays stopped; without this the run would return at once.
    impl_->io.restart();
    impl_->io.run_until(deadline);
    // True after a failed read too, which the callers tell by closed_.
    if (done)
        return true;
    // The handler writes to `done` in this stack frame, so it has to finish before the return.
    impl_->sock.cancel(); // its handler runs now, with the cancellation
    impl_->io.restart();
    impl_->io.run();
    return false;
}

std::optional<kivnet::ServerMessage> KivRawClient::Next(unsigned ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Frames already buffered are used up before the socket is read again, and one deadline covers
    // the reads together.
    for (;;) {
        std::string message;
        kivnet::FrameReader::Status st = impl_->reader.Next(&message);
        if (st == kivnet::FrameReader::Status::Message) {
            kivnet::ServerMessage m;
            if (!kivnet::DecodeServer(message, &m, nullptr))
                return std::nullopt;
            return m;
        }
        if (st == kivnet::FrameReader::Status::Error || closed_ || !ReadSome(deadline, true))
            return std::nullopt;
    }
}

bool KivRawClient::Handshake(const std::string& token, uint32_t heartbeatMs,
                             uint32_t linkTimeoutMs) {
    auto hello = Next(10000);
    if (!hello || !std::holds_alternative<kivnet::Hello>(*hello))
        return false;
    kivnet::Auth a;
    if (!token.empty())
        a.proof = kivnet::Proof(token, std::get<kivnet::Hello>(*hello).nonce);
    a.heartbeatMs = heartbeatMs;
    a.linkTimeoutMs = linkTimeoutMs;
    if (!Send(a))
        return false;
    auto welcome = Next(10000);
    return welcome && std::holds_alternative<kivnet::Welcome>(*welcome);
}

bool KivRawClient::WaitClosed(unsigned ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && std::chrono::steady_clock::now() < deadline && ReadSome(deadline, false)) {
    }
    return closed_;
}
