/*
 * Runs the network side of a controller simulator: accepts TCP clients, shakes hands with them,
 * turns their messages into simulator calls and writes back answers and events. Connection state
 * has no locks and belongs to the one thread in Run; simulator callbacks reach it by posting to
 * the io_context, and events also pass through a locked mailbox. Bytes go from Read through the
 * FrameReader to Handle and an On overload, and back through Send and Pump. One timer per
 * connection serves as handshake deadline first and as heartbeat later. Call Listen before Run,
 * and let Run return before the Server is destroyed.
 */
#include "KivSimServer.h"

#include <asio.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "KivNetAuth.h"
#include "KivNetPlatform.h"
#include "KivNetProto.h"
#include "KivSimModel.h"
#include "KivSimServerListen.h"

namespace kivnet {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

// HRESULT_FROM_WIN32(ERROR_TOO_MANY_CMDS): a client asked for more than its share.
constexpr int32_t kTooMany = int32_t(0x80070038);

// What a client may ask for its heartbeat and link time-out.
constexpr uint32_t kMinHeartbeatMs = 10, kMaxHeartbeatMs = 60000;
constexpr uint32_t kMaxLinkTimeoutMs = 600000;

std::string EndpointText(const tcp::endpoint& e) {
    std::string a = e.address().to_string();
    if (e.address().is_v6())
        a = "[" + a + "]";
    return a + ":" + std::to_string(e.port());
}

std::string OnOff(bool v) {
    return v ? "on" : "off";
}

} // namespace

class Connection;

struct Server::Impl {
    // First, so it goes last: the sockets of the process (the constructor takes them).
    struct SocketsHeld {
        // Pairs with the SocketsUp in the Server constructor, which throws before an Impl exists
        // when it fails, so a failed start is never paired with a SocketsDown.
        ~SocketsHeld() { platform::SocketsDown(); }
    } sockets;
    ServerOptions opt;
    Log log;
    // Declared first so it is destroyed last: the simulator's threads post into it until
    // the simulator is gone.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io};
    asio::steady_timer acceptRetry{io};
    std::shared_ptr<kivsim::Simulator> sim;
    // Keeps each open connection alive between handlers. Close takes the connection out; handlers
    // still pending hold references of their own, so the object may outlive its entry.
    std::set<std::shared_ptr<Connection>> connections;
    // Each connection takes the next number and hands it to the simulator with its requests and
    // subscriptions, so that Close can cancel exactly its own.
    uint64_t nextGroup = 1;
    bool stopped = false;

    // The log is optional; an empty one turns this into a no-op.
    void Say(const std::string& line) {
        if (log)
            log(line);
    }
    void Accept();
    void StopNow();
};

// One client from accept to close. Pending reads, writes and timer waits each hold a shared_ptr to
// it, while simulator callbacks hold only a weak_ptr, so a long request cannot keep a closed
// connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& s, tcp::socket sock, std::string peer)
        : s_(s), sock_(std::move(sock)), peer_(std::move(peer)), timer_(s.io),
          group_(s.nextGroup++) {}

    // Separate from the constructor because Close, Read, Arm and Pump call shared_from_this, which
    // works only once a shared_ptr owns the object. Hello goes out first, since the client needs
    // its nonce to compute a proof.
    void Start() {
        lastIn_ = lastOut_ = Clock::now();
        if (!RandomBytes(&nonce_, kNonceBytes)) {
            Close("no random numbers for the handshake");
            return;
        }
        Hello h;
        h.nonce = nonce_;
        h.tokenRequired = !s_.opt.token.empty();
        h.server = "kivsimd 1";
        Send(h);
        Arm(s_.opt.handshakeTimeoutMs);
        Read();
    }

    // Safe to call twice, and the single way a connection ends. Many paths lead here, even from
    // inside Send, so a caller that goes on afterwards must look at closed_ first.
    void Close(const std::string& reason) {
        if (closed_)
            return;
        auto self = shared_from_this(); // the set's reference goes below
        // Set before the socket closes: the cancelled handlers still run later, and this flag
        // makes them return without touching the connection further.
        closed_ = true;
        s_.Say("disconnected " + peer_ + ": " + reason);
        timer_.cancel();
        asio::error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
        // What the client left behind goes with it.
        s_.sim->Cancel(group_);
        subs_.clear();
        {
            // The simulator's event callbacks share this mailbox and may be filling it from
            // another thread, so emptying it needs the lock.
            std::lock_guard<std::mutex> lk(mail_->m);
            mail_->latest.clear();
            mail_->order.clear();
        }
        s_.connections.erase(shared_from_this());
    }

private:
    struct Sub {
        uint32_t simCookie = 0;
        std::string controller;
    };

    // Events on their way from the simulator's delivery thread: the latest one per
    // subscription, and one wake-up of the network thread at a time, so neither the
    // mailbox nor the network thread's queue grows with the rate of changes.
    struct Mailbox {
        // Guards the three members below, which the simulator's callbacks and the network thread
        // both use.
        std::mutex m;
        std::unordered_map<uint32_t, kivsim::Event> latest; // by the client's cookie
        std::deque<uint32_t> order;
        bool posted = false;
    };

    // --- reading ---

    void Read() {
        // At most one read is outstanding. When Pump lifts a pause, the read begun before it may
        // still be pending, and reading_ then prevents a second one. A pause does not cancel that
        // read; it only keeps the next from starting.
        if (closed_ || reading_ || paused_)
            return;
        reading_ = true;
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(rbuf_), [self](asio::error_code ec, size_t n) {
            self->reading_ = false;
            if (self->closed_)
                return;
            if (ec) {
                self->Close(ec == asio::error::eof ? "closed by the client"
                                                   : "read failed: " + ec.message());
                return;
            }
            self->lastIn_ = Clock::now();
            // One read may bring part of a message or several at once, so the loop drains the
            // reader until it asks for more bytes.
            self->reader_.Feed(self->rbuf_.data(), n);
            std::string message;
            for (;;) {
                FrameReader::Status st = self->reader_.Next(&message);
                if (st == FrameReader::Status::NeedMore)
                    break;
                if (st == FrameReader::Status::Error) {
                    self->Close("bad frame: " + self->reader_.Why());
                    return;
                }
                self->Handle(message);
                // Handling a message can close the connection, and the messages behind it must
                // then not be acted on.
                if (self->closed_)
                    return;
            }
            self->Read();
        });
    }

    void Handle(const std::string& bytes) {
        ClientMessage m;
        std::string why;
        if (!DecodeClient(bytes, &m, &why)) {
            Close("bad message: " + why);
            return;
        }
        if (closing_)
            return; // refused: only the goodbye is still written
        // Until Authenticate sets ready_, Auth is the one message accepted; anything else ends the
        // handshake, so no On overload runs for a client that has not passed it.
        if (!ready_) {
            if (auto* a = std::get_if<Auth>(&m))
                Authenticate(*a);
            else
                Refuse("the handshake begins with Auth");
            return;
        }
        std::visit([this](auto& msg) { On(msg); }, m);
    }

    // --- the handshake ---

    void Authenticate(const Auth& a) {
        // Checked before the proof, so a client of another version learns the real reason rather
        // than being told its token is wrong.
        if (a.version != kProtocolVersion) {
            Refuse("protocol version " + std::to_string(a.version) +
                   " is not spoken here; this server speaks version " +
                   std::to_string(kProtocolVersion));
            return;
        }
        if (!s_.opt.token.empty()) {
            if (a.proof.empty()) {
                Refuse("this server needs a token (KIVCONTROLLER_TOKEN_FILE)");
                return;
            }
            // The proof is computed over this connection's nonce, so one recorded on another
            // connection does not match here.
            if (!ProofMatches(Proof(s_.opt.token, nonce_), a.proof)) {
                Refuse("wrong token");
                return;
            }
        }
        heartbeatMs_ = std::clamp(a.heartbeatMs, kMinHeartbeatMs, kMaxHeartbeatMs);
        // The link time-out is at least two heartbeats, so one late heartbeat does not end the
        // link. Asking for 5 and 15 ms gives 10 and 20. The lower bound reaches 120000 at most,
        // below the upper one, as std::clamp requires.
        linkTimeoutMs_ = std::clamp(a.linkTimeoutMs, heartbeatMs_ * 2, kMaxLinkTimeoutMs);
        ready_ = true;
        Send(Welcome{});
        // Re-arming the timer cancels the handshake deadline; from here on Tick runs once per
        // heartbeat.
        Arm(heartbeatMs_);
    }

    void Refuse(const std::string& reason) {
        s_.Say("refused handshake from " + peer_ + ": " + reason);
        Send(Refused{reason});
        // The connection stays open until Pump has written everything out and finds nothing left;
        // Pump then closes it with closeReason_.
        closing_ = true;
        closeReason_ = "handshake refused";
        Arm(s_.opt.handshakeTimeoutMs); // the goodbye is not waited for forever
    }

    // --- requests ---

    void On(const Auth&) { Close("a second Auth"); }
    void On(const Ping& p) { Send(Pong{p.stamp}); }
    // Nothing to do: the read that brought the Pong has already renewed lastIn_, which is what
    // Tick looks at.
    void On(const Pong&) {}

    // Runs on the network thread and is answered in place; on success the answer text is what the
    // simulator put into part.
    void On(const ConnectReq& c) {
        std::string part;
        kivsim::Result r = s_.sim->Connect(c.url, &part);
        if (kivsim::Failed(r.status))
            Send(Reply{c.id, ReplyKind::Refusal, r});
        else
            Send(Reply{c.id, ReplyKind::Answer, kivsim::Result{kivsim::status::ok, part}});
    }

    void On(const RequestReq& q) {
        // Counts only requests handed to Post and not yet answered; those settled by RequestNow
        // never take a place.
        if (inflight_ >= s_.opt.maxRequests) {
            Send(Reply{q.id,
                       ReplyKind::Refusal,
                       {kTooMany, "Request: " + std::to_string(s_.opt.maxRequests) +
                                      " requests of this connection are waiting already, the "
                                      "most the server takes; "}});
            return;
        }
        // What needs no waiting is answered at once, without a trip to the worker thread.
        kivsim::Result refusal, answer;
        if (s_.sim->RequestNow(q.call, &refusal, &answer)) {
            if (kivsim::Failed(refusal.status)) {
                Send(Reply{q.id, ReplyKind::Refusal, refusal});
            } else {
                // An asynchronous caller gets Accepted before its Answer even when both are known
                // already, so it sees the same sequence as on the slow path.
                if (q.async)
                    Send(Reply{q.id, ReplyKind::Accepted, {}});
                Send(Reply{q.id, ReplyKind::Answer, answer});
            }
            return;
        }
        std::weak_ptr<Connection> weak = shared_from_this();
        asio::io_context& io = s_.io;
        uint32_t id = q.id;
        // The callback may run on a simulator thread, so it only posts the answer to the network
        // thread. Since asio::post never runs the handler inside the call, Answered comes after
        // the count below is raised and Accepted is sent. The reference to io stays valid because
        // the simulator is destroyed before it.
        kivsim::Result r = s_.sim->Post(
            q.call,
            [weak, &io, id](const kivsim::Result& answer) {
                asio::post(io, [weak, id, answer] {
                    if (auto c = weak.lock())
                        c->Answered(id, answer);
                });
            },
            group_);
        if (kivsim::Failed(r.status)) {
            Send(Reply{q.id, ReplyKind::Refusal, r});
            return;
        }
        // Raised only once the simulator has taken the request; a refused one gets no Answered
        // call to lower it again.
        ++inflight_;
        if (q.async)
            Send(Reply{q.id, ReplyKind::Accepted, {}});
    }

    void Answered(uint32_t id, const kivsim::Result& answer) {
        if (closed_)
            return;
        --inflight_;
        Send(Reply{id, ReplyKind::Answer, answer});
    }

    void On(const SubscribeReq& q) {
        if (subs_.size() >= s_.opt.maxSubscriptions) {
            Send(Reply{q.id,
                       ReplyKind::Refusal,
                       {kTooMany, "Subscribe: this connection has " +
                                      std::to_string(s_.opt.maxSubscriptions) +
                                      " subscriptions, the most the server takes; "}});
            return;
        }
        // Cookie 0 is never given to a client's subscription, and a cookie in use must not be
        // taken twice, because subs_ and the mailbox are keyed by it.
        if (q.cookie == 0 || subs_.count(q.cookie)) {
            Send(Reply{q.id,
                       ReplyKind::Refusal,
                       {kivsim::status::invalidArg,
                        "Subscribe: cookie " + std::to_string(q.cookie) + " is in use; "}});
            return;
        }
        std::weak_ptr<Connection> weak = shared_from_this();
        asio::io_context& io = s_.io;
        uint32_t cookie = q.cookie;
        uint32_t simCookie = 0;
        // Each event replaces the waiting one with the same cookie and carries the client's cookie
        // in place of the simulator's. Three changes for cookie 7 and one for 9 before the network
        // thread wakes leave order 7, 9, two events and one posted wake-up.
        kivsim::Result r = s_.sim->Subscribe(
            q.call,
            [weak, &io, cookie, mail = mail_](const kivsim::Event& e) {
                std::lock_guard<std::mutex> lk(mail->m);
                auto [it, added] = mail->latest.insert_or_assign(cookie, e);
                it->second.cookie = cookie;
                if (added)
                    mail->order.push_back(cookie);
                if (!mail->posted) {
                    mail->posted = true;
                    asio::post(io, [weak] {
                        if (auto c = weak.lock())
                            c->EventsArrived();
                    });
                }
            },
            &simCookie, group_);
        if (kivsim::Failed(r.status)) {
            Send(Reply{q.id, ReplyKind::Refusal, r});
            return;
        }
        // An event may arrive before this entry exists, but its wake-up waits for the network
        // thread, which is busy here, so TakeEvents finds the entry by then.
        subs_[cookie] = Sub{simCookie, q.call.controller};
        Send(Reply{q.id, ReplyKind::Accepted, {}});
    }

    void On(const UnsubscribeReq& q) {
        auto it = subs_.find(q.cookie);
        // The controller must match too, so a cookie cannot end a subscription made on another
        // controller.
        if (it == subs_.end() || it->second.controller != q.controller) {
            // Counted as the simulator counts a refused one.
            s_.sim->Unsubscribe(q.controller, 0, q.cid);
            Send(Reply{q.id,
                       ReplyKind::Refusal,
                       {kivsim::status::invalidArg,
                        "Unsubscribe: unknown cookie " + std::to_string(q.cookie) + "; "}});
            return;
        }
        kivsim::Result r = s_.sim->Unsubscribe(q.controller, it->second.simCookie, q.cid);
        subs_.erase(it);
        // A waiting event left behind would be delivered to a new subscription if the client used
        // the same cookie again.
        DropEvent(q.cookie);
        Send(kivsim::Failed(r.status) ? Reply{q.id, ReplyKind::Refusal, r}
                                      : Reply{q.id, ReplyKind::Accepted, {}});
    }

    // Queries send their own kind of answer and return. Operations that change the simulator break
    // out of the switch to the shared reply at the end, Refusal or Accepted by the status in r.
    void On(const ControlReq& c) {
        kivsim::Simulator& sim = *s_.sim;
        kivsim::Result r;
        switch (c.op) {
        case ControlOp::ListControllers:
            Send(ControllerList{c.id, sim.Controllers()});
            return;
        case ControlOp::ListUnits:
            Send(UnitList{c.id, sim.Units()});
            return;
        case ControlOp::Describe:
            Send(
                Reply{c.id, ReplyKind::Answer, {kivsim::status::ok, SystemToJson(sim.Snapshot())}});
            return;
        case ControlOp::RequestCount:
            Send(Count{c.id, sim.RequestCount(c.value)});
            return;
        case ControlOp::SetOnline:
            r = sim.SetOnline(c.name, c.value != 0);
            Fault(r, "controller " + c.name + (c.value ? " online" : " offline"));
            break;
        case ControlOp::SetUnitError:
            r = sim.SetUnitError(c.name, c.value != 0);
            Fault(r, "unit " + c.name + " error " + OnOff(c.value != 0));
            break;
        case ControlOp::SetLatency:
            r = sim.SetLatency(c.name, c.value);
            Fault(r, "controller " + c.name + " latency " + std::to_string(c.value) + " ms");
            break;
        case ControlOp::HoldEvents:
            sim.HoldEvents(c.value != 0);
            Fault(r, std::string("events ") + (c.value ? "held" : "released"));
            break;
        case ControlOp::Reset:
            sim.Reset();
            Fault(r, "reset to the system description");
            break;
        }
        Send(kivsim::Failed(r.status) ? Reply{c.id, ReplyKind::Refusal, r}
                                      : Reply{c.id, ReplyKind::Accepted, {}});
    }

    // Logs only changes that took effect; a refused one is reported to the client alone.
    void Fault(const kivsim::Result& r, const std::string& what) {
        if (!kivsim::Failed(r.status))
            s_.Say("fault by " + peer_ + ": " + what);
    }

    // --- writing ---

    void Send(const ServerMessage& m) {
        // After Close this does nothing, so a handler that sends two replies need not check in
        // between.
        if (closed_)
            return;
        AppendFrames(&out_, EncodeServer(m));
        Pump();
    }

    void EventsArrived() {
        {
            std::lock_guard<std::mutex> lk(mail_->m);
            // Cleared before Pump takes the events, so one arriving from now on posts a fresh
            // wake-up. If a write is under way, Pump leaves the events in the mailbox and the
            // completion of that write collects them.
            mail_->posted = false;
        }
        Pump();
    }

    void DropEvent(uint32_t cookie) {
        std::lock_guard<std::mutex> lk(mail_->m);
        mail_->latest.erase(cookie); // its place in the order is skipped
    }

    // The waiting events, encoded behind the answers. A reader that falls behind gets the
    // latest values once, not every change.
    void TakeEvents(std::string* into) {
        // Dropping an event leaves its cookie in order. If 7 is dropped and then subscribed again,
        // order may read 7, 7: the first takes the event and the second finds none.
        std::lock_guard<std::mutex> lk(mail_->m);
        for (uint32_t cookie : mail_->order) {
            auto it = mail_->latest.find(cookie);
            if (it == mail_->latest.end())
                continue; // dropped, or listed twice
            if (subs_.count(cookie))
                AppendFrames(into, EncodeServer(EventMsg{it->second}));
            mail_->latest.erase(it);
        }
        mail_->latest.clear();
        mail_->order.clear();
    }

    // Answers waiting to be written (events are at most one per subscription).
    size_t Waiting() const { return out_.size() + (wbuf_.size() - wpos_); }

    // Called after anything that may give output: a Send, a wake-up for events, a finished write.
    // It applies the limits and starts a write unless one is running, in which case the completion
    // calls it again.
    void Pump() {
        if (closed_)
            return;
        if (Waiting() > s_.opt.maxOutputBytes) {
            Close("the client does not read its answers");
            return;
        }
        // Too many unread answers stop the reading, so a client that sends without reading adds no
        // further requests beyond the read already pending.
        if (Waiting() > s_.opt.pauseOutputBytes)
            paused_ = true;
        if (writing_)
            return;
        if (wpos_ == wbuf_.size()) {
            wbuf_.clear();
            wpos_ = 0;
            // Answers go in first and events behind them, so the Accepted of a subscription is
            // written before its first event.
            wbuf_.swap(out_);
            TakeEvents(&wbuf_);
            if (wbuf_.empty()) {
                if (closing_)
                    Close(closeReason_);
                return;
            }
            // A new batch starts the stall clock afresh; otherwise an idle spell before it would
            // count as a stuck client.
            stalledSince_ = Clock::now();
        }
        writing_ = true;
        auto self = shared_from_this();
        // A piece at a time, so progress is seen and a slow reader is told from a stuck one.
        size_t n = std::min<size_t>(wbuf_.size() - wpos_, 256 * 1024);
        sock_.async_write_some(
            asio::buffer(wbuf_.data() + wpos_, n), [self](asio::error_code ec, size_t done) {
                self->writing_ = false;
                if (self->closed_)
                    return;
                if (ec) {
                    self->Close("write failed: " + ec.message());
                    return;
                }
                self->wpos_ += done;
                self->lastOut_ = self->stalledSince_ = Clock::now();
                // Resuming only below half the limit avoids switching back and forth around it:
                // with a limit of 1000 bytes, reading stops at 1001 and resumes at 499.
                if (self->paused_ && self->Waiting() < self->s_.opt.pauseOutputBytes / 2) {
                    self->paused_ = false;
                    // The client could not be heard during the pause, so its silence is counted
                    // from now.
                    self->lastIn_ = Clock::now();
                    self->Read();
                }
                self->Pump();
            });
    }

    // --- time ---

    void Arm(uint32_t ms) {
        // Setting a new expiry cancels the wait in progress, whose handler then sees an error and
        // does nothing, so one deadline is in force at a time.
        timer_.expires_after(std::chrono::milliseconds(ms));
        auto self = shared_from_this();
        timer_.async_wait([self](asio::error_code ec) {
            if (!ec && !self->closed_)
                self->Tick();
        });
    }

    // Before the handshake is done, or after a refusal, the timer is a plain deadline and closes
    // the connection. Afterwards each run checks both directions and arms the next, so a dead link
    // is noticed up to one heartbeat after its time-out.
    void Tick() {
        Clock::time_point now = Clock::now();
        if (!ready_ || closing_) {
            Close(closing_
                      ? closeReason_
                      : "no handshake within " + std::to_string(s_.opt.handshakeTimeoutMs) + " ms");
            return;
        }
        auto since = [&](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
        };
        // While its reading is paused, its silence is the server's own doing.
        if (!paused_ && since(lastIn_) > linkTimeoutMs_) {
            Close("no word from the client for " + std::to_string(linkTimeoutMs_) + " ms");
            return;
        }
        // The time restarts with each piece written, so a slow client that keeps reading is left
        // alone however long the whole batch takes.
        if (writing_ && since(stalledSince_) > linkTimeoutMs_) {
            Close("the client stopped reading");
            return;
        }
        // A Ping goes out only when the line has been idle for a heartbeat. At 1000 ms, a write
        // finished 400 ms before this tick holds it back, and the next tick sends it. The stamp is
        // steady-clock milliseconds, meaningful only to this process.
        if (!writing_ && Waiting() == 0 && since(lastOut_) >= heartbeatMs_)
            Send(Ping{uint64_t(since(Clock::time_point{}))});
        Arm(heartbeatMs_);
    }

    Server::Impl& s_;
    tcp::socket sock_;
    std::string peer_;
    asio::steady_timer timer_;
    uint64_t group_;
    // A client's message must fit in one frame; continued frames are not accepted in this
    // direction.
    FrameReader reader_{kMaxFramePayload, false};
    std::array<char, 16384> rbuf_{};
    std::string nonce_;
    bool ready_ = false, closed_ = false, closing_ = false, reading_ = false, paused_ = false;
    bool writing_ = false;
    std::string closeReason_;
    uint32_t heartbeatMs_ = 1000, linkTimeoutMs_ = 3000;
    Clock::time_point lastIn_, lastOut_, stalledSince_;
    size_t inflight_ = 0;
    std::map<uint32_t, Sub> subs_; // by the client's cookie
    // Collects new answers while wbuf_ is being written. A running write points into wbuf_, so
    // that buffer must not be appended to or moved until the write completes.
    std::string out_;
    std::shared_ptr<Mailbox> mail_ = std::make_shared<Mailbox>();
    std::string wbuf_;
    size_t wpos_ = 0;
};

// Handlers of the server itself hold a plain pointer: the server outlives its network
// thread's queue (see ~Server).
void Server::Impl::Accept() {
    Impl* self = this;
    acceptor.async_accept([self](asio::error_code ec, tcp::socket sock) {
        // Closing the acceptor completes the pending accept with an error; without this check it
        // would start the retry timer during shutdown.
        if (self->stopped)
            return;
        if (ec) {
            // Out of descriptors, say: try again a little later rather than spin.
            self->Say("accept failed: " + ec.message());
            self->acceptRetry.expires_after(std::chrono::milliseconds(100));
            self->acceptRetry.async_wait([self](asio::error_code e) {
                if (!e && !self->stopped)
                    self->Accept();
            });
            return;
        }
        asio::error_code ignored;
        // Turns off Nagle's algorithm, so small answers and events are not held back to be merged
        // with later ones.
        sock.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint remote = sock.remote_endpoint(ignored);
        std::string peer = ignored ? std::string("an unknown peer") : EndpointText(remote);
        self->Say("connection from " + peer);
        auto c = std::make_shared<Connection>(*self, std::move(sock), peer);
        // Inserted before Start, which may close the connection at once: Close erases it from the
        // set, and a later insert would leave a closed connection there.
        self->connections.insert(c);
        c->Start();
        self->Accept();
    });
}

// Reached from a signal, from Stop and from the destructor, so repeated calls return at once. It
// touches connections without a lock and must run on the network thread or after that thread has
// left Run.
void Server::Impl::StopNow() {
    if (stopped)
        return;
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    acceptRetry.cancel();
    // Each Close erases its connection from the set, so the loop takes the first entry anew rather
    // than keep an iterator that would become invalid.
    while (!connections.empty()) {
        std::shared_ptr<Connection> c = *connections.begin();
        c->Close("the server stops");
    }
    io.stop();
}

// Sockets must be up before Impl is built, because its members already belong to the network
// library.
Server::Server(ServerOptions options, kivsim::SystemDesc system, Log log) {
    if (!platform::SocketsUp())
        throw std::runtime_error("the system's sockets cannot be started");
    impl_ = std::make_unique<Impl>();
    impl_->opt = std::move(options);
    impl_->log = std::move(log);
    impl_->sim = std::make_shared<kivsim::Simulator>(std::move(system));
}

Server::~Server() {
    impl_->StopNow();
    // The simulator's threads end before the network thread's queue goes; then what is
    // left in the queue runs out (every socket is closed, so it only sees cancellations).
    impl_->sim.reset();
    // A stopped io_context returns from run at once until it is restarted; without this the
    // leftover handlers would not be run.
    impl_->io.restart();
    impl_->io.run();
}

// Opens the listening socket and arms the first accept, but clients are served only once Run is
// called. On success where holds the address as read back from the socket; on failure why holds
// the reason.
bool Server::Listen(std::string* where, std::string* why) {
    std::string host;
    uint16_t port = 0;
    if (!ParseEndpoint(impl_->opt.listen, &host, &port, why))
        return false;
    asio::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        *why = "--listen \"" + impl_->opt.listen + "\": \"" + host + "\" is not an IP address";
        return false;
    }
    // Without a token the handshake lets in whoever connects, so such a server may listen only on
    // a loopback address.
    if (!addr.is_loopback() && impl_->opt.token.empty()) {
        *why = "--listen " + impl_->opt.listen +
               " is beyond loopback; such a listener needs --token-file";
        return false;
    }
    tcp::endpoint ep(addr, port);
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    // Listener options are set between open and bind, when the socket exists but has no address
    // yet. Each later step runs only if ec is still clear, so the first error is the one reported.
    if (!ec)
        ec = PrepareListener(a);
    if (!ec)
        a.bind(ep, ec);
    if (!ec)
        a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *why = "cannot listen on " + impl_->opt.listen + ": " + ec.message();
        asio::error_code ignored;
        // Leaves the acceptor closed, so Listen can be called again; opening an acceptor that is
        // still open would fail.
        a.close(ignored);
        return false;
    }
    *where = EndpointText(a.local_endpoint(ec));
    impl_->Accept();
    return true;
}

void Server::StopOnSignals() {
    Impl& s = *impl_;
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    Impl* self = impl_.get();
    // The handler runs on the network thread as ordinary code, not in signal context, so StopNow
    // may lock, log and close sockets. StopNow cancels this wait, which then completes with an
    // error.
    s.signals.async_wait([self](asio::error_code ec, int) {
        if (!ec)
            self->StopNow();
    });
}

void Server::Run() {
    // Blocks until StopNow stops the io_context, or returns when there is no work, as when Listen
    // was not called. Call it from one thread only, as connection state is unlocked.
    impl_->io.run();
}

void Server::Stop() {
    Impl* self = impl_.get();
    // Posted rather than called directly, so another thread may ask for the stop while Run is
    // working. The handler keeps a plain pointer, so the Server must still exist when Stop is
    // called.
    asio::post(impl_->io, [self] { self->StopNow(); });
}

} // namespace kivnet
