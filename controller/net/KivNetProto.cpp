/*
 * Turns messages into bytes and back in two layers, and splits the HOST:PORT text of an endpoint.
 * On the way out an encoder writes a kind byte and the fields into one string, which AppendFrames
 * cuts into length-prefixed frames. On the way in FrameReader gathers chunks of whatever size,
 * joins the pieces and hands whole messages to the decoders. The field order of a message stands
 * twice, in its encoder and in its decoder, so both must change together. A decoder returns true
 * only when the fields are valid and the bytes end with them, except for the greeting of another
 * version.
 */
#include "KivNetProto.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace kivnet {

// ---------------------------------------------------------------------------------------
// Frames

void AppendFrames(std::string* out, std::string_view message) {
    // The length in a header counts the flags byte as well, so a piece holds one byte less than
    // the payload limit. A message of exactly kPiece bytes goes out as one frame; one byte more
    // makes a second frame of length 2.
    constexpr size_t kPiece = kMaxFramePayload - 1;
    do {
        size_t n = std::min(message.size(), kPiece);
        bool more = n < message.size();
        // Written highest byte first: a piece of 299 bytes gives a length of 300, sent as 0, 0, 1,
        // 44.
        uint32_t len = uint32_t(n + 1);
        char header[kFrameHeaderBytes] = {char(len >> 24), char(len >> 16), char(len >> 8),
                                          char(len)};
        out->append(header, kFrameHeaderBytes);
        out->push_back(char(more ? kFlagContinued : 0));
        out->append(message.data(), n);
        // Testing for the end after the first round means that an empty message still produces a
        // frame, of length 1, which FrameReader::Next refuses as an empty message.
        message.remove_prefix(n);
    } while (!message.empty());
}

void FrameReader::Feed(const char* data, size_t size) {
    if (broken_)
        return;
    // What was read is dropped once it is the larger part, so the buffer stays near one
    // frame.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        // Erasing moves the unread rest to the front. Waiting until at least about half is read
        // keeps that cost in proportion to the bytes dropped: with 60 of 100 bytes read, 40 are
        // moved.
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(data, size);
}

// Failure is final until Clear: Feed then ignores data and Next keeps returning Error. The stream
// cannot be picked up again after a bad frame, because the start of the next one is no longer
// known.
FrameReader::Status FrameReader::Fail(std::string why) {
    broken_ = true;
    why_ = std::move(why);
    buf_.clear();
    partial_.clear();
    pos_ = 0;
    return Status::Error;
}

// Takes frames from the buffer until one message is complete. Pieces collect in partial_, which
// survives a NeedMore, so a message may arrive over many Feed calls. One Feed may also bring
// several messages, so call this until it stops returning Message.
FrameReader::Status FrameReader::Next(std::string* message) {
    if (broken_)
        return Status::Error;
    for (;;) {
        // The subtraction cannot wrap, since pos_ only moves past frames that were found complete
        // in buf_.
        if (buf_.size() - pos_ < kFrameHeaderBytes)
            return Status::NeedMore;
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        uint32_t len = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        if (len == 0)
            return Fail("a frame without a flags byte");
        // Checked before waiting for the payload, so an excessive length is refused from the four
        // header bytes alone and nothing is buffered for it.
        if (len > kMaxFramePayload)
            return Fail("a frame of " + std::to_string(len) + " bytes, over the limit of " +
                        std::to_string(kMaxFramePayload));
        // pos_ still points at the header here, so the next call reads the same header again once
        // more bytes are in.
        if (buf_.size() - pos_ - kFrameHeaderBytes < len)
            return Status::NeedMore;
        const char* payload = buf_.data() + pos_ + kFrameHeaderBytes;
        uint8_t flags = uint8_t(payload[0]);
        if (flags & ~kFlagContinued)
            return Fail("unknown frame flags " + std::to_string(flags));
        bool more = flags & kFlagContinued;
        if (more && !continued_)
            return Fail("a message longer than one frame");
        // The limit applies to the joined message and is tested before appending, so partial_
        // never grows past max_. len is at least 1 here, so len - 1 cannot wrap.
        if (partial_.size() + (len - 1) > max_)
            return Fail("a message over " + std::to_string(max_) + " bytes");
        partial_.append(payload + 1, len - 1);
        pos_ += kFrameHeaderBytes + len;
        if (more)
            continue;
        if (partial_.empty())
            return Fail("an empty message");
        message->swap(partial_);
        // After the swap partial_ holds whatever the caller's string contained. Without this
        // clear, those old bytes would become the start of the next message.
        partial_.clear();
        return Status::Message;
    }
}

// Makes the reader fit for a new stream by dropping half-read data and the failure. The limits
// max_ and continued_ stay as they were set.
void FrameReader::Clear() {
    buf_.clear();
    partial_.clear();
    pos_ = 0;
    broken_ = false;
    why_.clear();
}

// ---------------------------------------------------------------------------------------
// Fields: integers big-endian, texts and byte strings as a 32-bit length and the bytes.

namespace {

// Builds one message, starting with its kind byte. The setters return the writer so that a chain
// of calls reads in wire order; Take moves the string out and therefore comes last.
class Writer {
public:
    explicit Writer(Kind k) { s_.push_back(char(k)); }
    Writer& U8(uint8_t v) {
        s_.push_back(char(v));
        return *this;
    }
    Writer& Bool(bool v) { return U8(v ? 1 : 0); }
    Writer& U32(uint32_t v) {
        for (int i = 3; i >= 0; --i)
            s_.push_back(char(v >> (8 * i)));
        return *this;
    }
    Writer& I32(int32_t v) { return U32(uint32_t(v)); }
    Writer& U64(uint64_t v) {
        for (int i = 7; i >= 0; --i)
            s_.push_back(char(v >> (8 * i)));
        return *this;
    }
    // Even an empty text costs four bytes, which the minimum sizes given to Reader::Count rely on.
    // "abc" takes seven: 0, 0, 0, 3 and the letters.
    Writer& Str(std::string_view v) {
        U32(uint32_t(v.size()));
        s_.append(v.data(), v.size());
        return *this;
    }
    // Writes no length, so the reading side must know the size beforehand, as it does for the
    // magic bytes of Hello.
    Writer& Raw(std::string_view v) {
        s_.append(v.data(), v.size());
        return *this;
    }
    std::string Take() { return std::move(s_); }

private:
    std::string s_;
};

// Reads fields in order from bytes it does not own, which must outlive it. The first failure
// sticks: later reads return zero or empty and consume nothing, so a decoder can read all its
// fields in a row and ask once at the end, through Finish.
class Reader {
public:
    explicit Reader(std::string_view d) : d_(d) {}
    bool Ok() const { return ok_; }
    size_t Left() const { return d_.size() - p_; }
    bool AtEnd() const { return ok_ && p_ == d_.size(); }

    uint8_t U8() {
        if (!Need(1))
            return 0;
        return uint8_t(d_[p_++]);
    }
    // Only 0 and 1 are accepted, so each truth value has a single encoding.
    bool Bool() {
        uint8_t v = U8();
        if (v > 1)
            ok_ = false;
        return v == 1;
    }
    uint32_t U32() {
        if (!Need(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | uint8_t(d_[p_++]);
        return v;
    }
    int32_t I32() { return int32_t(U32()); }
    uint64_t U64() {
        if (!Need(8))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | uint8_t(d_[p_++]);
        return v;
    }
    std::string Str() {
        uint32_t n = U32();
        // The length is checked against what is left before anything is copied, so a false length
        // cannot cause a large allocation. If the length itself was cut short, n is 0 and Need
        // still fails because ok_ is already false.
        if (!Need(n))
            return {};
        std::string v(d_.substr(p_, n));
        p_ += n;
        return v;
    }
    // Returns a view into the message rather than a copy, unlike Str, so it is valid only as long
    // as the message bytes are.
    std::string_view Raw(size_t n) {
        if (!Need(n))
            return {};
        std::string_view v = d_.substr(p_, n);
        p_ += n;
        return v;
    }
    // A count of items, each at least `minBytes` long: a count the bytes cannot hold is
    // refused before anything is reserved for it.
    uint32_t Count(size_t minBytes) {
        uint32_t n = U32();
        // Multiplied in 64 bits so that a large count cannot wrap to a small product. With 100
        // bytes left and items of at least 27, a count of 3 passes (81) and 4 is refused (108).
        if (ok_ && uint64_t(n) * minBytes > Left())
            ok_ = false;
        return ok_ ? n : 0;
    }
    // For values that were read in full but break a rule of their message; Finish then reports the
    // message as malformed.
    void Invalid() { ok_ = false; }

private:
    bool Need(size_t n) {
        if (!ok_ || Left() < n)
            ok_ = false;
        return ok_;
    }
    std::string_view d_;
    size_t p_ = 0;
    bool ok_ = true;
};

constexpr char kMagic[6] = {'K', 'I', 'V', 'S', 'I', 'M'};

bool ValidLogical(uint8_t c) {
    return c == uint8_t(kivsim::Logical::Enabled) || c == uint8_t(kivsim::Logical::Disabled);
}
// The accepted codes are listed by hand, so a state added to kivsim::Physical must be added here
// as well, or each UnitList that contains it is refused whole.
bool ValidPhysical(uint8_t c) {
    for (char p : {'d', 'r', 'e', 'u', 'f', 's', 'i'})
        if (c == uint8_t(p))
            return true;
    return false;
}

// Must write the same fields in the same order as GetCall reads them. Two neighbouring texts
// swapped on one side would still decode without an error, only into the wrong members.
void PutCall(Writer& w, const kivsim::Call& c) {
    w.Str(c.controller)
        .Str(c.verb)
        .Str(c.url)
        .Str(c.category)
        .Str(c.args)
        .U32(c.timeoutMs)
        .U32(c.cid);
}
kivsim::Call GetCall(Reader& r) {
    kivsim::Call c;
    c.controller = r.Str();
    c.verb = r.Str();
    c.url = r.Str();
    c.category = r.Str();
    c.args = r.Str();
    c.timeoutMs = r.U32();
    c.cid = r.U32();
    return c;
}

// duration_cast cuts off what is finer than a microsecond. The result is negative before 1970; the
// Event encoder sends its bits as a U64 and the decoder turns them back into a signed value.
int64_t Micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Ends a decoder: succeeds only if no read failed and no byte is left over. The decoders assign *m
// before calling this, so after a false return *m may hold a half-read message and must not be
// used.
bool Finish(Reader& r, std::string* why, const char* what) {
    if (r.AtEnd())
        return true;
    if (why)
        *why = std::string(r.Ok() ? "trailing bytes after a " : "a malformed ") + what + " message";
    return false;
}

bool Unknown(uint8_t kind, std::string* why) {
    if (why)
        *why = "unknown message type " + std::to_string(kind);
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Client messages

std::string EncodeClient(const ClientMessage& m) {
    // std::visit picks the overload for the alternative that the variant holds. An alternative
    // without an overload here does not compile, so a new message type cannot be forgotten on the
    // encoding side; in the decoder it would merely end in the default case.
    struct V {
        std::string operator()(const Auth& a) const {
            return Writer(Kind::Auth)
                .U32(a.version)
                .Str(a.proof)
                .U32(a.heartbeatMs)
                .U32(a.linkTimeoutMs)
                .Take();
        }
        std::string operator()(const Ping& p) const {
            return Writer(Kind::Ping).U64(p.stamp).Take();
        }
        std::string operator()(const Pong& p) const {
            return Writer(Kind::Pong).U64(p.stamp).Take();
        }
        std::string operator()(const ConnectReq& c) const {
            return Writer(Kind::Connect).U32(c.id).Str(c.url).Take();
        }
        std::string operator()(const RequestReq& q) const {
            Writer w(Kind::Request);
            w.U32(q.id).Bool(q.async);
            PutCall(w, q.call);
            return w.Take();
        }
        std::string operator()(const SubscribeReq& s) const {
            const kivsim::SubscribeCall& c = s.call;
            return Writer(Kind::Subscribe)
                .U32(s.id)
                .U32(s.cookie)
                .Str(c.controller)
                .Str(c.url)
                .Str(c.category)
                .Str(c.args)
                .U32(c.pollMs)
                .U32(c.userDef)
                .U32(c.cid)
                .Bool(c.withText)
                .Bool(c.announce)
                .Take();
        }
        std::string operator()(const UnsubscribeReq& u) const {
            return Writer(Kind::Unsubscribe)
                .U32(u.id)
                .U32(u.cookie)
                .Str(u.controller)
                .U32(u.cid)
                .Take();
        }
        std::string operator()(const ControlReq& c) const {
            return Writer(Kind::Control)
                .U32(c.id)
                .U8(uint8_t(c.op))
                .Str(c.name)
                .U32(c.value)
                .Take();
        }
    };
    return std::visit(V{}, m);
}

bool DecodeClient(std::string_view bytes, ClientMessage* m, std::string* why) {
    Reader r(bytes);
    uint8_t kind = r.U8();
    switch (Kind(kind)) {
    case Kind::Auth: {
        Auth a;
        a.version = r.U32();
        a.proof = r.Str();
        a.heartbeatMs = r.U32();
        a.linkTimeoutMs = r.U32();
        // An empty proof is a legal message here; any other length than kProofBytes is not.
        // Whether the proof is right is not decided at this point.
        if (!a.proof.empty() && a.proof.size() != kProofBytes)
            r.Invalid();
        *m = std::move(a);
        return Finish(r, why, "Auth");
    }
    case Kind::Ping:
        *m = Ping{r.U64()};
        return Finish(r, why, "Ping");
    case Kind::Pong:
        *m = Pong{r.U64()};
        return Finish(r, why, "Pong");
    case Kind::Connect: {
        ConnectReq c;
        c.id = r.U32();
        c.url = r.Str();
        *m = std::move(c);
        return Finish(r, why, "Connect");
    }
    case Kind::Request: {
        RequestReq q;
        q.id = r.U32();
        q.async = r.Bool();
        q.call = GetCall(r);
        *m = std::move(q);
        return Finish(r, why, "Request");
    }
    case Kind::Subscribe: {
        SubscribeReq s;
        s.id = r.U32();
        s.cookie = r.U32();
        s.call.controller = r.Str();
        s.call.url = r.Str();
        s.call.category = r.Str();
        s.call.args = r.Str();
        s.call.pollMs = r.U32();
        s.call.userDef = r.U32();
        s.call.cid = r.U32();
        s.call.withText = r.Bool();
        s.call.announce = r.Bool();
        *m = std::move(s);
        return Finish(r, why, "Subscribe");
    }
    case Kind::Unsubscribe: {
        UnsubscribeReq u;
        u.id = r.U32();
        u.cookie = r.U32();
        u.controller = r.Str();
        u.cid = r.U32();
        *m = std::move(u);
        return Finish(r, why, "Unsubscribe");
    }
    case Kind::Control: {
        ControlReq c;
        c.id = r.U32();
        uint8_t op = r.U8();
        // The range test takes ListControllers as the first and Reset as the last operation. One
        // added outside these bounds is refused until the bounds move.
        if (op < uint8_t(ControlOp::ListControllers) || op > uint8_t(ControlOp::Reset))
            r.Invalid();
        c.op = ControlOp(op);
        c.name = r.Str();
        c.value = r.U32();
        *m = std::move(c);
        return Finish(r, why, "Control");
    }
    default:
        return Unknown(kind, why);
    }
}

// ---------------------------------------------------------------------------------------
// Server messages

std::string EncodeServer(const ServerMessage& m) {
    struct V {
        std::string operator()(const Hello& h) const {
            return Writer(Kind::Hello)
                .Raw(std::string_view(kMagic, sizeof kMagic))
                .U32(h.version)
                .Str(h.nonce)
                .Bool(h.tokenRequired)
                .Str(h.server)
                .Take();
        }
        std::string operator()(const Welcome&) const { return Writer(Kind::Welcome).Take(); }
        std::string operator()(const Refused& f) const {
            return Writer(Kind::Refused).Str(f.reason).Take();
        }
        std::string operator()(const Ping& p) const {
            return Writer(Kind::Ping).U64(p.stamp).Take();
        }
        std::string operator()(const Pong& p) const {
            return Writer(Kind::Pong).U64(p.stamp).Take();
        }
        std::string operator()(const Reply& y) const {
            // The status and the reply kind are not compared here, but DecodeServer refuses a
            // Refusal whose status is no failure and an Accepted whose status is one.
            return Writer(Kind::Reply)
                .U32(y.id)
                .U8(uint8_t(y.kind))
                .I32(y.result.status)
                .Str(y.result.text)
                .Take();
        }
        std::string operator()(const ControllerList& l) const {
            Writer w(Kind::ControllerList);
            w.U32(l.id).U32(uint32_t(l.controllers.size()));
            for (const kivsim::ControllerInfo& c : l.controllers) {
                w.Str(c.name).Bool(c.online).U32(c.latencyMs).U32(uint32_t(c.buses.size()));
                for (const std::string& b : c.buses)
                    w.Str(b);
            }
            return w.Take();
        }
        std::string operator()(const UnitList& l) const {
            Writer w(Kind::UnitList);
            w.U32(l.id).U32(uint32_t(l.units.size()));
            for (const kivsim::UnitInfo& u : l.units)
                w.Str(u.address)
                    .Str(u.controller)
                    .Str(u.bus)
                    .Str(u.name)
                    .U32(u.inputBytes)
                    .U32(u.outputBytes)
                    .U8(uint8_t(u.logical))
                    .U8(uint8_t(u.physical))
                    .Bool(u.inError);
            return w.Take();
        }
        std::string operator()(const Count& c) const {
            return Writer(Kind::Count).U32(c.id).U64(c.value).Take();
        }
        std::string operator()(const EventMsg& e) const {
            // The text goes out whatever withText says, so it must be empty when the flag is
            // false; the decoder rejects the message otherwise.
            return Writer(Kind::Event)
                .U32(e.event.cookie)
                .U32(e.event.userDef)
                .Bool(e.event.withText)
                .Str(e.event.text)
                .U64(uint64_t(Micros(e.event.time)))
                .Take();
        }
    };
    return std::visit(V{}, m);
}

bool DecodeServer(std::string_view bytes, ServerMessage* m, std::string* why) {
    Reader r(bytes);
    uint8_t kind = r.U8();
    switch (Kind(kind)) {
    case Kind::Hello: {
        Hello h;
        // On a message too short for the magic, Raw returns an empty view, which compares unequal,
        // so it too is reported as not coming from a kivsimd server.
        if (r.Raw(sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
            if (why)
                *why = "not a kivsimd server";
            return false;
        }
        h.version = r.U32();
        // Returns success with the remaining bytes unread, so the caller must compare h.version
        // before using the other fields. Ok is asked first because a version cut short reads as 0
        // and must end as malformed, not as another version.
        if (r.Ok() && h.version != kProtocolVersion) {
            // Another version's greeting: only its version is ours to read.
            *m = std::move(h);
            return true;
        }
        h.nonce = r.Str();
        h.tokenRequired = r.Bool();
        h.server = r.Str();
        if (h.nonce.size() != kNonceBytes)
            r.Invalid();
        *m = std::move(h);
        return Finish(r, why, "Hello");
    }
    case Kind::Welcome:
        *m = Welcome{};
        return Finish(r, why, "Welcome");
    case Kind::Refused:
        *m = Refused{r.Str()};
        return Finish(r, why, "Refused");
    case Kind::Ping:
        *m = Ping{r.U64()};
        return Finish(r, why, "Ping");
    case Kind::Pong:
        *m = Pong{r.U64()};
        return Finish(r, why, "Pong");
    case Kind::Reply: {
        Reply y;
        y.id = r.U32();
        uint8_t k = r.U8();
        if (k < uint8_t(ReplyKind::Refusal) || k > uint8_t(ReplyKind::Answer))
            r.Invalid();
        y.kind = ReplyKind(k);
        y.result.status = r.I32();
        y.result.text = r.Str();
        // A refusal is a failure by definition; an acceptance carries none.
        if ((y.kind == ReplyKind::Refusal && !kivsim::Failed(y.result.status)) ||
            (y.kind == ReplyKind::Accepted && kivsim::Failed(y.result.status)))
            r.Invalid();
        *m = std::move(y);
        return Finish(r, why, "Reply");
    }
    case Kind::ControllerList: {
        ControllerList l;
        l.id = r.U32();
        // The smallest controller takes 13 bytes: the length of an empty name, the online flag,
        // the latency and a bus count of zero.
        uint32_t n = r.Count(4 + 1 + 4 + 4);
        for (uint32_t i = 0; i < n && r.Ok(); ++i) {
            kivsim::ControllerInfo c;
            c.name = r.Str();
            c.online = r.Bool();
            c.latencyMs = r.U32();
            uint32_t buses = r.Count(4);
            for (uint32_t b = 0; b < buses && r.Ok(); ++b)
                c.buses.push_back(r.Str());
            l.controllers.push_back(std::move(c));
        }
        *m = std::move(l);
        return Finish(r, why, "ControllerList");
    }
    case Kind::UnitList: {
        UnitList l;
        l.id = r.U32();
        // The smallest unit takes 27 bytes: four empty texts at 4 each, two 32-bit sizes and three
        // single bytes. The bound matters for the reserve that follows, which would otherwise
        // trust the sender's number.
        uint32_t n = r.Count(4 * 4 + 4 + 4 + 3);
        l.units.reserve(n);
        for (uint32_t i = 0; i < n && r.Ok(); ++i) {
            kivsim::UnitInfo u;
            u.address = r.Str();
            u.controller = r.Str();
            u.bus = r.Str();
            u.name = r.Str();
            u.inputBytes = r.U32();
            u.outputBytes = r.U32();
            uint8_t logical = r.U8(), physical = r.U8();
            // A bad code does not leave the loop at once: the unit is still appended, then the
            // loop condition sees the failure and Finish rejects the whole list.
            if (!ValidLogical(logical) || !ValidPhysical(physical))
                r.Invalid();
            u.logical = kivsim::Logical(logical);
            u.physical = kivsim::Physical(physical);
            u.inError = r.Bool();
            l.units.push_back(std::move(u));
        }
        *m = std::move(l);
        return Finish(r, why, "UnitList");
    }
    case Kind::Count: {
        Count c;
        c.id = r.U32();
        c.value = r.U64();
        *m = c;
        return Finish(r, why, "Count");
    }
    case Kind::Event: {
        EventMsg e;
        e.event.cookie = r.U32();
        e.event.userDef = r.U32();
        e.event.withText = r.Bool();
        e.event.text = r.Str();
        // Microseconds since 1970 that the clock's own unit can hold (till about 2262).
        int64_t micros = int64_t(r.U64());
        // 9e15 microseconds are 9e18 nanoseconds, just under the 64-bit maximum of about 9.22e18,
        // so the conversion below cannot overflow on a clock that counts nanoseconds.
        constexpr int64_t kLimit = int64_t(9) * 1000 * 1000 * 1000 * 1000 * 1000;
        if (micros < -kLimit || micros > kLimit)
            r.Invalid();
        else
            e.event.time = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::microseconds(micros)));
        if (!e.event.withText && !e.event.text.empty())
            r.Invalid();
        *m = std::move(e);
        return Finish(r, why, "Event");
    }
    default:
        return Unknown(kind, why);
    }
}

// ---------------------------------------------------------------------------------------
// Endpoints

bool ParseEndpoint(std::string_view text, std::string* host, uint16_t* port, std::string* why) {
    // *host and *port are written only after the last check, so a failed call leaves them
    // untouched.
    auto fail = [&](const char* what) {
        // Built in a string of its own by appending: g++ 12 at -O3 warns falsely
        // (-Wrestrict) of literal + string.
        if (why) {
            std::string w(1, '"');
            w.append(text).append("\" is not HOST:PORT (").append(what).append(")");
            *why = std::move(w);
        }
        return false;
    };
    std::string_view h, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // For "[::1]:8080" the bracket closes at index 4 and a colon must follow at 5; the host
        // becomes "::1" and the port "8080".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("an IPv6 address is written [ADDRESS]:PORT");
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return fail("no port");
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // Splitting at the last colon would read "::1:80" as host "::1" and port 80, although the
        // whole may be an address without a port. A second colon is therefore refused unless
        // brackets settle it.
        if (h.find(':') != std::string_view::npos)
            return fail("an IPv6 address is written [ADDRESS]:PORT");
    }
    if (h.empty())
        return fail("no host");
    // The colon can only come from the bracketed form here, and '%' admits a zone, as in
    // fe80::1%eth0. The cast is needed because isalnum is undefined for negative char values.
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
              c == '_' || c == '%'))
            return fail("the host has a character no host name or address has");
    // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
    // test. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
    if (p.empty() || p.size() > 5)
        return fail("the port is a number from 0 to 65535");
    uint32_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return fail("the port is a number from 0 to 65535");
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535)
        return fail("the port is a number from 0 to 65535");
    *host = std::string(h);
    *port = uint16_t(v);
    return true;
}

} // namespace kivnet
