/*
 * Carries back-end calls to a controller server over one TCP connection. Client turns each call
 * into a message; Core sends it and blocks the caller until the reply with the same id comes or
 * the link goes. One network thread runs the handshake, reading, heartbeat and reconnection. Two
 * more threads run completions and event sinks, so a callback neither holds m_ nor stalls the
 * network. m_ guards the tables and the link state they share. gen_ rises at each attempt, failure
 * and loss, and handlers carrying an older value do nothing more for that connection.
 */
#include "KivNetClient.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "KivNetAuth.h"
#include "KivNetPlatform.h"
#include "KivNetProto.h"

namespace kivnet {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kivsim::Result;
using Completion = kivsim::Simulator::Completion;
using Sink = kivsim::Simulator::Sink;

namespace {

// Adds the closing "; " itself, so texts passed in come without it.
Result Fail(int32_t status, std::string text) {
    return Result{status, std::move(text) + "; "};
}

// What a caller waits for: the first reply to its message, or the news that the link
// went first.
struct Waiter {
    // Set under m_ once the fields below are filled in. Nothing writes to the waiter after that,
    // so Call may read them without the lock.
    bool done = false;
    // LinkLost leaves this false for a Post: its caller is told the request was accepted, and the
    // completion carries the failure.
    bool lost = false;
    ServerMessage reply;
    Completion unused; // a refused Post's completion, released by the caller
};

// Post and Rearm are handled in their own way when a reply comes; the other values are treated
// alike.
enum class What { Request, Post, Subscribe, Unsubscribe, Other, Rearm };

// One message still awaiting something, kept under its id. A Post can go through two replies:
// Accepted frees the waiter, and the later Answer runs the completion and removes the entry.
struct Pending {
    What what = What::Other;
    std::shared_ptr<Waiter> waiter; // null once the caller has its reply
    Completion done;                // a Post's, called when its answer comes
    uint32_t cookie = 0;            // a re-armed subscription's
};

struct Sub {
    kivsim::SubscribeCall call;
    // Shared so that the event thread can keep the sink alive while it calls it without the lock,
    // even if the subscription is erased meanwhile.
    std::shared_ptr<Sink> sink;
    bool confirmed = false; // the server took it once: it is made again after a reconnection
    bool armed = false;     // ... and on the present connection
    bool queued = false;    // `latest` waits for the event thread
    kivsim::Event latest;
    // Set while the sink runs without the lock. Unsubscribe waits for it to clear, except on the
    // thread named in deliverer, which would otherwise wait for itself.
    bool inDelivery = false;
    std::thread::id deliverer;
};

const Reply* AsReply(const ServerMessage& m) {
    return std::get_if<Reply>(&m);
}

} // namespace

// Has to be owned by a shared_ptr before Start is called, because StartThread uses
// shared_from_this. The two callout threads each hold a reference, so dropping the outside one
// does not end them: Shutdown has to be called for that.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(ClientSettings s, std::string host, uint16_t port, kivsim::Simulator::Hooks hooks)
        : s_(std::move(s)), host_(std::move(host)), port_(port), hooks_(std::move(hooks)) {}

    bool Start(Result* failure);
    void Shutdown();

    const std::string& Server() const { return s_.server; }

    // One message and its first reply. False (with the refusal) when it was not sent;
    // otherwise *lost tells whether the link went before the reply came.
    bool Call(const char* op, What what, const std::function<ClientMessage(uint32_t)>& make,
              ServerMessage* reply, bool* lost, Result* refusal, Completion done = nullptr);
    Result Subscribe(const kivsim::SubscribeCall& call, Sink sink, uint32_t* cookie);
    Result Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid);
    Result PostResult(Result r, Completion done);

    // For callers without m_. The mutex is not recursive, so code that already holds it uses
    // AbortedLocked.
    Result Aborted(const std::string& op) const {
        std::lock_guard<std::mutex> lk(m_);
        return AbortedLocked(op);
    }

private:
    // --- the network thread ---
    void Connect();
    void AttemptFailed(const std::string& why);
    void LinkLost(const std::string& why);
    void Retry();
    void Read(uint64_t gen);
    void Write();
    void Handle(const std::string& bytes);
    void OnHandshake(const ServerMessage& m);
    void OnReply(uint32_t id, ServerMessage m);
    void OnEvent(kivsim::Event e);
    void Tick(uint64_t gen);
    void Rearm();
    // Lock held.
    void Queue(const ClientMessage& m);
    void SendNow(const std::string& message);
    void KickWrite();
    void Complete(Completion done, Result r);
    void CloseSocket();

    // --- the callout threads ---
    void CompletionLoop();
    void EventLoop();
    bool StartThread(std::thread& t, void (Core::*loop)(), Result* failure);
    static void RunThread(std::shared_ptr<Core> core, void (Core::*loop)());

    Result AbortedLocked(const std::string& op) const {
        return Fail(kConnectionAborted, op + ": the link to the controller server " + s_.server +
                                            " was lost (" + lostWhy_ +
                                            "); the request may have run");
    }
    // Reads downWhy_, so m_ must be held.
    Result NotConnected(const std::string& op) const {
        return Fail(kNotConnected, op + ": not connected to the controller server " + s_.server +
                                       " (" + downWhy_ + "); it is tried again by itself");
    }
    // Called with m_ held. Zero is skipped when the counter wraps: 4294967295 is followed by 1.
    uint32_t NextId() {
        if (++nextId_ == 0)
            ++nextId_;
        return nextId_;
    }

    // First, so it goes last: the sockets of the process, taken in NewClient.
    struct SocketsHeld {
        ~SocketsHeld() { platform::SocketsDown(); }
    } sockets_;
    // These four do not change after construction, so the threads read them without the lock.
    ClientSettings s_;
    std::string host_;
    uint16_t port_;
    kivsim::Simulator::Hooks hooks_;

    // Declared before the socket, the resolver and the timers, so it is destroyed after them; they
    // need their io_context to the end.
    asio::io_context io_;
    tcp::socket socket_{io_};
    tcp::resolver resolver_{io_};
    asio::steady_timer connectTimer_{io_}, heartbeat_{io_}, retry_{io_};
    std::thread ioThread_, completionThread_, eventThread_;
    // From here to handshaking_ the members are used by the network thread alone and need no lock.
    std::array<char, 65536> rbuf_{};
    FrameReader reader_{kMaxServerMessage, true};
    std::string wbuf_;
    Clock::time_point lastIn_, lastOut_;
    uint32_t backoffMs_ = kFirstRetryMs;
    bool handshaking_ = false;

    mutable std::mutex m_;
    // cv_ wakes callers waiting for a first connection or a reply, the next two wake their callout
    // threads, and idleCv_ tells that a delivery has ended.
    std::condition_variable cv_, completionCv_, eventCv_, idleCv_;
    enum class Link { Connecting, Up, Down, Closed } link_ = Link::Connecting;
    // Never goes back to false, so calls made during a later reconnection are refused at once
    // instead of waiting.
    bool firstAttemptDone_ = false;
    bool connected_ = false; // a socket of generation gen_ is open
    // Written by the network thread alone and under m_, which is why that thread may read it
    // without the lock.
    uint64_t gen_ = 0;
    // lostWhy_ changes when a working link breaks, downWhy_ also at each failed retry. A call that
    // was cut off thus still reports what cut it off.
    std::string downWhy_ = "not yet connected", lostWhy_;
    uint32_t nextId_ = 0;
    std::unordered_map<uint32_t, Pending> pending_;
    std::map<uint32_t, Sub> subs_;
    uint32_t nextCookie_ = 0;
    // Framed bytes waiting for the network thread, kept in the order they must be sent.
    std::string out_;
    // writing_ means an asynchronous write is under way; kicked_ means a Write has been posted and
    // has not begun. Together they keep a second write from starting.
    bool writing_ = false, kicked_ = false;
    std::deque<std::pair<Completion, Result>> completions_;
    // Cookies, not events: the values lie in Sub::latest. A cookie may outlast its subscription
    // here, and EventLoop then skips it.
    std::deque<uint32_t> eventQueue_;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------------------
// Start and end

bool Core::StartThread(std::thread& t, void (Core::*loop)(), Result* failure) {
    // Counted before the thread exists, so the module cannot be unloaded between its creation and
    // its first instruction. If creation fails, the count is given back below.
    if (hooks_.reserve)
        hooks_.reserve();
    try {
        t = std::thread(
            [self = shared_from_this(), loop]() mutable { RunThread(std::move(self), loop); });
    } catch (const std::exception&) {
        if (hooks_.release)
            hooks_.release();
        *failure = Fail(kivsim::status::outOfMemory, "the network client cannot start a thread");
        return false;
    }
    return true;
}

void Core::RunThread(std::shared_ptr<Core> core, void (Core::*loop)()) {
    // Copied, because leave and release run after the core may have been destroyed.
    kivsim::Simulator::Hooks hooks = core->hooks_;
    if (hooks.enter)
        hooks.enter();
    ((*core).*loop)();
    core.reset(); // the last owner may be this thread; the core goes before the module may
    if (hooks.leave)
        hooks.leave();
    if (hooks.release)
        hooks.release();
}

bool Core::Start(Result* failure) {
    // Posted before the thread exists, so it is the first thing that thread runs, and connecting
    // takes place there.
    asio::post(io_, [this] { Connect(); });
    if (hooks_.reserve)
        hooks_.reserve();
    try {
        // The network thread holds no reference: Shutdown joins it before the core goes.
        ioThread_ = std::thread([this] {
            kivsim::Simulator::Hooks hooks = hooks_;
            if (hooks.enter)
                hooks.enter();
            // Keeps run() from returning when no operation is pending; Shutdown's io_.stop() is
            // what ends it.
            auto guard = asio::make_work_guard(io_);
            io_.run();
            if (hooks.leave)
                hooks.leave();
            if (hooks.release)
                hooks.release();
        });
    } catch (const std::exception&) {
        if (hooks_.release)
            hooks_.release();
        *failure = Fail(kivsim::status::outOfMemory, "the network client cannot start a thread");
        return false;
    }
    if (!StartThread(completionThread_, &Core::CompletionLoop, failure) ||
        !StartThread(eventThread_, &Core::EventLoop, failure)) {
        // Joins whichever threads did start; those that did not are not joinable and are passed
        // over.
        Shutdown();
        return false;
    }
    return true;
}

// The order matters: under the lock, waiting calls and subscriptions are ended and stopping_ is
// set; then the waiters are woken, the network thread is joined, and the socket is closed. The
// callout threads go last, so the completions queued here still run.
void Core::Shutdown() {
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard<std::mutex> lk(m_);
        link_ = Link::Closed;
        connected_ = false;
        // A Post not yet accepted has both a completion and a waiter, and both are served: the
        // completion gets the abort status and the caller is woken.
        for (auto& [id, p] : pending_) {
            if (p.done)
                Complete(std::move(p.done), Fail(kivsim::status::abort,
                                                 "Request cancelled: the controller was released"));
            if (p.waiter) {
                p.waiter->done = p.waiter->lost = true;
            }
        }
        pending_.clear();
        // Moved out under the lock and destroyed after it, when sinks is cleared.
        for (auto& [cookie, sub] : subs_)
            sinks.push_back(std::move(sub.sink));
        subs_.clear();
        eventQueue_.clear();
        stopping_ = true;
    }
    cv_.notify_all();
    completionCv_.notify_all();
    eventCv_.notify_all();
    idleCv_.notify_all();
    sinks.clear(); // outside the lock: a sink's release may call back
    io_.stop();
    if (ioThread_.joinable())
        ioThread_.join();
    // Used from this thread only once the network thread is joined, since the socket and the
    // timers must not be used by two threads at once.
    CloseSocket();
    for (std::thread* t : {&completionThread_, &eventThread_}) {
        if (!t->joinable())
            continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach(); // a callout released the last user: this thread ends by itself
        else
            t->join();
    }
}

// Called by the network thread, or by Shutdown after joining it. retry_ is not cancelled here.
// Errors are ignored, as the socket may never have been opened.
void Core::CloseSocket() {
    asio::error_code ignored;
    resolver_.cancel();
    connectTimer_.cancel();
    heartbeat_.cancel();
    // What is pending on the socket is cancelled before it closes: under Wine, a close
    // alone now and then leaves an operation that never completes, and the io_context
    // then waits for it for good when the core goes.
    socket_.cancel(ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---------------------------------------------------------------------------------------
// The callout threads

void Core::Complete(Completion done, Result r) {
    // An empty completion is dropped here, so callers need not test for one.
    if (!done)
        return;
    // m_ is held by the caller. One thread takes from this queue, so completions run one at a time
    // in the order they were queued.
    completions_.emplace_back(std::move(done), std::move(r));
    completionCv_.notify_one();
}

void Core::CompletionLoop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        // Stopping alone does not end the loop: what is still queued is run first.
        completionCv_.wait(lk, [&] { return stopping_ || !completions_.empty(); });
        if (completions_.empty())
            return; // stopping, and everything accepted has completed
        auto [done, r] = std::move(completions_.front());
        completions_.pop_front();
        lk.unlock();
        // Called without the lock, so a completion may itself make calls on the client.
        done(r);
        done = nullptr; // the callback's reference goes outside the lock too
        lk.lock();
    }
}

void Core::EventLoop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        eventCv_.wait(lk, [&] { return stopping_ || !eventQueue_.empty(); });
        // Unlike completions, events still waiting are dropped when the client stops.
        if (stopping_)
            return;
        uint32_t cookie = eventQueue_.front();
        eventQueue_.pop_front();
        auto it = subs_.find(cookie);
        // The subscription ended while its cookie was in the queue.
        if (it == subs_.end())
            continue;
        Sub& s = it->second;
        // Cleared before the delivery, so an event that arrives while the sink runs queues the
        // cookie again.
        s.queued = false;
        kivsim::Event e = std::move(s.latest);
        s.inDelivery = true;
        s.deliverer = std::this_thread::get_id();
        std::shared_ptr<Sink> sink = s.sink;
        lk.unlock();
        (*sink)(e);
        sink.reset(); // the last reference when the sink unsubscribed itself
        lk.lock();
        // Looked up again, because the entry may have been erased while the lock was free; the
        // reference taken above must not be used any more.
        it = subs_.find(cookie);
        if (it != subs_.end())
            it->second.inDelivery = false;
        // Notified even if the entry is gone, because its absence also satisfies those who wait.
        idleCv_.notify_all();
    }
}

// ---------------------------------------------------------------------------------------
// Calls

bool Core::Call(const char* op, What what, const std::function<ClientMessage(uint32_t)>& make,
                ServerMessage* reply, bool* lost, Result* refusal, Completion done) {
    // Held by this call and by pending_, so whoever fills it in does not depend on which side lets
    // go first.
    std::shared_ptr<Waiter> w = std::make_shared<Waiter>();
    {
        std::unique_lock<std::mutex> lk(m_);
        // Only the very first call waits for a connection; later ones are told at once.
        cv_.wait_for(lk, std::chrono::milliseconds(s_.connectTimeoutMs + 1000),
                     [&] { return firstAttemptDone_ || link_ == Link::Closed; });
        // Also reached when the wait above timed out. Nothing has been registered yet, and the
        // completion is released without being called.
        if (link_ != Link::Up) {
            *refusal = NotConnected(op);
            return false;
        }
        uint32_t id = NextId();
        std::string bytes = EncodeClient(make(id));
        // Checked before the message is registered, so a refusal leaves no entry behind.
        if (bytes.size() >= kMaxFramePayload) {
            *refusal = Fail(kivsim::status::invalidArg,
                            std::string(op) + ": the request is larger than the protocol's " +
                                std::to_string(kMaxFramePayload) + "-byte frame");
            return false;
        }
        // Registered before sending, and under the lock that OnReply needs, so even an immediate
        // reply finds its entry.
        pending_[id] = Pending{what, w, std::move(done), 0};
        SendNow(bytes);
        // There is no time limit here. The wait ends with a reply, with LinkLost or with Shutdown,
        // each of which sets done.
        cv_.wait(lk, [&] { return w->done; });
    }
    w->unused = nullptr; // outside the lock
    *lost = w->lost;
    *reply = std::move(w->reply);
    return true;
}

// Sends nothing to the server: the given result goes through the completion thread, so this
// callback too comes from there and not from inside the call.
Result Core::PostResult(Result r, Completion done) {
    std::lock_guard<std::mutex> lk(m_);
    Complete(std::move(done), std::move(r));
    return {};
}

Result Core::Subscribe(const kivsim::SubscribeCall& call, Sink sink, uint32_t* cookie) {
    auto shared = std::make_shared<Sink>(std::move(sink));
    uint32_t k = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        // In the table before the server has it, so no event that follows its acceptance
        // at once is missed.
        do
            k = ++nextCookie_;
        while (k == 0 || subs_.count(k));
        Sub s;
        s.call = call;
        s.sink = shared;
        subs_.emplace(k, std::move(s));
    }
    ServerMessage reply;
    bool lost = false;
    Result refusal;
    // The server is given this client's own cookie, so its events can be looked up in subs_
    // directly.
    bool sent = Call(
        "Subscribe", What::Subscribe,
        [&](uint32_t id) {
            return ClientMessage{SubscribeReq{id, k, call}};
        },
        &reply, &lost, &refusal);
    const Reply* y = AsReply(reply);
    bool accepted = sent && !lost && y && y->kind == ReplyKind::Accepted;
    std::shared_ptr<Sink> gone;
    {
        std::unique_lock<std::mutex> lk(m_);
        auto it = subs_.find(k);
        if (accepted && it != subs_.end()) {
            // confirmed lets Rearm repeat the subscription after a reconnection; armed says it
            // already stands on this connection.
            it->second.confirmed = it->second.armed = true;
            *cookie = k;
            return {};
        }
        if (it != subs_.end()) {
            // An event may have come before the call failed. The sink must not be running any more
            // when the caller is told there is no subscription.
            idleCv_.wait(lk, [&] {
                auto i = subs_.find(k);
                return i == subs_.end() || !i->second.inDelivery;
            });
            it = subs_.find(k);
            if (it != subs_.end()) {
                // Taken out under the lock and released after it, since destroying the sink can
                // run the caller's code.
                gone = std::move(it->second.sink);
                subs_.erase(it);
            }
        }
    }
    gone.reset();
    if (!sent)
        return refusal;
    if (lost)
        return Aborted("Subscribe");
    if (y && y->kind == ReplyKind::Refusal)
        return y->result;
    return Fail(kivsim::status::fail, "Subscribe: the server answered something else");
}

// Ends the subscription here first and tells the server second. Once the local entry is gone no
// new delivery starts, whatever becomes of the message.
Result Core::Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid) {
    std::shared_ptr<Sink> gone;
    bool known = false;
    {
        std::unique_lock<std::mutex> lk(m_);
        auto it = subs_.find(cookie);
        // The controller has to match as well, so a cookie that belongs to another controller is
        // treated as unknown.
        if (it != subs_.end() && it->second.call.controller == controller) {
            known = true;
            // An event on its way from the event thread is waited for, unless this is it.
            idleCv_.wait(lk, [&] {
                auto i = subs_.find(cookie);
                return i == subs_.end() || !i->second.inDelivery ||
                       i->second.deliverer == std::this_thread::get_id();
            });
            // The wait let the lock go, so Shutdown or another caller may have removed the entry
            // already.
            it = subs_.find(cookie);
            if (it != subs_.end()) {
                gone = std::move(it->second.sink);
                subs_.erase(it);
            }
        } else if (link_ != Link::Up) {
            return Fail(kivsim::status::invalidArg,
                        "Unsubscribe: unknown cookie " + std::to_string(cookie));
        }
    }
    gone.reset();
    // The server ends it too (and counts the call); with the link down, it has ended with
    // the connection already.
    ServerMessage reply;
    bool lost = false;
    Result refusal;
    bool sent = Call(
        "Unsubscribe", What::Unsubscribe,
        [&](uint32_t id) {
            return ClientMessage{UnsubscribeReq{id, cookie, controller, cid}};
        },
        &reply, &lost, &refusal);
    // The subscription has ended here, so a refusal or a lost link on the way to the server does
    // not turn it into a failure.
    if (known)
        return {};
    if (!sent)
        return refusal;
    if (lost)
        return Aborted("Unsubscribe");
    const Reply* y = AsReply(reply);
    // For a cookie unknown here the server's word decides: a refusal is passed on, and another
    // reply counts as success.
    return y && y->kind == ReplyKind::Refusal ? y->result : Result{};
}

// ---------------------------------------------------------------------------------------
// The network thread

void Core::KickWrite() {
    // m_ is held by the caller. A write under way calls Write again when it ends, and one already
    // posted will find the new bytes, so neither case needs another post.
    if (writing_ || kicked_)
        return;
    kicked_ = true;
    asio::post(io_, [this] { Write(); });
}

void Core::Queue(const ClientMessage& m) {
    AppendFrames(&out_, EncodeClient(m));
    KickWrite();
}

// From the calling thread, when nothing else is being written: a request then costs no
// trip through the network thread. Where the system cannot, or the socket takes only part,
// the rest waits for the network thread as everything else does. The socket is not closed
// while `connected_` holds (the lock orders the two).
void Core::SendNow(const std::string& message) {
    std::string frames;
    AppendFrames(&frames, message);
    // Bytes already queued or being written must go first; sending past them would put this frame
    // in the middle of another.
    if (connected_ && !writing_ && out_.empty()) {
        long sent =
            platform::SendNow(uintptr_t(socket_.native_handle()), frames.data(), frames.size());
        if (sent == long(frames.size()))
            return;
        // Only the unsent tail is queued: of 100 bytes with 40 taken, 60 remain. A result of zero
        // or less leaves the whole frame, and the asynchronous write then reports any error.
        if (sent > 0)
            frames.erase(0, size_t(sent));
    }
    out_ += frames;
    KickWrite();
}

void Core::Write() {
    std::unique_lock<std::mutex> lk(m_);
    kicked_ = false;
    if (writing_ || !connected_ || out_.empty())
        return;
    wbuf_.clear();
    // async_write needs its buffer unchanged until it completes, so it gets wbuf_ while callers go
    // on appending to out_.
    wbuf_.swap(out_);
    writing_ = true;
    uint64_t gen = gen_;
    lk.unlock();
    asio::async_write(socket_, asio::buffer(wbuf_), [this, gen](asio::error_code ec, size_t) {
        std::unique_lock<std::mutex> lk(m_);
        // Cleared for an old connection too, as the next one could not write otherwise.
        writing_ = false;
        if (gen != gen_)
            lk.unlock(); // a connection that is gone; the next one may have bytes waiting
        else if (ec) {
            lk.unlock();
            LinkLost("sending failed: " + ec.message());
            return;
        } else {
            lastOut_ = Clock::now();
            lk.unlock();
        }
        // Sends what gathered during the write; the chain ends when out_ is empty.
        Write();
    });
}

void Core::Connect() {
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (link_ == Link::Closed)
            return;
        // A new number for this attempt: handlers left from the one before no longer match it and
        // return.
        gen = ++gen_;
        connected_ = false;
    }
    handshaking_ = true;
    // Drops a partial frame of the previous connection, which would garble the first message of
    // this one.
    reader_.Clear();
    // One timer covers the name lookup, the connection and the handshake; the Welcome message
    // cancels it.
    connectTimer_.expires_after(std::chrono::milliseconds(s_.connectTimeoutMs));
    connectTimer_.async_wait([this, gen](asio::error_code ec) {
        if (!ec && handshaking_ && gen == gen_)
            AttemptFailed("no answer within " + std::to_string(s_.connectTimeoutMs) + " ms");
    });
    resolver_.async_resolve(
        host_, std::to_string(port_),
        [this, gen](asio::error_code ec, tcp::resolver::results_type endpoints) {
            // The attempt was given up while the lookup ran, by the timer for instance, and has
            // been dealt with there.
            if (gen != gen_ || !handshaking_)
                return;
            if (ec) {
                AttemptFailed("cannot find " + host_ + ": " + ec.message());
                return;
            }
            asio::async_connect(socket_, endpoints,
                                [this, gen](asio::error_code ec, const tcp::endpoint&) {
                                    if (gen != gen_ || !handshaking_)
                                        return;
                                    if (ec) {
                                        AttemptFailed(ec.message());
                                        return;
                                    }
                                    asio::error_code ignored;
                                    // Small requests go out at once instead of being held back to
                                    // be joined with later ones.
                                    socket_.set_option(tcp::no_delay(true), ignored);
                                    {
                                        std::lock_guard<std::mutex> lk(m_);
                                        connected_ = true;
                                    }
                                    lastIn_ = lastOut_ = Clock::now();
                                    // The server speaks first, so the client sends nothing until
                                    // Hello has been read.
                                    Read(gen);
                                });
        });
}

void Core::AttemptFailed(const std::string& why) {
    handshaking_ = false;
    bool closed;
    {
        std::lock_guard<std::mutex> lk(m_);
        ++gen_;
        connected_ = false; // before the socket closes: no caller sends on it any more
        // What is left here belongs to this attempt's handshake and would make no sense on the
        // next connection.
        out_.clear();
        closed = link_ == Link::Closed;
        if (!closed) {
            link_ = Link::Down;
            downWhy_ = why;
            // A failed first attempt also ends the wait in Call, which then refuses with downWhy_.
            firstAttemptDone_ = true;
        }
    }
    CloseSocket();
    if (closed)
        return;
    cv_.notify_all();
    Retry();
}

void Core::Retry() {
    retry_.expires_after(std::chrono::milliseconds(backoffMs_));
    // The wait doubles with each failure up to kLastRetryMs. A completed handshake or the loss of
    // a working link sets it back to kFirstRetryMs.
    backoffMs_ = std::min(backoffMs_ * 2, kLastRetryMs);
    retry_.async_wait([this](asio::error_code ec) {
        if (!ec)
            Connect();
    });
}

void Core::LinkLost(const std::string& why) {
    // Before Welcome a broken connection is a failed attempt: no request can be in flight, and the
    // growing retry delay stays in force.
    if (handshaking_) {
        AttemptFailed(why);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        connected_ = false; // before the socket closes: no caller sends on it any more
        // With the link not up there is nothing in flight to end here and no retry to start, so
        // only the socket is closed.
        if (link_ != Link::Up) {
            CloseSocket();
            return;
        }
        CloseSocket();
        link_ = Link::Down;
        downWhy_ = lostWhy_ = why;
        ++gen_;
        // Requests whose bytes are dropped here are still in pending_ and are ended by the loop
        // below.
        out_.clear();
        // Everything in flight ends now, exactly once.
        for (auto& [id, p] : pending_) {
            // A Post's failure goes through its completion and not to its caller, whether or not
            // the server had accepted it. Re-arm entries have neither waiter nor completion and
            // just go.
            if (p.what == What::Post) {
                Complete(std::move(p.done), AbortedLocked("Request"));
                if (p.waiter) // not yet accepted: it is, as a request that may have run
                    p.waiter->reply = Reply{id, ReplyKind::Accepted, {}};
            } else if (p.waiter) {
                p.waiter->lost = true;
            }
            if (p.waiter)
                p.waiter->done = true;
        }
        pending_.clear();
        // The subscriptions stay in the table, and the confirmed ones are made again by Rearm
        // after the next handshake.
        for (auto& [cookie, sub] : subs_)
            sub.armed = false;
    }
    cv_.notify_all();
    backoffMs_ = kFirstRetryMs;
    Retry();
}

void Core::Read(uint64_t gen) {
    socket_.async_read_some(asio::buffer(rbuf_), [this, gen](asio::error_code ec, size_t n) {
        // This read belonged to a connection that has already been given up, so its error or bytes
        // say nothing about the present one.
        if (gen != gen_)
            return;
        if (ec) {
            LinkLost(ec == asio::error::eof ? "the server closed the connection" : ec.message());
            return;
        }
        // Any bytes count as a sign of life for Tick, not just Pong messages.
        lastIn_ = Clock::now();
        reader_.Feed(rbuf_.data(), n);
        std::string message;
        // One read may bring several messages or part of one; the reader keeps the part until more
        // comes.
        for (;;) {
            FrameReader::Status st = reader_.Next(&message);
            if (st == FrameReader::Status::NeedMore)
                break;
            if (st == FrameReader::Status::Error) {
                LinkLost("the server sent " + reader_.Why());
                return;
            }
            Handle(message);
            // Handling the message may have ended this connection; the rest of its bytes must then
            // not be looked at.
            if (gen != gen_)
                return;
        }
        // Started once the bytes are used up, because each read fills the same rbuf_.
        Read(gen);
    });
}

void Core::Handle(const std::string& bytes) {
    ServerMessage m;
    std::string why;
    if (!DecodeServer(bytes, &m, &why)) {
        LinkLost("the server sent " + why);
        return;
    }
    // Until Welcome has come, a message of any kind is judged by OnHandshake, so an early reply or
    // event counts as a breach.
    if (handshaking_) {
        OnHandshake(m);
        return;
    }
    // A Ping is answered with its own stamp. A Pong needs no work, since Read has already noted
    // the time of arrival.
    if (auto* p = std::get_if<Ping>(&m)) {
        std::lock_guard<std::mutex> lk(m_);
        Queue(Pong{p->stamp});
    } else if (std::holds_alternative<Pong>(m)) {
    } else if (auto* y = std::get_if<Reply>(&m)) {
        OnReply(y->id, std::move(m));
    } else if (auto* l = std::get_if<ControllerList>(&m)) {
        OnReply(l->id, std::move(m));
    } else if (auto* u = std::get_if<UnitList>(&m)) {
        OnReply(u->id, std::move(m));
    } else if (auto* c = std::get_if<Count>(&m)) {
        OnReply(c->id, std::move(m));
    } else if (auto* e = std::get_if<EventMsg>(&m)) {
        OnEvent(std::move(e->event));
    } else {
        LinkLost("the server sent a greeting in the middle of the conversation");
    }
}

// Runs twice in a good handshake: Hello is answered with Auth, then Welcome opens the link. Each
// other outcome ends the attempt, and AttemptFailed plans the next one.
void Core::OnHandshake(const ServerMessage& m) {
    if (auto* h = std::get_if<Hello>(&m)) {
        if (h->version != kProtocolVersion) {
            AttemptFailed("the server speaks protocol version " + std::to_string(h->version) +
                          ", this client version " + std::to_string(kProtocolVersion));
            return;
        }
        Auth a;
        if (!s_.token.empty()) {
            a.proof = Proof(s_.token, h->nonce);
            if (a.proof.empty()) {
                AttemptFailed("the token's proof cannot be computed");
                return;
            }
        } else if (h->tokenRequired) {
            // Sent anyway, so the server's log shows the refusal too.
        }
        // The server learns this client's timing, so it can apply the same intervals to the
        // connection.
        a.heartbeatMs = s_.heartbeatMs;
        a.linkTimeoutMs = s_.linkTimeoutMs;
        std::lock_guard<std::mutex> lk(m_);
        // Queued, not sent through Call, which refuses until the link is up.
        Queue(a);
        return;
    }
    if (auto* r = std::get_if<Refused>(&m)) {
        AttemptFailed("the server refused the handshake: " + r->reason);
        return;
    }
    if (!std::holds_alternative<Welcome>(m)) {
        AttemptFailed("the server did not follow the handshake");
        return;
    }
    handshaking_ = false;
    // A timer that has already expired does no harm either: its handler finds handshaking_ false.
    connectTimer_.cancel();
    backoffMs_ = kFirstRetryMs;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(m_);
        link_ = Link::Up;
        firstAttemptDone_ = true;
        gen = gen_;
        // Under the same lock that sets the link up, so the re-arm messages are in out_ before a
        // caller can send, and later requests line up behind them.
        Rearm();
    }
    cv_.notify_all();
    lastIn_ = Clock::now();
    // Starts the heartbeat for this connection; it stops by itself once gen_ moves on.
    Tick(gen);
}

// Lock held.
void Core::Rearm() {
    for (auto& [cookie, sub] : subs_) {
        // An unconfirmed entry belongs to a Subscribe that is still waiting for its own answer or
        // is about to remove it.
        if (!sub.confirmed || sub.armed)
            continue;
        uint32_t id = NextId();
        // No one waits for this reply; OnReply finds the subscription by its cookie.
        pending_[id] = Pending{What::Rearm, nullptr, nullptr, cookie};
        // A copy, so the announce flag does not change the call stored for later reconnections.
        kivsim::SubscribeCall call = sub.call;
        call.announce = true; // one event with the values as they are now
        Queue(SubscribeReq{id, cookie, call});
    }
}

void Core::OnReply(uint32_t id, ServerMessage m) {
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = pending_.find(id);
        if (it == pending_.end())
            return; // its caller is gone (the client is closing)
        Pending& p = it->second;
        const Reply* y = AsReply(m);
        if (p.what == What::Rearm) {
            auto s = subs_.find(p.cookie);
            // A unit that is gone from a restarted server takes no subscription; the
            // requests to it are refused with its address.
            if (s != subs_.end() && y && y->kind == ReplyKind::Accepted)
                s->second.armed = true;
            pending_.erase(it);
            return;
        }
        if (p.waiter && p.what == What::Post && y && y->kind == ReplyKind::Answer) {
            // Answered without being accepted first: accepted and done at once.
            Complete(std::move(p.done), y->result);
            p.waiter->reply = Reply{id, ReplyKind::Accepted, {}};
            p.waiter->done = true;
            pending_.erase(it);
        } else if (p.waiter) {
            // An accepted Post keeps its entry, because the Answer with the same id is still to
            // come. Each other first reply is also the last.
            bool accepted = p.what == What::Post && y && y->kind == ReplyKind::Accepted;
            // Given back through the waiter, so that it is released by Call and not here under the
            // lock.
            if (!accepted)
                p.waiter->unused = std::move(p.done);
            p.waiter->reply = std::move(m);
            p.waiter->done = true;
            // An entry without a waiter is how the next reply, or LinkLost, can tell that the Post
            // was already accepted.
            p.waiter.reset();
            if (!accepted)
                pending_.erase(it);
        } else if (y && y->kind == ReplyKind::Answer) {
            // The second reply to a Post: the request has run, and its result goes to the
            // completion thread.
            Complete(std::move(p.done), y->result);
            pending_.erase(it);
        }
    }
    // Callers share cv_, so they are all woken and each one checks its own waiter.
    cv_.notify_all();
}

void Core::OnEvent(kivsim::Event e) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = subs_.find(e.cookie);
    if (it == subs_.end())
        return; // ended meanwhile
    Sub& s = it->second;
    // A sink that is slower than the events gets the latest values once, as the embedded
    // simulator's do.
    s.latest = std::move(e);
    // Three events arriving during one delivery queue the cookie once and leave the third in
    // latest, so the sink is called once more, not three times.
    if (!s.queued) {
        s.queued = true;
        eventQueue_.push_back(it->first);
        eventCv_.notify_one();
    }
}

void Core::Tick(uint64_t gen) {
    if (gen != gen_)
        return;
    Clock::time_point now = Clock::now();
    auto since = [&](Clock::time_point t) {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
    };
    // Checked once per heartbeat. With a heartbeat of 1000 ms and a time-out of 3000 ms, silence
    // is noticed after a little over 3000 to about 4000 ms.
    if (since(lastIn_) > s_.linkTimeoutMs) {
        LinkLost("no word from the server for " + std::to_string(s_.linkTimeoutMs) + " ms");
        return;
    }
    // lastOut_ moves when an asynchronous write ends, not when SendNow sends directly, so a Ping
    // may go out although requests were just sent.
    if (since(lastOut_) >= s_.heartbeatMs) {
        std::lock_guard<std::mutex> lk(m_);
        // The stamp is the steady clock's reading in milliseconds. With a write under way no Ping
        // is added, as bytes are going out already.
        if (!writing_)
            Queue(Ping{since(Clock::time_point{})});
    }
    heartbeat_.expires_after(std::chrono::milliseconds(s_.heartbeatMs));
    heartbeat_.async_wait([this, gen](asio::error_code ec) {
        if (!ec)
            Tick(gen);
    });
}

// ---------------------------------------------------------------------------------------
// The back end

namespace {

class Client final : public kivsim::Backend {
public:
    explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Core cannot do this in its own destructor, which would not run while its callout threads
    // hold references to it.
    ~Client() override { core_->Shutdown(); }

    std::string Server() const override { return core_->Server(); }

    Result Connect(const std::string& url, std::string* controller) override {
        ServerMessage reply;
        Result r = Ask(
            "Connect",
            [&](uint32_t id) {
                return ClientMessage{ConnectReq{id, url}};
            },
            &reply);
        if (kivsim::Failed(r.status))
            return r;
        const Reply* y = AsReply(reply);
        if (!y || y->kind != ReplyKind::Answer)
            return Fail(kivsim::status::fail, "Connect: the server answered something else");
        // The server's answer carries the controller's name as its text; a caller that does not
        // want it passes null.
        if (controller)
            *controller = y->result.text;
        return r;
    }

    // The returned result says whether the request was taken, and *answer how it ran. The two are
    // kept apart because a request that failed while running was still accepted.
    Result Request(const kivsim::Call& call, Result* answer) override {
        ServerMessage reply;
        bool lost = false;
        Result refusal;
        if (!core_->Call(
                "Request", What::Request,
                [&](uint32_t id) {
                    return ClientMessage{RequestReq{id, false, call}};
                },
                &reply, &lost, &refusal))
            return refusal;
        // Reported as the answer and not as a refusal, because the server may have run the request
        // before the link went.
        if (lost) {
            *answer = core_->Aborted("Request");
            return {};
        }
        const Reply* y = AsReply(reply);
        // Accepted belongs to a Post; a waiting request must get its answer in the first reply.
        if (!y || y->kind == ReplyKind::Accepted)
            return Fail(kivsim::status::fail, "Request: the server answered something else");
        if (y->kind == ReplyKind::Refusal)
            return y->result;
        *answer = y->result;
        return {};
    }

    Result Post(const kivsim::Call& call, Completion done) override {
        ServerMessage reply;
        bool lost = false;
        Result refusal;
        if (!core_->Call(
                "Request", What::Post,
                [&](uint32_t id) {
                    return ClientMessage{RequestReq{id, true, call}};
                },
                &reply, &lost, &refusal, std::move(done)))
            return refusal;
        const Reply* y = AsReply(reply);
        // lost is not looked at: when the link goes, the completion gets the failure. On a refusal
        // the completion is released without being called.
        if (y && y->kind == ReplyKind::Refusal)
            return y->result;
        return {};
    }

    Result PostResult(Result result, Completion done) override {
        return core_->PostResult(std::move(result), std::move(done));
    }

    Result Subscribe(const kivsim::SubscribeCall& call, Sink sink, uint32_t* cookie) override {
        return core_->Subscribe(call, std::move(sink), cookie);
    }
    Result Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid) override {
        return core_->Unsubscribe(controller, cookie, cid);
    }

    Result Controllers(std::vector<kivsim::ControllerInfo>* out) override {
        ServerMessage reply;
        Result r = Control("GetController", ControlOp::ListControllers, {}, 0, &reply);
        // After a failure the reply holds no list, so *out keeps what it had.
        if (auto* l = std::get_if<ControllerList>(&reply))
            *out = std::move(l->controllers);
        return r;
    }
    Result Units(std::vector<kivsim::UnitInfo>* out) override {
        ServerMessage reply;
        Result r = Control("GetUnits", ControlOp::ListUnits, {}, 0, &reply);
        if (auto* l = std::get_if<UnitList>(&reply))
            *out = std::move(l->units);
        return r;
    }
    Result Describe(std::string* json) override {
        ServerMessage reply;
        Result r = Control("Describe", ControlOp::Describe, {}, 0, &reply);
        // Control has checked that a success holds an Answer, so AsReply cannot be null here.
        if (!kivsim::Failed(r.status))
            *json = AsReply(reply)->result.text;
        return r;
    }
    Result SetOnline(const std::string& controller, bool online) override {
        // The flag travels in the message's number field, as 1 or 0.
        return Control("SetControllerOnline", ControlOp::SetOnline, controller, online);
    }
    Result SetUnitError(const std::string& url, bool inError) override {
        return Control("SetUnitError", ControlOp::SetUnitError, url, inError);
    }
    Result SetLatency(const std::string& controller, uint32_t ms) override {
        return Control("SetLatency", ControlOp::SetLatency, controller, ms);
    }
    Result HoldEvents(bool hold) override {
        return Control("HoldEvents", ControlOp::HoldEvents, {}, hold);
    }
    Result RequestCount(uint32_t cid, uint64_t* count) override {
        ServerMessage reply;
        Result r = Control("GetRequestCount", ControlOp::RequestCount, {}, cid, &reply);
        if (auto* c = std::get_if<Count>(&reply))
            *count = c->value;
        return r;
    }
    Result Reset() override { return Control("Reset", ControlOp::Reset, {}, 0); }

private:
    // A call that is refused or succeeds (no request that runs): the link lost on the way
    // is a refusal too.
    Result Ask(const char* op, const std::function<ClientMessage(uint32_t)>& make,
               ServerMessage* reply) {
        bool lost = false;
        Result refusal;
        if (!core_->Call(op, What::Other, make, reply, &lost, &refusal))
            return refusal;
        if (lost)
            return core_->Aborted(op);
        // A refusal is turned into the result here; whether another reply has the right kind is
        // for the caller to check.
        const Reply* y = AsReply(*reply);
        if (y && y->kind == ReplyKind::Refusal)
            return y->result;
        return {};
    }
    Result Control(const char* op, ControlOp what, const std::string& name, uint32_t value,
                   ServerMessage* reply = nullptr) {
        ServerMessage ignored;
        // Commands without data pass no reply, but the reply's kind is still checked, so it needs
        // somewhere to go.
        ServerMessage* into = reply ? reply : &ignored;
        Result r = Ask(
            op,
            [&](uint32_t id) {
                return ClientMessage{ControlReq{id, what, name, value}};
            },
            into);
        if (kivsim::Failed(r.status))
            return r;
        bool shaped = false;
        // Each operation has one kind of reply that counts as success. Callers then read that kind
        // without handling a mismatch themselves.
        switch (what) {
        case ControlOp::ListControllers:
            shaped = std::holds_alternative<ControllerList>(*into);
            break;
        case ControlOp::ListUnits:
            shaped = std::holds_alternative<UnitList>(*into);
            break;
        case ControlOp::RequestCount:
            shaped = std::holds_alternative<Count>(*into);
            break;
        case ControlOp::Describe:
            shaped = AsReply(*into) && AsReply(*into)->kind == ReplyKind::Answer;
            break;
        default:
            shaped = AsReply(*into) && AsReply(*into)->kind == ReplyKind::Accepted;
            break;
        }
        return shaped ? r
                      : Fail(kivsim::status::fail,
                             std::string(op) + ": the server answered something else");
    }

    std::shared_ptr<Core> core_;
};

} // namespace

std::shared_ptr<kivsim::Backend> NewClient(const ClientSettings& settings,
                                           kivsim::Simulator::Hooks hooks, Result* failure) {
    std::string host, why;
    uint16_t port = 0;
    // Checked before the sockets are started, so a bad setting leaves nothing to undo.
    if (!ParseEndpoint(settings.server, &host, &port, &why)) {
        *failure = Fail(kivsim::status::invalidArg, why);
        return nullptr;
    }
    if (!platform::SocketsUp()) {
        *failure = Fail(kivsim::status::fail, "the system's sockets cannot be started");
        return nullptr;
    }
    // From here on the core's first member owns the started sockets and releases them when the
    // core is destroyed, a failed Start included.
    auto core = std::make_shared<Core>(settings, host, port, std::move(hooks));
    // Start waits for its threads to be created, not for a connection. An unreachable server
    // therefore still gives a client, and the first call reports the trouble.
    if (!core->Start(failure))
        return nullptr;
    return std::make_shared<Client>(std::move(core));
}

} // namespace kivnet
