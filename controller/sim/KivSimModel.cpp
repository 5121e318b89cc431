/*
 * Simulates controllers with buses and I/O units in memory, and runs requests and change events
 * against them. A request is parsed into an operation on a unit index, then executed either on the
 * caller's thread or as a job on a worker thread. Changes mark the matching subscriptions dirty,
 * and a delivery thread turns each dirty one into a single event with the values of that moment.
 * One mutex guards this state; callbacks run, and their captured objects are released, outside it.
 * Both threads start on first need and end when Idle() moves on to a new generation.
 */
#include "KivSimModel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kivsim {

using Clock = std::chrono::steady_clock;

namespace {

enum class Op {
    SetState,
    GetProp,
    GetCfg,
    GetConfig,
    GetInputs,
    GetOutputs,
    SetInputs,
    SetOutputs
};

// A checked request. `unit` is an index into Core::units, and it stays valid across Reset(), which
// reloads the same description in the same order. Of state, confType, read and write, only the one
// belonging to `op` is filled in.
struct Parsed {
    Op op = Op::GetProp;
    size_t unit = 0;
    Logical state = Logical::Enabled;
    int confType = 1;
    ReadArgs read;
    WriteArgs write;
};

struct UnitState {
    std::string address, bus;
    size_t controller = 0;
    UnitDesc desc; // bytes hold the current values
    // The two Cc counters go up by one per write that changes something, while bitChanges grows by
    // the number of bits flipped. A write that flips four input bits adds 1 to inputCc and 4 to
    // bitChanges.
    uint32_t inputCc = 0, outputCc = 0;
    uint32_t bitChanges = 0;

    // The order of the tests is the precedence: a disabled unit reads as Deactivated even when it
    // is unconnected or in error, and an unconnected one hides its error. Setting an error on a
    // disabled unit therefore changes nothing a client can see.
    Physical physical() const {
        if (desc.logical == Logical::Disabled)
            return Physical::Deactivated;
        if (desc.condition == Physical::Unconnected)
            return Physical::Unconnected;
        if (desc.inError)
            return Physical::Error;
        return desc.condition;
    }
};

struct ControllerState {
    std::string name; // without the leading "/"
    bool online = true;
    uint32_t latencyMs = 0;
    std::vector<std::string> buses;
};

// A completion waiting for the worker. `due` is when the latency has passed, `deadline` when the
// client's timeout ends, and `seq` keeps jobs of equal time in the order they were posted. With
// `preset` the result is already known and `req` is not used.
struct Job {
    Clock::time_point due;
    std::optional<Clock::time_point> deadline;
    uint64_t seq = 0;
    uint64_t epoch = 0; // the worker generation that runs it
    uint64_t group = 0;
    uint32_t timeoutMs = 0;
    bool preset = false;
    Result result;
    Parsed req;
    Simulator::Completion done;

    // The moment the job completes, one way or the other. With a latency of 500 ms and a timeout
    // of 200 ms that is after 200 ms, as a timeout.
    Clock::time_point when() const { return deadline && *deadline < due ? *deadline : due; }
};

// A subscription. `dirty` says that an event is owed, not how many changes there were, so changes
// between two deliveries merge. The sink is shared because a delivery in progress must keep it
// alive after the subscription has been erased.
struct Sub {
    size_t unit = 0;
    bool withCount = false;
    bool withText = true;
    uint32_t pollMs = 0;
    uint32_t userDef = 0;
    std::shared_ptr<Simulator::Sink> sink;
    bool dirty = false;
    Clock::time_point nextDue;
    bool inDelivery = false;
    std::thread::id deliverer;
    uint64_t group = 0;
};

// Each failure text gets "; " at its end, so callers pass the text without it.
Result Fail(int32_t s, std::string text) {
    return Result{s, std::move(text) + "; "};
}

// Bits in which two bytes differ.
int Popcount(uint8_t v) {
    int n = 0;
    // Each pass clears the lowest set bit, so the number of passes is the number of ones: 0x0B
    // becomes 0x0A, 0x08 and 0, which gives 3.
    for (; v; v &= uint8_t(v - 1))
        ++n;
    return n;
}

std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

} // namespace

// Keeps the leading slash, which is why the search starts at index 1:
// "/PLC1/IOSYSTEM/IOBUSES/Bus1/Unit1" gives "/PLC1". Text without a second slash comes back whole.
std::string ControllerPart(const std::string& url) {
    size_t second = url.find('/', 1);
    return second == std::string::npos ? url : url.substr(0, second);
}

// The state shared by the simulator and its threads. The threads hold it by shared_ptr, so one
// that was detached by Idle() can finish its loop after the Simulator is gone.
struct Simulator::Core {
    mutable std::mutex m;
    // workCv wakes the worker for new jobs, deliveryCv the delivery thread for dirty
    // subscriptions, and idleCv an Unsubscribe() that waits for a sink call to end.
    std::condition_variable workCv, deliveryCv, idleCv;
    // Each Idle() starts a new generation: the threads of an older one finish the work of
    // their own generation and end, while new work goes to new threads.
    uint64_t epoch = 0;
    bool held = false;
    Hooks hooks;
    std::thread worker, delivery;
    // Atomic because ThreadsRunning() reads it, and a finishing thread lowers it, without the
    // lock.
    std::atomic<int> threads{0};

    SystemDesc described; // what Reset() goes back to
    std::vector<ControllerState> controllers;
    std::vector<UnitState> units;
    std::unordered_map<std::string, size_t> byAddress;

    // In no particular order: the worker searches for the earliest job, and Cancel() may shuffle
    // the rest.
    std::vector<Job> jobs;
    uint64_t seq = 0;
    std::map<uint32_t, Sub> subs;
    uint32_t nextCookie = 1;
    std::map<uint32_t, uint64_t> stats;

    // Builds the run-time state from the description. Lock held (or not yet shared).
    void Load(const SystemDesc& system) {
        // Subscriptions and queued jobs refer to units by index, so once there are any, only a
        // description with the same units in the same order may be loaded. Reset() meets this by
        // reusing `described`.
        controllers.clear();
        units.clear();
        byAddress.clear();
        for (const ControllerDesc& cd : system.controllers) {
            ControllerState cs;
            cs.name = cd.name;
            cs.online = cd.online;
            cs.latencyMs = cd.latencyMs;
            for (const BusDesc& b : cd.buses) {
                cs.buses.push_back(b.name);
                for (const UnitDesc& ud : b.units) {
                    UnitState u;
                    u.address = UnitAddress(cd.name, b.name, ud.name);
                    u.bus = b.name;
                    // The index this controller will get, since it is appended only after its
                    // units.
                    u.controller = controllers.size();
                    u.desc = ud;
                    // emplace() keeps an existing entry, so if an address occurs twice, lookups
                    // find the first unit.
                    byAddress.emplace(u.address, units.size());
                    units.push_back(std::move(u));
                }
            }
            controllers.push_back(std::move(cs));
        }
    }

    // --- lookups (lock held) ---

    std::optional<size_t> FindController(const std::string& name) const {
        // Accepts the stored form "PLC1" as well as "/PLC1" or a whole unit address, which is cut
        // down to its controller.
        std::string n = name;
        if (!n.empty() && n[0] == '/')
            n = ControllerPart(n).substr(1);
        for (size_t i = 0; i < controllers.size(); ++i)
            if (controllers[i].name == n)
                return i;
        return std::nullopt;
    }

    std::optional<size_t> FindUnit(const std::string& url) const {
        auto it = byAddress.find(url);
        if (it == byAddress.end())
            return std::nullopt;
        return it->second;
    }

    // Address, controller and unit checks shared by requests and subscriptions.
    bool CheckTarget(const char* what, const std::string& controller, const std::string& url,
                     size_t* unit, Result* refusal) const {
        // `controller` has to come with its leading slash here, since it is compared with the
        // address part as it stands. `*unit` is written only when every check has passed.
        if (ControllerPart(url) != controller) {
            *refusal = Fail(status::invalidArg, std::string(what) + ": address " + Quote(url) +
                                                    " is not on controller " + controller);
            return false;
        }
        std::optional<size_t> c = FindController(controller);
        if (!c) {
            *refusal = Fail(status::invalidArg, std::string(what) + ": no controller " +
                                                    controller + " for " + Quote(url));
            return false;
        }
        if (!controllers[*c].online) {
            *refusal = Fail(status::invalidArg,
                            std::string(what) + ": controller " + controller + " is offline");
            return false;
        }
        std::optional<size_t> u = FindUnit(url);
        if (!u) {
            *refusal = Fail(status::invalidArg, std::string(what) + ": no unit at " + Quote(url));
            return false;
        }
        *unit = *u;
        return true;
    }

    // Turns the request's text into an operation before anything is queued or run, so a malformed
    // request is refused outright and never reaches Execute(). Needs the lock, because the target
    // check reads the unit tables.
    bool Parse(const Call& call, Parsed* p, Result* refusal) const {
        if (!CheckTarget("Request", call.controller, call.url, &p->unit, refusal))
            return false;
        const std::string& v = call.verb;
        const std::string& c = call.category;
        std::string why;
        bool argsOk = true;
        if (v == "Set" && c == "State") {
            p->op = Op::SetState;
            auto s = ParseStateArgs(call.args, &why);
            argsOk = bool(s);
            if (s)
                p->state = *s;
        } else if (v == "Get" && (c == "Prop" || c == "Cfg")) {
            p->op = c == "Prop" ? Op::GetProp : Op::GetCfg;
            // Blank argument text counts as none; anything else is refused.
            argsOk = call.args.find_first_not_of(" \t\r\n") == std::string::npos;
            if (!argsOk)
                why = "no argument text expected";
        } else if (v == "Get" && c == "Config") {
            p->op = Op::GetConfig;
            auto t = ParseConfTypeArgs(call.args, &why);
            argsOk = bool(t);
            if (t)
                p->confType = *t;
        } else if (v == "Get" && (c == "InputData" || c == "OutputData")) {
            p->op = c == "InputData" ? Op::GetInputs : Op::GetOutputs;
            auto r = ParseReadArgs(call.args, &why);
            argsOk = bool(r);
            if (r)
                p->read = *r;
        } else if (v == "Set" && (c == "InputData" || c == "OutputData")) {
            p->op = c == "InputData" ? Op::SetInputs : Op::SetOutputs;
            auto w = ParseWriteArgs(call.args, &why);
            argsOk = bool(w);
            if (w)
                p->write = *w;
        } else {
            *refusal =
                Fail(status::invalidArg, "Request: unknown request " + Quote(v) + " " + Quote(c));
            return false;
        }
        if (!argsOk) {
            *refusal =
                Fail(status::invalidArg, "Request: " + Quote(v) + " " + Quote(c) +
                                             " with arguments " + Quote(call.args) + ": " + why);
            return false;
        }
        return true;
    }

    // --- changes (lock held) ---

    void Changed(size_t unit, bool state, bool values) {
        // A state change concerns every subscription of the unit, a value change only those whose
        // text carries the bit count. The thread is woken only if a subscription was marked.
        bool any = false;
        for (auto& [cookie, s] : subs)
            if (s.unit == unit && (state || (values && s.withCount))) {
                s.dirty = true;
                any = true;
            }
        if (any)
            deliveryCv.notify_all();
    }

    // Carries out a parsed request with the lock held. The online check is repeated because the
    // controller may have gone offline while the request waited out its latency; Parse() saw only
    // the earlier moment.
    Result Execute(const Parsed& p) {
        UnitState& u = units[p.unit];
        const ControllerState& c = controllers[u.controller];
        if (!c.online)
            return Fail(status::invalidArg, "Request: controller /" + c.name + " is offline");
        switch (p.op) {
        case Op::SetState: {
            Logical oldL = u.desc.logical;
            Physical oldP = u.physical();
            u.desc.logical = p.state;
            // Setting the state a unit already has succeeds without an event.
            if (oldL != u.desc.logical || oldP != u.physical())
                Changed(p.unit, true, false);
            return Result{status::ok, {}};
        }
        case Op::GetProp:
            return Result{status::ok, FormatValue(u.desc.logical, u.physical(), u.bitChanges)};
        case Op::GetCfg:
            return Result{status::ok, u.desc.runTimeConfig};
        case Op::GetConfig:
            return Result{status::ok, UnitConfig(u.address, u.desc, p.confType)};
        case Op::GetInputs:
        case Op::GetOutputs: {
            bool in = p.op == Op::GetInputs;
            const ImageDesc& img = in ? u.desc.inputs : u.desc.outputs;
            size_t size = img.bytes.size();
            // A mark equal to the size is allowed and yields no elements, so a client that has
            // read to the end can ask again without an error. Only a mark past the end is refused.
            if (p.read.mark > size)
                return Fail(status::invalidArg,
                            std::string(in ? "Get InputData" : "Get OutputData") + ": mark " +
                                std::to_string(p.read.mark) + " is beyond the " +
                                std::to_string(size) + (in ? " input" : " output") + " bytes of " +
                                u.address);
            size_t rest = size - p.read.mark;
            // A count of zero or less means everything from the mark on. For 10 bytes, mark 4 and
            // count 3, rest is 6 and n is 3; the next mark is then 7, and the end flag stays false
            // because 7 is not 10.
            size_t n = p.read.count <= 0 ? rest : std::min<size_t>(rest, size_t(p.read.count));
            std::vector<Element> e(n);
            for (size_t i = 0; i < n; ++i)
                e[i] = Element{img.mask[p.read.mark + i], img.bytes[p.read.mark + i]};
            uint32_t next = uint32_t(p.read.mark + n);
            return Result{status::ok,
                          FormatData(next == size, next, in ? u.inputCc : u.outputCc, e.data(), n)};
        }
        case Op::SetInputs:
        case Op::SetOutputs: {
            bool in = p.op == Op::SetInputs;
            const char* name = in ? "Set InputData" : "Set OutputData";
            ImageDesc& img = in ? u.desc.inputs : u.desc.outputs;
            size_t size = img.bytes.size();
            // Unlike a read, a write at exactly the size is refused, since it would have no byte
            // to change.
            if (p.write.start >= size)
                return Fail(status::invalidArg,
                            std::string(name) + ": start byte " + std::to_string(p.write.start) +
                                " is beyond the " + std::to_string(size) +
                                (in ? " input" : " output") + " bytes of " + u.address);
            if (u.desc.inError)
                return Fail(status::notReady, std::string(name) + ": unit " + u.address +
                                                  " is in error and refuses the change");
            int changedBits = 0;
            // Mask and data hold up to four bytes, the lowest one meant for the start byte. Bytes
            // past the end of the image are dropped without an error: with 8 bytes and start 6,
            // only the low 16 bits are used.
            for (size_t i = 0; i < 4 && p.write.start + i < size; ++i) {
                size_t b = p.write.start + i;
                // Bits that carry no signal are not there to be written.
                uint8_t m = uint8_t(p.write.mask >> (8 * i)) & img.mask[b];
                uint8_t d = uint8_t(p.write.data >> (8 * i));
                // Bits outside the mask keep their old value. With old byte 0xF0, mask 0x3C and
                // data 0x0F the result is 0xC0 | 0x0C = 0xCC, which differs from the old byte in
                // four bits.
                uint8_t nb = uint8_t((img.bytes[b] & ~m) | (d & m));
                changedBits += Popcount(uint8_t(nb ^ img.bytes[b]));
                img.bytes[b] = nb;
            }
            // Rewriting the same values moves no counter and causes no event, so the counters tell
            // real changes only.
            if (changedBits) {
                (in ? u.inputCc : u.outputCc) += 1;
                u.bitChanges += uint32_t(changedBits);
                Changed(p.unit, false, true);
            }
            return Result{status::ok, {}};
        }
        }
        return Fail(status::fail, "Request: not handled");
    }

    // Reads the current values, not those at the time of the change. Reset() also uses it to find
    // out which subscribers would see a difference.
    std::string EventText(const Sub& s) const {
        const UnitState& u = units[s.unit];
        return s.withCount ? FormatValue(u.desc.logical, u.physical(), u.bitChanges)
                           : FormatValue(u.desc.logical, u.physical());
    }

    // --- threads ---

    // Starts a thread running `body` unless it runs already. Lock held.
    bool Start(std::thread& t, void (*body)(std::shared_ptr<Core>, uint64_t),
               const std::shared_ptr<Core>& self, Result* failure) {
        // The handle stays joinable until Idle() moves it away, so there is at most one worker and
        // one delivery thread per generation.
        if (t.joinable())
            return true;
        // The reserve hook runs before the thread exists and is balanced by one release: below if
        // the start fails, otherwise at the end of Run().
        if (hooks.reserve)
            hooks.reserve();
        try {
            // Counted before the start, because the new thread lowers the count itself when it
            // ends.
            ++threads;
            t = std::thread(body, self, epoch);
        } catch (const std::exception&) {
            --threads;
            if (hooks.release)
                hooks.release();
            *failure = Fail(status::outOfMemory, "the simulator cannot start a thread");
            return false;
        }
        return true;
    }

    static void Run(std::shared_ptr<Core> core, void (Core::*loop)(uint64_t), uint64_t epoch) {
        // The hooks are copied since leave and release are called after this thread has given up
        // its hold on the core. Dropping the core before leave() means that whatever is destroyed
        // with it still goes between enter and leave.
        Hooks hooks = core->hooks;
        if (hooks.enter)
            hooks.enter();
        ((*core).*loop)(epoch);
        --core->threads;
        core.reset(); // the last owner may be this thread; the sinks go with it
        if (hooks.leave)
            hooks.leave();
        if (hooks.release)
            hooks.release();
    }
    static void WorkerMain(std::shared_ptr<Core> core, uint64_t epoch) {
        Run(std::move(core), &Core::WorkLoop, epoch);
    }
    static void DeliveryMain(std::shared_ptr<Core> core, uint64_t epoch) {
        Run(std::move(core), &Core::DeliveryLoop, epoch);
    }

    // Completes the jobs of generation `mine`, earliest first. Once Idle() has raised the epoch it
    // stops waiting, empties its own queue and returns, so an accepted job is still completed
    // during shutdown. Jobs of a newer generation are left to that generation's worker.
    void WorkLoop(uint64_t mine) {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            bool stopping = epoch != mine;
            auto it = jobs.end();
            for (auto j = jobs.begin(); j != jobs.end(); ++j)
                if (j->epoch == mine && (it == jobs.end() || j->when() < it->when() ||
                                         (j->when() == it->when() && j->seq < it->seq)))
                    it = j;
            if (it == jobs.end()) {
                if (stopping)
                    return;
                // After a wait the loop starts over and searches again, as an earlier job may have
                // arrived or the generation may have ended.
                workCv.wait(lk);
                continue;
            }
            Clock::time_point now = Clock::now();
            Clock::time_point when = it->when();
            if (when > now && !stopping) {
                workCv.wait_until(lk, when);
                continue;
            }
            Job job = std::move(*it);
            jobs.erase(it);
            Result r;
            try {
                // The order matters. A preset result is handed over even during shutdown; `when >
                // now` can only be true here when stopping, so it marks a job cut short. A
                // deadline equal to the due time does not count as a timeout, which matches
                // Request().
                if (job.preset) {
                    r = std::move(job.result);
                } else if (when > now) {
                    r = Fail(status::abort, "Request cancelled: the controller was released");
                } else if (job.deadline && *job.deadline < job.due) {
                    r = Fail(status::timeout,
                             "Request timed out after " + std::to_string(job.timeoutMs) + " ms");
                } else {
                    r = Execute(job.req);
                }
            } catch (const std::bad_alloc&) {
                // An empty text needs no allocation, so this result can be made when memory has
                // run out, and the completion is still called.
                r = Result{status::outOfMemory, {}};
            }
            // The completion may call back into the simulator, even Post() or Idle(), which would
            // deadlock with the lock held.
            lk.unlock();
            job.done(r);
            job.done = nullptr; // the callback's reference goes outside the lock too
            lk.lock();
        }
    }

    void DeliveryLoop(uint64_t mine) {
        std::unique_lock<std::mutex> lk(m);
        while (epoch == mine) {
            Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> soonest;
            Sub* ready = nullptr;
            uint32_t cookie = 0;
            if (!held) {
                for (auto& [k, s] : subs) {
                    // A subscription skipped here because its controller is offline stays dirty;
                    // SetOnline() wakes this thread when the controller returns.
                    if (!s.dirty || !controllers[units[s.unit].controller].online)
                        continue;
                    if (s.nextDue <= now) {
                        // Among the overdue ones the longest waiting goes first, so a unit that
                        // changes constantly cannot starve the others.
                        if (!ready || s.nextDue < ready->nextDue) {
                            ready = &s;
                            cookie = k;
                        }
                    } else if (!soonest || s.nextDue < *soonest) {
                        soonest = s.nextDue;
                    }
                }
            }
            if (!ready) {
                if (soonest)
                    deliveryCv.wait_until(lk, *soonest);
                else
                    deliveryCv.wait(lk);
                continue;
            }
            Event e;
            std::shared_ptr<Sink> sink;
            try {
                e.cookie = cookie;
                e.userDef = ready->userDef;
                e.withText = ready->withText;
                if (e.withText)
                    e.text = EventText(*ready);
                e.time = std::chrono::system_clock::now();
                sink = ready->sink;
            } catch (const std::bad_alloc&) {
                continue; // stays dirty; tried again
            }
            // Cleared before the sink runs, so a change during the call marks the subscription
            // again and leads to another event instead of being lost.
            ready->dirty = false;
            // Sets the shortest gap between events. With pollMs 100 and a delivery at 1000 ms,
            // changes at 1020 and 1050 ms come as one event at 1100 ms.
            ready->nextDue = now + std::chrono::milliseconds(ready->pollMs);
            ready->inDelivery = true;
            ready->deliverer = std::this_thread::get_id();
            lk.unlock();
            (*sink)(e);
            sink.reset(); // the last reference when the sink unsubscribed itself
            lk.lock();
            // Looked up again by cookie because the subscription may have been erased while the
            // lock was open, which leaves `ready` dangling.
            auto it = subs.find(cookie);
            if (it != subs.end())
                it->second.inDelivery = false;
            idleCv.notify_all();
        }
    }
};

Simulator::Simulator(SystemDesc system, Hooks hooks) : core_(std::make_shared<Core>()) {
    // The hooks are set once here, before a thread can exist, so Run() may copy them without the
    // lock.
    core_->hooks = std::move(hooks);
    core_->Load(system);
    core_->described = std::move(system);
}

Simulator::~Simulator() {
    Idle();
}

// Ends the current generation but keeps values, queued jobs and counters. Taking the thread
// handles under the lock lets a later Post() or Subscribe() start new threads at once. The old
// worker still completes its queued jobs, and joining it waits for that.
void Simulator::Idle() {
    std::thread worker, delivery;
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard<std::mutex> lk(core_->m);
        ++core_->epoch;
        worker = std::move(core_->worker);
        delivery = std::move(core_->delivery);
        for (auto& [cookie, s] : core_->subs)
            sinks.push_back(std::move(s.sink));
        core_->subs.clear();
    }
    core_->workCv.notify_all();
    core_->deliveryCv.notify_all();
    core_->idleCv.notify_all();
    sinks.clear(); // outside the lock: a sink's release may call back
    for (std::thread* t : {&worker, &delivery}) {
        if (!t->joinable())
            continue;
        // When called from a completion or sink, the thread would be joining itself. It is
        // detached instead and ends by itself once the callback returns and it sees the new epoch.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
}

// Drops what a departed client left behind. A job the worker has already taken is no longer in the
// queue and completes normally; the others complete here, on the calling thread, with an abort
// result.
void Simulator::Cancel(uint64_t group) {
    std::vector<Job> gone;
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard<std::mutex> lk(core_->m);
        // Preset results are kept whatever their group. partition() may reorder the jobs, which is
        // harmless because the worker goes by time and `seq`.
        auto keep = std::partition(core_->jobs.begin(), core_->jobs.end(),
                                   [&](const Job& j) { return j.group != group || j.preset; });
        std::move(keep, core_->jobs.end(), std::back_inserter(gone));
        core_->jobs.erase(keep, core_->jobs.end());
        // A sink being called holds its own reference; it is only not called again.
        for (auto it = core_->subs.begin(); it != core_->subs.end();) {
            if (it->second.group == group) {
                sinks.push_back(std::move(it->second.sink));
                it = core_->subs.erase(it);
            } else {
                ++it;
            }
        }
    }
    sinks.clear(); // outside the lock
    for (Job& j : gone) {
        j.done(Fail(status::abort, "Request cancelled: its client went away"));
        j.done = nullptr;
    }
}

// Only checks that the address names a reachable unit; it keeps no connection state and does not
// count as a request.
Result Simulator::Connect(const std::string& url, std::string* controller) {
    // The address form: /controller/IOSYSTEM/IOBUSES/bus/unit.
    size_t slashes = std::count(url.begin(), url.end(), '/');
    size_t second = url.find('/', 1);
    // Five slashes and the fixed middle part, 17 characters long, make up the form:
    // "/PLC1/IOSYSTEM/IOBUSES/Bus1/Unit1" passes, while an address without the unit has four
    // slashes and is refused.
    if (url.empty() || url[0] != '/' || slashes != 5 || second == std::string::npos ||
        url.compare(second + 1, 17, "IOSYSTEM/IOBUSES/") != 0)
        return Fail(status::invalidArg, "Connect: " + Quote(url) + " is not a unit address");
    std::string part = ControllerPart(url);
    std::lock_guard<std::mutex> lk(core_->m);
    std::optional<size_t> c = core_->FindController(part);
    if (!c)
        return Fail(status::invalidArg, "Connect: no controller " + part);
    if (!core_->controllers[*c].online)
        return Fail(status::invalidArg, "Connect: controller " + part + " is offline");
    if (!core_->FindUnit(url))
        return Fail(status::invalidArg, "Connect: no unit at " + Quote(url));
    if (controller)
        *controller = part;
    return Result{};
}

// Runs the request on the calling thread. The returned Result says whether it was accepted; the
// outcome, including a timeout, goes to `*answer`, which is left alone on a refusal. The latency
// is slept through without the lock, so other callers are not held up.
Result Simulator::Request(const Call& call, Result* answer) {
    Parsed p;
    Result refusal;
    uint32_t latency = 0;
    {
        std::lock_guard<std::mutex> lk(core_->m);
        ++core_->stats[call.cid];
        if (!core_->Parse(call, &p, &refusal))
            return refusal;
        latency = core_->controllers[core_->units[p.unit].controller].latencyMs;
    }
    // The timeout would strike first, so the request is never executed. A timeout of 0 means none,
    // and a latency equal to the timeout still runs.
    if (call.timeoutMs && latency > call.timeoutMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(call.timeoutMs));
        *answer = Fail(status::timeout,
                       "Request timed out after " + std::to_string(call.timeoutMs) + " ms");
        return Result{};
    }
    if (latency)
        std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    std::lock_guard<std::mutex> lk(core_->m);
    *answer = core_->Execute(p);
    return Result{};
}

// Answers at once or not at all, and never sleeps. False means that the controller has a latency
// and nothing was done; true means the request is settled, either refused in `*refusal` or
// answered in `*answer`.
bool Simulator::RequestNow(const Call& call, Result* refusal, Result* answer) {
    Parsed p;
    std::lock_guard<std::mutex> lk(core_->m);
    *refusal = Result{};
    if (!core_->Parse(call, &p, refusal)) {
        ++core_->stats[call.cid];
        return true;
    }
    // Leaves before counting, so a request then sent through Request() or Post() is counted once.
    if (core_->controllers[core_->units[p.unit].controller].latencyMs)
        return false;
    ++core_->stats[call.cid];
    *answer = core_->Execute(p);
    return true;
}

Result Simulator::Post(const Call& call, Completion done, uint64_t group) {
    Job job;
    Result refusal;
    {
        std::lock_guard<std::mutex> lk(core_->m);
        ++core_->stats[call.cid];
        if (!core_->Parse(call, &job.req, &refusal))
            return refusal;
        // Started before the job is queued: if no thread can be had, the call is refused and
        // `done` is never called.
        if (!core_->Start(core_->worker, &Core::WorkerMain, core_, &refusal))
            return refusal;
        Clock::time_point now = Clock::now();
        // The latency is fixed at this moment; a later SetLatency() does not move jobs already
        // queued.
        job.due = now + std::chrono::milliseconds(
                            core_->controllers[core_->units[job.req.unit].controller].latencyMs);
        if (call.timeoutMs)
            job.deadline = now + std::chrono::milliseconds(call.timeoutMs);
        job.timeoutMs = call.timeoutMs;
        job.seq = core_->seq++;
        job.epoch = core_->epoch;
        job.group = group;
        job.done = std::move(done);
        core_->jobs.push_back(std::move(job));
    }
    core_->workCv.notify_all();
    return Result{};
}

// Queues a ready result so that its completion comes from the worker thread, like that of a real
// request. It does not count as a request, and Cancel() leaves it in place.
Result Simulator::PostResult(Result result, Completion done) {
    Job job;
    Result refusal;
    {
        std::lock_guard<std::mutex> lk(core_->m);
        if (!core_->Start(core_->worker, &Core::WorkerMain, core_, &refusal))
            return refusal;
        job.due = Clock::now();
        job.seq = core_->seq++;
        job.epoch = core_->epoch;
        job.preset = true;
        job.result = std::move(result);
        job.done = std::move(done);
        core_->jobs.push_back(std::move(job));
    }
    core_->workCv.notify_all();
    return Result{};
}

Result Simulator::Subscribe(const SubscribeCall& call, Sink sink, uint32_t* cookie,
                            uint64_t group) {
    auto shared = std::make_shared<Sink>(std::move(sink));
    std::lock_guard<std::mutex> lk(core_->m);
    ++core_->stats[call.cid];
    Sub s;
    Result refusal;
    if (!core_->CheckTarget("Subscribe", call.controller, call.url, &s.unit, &refusal))
        return refusal;
    if (call.category == "StateAndValue")
        s.withCount = true;
    else if (call.category != "State")
        return Fail(status::invalidArg, "Subscribe: unknown category " + Quote(call.category));
    if (call.args.find_first_not_of(" \t\r\n") != std::string::npos)
        return Fail(status::invalidArg,
                    "Subscribe: no argument text expected, got " + Quote(call.args));
    // Comes after the argument checks, so a refused subscription does not start a thread.
    if (!core_->Start(core_->delivery, &Core::DeliveryMain, core_, &refusal))
        return refusal;
    s.withText = call.withText;
    s.pollMs = call.pollMs;
    s.userDef = call.userDef;
    s.sink = shared; // `shared` outlives the lock, so a refused sink is released after it
    s.nextDue = Clock::now();
    // With `announce` the first event goes out at once with the current values; without it the
    // subscriber hears nothing until something changes or the controller comes back online.
    s.dirty = call.announce;
    s.group = group;
    uint32_t k = core_->nextCookie;
    // Cookie 0 is never given out, and after a wrap-around cookies still in use are skipped:
    // following 0xFFFFFFFF the counter is 0, and the search goes on from 1.
    while (k == 0 || core_->subs.count(k))
        ++k;
    core_->nextCookie = k + 1;
    core_->subs.emplace(k, std::move(s));
    *cookie = k;
    if (call.announce)
        core_->deliveryCv.notify_all();
    return Result{};
}

Result Simulator::Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid) {
    std::shared_ptr<Sink> sink;
    {
        std::unique_lock<std::mutex> lk(core_->m);
        ++core_->stats[cid];
        auto it = core_->subs.find(cookie);
        // The cookie has to belong to the named controller, which is given with its leading slash;
        // a mismatch reads like an unknown cookie.
        if (it == core_->subs.end() ||
            "/" + core_->controllers[core_->units[it->second.unit].controller].name != controller)
            return Fail(status::invalidArg,
                        "Unsubscribe: unknown cookie " + std::to_string(cookie));
        // An event on its way to this sink from another thread is waited for; from within
        // the sink itself it is not (the delivery holds its own reference).
        while (it != core_->subs.end() && it->second.inDelivery &&
               it->second.deliverer != std::this_thread::get_id()) {
            core_->idleCv.wait(lk);
            // The wait opens the lock, so the subscription may be gone and the old iterator
            // invalid. After a successful return the sink is not called again.
            it = core_->subs.find(cookie);
        }
        if (it == core_->subs.end())
            return Fail(status::invalidArg,
                        "Unsubscribe: unknown cookie " + std::to_string(cookie));
        sink = std::move(it->second.sink);
        core_->subs.erase(it);
    }
    sink.reset(); // the sink's reference goes outside the lock
    return Result{};
}

std::vector<ControllerInfo> Simulator::Controllers() const {
    std::lock_guard<std::mutex> lk(core_->m);
    std::vector<ControllerInfo> out;
    for (const ControllerState& c : core_->controllers)
        out.push_back(ControllerInfo{c.name, c.online, c.latencyMs, c.buses});
    return out;
}

std::vector<UnitInfo> Simulator::Units() const {
    std::lock_guard<std::mutex> lk(core_->m);
    std::vector<UnitInfo> out;
    for (const UnitState& u : core_->units)
        out.push_back(UnitInfo{u.address, core_->controllers[u.controller].name, u.bus, u.desc.name,
                               uint32_t(u.desc.inputs.bytes.size()),
                               uint32_t(u.desc.outputs.bytes.size()), u.desc.logical, u.physical(),
                               u.desc.inError});
    return out;
}

// Builds a description with the current values. Buses are created first and filled second, so a
// bus without units is kept as well.
SystemDesc Simulator::Snapshot() const {
    std::lock_guard<std::mutex> lk(core_->m);
    SystemDesc s;
    for (const ControllerState& c : core_->controllers) {
        ControllerDesc cd;
        cd.name = c.name;
        cd.online = c.online;
        cd.latencyMs = c.latencyMs;
        for (const std::string& b : c.buses)
            cd.buses.push_back(BusDesc{b, {}});
        s.controllers.push_back(std::move(cd));
    }
    for (const UnitState& u : core_->units) {
        ControllerDesc& cd = s.controllers[u.controller];
        for (BusDesc& b : cd.buses)
            if (b.name == u.bus)
                b.units.push_back(u.desc);
    }
    return s;
}

Result Simulator::SetOnline(const std::string& controller, bool online) {
    {
        std::lock_guard<std::mutex> lk(core_->m);
        std::optional<size_t> c = core_->FindController(controller);
        if (!c)
            return Fail(status::invalidArg,
                        "SetControllerOnline: no controller " + Quote(controller));
        ControllerState& cs = core_->controllers[*c];
        // Only a real return from offline re-arms the subscriptions; repeating the current state
        // sends no events.
        if (cs.online == online)
            return Result{};
        cs.online = online;
        if (online) {
            // Back online: every subscription is re-armed and told the current values.
            Clock::time_point now = Clock::now();
            for (auto& [k, s] : core_->subs)
                if (core_->units[s.unit].controller == *c) {
                    s.dirty = true;
                    s.nextDue = now;
                }
        }
    }
    core_->deliveryCv.notify_all();
    return Result{};
}

Result Simulator::SetUnitError(const std::string& url, bool inError) {
    std::lock_guard<std::mutex> lk(core_->m);
    std::optional<size_t> u = core_->FindUnit(url);
    if (!u)
        return Fail(status::invalidArg, "SetUnitError: no unit at " + Quote(url));
    UnitState& us = core_->units[*u];
    Physical old = us.physical();
    us.desc.inError = inError;
    // The event depends on the visible state, so it is left out for a disabled unit, yet the flag
    // is stored and makes data writes fail.
    if (old != us.physical())
        core_->Changed(*u, true, false);
    return Result{};
}

Result Simulator::SetLatency(const std::string& controller, uint32_t ms) {
    std::lock_guard<std::mutex> lk(core_->m);
    std::optional<size_t> c = core_->FindController(controller);
    if (!c)
        return Fail(status::invalidArg, "SetLatency: no controller " + Quote(controller));
    core_->controllers[*c].latencyMs = ms;
    return Result{};
}

void Simulator::HoldEvents(bool hold) {
    {
        std::lock_guard<std::mutex> lk(core_->m);
        // While held, changes only mark subscriptions dirty. On release each marked one gets a
        // single event with the latest values.
        core_->held = hold;
    }
    core_->deliveryCv.notify_all();
}

// Restores the described values, online states and latencies, and clears the hold and the request
// counts. Subscriptions and queued jobs survive; a job still waiting runs against the restored
// values.
void Simulator::Reset() {
    {
        std::lock_guard<std::mutex> lk(core_->m);
        Core& c = *core_;
        std::vector<std::string> before;
        for (auto& [k, s] : c.subs)
            before.push_back(c.EventText(s)); // the bit count covers the values
        c.Load(c.described);
        c.held = false;
        c.stats.clear();
        size_t i = 0;
        for (auto& [k, s] : c.subs)
            if (c.EventText(s) != before[i++])
                s.dirty = true;
    }
    core_->deliveryCv.notify_all();
}

uint64_t Simulator::RequestCount(uint32_t cid) const {
    std::lock_guard<std::mutex> lk(core_->m);
    auto it = core_->stats.find(cid);
    return it == core_->stats.end() ? 0 : it->second;
}

// Includes threads of older generations that have not finished yet, detached ones too.
int Simulator::ThreadsRunning() const {
    return core_->threads.load();
}

} // namespace kivsim
