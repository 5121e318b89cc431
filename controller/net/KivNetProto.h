// The wire form between kivsimd and its clients (docs/protocol.md): length-prefixed frames
// carrying compact binary messages. Standard C++ only; the same code encodes and decodes on
// both sides, and the decoders take any bytes (they are the fuzzed surface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KivSimModel.h"

namespace kivnet {

constexpr uint32_t kProtocolVersion = 1;
constexpr uint16_t kDefaultPort = 7010;

// A frame is a 4-byte big-endian payload length, then the payload: one flags byte and a
// piece of a message. The limit keeps what one peer can make the other buffer small.
constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxFramePayload = size_t(1) << 20;
constexpr uint8_t kFlagContinued = 0x01; // more frames of this message follow
// Only the server's answers span frames (a listing of a large system); a client takes
// messages up to this size, the server none beyond one frame.
constexpr size_t kMaxServerMessage = size_t(256) << 20;

constexpr size_t kNonceBytes = 32;
constexpr size_t kProofBytes = 32; // HMAC-SHA256

// Appends `message` to `out` as one frame, or as several when it is larger than a frame.
void AppendFrames(std::string* out, std::string_view message);

// Cuts a byte stream into messages. A frame over the limit is refused as soon as its
// header is in, so no more than one frame and the bytes fed at once are ever held.
class FrameReader {
public:
    enum class Status { NeedMore, Message, Error };

    FrameReader(size_t maxMessage, bool acceptContinued)
        : max_(maxMessage), continued_(acceptContinued) {}
    void Feed(const char* data, size_t size);
    // The next whole message, if one is in. After an Error the stream is beyond repair.
    Status Next(std::string* message);
    const std::string& Why() const { return why_; }
    void Clear();

private:
    Status Fail(std::string why);

    size_t max_;
    bool continued_;
    std::string buf_;
    size_t pos_ = 0;
    std::string partial_;
    bool broken_ = false;
    std::string why_;
};

// --- messages ---

enum class Kind : uint8_t {
    // client to server
    Auth = 0x01,
    Connect = 0x10,
    Request = 0x11,
    Subscribe = 0x12,
    Unsubscribe = 0x13,
    Control = 0x20,
    // both ways
    Ping = 0x02,
    Pong = 0x03,
    // server to client
    Hello = 0x81,
    Welcome = 0x82,
    Refused = 0x83,
    Reply = 0x90,
    ControllerList = 0x91,
    UnitList = 0x92,
    Count = 0x93,
    Event = 0xA0,
};

struct Auth {
    uint32_t version = kProtocolVersion;
    std::string proof; // empty, or kProofBytes
    uint32_t heartbeatMs = 1000;
    uint32_t linkTimeoutMs = 3000;
    bool operator==(const Auth&) const = default;
};
struct Ping {
    uint64_t stamp = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    uint64_t stamp = 0;
    bool operator==(const Pong&) const = default;
};
struct ConnectReq {
    uint32_t id = 0;
    std::string url;
    bool operator==(const ConnectReq&) const = default;
};
struct RequestReq {
    uint32_t id = 0;
    bool async = false; // answered Accepted at once, the Answer when it ran
    kivsim::Call call;
    bool operator==(const RequestReq&) const = default;
};
struct SubscribeReq {
    uint32_t id = 0;
    uint32_t cookie = 0; // chosen by the client, so it survives a reconnection
    kivsim::SubscribeCall call;
    bool operator==(const SubscribeReq&) const = default;
};
struct UnsubscribeReq {
    uint32_t id = 0;
    uint32_t cookie = 0;
    std::string controller;
    uint32_t cid = 0;
    bool operator==(const UnsubscribeReq&) const = default;
};
enum class ControlOp : uint8_t {
    ListControllers = 1,
    ListUnits = 2,
    Describe = 3,
    SetOnline = 4,    // name, value 0/1
    SetUnitError = 5, // name (an address), value 0/1
    SetLatency = 6,   // name, value in ms
    HoldEvents = 7,   // value 0/1
    RequestCount = 8, // value: the client id
    Reset = 9,
};
struct ControlReq {
    uint32_t id = 0;
    ControlOp op = ControlOp::ListControllers;
    std::string name;
    uint32_t value = 0;
    bool operator==(const ControlReq&) const = default;
};

struct Hello {
    uint32_t version = kProtocolVersion;
    // The rest is read only when the version is ours.
    std::string nonce; // kNonceBytes
    bool tokenRequired = false;
    std::string server; // the server's name and version, for messages
    bool operator==(const Hello&) const = default;
};
struct Welcome {
    bool operator==(const Welcome&) const = default;
};
struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
};
enum class ReplyKind : uint8_t {
    Refusal = 1,  // nothing ran; result holds the status and why
    Accepted = 2, // an asynchronous request was taken, or a call without data succeeded
    Answer = 3,   // the request ran: result holds its status and answer text
};
struct Reply {
    uint32_t id = 0;
    ReplyKind kind = ReplyKind::Accepted;
    kivsim::Result result;
    bool operator==(const Reply&) const = default;
};
struct ControllerList {
    uint32_t id = 0;
    std::vector<kivsim::ControllerInfo> controllers;
    bool operator==(const ControllerList&) const = default;
};
struct UnitList {
    uint32_t id = 0;
    std::vector<kivsim::UnitInfo> units;
    bool operator==(const UnitList&) const = default;
};
struct Count {
    uint32_t id = 0;
    uint64_t value = 0;
    bool operator==(const Count&) const = default;
};
struct EventMsg {
    kivsim::Event event; // its time travels in microseconds
    bool operator==(const EventMsg&) const = default;
};

using ClientMessage = std::variant<Auth, Ping, Pong, ConnectReq, RequestReq, SubscribeReq,
                                   UnsubscribeReq, ControlReq>;
using ServerMessage = std::variant<Hello, Welcome, Refused, Ping, Pong, Reply, ControllerList,
                                   UnitList, Count, EventMsg>;

std::string EncodeClient(const ClientMessage& m);
std::string EncodeServer(const ServerMessage& m);
// False for anything that is not exactly one well-formed message, with the reason.
bool DecodeClient(std::string_view bytes, ClientMessage* m, std::string* why);
bool DecodeServer(std::string_view bytes, ServerMessage* m, std::string* why);

// "HOST:PORT" or "[IPv6]:PORT"; the host is not looked up here.
bool ParseEndpoint(std::string_view text, std::string* host, uint16_t* port, std::string* why);

} // namespace kivnet
