// The simulated controller I/O system at run time: unit images and states, request
// execution, asynchronous requests on a worker thread, subscriptions with events from a
// delivery thread, and the faults a test or a demo sets. Standard C++ only; the COM layer
// wraps it.
//
// Callouts (completions and event sinks) are never made while the simulator's lock is
// held, so they may call the simulator again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KivSimSystem.h"

namespace kivsim {

// Statuses as the COM layer hands them on (HRESULT values).
namespace status {
constexpr int32_t ok = 0;
constexpr int32_t notImpl = int32_t(0x80004001);
constexpr int32_t pointer = int32_t(0x80004003);
constexpr int32_t abort = int32_t(0x80004004);
constexpr int32_t fail = int32_t(0x80004005);
constexpr int32_t outOfMemory = int32_t(0x8007000E);
constexpr int32_t invalidArg = int32_t(0x80070057);
constexpr int32_t fileNotFound = int32_t(0x80070002); // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr int32_t invalidData = int32_t(0x8007000D);  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
constexpr int32_t notReady = int32_t(0x80070015);     // HRESULT_FROM_WIN32(ERROR_NOT_READY)
constexpr int32_t timeout = int32_t(0x800705B4);      // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
} // namespace status

inline bool Failed(int32_t s) {
    return s < 0;
}

// An outcome: on success `text` is the answer, on failure the error text.
struct Result {
    int32_t status = status::ok;
    std::string text;
    bool operator==(const Result&) const = default;
};

// One request as the controller object receives it (texts in UTF-8).
struct Call {
    std::string controller; // the controller part the controller object was connected to
    std::string verb, url, category, args;
    uint32_t timeoutMs = 0; // 0: none
    uint32_t cid = 0;
    bool operator==(const Call&) const = default;
};

struct SubscribeCall {
    std::string controller;
    std::string url, category, args;
    uint32_t pollMs = 0;
    uint32_t userDef = 0;
    uint32_t cid = 0;
    bool withText = true; // false: events carry no data
    // One event with the current values right away, as a subscription re-armed after a
    // controller's return gets.
    bool announce = false;
    bool operator==(const SubscribeCall&) const = default;
};

struct Event {
    uint32_t cookie = 0;
    uint32_t userDef = 0;
    bool withText = true;
    std::string text;
    std::chrono::system_clock::time_point time;
    bool operator==(const Event&) const = default;
};

struct UnitInfo {
    std::string address, controller, bus, name;
    uint32_t inputBytes = 0, outputBytes = 0;
    Logical logical = Logical::Enabled;
    Physical physical = Physical::Running;
    bool inError = false;
    bool operator==(const UnitInfo&) const = default;
};

struct ControllerInfo {
    std::string name;
    bool online = true;
    uint32_t latencyMs = 0;
    std::vector<std::string> buses;
    bool operator==(const ControllerInfo&) const = default;
};

class Simulator {
public:
    using Completion = std::function<void(const Result&)>;
    using Sink = std::function<void(const Event&)>;

    // Work the host wants done around each thread of the simulator.
    struct Hooks {
        std::function<void()> reserve; // on the creating thread, before a thread starts
        std::function<void()> enter;   // first thing on the new thread
        std::function<void()> leave;   // on the thread, after its work
        std::function<void()> release; // the thread's very last action; balances reserve
    };

    explicit Simulator(SystemDesc system, Hooks hooks = {});
    // Idle(), then the system goes.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Checks that `url` is a unit address on an existing, online controller whose unit
    // exists; on success `controller` receives the controller part ("/c1").
    Result Connect(const std::string& url, std::string* controller);

    // A synchronous request. A failed return is a refusal (nothing ran); otherwise the
    // request ran (or timed out) and `answer` holds its outcome.
    Result Request(const Call& call, Result* answer);
    // A request that needs no waiting (its controller has no latency) is run at once, as
    // Request runs it, and true is answered; otherwise false, and nothing was done or
    // counted. For a server, which cannot let one client's request wait on its thread.
    bool RequestNow(const Call& call, Result* refusal, Result* answer);
    // An asynchronous request: a failed return is a refusal and `done` is never called;
    // otherwise `done` is called exactly once, on the worker thread (or by Cancel). The
    // group names whose request it is, for Cancel.
    Result Post(const Call& call, Completion done, uint64_t group = 0);
    // Completes `done` with `result` on the worker thread, in order with posted requests.
    Result PostResult(Result result, Completion done);

    // The group names whose subscription it is, for Cancel.
    Result Subscribe(const SubscribeCall& call, Sink sink, uint32_t* cookie, uint64_t group = 0);
    // When it returns, the sink gets no further event (it waits for one being delivered on
    // another thread).
    Result Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid);

    // Completes the group's accepted requests that have not run with E_ABORT, on the
    // calling thread, and ends its subscriptions: a server's client went away. Neither is
    // counted as a request.
    void Cancel(uint64_t group);

    // Completes every accepted request (those not yet due are cancelled with E_ABORT),
    // ends every subscription (releasing the sinks) and stops the threads, but keeps the
    // system with its values and faults: the threads start again on the next use. Called
    // on one of the simulator's own threads (a callout released the last user), that
    // thread finishes on its own.
    void Idle();

    // Control. A controller is named "c1", "/c1" or by any address on it.
    std::vector<ControllerInfo> Controllers() const;
    std::vector<UnitInfo> Units() const;
    SystemDesc Snapshot() const;
    Result SetOnline(const std::string& controller, bool online);
    Result SetUnitError(const std::string& url, bool inError);
    Result SetLatency(const std::string& controller, uint32_t ms);
    // While held, events are kept back; changes meanwhile give one event per subscription.
    void HoldEvents(bool hold);
    // Requests (of every kind, refused ones included) received with this client id.
    uint64_t RequestCount(uint32_t cid) const;
    // Back to the system description: images, states, faults and latencies as they were
    // described, events no longer held, request counts zero. Subscriptions and accepted
    // requests stay; a subscription whose unit changed gets one event.
    void Reset();
    // Threads started and not yet finished.
    int ThreadsRunning() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The controller part of an address: from its start up to, not including, the second "/".
std::string ControllerPart(const std::string& url);

} // namespace kivsim
