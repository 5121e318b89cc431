// The simulated I/O system at run time: requests, faults, asynchronous work and events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "KivSimModel.h"

using namespace kivsim;

namespace {

// Drives a Simulator built from DefaultSystem() and checks what it answers, what it changes and
// which events it sends. Calls are built from a unit address and go in through Request, which
// fills an answer before it returns, or through Post, whose completion may run on another thread.
// Both report acceptance separately from the outcome, so an accepted call can still fail. Results
// and events from other threads are collected in an Inbox, on which the test thread waits. The
// fixture builds a new simulator for each test, so the expected bytes and counters start from the
// default system's values.
const std::string kD8 = "/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::string kD32 = "/c1/IOSYSTEM/IOBUSES/b2/d32";
const std::string kPartial = "/c2/IOSYSTEM/IOBUSES/b1/partial";
const std::string kUnwired = "/c2/IOSYSTEM/IOBUSES/b1/unwired";
const std::string kBig = "/c2/IOSYSTEM/IOBUSES/b2/d512";

// Generous bound on waiting for another thread: a hang fails instead of blocking the run.
constexpr auto kPatience = std::chrono::seconds(20);

// The controller is cut out of the address, so the two agree; a case that needs them to disagree
// passes the result through Other. Client id and timeout keep the defaults of Call unless a test
// sets them afterwards.
Call MakeCall(const std::string& url, const char* verb, const char* category,
              const std::string& args = "") {
    Call c;
    c.controller = ControllerPart(url);
    c.url = url;
    c.verb = verb;
    c.category = category;
    c.args = args;
    return c;
}

// Collects what another thread hands in.
template <class T> class Inbox {
public:
    void Put(T v) {
        std::lock_guard<std::mutex> lk(m_);
        items_.push_back(std::move(v));
        // Notifying with the lock still held keeps a woken WaitFor from returning, and its caller
        // from destroying the inbox, before notify_all is done with cv_.
        cv_.notify_all();
    }
    // True once at least n items have arrived in total, counting from the inbox's creation and not
    // from this call. Items are never removed, so a later wait must ask for a higher n.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        // The predicate is checked before sleeping and after each wake-up, so items put in earlier
        // count and spurious wake-ups do no harm. On timeout the result is the predicate's last
        // value, hence false if items are still lacking.
        return cv_.wait_for(lk, kPatience, [&] { return items_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can index and iterate while other threads
    // keep adding. Two calls may therefore give different sizes.
    std::vector<T> Items() {
        std::lock_guard<std::mutex> lk(m_);
        return items_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

class SimModel : public ::testing::Test {
protected:
    SimModel() : sim_(std::make_unique<Simulator>(DefaultSystem())) {}

    // Two results are involved: r says whether the call was accepted, answer says how it went.
    // Only acceptance is expected here, so callers can examine a timeout or an invalid argument in
    // the returned answer. Calls that should be refused outright must use Request directly.
    Result Run(const Call& call) {
        Result answer;
        Result r = sim_->Request(call, &answer);
        EXPECT_EQ(r.status, status::ok) << r.text;
        return answer;
    }
    // Unlike Run, this also expects the answer itself to be ok; on failure the error text is
    // logged and returned in place of the data.
    std::string Read(const std::string& url, const char* cat, const std::string& args) {
        Result r = Run(MakeCall(url, "Get", cat, args));
        EXPECT_EQ(r.status, status::ok) << r.text;
        return r.text;
    }

    std::unique_ptr<Simulator> sim_;
};

TEST_F(SimModel, ReadsAUnitPortionByPortion) {
    // 64 bytes in portions of 20: 20, 20, 20, 4, the last flagged, the marks following on.
    std::string expect1 = "-noelts,all,mark,cc 20,0,20,0\t255;1";
    std::string first = Read(kBig, "InputData", "-mark 0 -noelts 20 -cc 0");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the other
    // 19 bytes of the portion are not compared.
    EXPECT_EQ(first.rfind(expect1, 0), 0u) << first;
    EXPECT_EQ(Read(kBig, "InputData", "-mark 60 -noelts 20 -cc 0"),
              "-noelts,all,mark,cc 4,1,64,0\t255;181\t255;184\t255;187\t255;190");
    // A mark equal to the size is still valid and gives an empty last portion, so a reader that
    // goes on from the returned mark ends cleanly. One further, 65, is an error.
    EXPECT_EQ(Read(kBig, "InputData", "-mark 64 -noelts 20 -cc 0"),
              "-noelts,all,mark,cc 0,1,64,0\t");
    // Zero or a negative count: everything that remains.
    for (const char* n : {"0", "-1"}) {
        std::string all = Read(kBig, "InputData", std::string("-mark 62 -noelts ") + n + " -cc 0");
        EXPECT_EQ(all, "-noelts,all,mark,cc 2,1,64,0\t255;187\t255;190");
    }
    // The arguments are well formed, so the call is accepted and the failure arrives in the
    // answer. Malformed arguments are refused earlier, as SimRefusal checks.
    Result beyond = Run(MakeCall(kBig, "Get", "InputData", "-mark 65 -noelts 1 -cc 0"));
    EXPECT_EQ(beyond.status, status::invalidArg);
    EXPECT_NE(beyond.text.find("beyond the 64 input bytes"), std::string::npos) << beyond.text;
}

// One write and the state expected after it. The character pointers are kept as they are, without
// a copy, so they must refer to storage that outlives the parameters, as string literals do.
struct WriteCase {
    const char* name;
    std::string url;
    const char* category;
    const char* args;
    const char* readBack; // the image afterwards
    // Change counter of the written direction. It goes up by one for a write that changes
    // something, however many bits that is.
    uint32_t cc;
    // Bit changes counted for the unit: the last field of its Prop value. Setting 1, 2, 3 and 4 in
    // zeroed bytes flips 1 + 1 + 2 + 1 = 5 bits.
    uint32_t bits;
};

class SimWrite : public SimModel, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimWrite, AppliesDataUnderMaskAndCounts) {
    const WriteCase& c = GetParam();
    bool inputs = std::string(c.category) == "InputData";
    Result w = Run(MakeCall(c.url, "Set", c.category, c.args));
    EXPECT_EQ(w.status, status::ok) << w.text;
    std::string header = std::string("-noelts,all,mark,cc ");
    std::string got = Read(c.url, c.category, "-mark 0 -noelts 0 -cc 0");
    // Everything behind the tab is the byte list; the header before it is examined separately, so
    // that a wrong counter and a wrong image show up as different failures.
    EXPECT_EQ(got.substr(got.find('\t') + 1), c.readBack);
    // Takes the text between the last comma of the header and the tab, which is the change
    // counter. For "-noelts,all,mark,cc 4,1,4,1" that gives "1".
    EXPECT_EQ(got.substr(0, got.find('\t')).substr(got.rfind(',', got.find('\t')) + 1),
              std::to_string(c.cc));
    std::string prop = Read(c.url, "Prop", "");
    // Prop answers with logical state, physical state and bit count separated by slashes, so the
    // count follows the last slash.
    EXPECT_EQ(prop.substr(prop.rfind('/') + 1), std::to_string(c.bits));
    (void)inputs;
}

// Worked values: 67305985 is 0x04030201, so byte 0 receives 1 and byte 3 receives 4. In UnderMask,
// byte 1 goes from 34 (0x22) to 32 (0x20), since mask 15 opens just the low four bits and one of
// them was set. In PastTheEnd, the low data byte lands in byte 3, eight bits flip, and the second
// byte has no place in the four-byte unit.
INSTANTIATE_TEST_SUITE_P(
    Table, SimWrite,
    ::testing::Values(
        // Four bytes, least significant first.
        WriteCase{"FourBytes", kD32, "OutputData", "-Mark 0 -Data 67305985 -Mask 4294967295",
                  "255;1\t255;2\t255;3\t255;4", 1, 5},
        // Only the masked bits change.
        WriteCase{"UnderMask", kD32, "InputData", "-Mark 1 -Data 0 -Mask 15",
                  "255;17\t255;32\t255;51\t255;68", 1, 1},
        // Bytes beyond the unit are left alone.
        WriteCase{"PastTheEnd", kD32, "OutputData", "-Mark 3 -Data 65535 -Mask 65535",
                  "255;0\t255;0\t255;0\t255;255", 1, 8},
        // Bits that carry no signal stay 0.
        WriteCase{"UnmappedBits", kPartial, "InputData", "-Mark 0 -Data 65535 -Mask 65535",
                  "15;15\t240;240", 1, 4},
        // Nothing changes: neither counter moves.
        WriteCase{"NoChange", kD8, "InputData", "-Mark 0 -Data 90 -Mask 255", "255;90", 0, 0}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(SimModel, WriteStartingBeyondTheUnitFailsAndChangesNothing) {
    // d8 has one output byte, so start byte 1 lies just behind it. A write there is an error,
    // although a read at a mark equal to the size is not, and although a write that starts inside
    // the unit may run past its end.
    Result w = Run(MakeCall(kD8, "Set", "OutputData", "-Mark 1 -Data 1 -Mask 1"));
    EXPECT_EQ(w.status, status::invalidArg);
    EXPECT_NE(w.text.find("start byte 1"), std::string::npos) << w.text;
    EXPECT_EQ(Read(kD8, "OutputData", "-mark 0 -noelts 0 -cc 0"),
              "-noelts,all,mark,cc 1,1,1,0\t255;0");
}

// The first letter of the value is the logical state, set by the State request; the second is the
// physical state, derived from it and from the unit's wiring and error flag. Blocking gives d for
// the unwired unit as well, so being disabled takes precedence over being unconnected.
TEST_F(SimModel, PhysicalStateFollowsLogicalState) {
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value u/r/0");
    EXPECT_EQ(Run(MakeCall(kD8, "Set", "State", "-S blk")).status, status::ok);
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value b/d/0");
    EXPECT_EQ(Run(MakeCall(kD8, "Set", "State", "-S unblk")).status, status::ok);
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value u/r/0");
    // Not connected: unconnected while enabled.
    EXPECT_EQ(Read(kUnwired, "Prop", ""), "-Value u/u/0");
    Run(MakeCall(kUnwired, "Set", "State", "-S blk"));
    EXPECT_EQ(Read(kUnwired, "Prop", ""), "-Value b/d/0");
}

TEST_F(SimModel, UnitInErrorRefusesChangesButCanBeDisabled) {
    // Fatal on failure, because the rest of the test means nothing if the unit was not put in
    // error.
    ASSERT_EQ(sim_->SetUnitError(kD8, true).status, status::ok);
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value u/e/0");
    Result w = Run(MakeCall(kD8, "Set", "InputData", "-Mark 0 -Data 0 -Mask 255"));
    EXPECT_EQ(w.status, status::notReady);
    EXPECT_NE(w.text.find("in error"), std::string::npos) << w.text;
    // The input still has its initial value 90 and a change counter of 0, so the refused write
    // left no trace.
    EXPECT_EQ(Read(kD8, "InputData", "-mark 0 -noelts 0 -cc 0"),
              "-noelts,all,mark,cc 1,1,1,0\t255;90");
    // State requests are still carried out on a unit in error, and the disabled state then hides
    // the error in the physical state. The error is cleared while the unit is blocked, so enabling
    // it leads back to r and not to e.
    Run(MakeCall(kD8, "Set", "State", "-S blk"));
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value b/d/0");
    sim_->SetUnitError(kD8, false);
    Run(MakeCall(kD8, "Set", "State", "-S unblk"));
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value u/r/0");
}

TEST_F(SimModel, ConfigurationPerType) {
    std::string cfg = Read(kD8, "Cfg", "");
    std::string rt = Read(kD8, "Config", "-ConfType 1");
    std::string gen = Read(kD8, "Config", "-ConfType 2");
    // Cfg and Config with type 1 must give the same text; type 2 gives a different one, which
    // contains the unit's address.
    EXPECT_EQ(cfg, rt);
    EXPECT_NE(rt, gen);
    EXPECT_NE(rt.find("<IOUnit"), std::string::npos);
    EXPECT_NE(gen.find(kD8), std::string::npos);
}

struct RefusalCase {
    const char* name;
    Call call;
    const char* what;
};

class SimRefusal : public SimModel, public ::testing::WithParamInterface<RefusalCase> {};

// Covers calls that fail the checks made on entry. Both ways in must refuse them through the
// return value, leaving the answer unwritten and the completion uncalled.
TEST_P(SimRefusal, RefusedBeforeRunningSyncAndAsync) {
    const RefusalCase& c = GetParam();
    sim_->SetOnline("c2", false);
    // A status that no check would produce, so that any write to the answer shows up.
    Result answer{12345, "untouched"};
    Result r = sim_->Request(c.call, &answer);
    EXPECT_EQ(r.status, status::invalidArg);
    EXPECT_NE(r.text.find(c.what), std::string::npos) << r.text;
    EXPECT_EQ(answer.status, 12345);
    // A plain bool is enough because it is read after the simulator has been destroyed, when no
    // worker can still set it.
    bool called = false;
    Result p = sim_->Post(c.call, [&](const Result&) { called = true; });
    EXPECT_EQ(p.status, status::invalidArg);
    sim_.reset(); // drains the worker: a refused request never completes
    EXPECT_FALSE(called);
}

// Replaces the controller and leaves the address alone, giving a call whose two parts contradict
// each other.
Call Other(Call c, const char* controller) {
    c.controller = controller;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimRefusal,
    ::testing::Values(
        RefusalCase{"Offline", MakeCall(kPartial, "Get", "Prop"), "controller /c2 is offline"},
        RefusalCase{"NoUnit", MakeCall("/c1/IOSYSTEM/IOBUSES/b1/nothing", "Get", "Prop"),
                    "no unit at \"/c1/IOSYSTEM/IOBUSES/b1/nothing\""},
        RefusalCase{"OtherController", Other(MakeCall(kD8, "Get", "Prop"), "/c2"),
                    "is not on controller /c2"},
        RefusalCase{"UnknownVerb", MakeCall(kD8, "Put", "Prop"),
                    "unknown request \"Put\" \"Prop\""},
        RefusalCase{"UnknownCategory", MakeCall(kD8, "Get", "State"),
                    "unknown request \"Get\" \"State\""},
        RefusalCase{"WrongCase", MakeCall(kD8, "get", "Prop"), "unknown request"},
        RefusalCase{"BadState", MakeCall(kD8, "Set", "State", "-S on"), "-S blk"},
        RefusalCase{"BadRead", MakeCall(kD8, "Get", "InputData", "-mark x -noelts 1 -cc 0"),
                    "-mark"},
        RefusalCase{"BadWrite", MakeCall(kD8, "Set", "OutputData", "-Mark 0 -Data 1"),
                    "\"-Mask\" missing"},
        RefusalCase{"BadConfType", MakeCall(kD8, "Get", "Config", "-ConfType 3"),
                    "neither 1 nor 2"},
        RefusalCase{"ArgsForProp", MakeCall(kD8, "Get", "Prop", "-x"),
                    "no argument text expected"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(SimModel, ConnectChecksAddressControllerAndUnit) {
    std::string part;
    EXPECT_EQ(sim_->Connect(kD8, &part).status, status::ok);
    EXPECT_EQ(part, "/c1");
    // The controller's name is accepted with or without the leading slash; other tests pass "c1"
    // or "c2".
    sim_->SetOnline("/c2", false);
    struct {
        std::string url;
        const char* what;
    } cases[] = {{kPartial, "offline"},
                 {"/c9/IOSYSTEM/IOBUSES/b1/d8", "no controller /c9"},
                 {"/c1/IOSYSTEM/IOBUSES/b1/zz", "no unit"},
                 {"/c1/IOSYSTEM/IOBUSES/b1", "not a unit address"},
                 {"/c1/iosystem/iobuses/b1/d8", "not a unit address"},
                 {"", "not a unit address"}};
    for (auto& c : cases) {
        Result r = sim_->Connect(c.url, &part);
        EXPECT_EQ(r.status, status::invalidArg) << c.url;
        EXPECT_NE(r.text.find(c.what), std::string::npos) << r.text;
    }
}

// The count goes by the caller's cid and includes refused requests: two good reads and one unknown
// verb make 3. An id that was never used counts 0.
TEST_F(SimModel, ClientIdsAreCounted) {
    Call c = MakeCall(kD8, "Get", "Prop");
    c.cid = 7;
    Run(c);
    Run(c);
    c.verb = "Bad";
    Result dummy;
    sim_->Request(c, &dummy);
    EXPECT_EQ(sim_->RequestCount(7), 3u);
    EXPECT_EQ(sim_->RequestCount(8), 0u);
}

TEST_F(SimModel, AsyncRequestCompletesOnceOnTheWorker) {
    // The thread id is stored along with each result because it can be learned only inside the
    // completion.
    Inbox<std::pair<Result, std::thread::id>> done;
    Call w = MakeCall(kD8, "Set", "OutputData", "-Mark 0 -Data 3 -Mask 255");
    ASSERT_EQ(sim_->Post(w,
                         [&](const Result& r) {
                             done.Put({r, std::this_thread::get_id()});
                         })
                  .status,
              status::ok);
    ASSERT_EQ(sim_->Post(MakeCall(kD8, "Get", "OutputData", "-mark 0 -noelts 0 -cc 0"),
                         [&](const Result& r) {
                             done.Put({r, std::this_thread::get_id()});
                         })
                  .status,
              status::ok);
    ASSERT_TRUE(done.WaitFor(2));
    auto items = done.Items();
    EXPECT_EQ(items[0].first.status, status::ok);
    // In order: the read sees the write.
    EXPECT_EQ(items[1].first.text, "-noelts,all,mark,cc 1,1,1,1\t255;3");
    // The completion must not have run on the posting thread.
    EXPECT_NE(items[0].second, std::this_thread::get_id());
    // Destroying the simulator flushes whatever is pending, so a completion that ran twice would
    // now show as a third item.
    sim_.reset();
    EXPECT_EQ(done.Items().size(), 2u);
}

// The timeout of 30 is far below the latency of 5000, so the call is accepted but gives up before
// its work is due. This holds for Request and Post alike, and a timed-out write must not take
// effect later.
TEST_F(SimModel, TimeoutShorterThanLatencyTimesOut) {
    sim_->SetLatency("c1", 5000);
    Call c = MakeCall(kD8, "Set", "OutputData", "-Mark 0 -Data 1 -Mask 1");
    c.timeoutMs = 30;
    Result answer = Run(c);
    EXPECT_EQ(answer.status, status::timeout);
    EXPECT_NE(answer.text.find("timed out"), std::string::npos);
    Inbox<Result> done;
    ASSERT_EQ(sim_->Post(c, [&](const Result& r) { done.Put(r); }).status, status::ok);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(done.Items()[0].status, status::timeout);
    // Neither ran.
    sim_->SetLatency("c1", 0);
    // A value of 0 alone could hide a write that was made and undone; the change counter of 0
    // rules that out.
    EXPECT_EQ(Read(kD8, "OutputData", "-mark 0 -noelts 0 -cc 0"),
              "-noelts,all,mark,cc 1,1,1,0\t255;0");
}

TEST_F(SimModel, ShutdownCancelsWorkNotYetDueAndCompletesEverythingOnce) {
    // A latency this long keeps the three reads waiting when the simulator is destroyed, so their
    // completions can come only from the shutdown.
    sim_->SetLatency("c1", 60000);
    Inbox<Result> slow;
    std::atomic<int> fast{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(
            sim_->Post(MakeCall(kD8, "Get", "Prop"), [&](const Result& r) { slow.Put(r); }).status,
            status::ok);
    // PostResult hands over a finished result with no request to run. Shutdown must deliver it
    // rather than abort it, while the reads still waiting for their latency are cancelled.
    ASSERT_EQ(sim_->PostResult(Result{status::ok, "done"}, [&](const Result&) { ++fast; }).status,
              status::ok);
    sim_.reset();
    // No wait is needed: once the destructor has returned, each completion has run.
    auto items = slow.Items();
    ASSERT_EQ(items.size(), 3u);
    for (const Result& r : items)
        EXPECT_EQ(r.status, status::abort);
    EXPECT_EQ(fast.load(), 1);
}

// A completion that issues both a blocking Request and a new Post would deadlock if it were called
// with a lock held that those calls need. Both inner reads must also see the state set by the
// request being completed.
TEST_F(SimModel, CompletionMayCallTheSimulatorAgain) {
    Inbox<Result> done;
    Simulator* sim = sim_.get();
    ASSERT_EQ(sim_->Post(MakeCall(kD8, "Set", "State", "-S blk"),
                         [&](const Result&) {
                             Result answer;
                             sim->Request(MakeCall(kD8, "Get", "Prop"), &answer);
                             done.Put(answer);
                             sim->Post(MakeCall(kD8, "Get", "Prop"),
                                       [&](const Result& r) { done.Put(r); });
                         })
                  .status,
              status::ok);
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_EQ(done.Items()[0].text, "-Value b/d/0");
    EXPECT_EQ(done.Items()[1].text, "-Value b/d/0");
}

TEST(SimLifetime, LastOwnerReleasedOnTheWorkerFinishesThere) {
    std::promise<void> finished;
    std::atomic<int> reserved{0};
    // The hooks count what the simulator holds reserved. They capture locals by reference, so
    // those locals must live until the last release, and for that the test waits on the future.
    // The count may fall to zero only once, since a second set_value on the same promise throws.
    Simulator::Hooks hooks;
    hooks.reserve = [&] { ++reserved; };
    hooks.release = [&] {
        if (--reserved == 0)
            finished.set_value();
    };
    auto sim = std::make_shared<Simulator>(DefaultSystem(), hooks);
    std::atomic<int> completions{0};
    ASSERT_EQ(sim->Post(MakeCall(kD8, "Get", "Prop"),
                        [&, held = sim](const Result&) mutable {
                            ++completions;
                            held.reset(); // the last owner goes here, on the worker
                        })
                  .status,
              status::ok);
    // A second request still queued behind it completes too.
    ASSERT_EQ(sim->Post(MakeCall(kD8, "Get", "Prop"), [&](const Result&) { ++completions; }).status,
              status::ok);
    // Drops the test's own share. From here on sim is empty, and the end of the simulator's work
    // can be seen only through the release hook.
    sim.reset();
    ASSERT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(completions.load(), 2);
}

// --- subscriptions ---

class SimEvents : public SimModel {
protected:
    // Subscribes with a sink that stores events in events_, and returns the cookie that identifies
    // the subscription in events and in Unsubscribe. The userDef of 42 is there to be found again
    // in the events.
    uint32_t Subscribe(const std::string& url, const char* category, uint32_t pollMs = 0,
                       bool withText = true) {
        SubscribeCall c;
        c.controller = ControllerPart(url);
        c.url = url;
        c.category = category;
        c.pollMs = pollMs;
        c.userDef = 42;
        c.withText = withText;
        uint32_t cookie = 0;
        Result r = sim_->Subscribe(
            c, [this](const Event& e) { events_.Put(e); }, &cookie);
        EXPECT_EQ(r.status, status::ok) << r.text;
        return cookie;
    }
    void Set(const std::string& url, const char* cat, const std::string& args) {
        EXPECT_EQ(Run(MakeCall(url, "Set", cat, args)).status, status::ok);
    }
    // Waits for event n (counting from 1) and answers it.
    Event Nth(size_t n) {
        // The expectation is not fatal, so the code goes on after a timeout. The size check below
        // then returns an empty event instead of indexing past the end.
        EXPECT_TRUE(events_.WaitFor(n));
        auto items = events_.Items();
        return items.size() >= n ? items[n - 1] : Event{};
    }

    Inbox<Event> events_;
};

// Events of a State subscription leave out the bit count. The value change comes first on purpose:
// if it were reported, it would take the place of the first event.
TEST_F(SimEvents, StateSubscriptionSeesStateChangesOnly) {
    uint32_t cookie = Subscribe(kD8, "State");
    Set(kD8, "InputData", "-Mark 0 -Data 0 -Mask 255"); // a value change: not watched
    Set(kD8, "State", "-S blk");
    Event e = Nth(1);
    EXPECT_EQ(e.text, "-Value b/d");
    EXPECT_EQ(e.cookie, cookie);
    EXPECT_EQ(e.userDef, 42u);
    Set(kD8, "State", "-S blk"); // no change, no event
    Set(kD8, "State", "-S unblk");
    EXPECT_EQ(Nth(2).text, "-Value u/r");
    // The unblk event also acts as a marker: an event for the repeated blk would have come before
    // it and raised the count.
    EXPECT_EQ(events_.Items().size(), 2u);
}

TEST_F(SimEvents, StateAndValueSubscriptionCarriesTheBitCount) {
    Subscribe(kD8, "StateAndValue");
    Set(kD8, "InputData", "-Mark 0 -Data 91 -Mask 255"); // 0x5A -> 0x5B: one bit
    EXPECT_EQ(Nth(1).text, "-Value u/r/1");
    sim_->SetUnitError(kD8, true);
    // The error changes the state but no bits, so the count stays at 1 in the second event.
    EXPECT_EQ(Nth(2).text, "-Value u/e/1");
}

TEST_F(SimEvents, NoDataEventsCarryNoText) {
    Subscribe(kD8, "State", 0, false);
    Set(kD8, "State", "-S blk");
    Event e = Nth(1);
    EXPECT_FALSE(e.withText);
    EXPECT_TRUE(e.text.empty());
}

TEST_F(SimEvents, ChangesWhileHeldGiveOneEventWithTheLatestValues) {
    Subscribe(kD8, "StateAndValue");
    // While events are held the requests still change the model; only the telling waits. The
    // outputs go 0, 1, 3, one bit each time, so the single event after release reports 2 along
    // with the blocked state.
    sim_->HoldEvents(true);
    Set(kD8, "OutputData", "-Mark 0 -Data 1 -Mask 255");
    Set(kD8, "OutputData", "-Mark 0 -Data 3 -Mask 255");
    Set(kD8, "State", "-S blk");
    sim_->HoldEvents(false);
    EXPECT_EQ(Nth(1).text, "-Value b/d/2");
    // A marker change proves nothing came in between.
    Set(kD8, "State", "-S unblk");
    EXPECT_EQ(Nth(2).text, "-Value u/r/2");
    EXPECT_EQ(events_.Items().size(), 2u);
}

TEST_F(SimEvents, ChangesWithinThePollTimeAreCoalesced) {
    // The first change is told at once; the rest of a (long) poll interval is held back.
    Subscribe(kD8, "StateAndValue", 60000);
    Set(kD8, "OutputData", "-Mark 0 -Data 1 -Mask 255");
    // Waiting for the first event before writing again is essential. Without it the later writes
    // could be merged into that event and no second one would be due.
    Nth(1);
    Set(kD8, "OutputData", "-Mark 0 -Data 3 -Mask 255");
    Set(kD8, "OutputData", "-Mark 0 -Data 7 -Mask 255");
    // Going offline and back re-arms the subscription: one event, the latest values.
    sim_->SetOnline("c1", false);
    sim_->SetOnline("c1", true);
    // The outputs go 0, 1, 3, 7, so three bits have changed. The poll interval of 60000 is longer
    // than kPatience, so the event can arrive in time only if the return online lifts the hold.
    EXPECT_EQ(Nth(2).text, "-Value u/r/3");
}

TEST_F(SimEvents, ChangesDuringADeliveryGiveOneEventWithTheLatestValues) {
    // The first event holds the delivery thread inside the sink; three changes meanwhile
    // must come as one event.
    SubscribeCall c;
    c.controller = "/c1";
    c.url = kD8;
    c.category = "StateAndValue";
    std::promise<void> entered, proceed;
    // The sink waits on this future until the test fulfils proceed, which fixes the order: the
    // later changes are made while the first delivery is certainly still in progress.
    std::shared_future<void> go = proceed.get_future().share();
    std::atomic<int> n{0};
    uint32_t cookie = 0;
    ASSERT_EQ(sim_->Subscribe(
                      c,
                      [&](const Event& e) {
                          // Only the first delivery blocks. Later ones must skip this part, since
                          // entered can be fulfilled just once.
                          if (n++ == 0) {
                              entered.set_value();
                              go.wait();
                          }
                          events_.Put(e);
                      },
                      &cookie)
                  .status,
              status::ok);
    Set(kD8, "OutputData", "-Mark 0 -Data 1 -Mask 255");
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
    Set(kD8, "OutputData", "-Mark 0 -Data 3 -Mask 255");
    Set(kD8, "OutputData", "-Mark 0 -Data 7 -Mask 255");
    // These calls must succeed while the sink is blocked, so delivery may not hold anything a
    // request needs.
    Set(kD8, "State", "-S blk");
    proceed.set_value();
    EXPECT_EQ(Nth(2).text, "-Value b/d/3");
    Set(kD8, "State", "-S unblk"); // the marker
    EXPECT_EQ(Nth(3).text, "-Value u/r/3");
    EXPECT_EQ(events_.Items().size(), 3u);
}

TEST_F(SimEvents, PollTimeHoldsBackTheNextEvent) {
    // A (long poll time) and B (none) watch the same unit. Deliveries go earliest due
    // first, so had A's poll time been ignored, A's second event would come before B's
    // third.
    Inbox<Event> a;
    SubscribeCall c;
    c.controller = "/c1";
    c.url = kD8;
    c.category = "StateAndValue";
    c.pollMs = 60000;
    uint32_t cookie = 0;
    ASSERT_EQ(sim_->Subscribe(
                      c, [&](const Event& e) { a.Put(e); }, &cookie)
                  .status,
              status::ok);
    Subscribe(kD8, "StateAndValue");
    for (int i = 1; i <= 3; ++i) {
        // Writes 1, 3 and 7, each adding one bit, so every round is a real change. Waiting for B's
        // event each time keeps the changes from being merged for B.
        Set(kD8, "OutputData", "-Mark 0 -Data " + std::to_string((1 << i) - 1) + " -Mask 255");
        Nth(size_t(i));
    }
    ASSERT_TRUE(a.WaitFor(1));
    EXPECT_EQ(a.Items().size(), 1u);
    // The text belongs to the first write, so A was told at once and then held back, not delayed
    // from the start.
    EXPECT_EQ(a.Items()[0].text, "-Value u/r/1");
}

TEST_F(SimEvents, OfflineKeepsSubscriptionsAndTheReturnSendsCurrentValues) {
    Subscribe(kD8, "State");
    Subscribe(kD32, "State");
    sim_->SetOnline("c1", false);
    sim_->SetUnitError(kD8, true); // the model changes, but nothing is told while offline
    sim_->SetOnline("c1", true);
    ASSERT_TRUE(events_.WaitFor(2));
    // The two subscriptions belong to different units and the order of their events is not
    // asserted, so the texts are compared as a set. d32 did not change at all but still reports
    // its current state on the return.
    std::set<std::string> texts;
    for (const Event& e : events_.Items())
        texts.insert(e.text);
    EXPECT_EQ(texts, (std::set<std::string>{"-Value u/e", "-Value u/r"}));
}

TEST_F(SimEvents, AfterUnsubscribeNoEventArrives) {
    uint32_t a = Subscribe(kD8, "State");
    Subscribe(kD8, "StateAndValue");
    EXPECT_EQ(sim_->Unsubscribe("/c1", a, 0).status, status::ok);
    Set(kD8, "State", "-S blk");
    Event e = Nth(1);
    EXPECT_EQ(e.text, "-Value b/d/0"); // only the other one
    EXPECT_EQ(sim_->Unsubscribe("/c1", a, 0).status, status::invalidArg);
    // This cookie is still live, but on /c1. Unsubscribe must match the controller as well as the
    // cookie.
    EXPECT_EQ(sim_->Unsubscribe("/c2", e.cookie, 0).status, status::invalidArg);
    EXPECT_EQ(events_.Items().size(), 1u);
}

// Unsubscribe normally waits for an event being delivered. Called from the sink of that very event
// it would wait for itself, so this case has to return ok without waiting.
TEST_F(SimEvents, SinkMayUnsubscribeItself) {
    SubscribeCall c;
    c.controller = "/c1";
    c.url = kD8;
    c.category = "State";
    uint32_t cookie = 0;
    Inbox<int32_t> out;
    Simulator* sim = sim_.get();
    ASSERT_EQ(sim_->Subscribe(
                      c,
                      [&](const Event& e) { out.Put(sim->Unsubscribe("/c1", e.cookie, 0).status); },
                      &cookie)
                  .status,
              status::ok);
    Set(kD8, "State", "-S blk");
    ASSERT_TRUE(out.WaitFor(1));
    EXPECT_EQ(out.Items()[0], status::ok);
}

TEST_F(SimEvents, UnsubscribeWaitsForAnEventOnItsWay) {
    SubscribeCall c;
    c.controller = "/c1";
    c.url = kD8;
    c.category = "State";
    std::promise<void> entered, proceed;
    std::shared_future<void> go = proceed.get_future().share();
    std::atomic<bool> returned{false};
    std::atomic<bool> returnedDuringEvent{false};
    uint32_t cookie = 0;
    ASSERT_EQ(sim_->Subscribe(
                      c,
                      [&](const Event&) {
                          entered.set_value();
                          go.wait();
                          // Read on the delivery thread while the event is still in progress,
                          // after the sink has been let go. It catches an Unsubscribe that returns
                          // before the sink does, which the check after the sleep could miss.
                          returnedDuringEvent = returned.load();
                      },
                      &cookie)
                  .status,
              status::ok);
    Set(kD8, "State", "-S blk");
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
    std::thread t([&] {
        // Runs on its own thread because the call is expected to block until proceed is fulfilled,
        // which the test thread has to do.
        EXPECT_EQ(sim_->Unsubscribe("/c1", cookie, 0).status, status::ok);
        returned = true;
    });
    // Given the time to return, an Unsubscribe that does not wait would have.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    proceed.set_value();
    t.join();
    EXPECT_FALSE(returnedDuringEvent.load());
}

// What a server's client leaves behind when it goes: its waiting requests complete once,
// cancelled; its subscriptions end; another group's stay; nothing is counted as a request.
TEST_F(SimEvents, CancelEndsOneGroupsRequestsAndSubscriptionsUncounted) {
    // Keeps both posted reads waiting, so that Cancel finds them unfinished.
    sim_->SetLatency("c1", 60000);
    Inbox<Result> mine, theirs;
    Call c = MakeCall(kD8, "Get", "Prop");
    // Both groups use the same client id, which shows that Cancel goes by the group number given
    // as the last argument and not by cid.
    c.cid = 5;
    ASSERT_EQ(sim_->Post(
                      c, [&](const Result& r) { mine.Put(r); }, 1)
                  .status,
              status::ok);
    ASSERT_EQ(sim_->Post(
                      c, [&](const Result& r) { theirs.Put(r); }, 2)
                  .status,
              status::ok);
    SubscribeCall sc;
    sc.controller = "/c1";
    sc.url = kD8;
    sc.category = "State";
    sc.cid = 5;
    Inbox<Event> gone, kept;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(sim_->Subscribe(
                      sc, [&](const Event& e) { gone.Put(e); }, &a, 1)
                  .status,
              status::ok);
    ASSERT_EQ(sim_->Subscribe(
                      sc, [&](const Event& e) { kept.Put(e); }, &b, 2)
                  .status,
              status::ok);

    sim_->Cancel(1);
    ASSERT_EQ(mine.Items().size(), 1u); // at once, on this thread
    EXPECT_EQ(mine.Items()[0].status, status::abort);
    EXPECT_TRUE(theirs.Items().empty());
    // Two posted requests and two subscriptions make 4; the Cancel has added nothing.
    EXPECT_EQ(sim_->RequestCount(5), 4u);
    // The Set that follows is synchronous and would otherwise be subject to the long latency.
    sim_->SetLatency("c1", 0);
    Set(kD8, "State", "-S blk");
    ASSERT_TRUE(kept.WaitFor(1));
    // The kept subscription has its event for the same change, and the other group's sink was not
    // called.
    EXPECT_TRUE(gone.Items().empty());
    EXPECT_EQ(sim_->Unsubscribe("/c1", a, 0).status, status::invalidArg) << "ended already";
    EXPECT_EQ(sim_->Unsubscribe("/c1", b, 0).status, status::ok);
    sim_->Cancel(2); // its completion reaches `theirs` before the test's locals go
    EXPECT_EQ(theirs.Items().size(), 1u);
}

// A subscription that asks to be announced gets one event with the values as they are,
// without a change; Reset tells those whose unit changed and no other.
TEST_F(SimEvents, AnnouncedSubscriptionsAndResetTellTheCurrentValuesOnce) {
    // Moves the unit away from its initial state, so the announced values are recognisably current
    // ones and Reset has something to undo.
    Set(kD8, "State", "-S blk");
    SubscribeCall sc;
    sc.controller = "/c1";
    sc.url = kD8;
    sc.category = "State";
    sc.announce = true;
    uint32_t cookie = 0;
    ASSERT_EQ(sim_->Subscribe(
                      sc, [&](const Event& e) { events_.Put(e); }, &cookie)
                  .status,
              status::ok);
    EXPECT_EQ(Nth(1).text, "-Value b/d");
    uint32_t quiet = Subscribe(kBig, "StateAndValue");
    sim_->Reset();
    // Reset restores the unit to enabled and running and keeps the subscription, which reports the
    // change under its old cookie.
    EXPECT_EQ(Nth(2).text, "-Value u/r");
    EXPECT_EQ(Nth(2).cookie, cookie);
    // The marker: a change on the other unit is the third event, so Reset told it nothing.
    Set(kBig, "State", "-S blk");
    EXPECT_EQ(Nth(3).cookie, quiet);
    EXPECT_EQ(events_.Items().size(), 3u);
}

// Idle ends the threads and the subscriptions but keeps the system; the next use starts the
// threads again.
TEST(SimLifetime, IdleKeepsTheSystemAndTheThreadsComeBack) {
    Simulator sim(DefaultSystem());
    Result answer;
    // 165 differs from the initial output, so finding it again later proves that the state
    // outlived Idle and was not rebuilt.
    ASSERT_EQ(
        sim.Request(MakeCall(kD8, "Set", "OutputData", "-Mark 0 -Data 165 -Mask 255"), &answer)
            .status,
        status::ok);
    Inbox<Result> done;
    ASSERT_EQ(sim.Post(MakeCall(kD8, "Get", "Prop"), [&](const Result& r) { done.Put(r); }).status,
              status::ok);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_GT(sim.ThreadsRunning(), 0);
    // The posted read has completed before this point, so the threads are certainly started and
    // have no request left to finish.
    sim.Idle();
    EXPECT_EQ(sim.ThreadsRunning(), 0);
    ASSERT_EQ(sim.Post(MakeCall(kD8, "Get", "OutputData", "-mark 0 -noelts 0 -cc 0"),
                       [&](const Result& r) { done.Put(r); })
                  .status,
              status::ok);
    ASSERT_TRUE(done.WaitFor(2));
    // Both the value and the change counter of 1 have survived.
    EXPECT_EQ(done.Items()[1].text, "-noelts,all,mark,cc 1,1,1,1\t255;165");
}

TEST_F(SimEvents, SubscribeRefusals) {
    sim_->SetOnline("c2", false);
    struct {
        std::string url;
        const char* category;
        const char* args;
        const char* what;
    } cases[] = {{kD8, "Value", "", "unknown category"},
                 {kD8, "State", "-x", "no argument text expected"},
                 {kPartial, "State", "", "offline"},
                 {"/c1/IOSYSTEM/IOBUSES/b9/d8", "State", "", "no unit"}};
    for (auto& k : cases) {
        SubscribeCall c;
        c.controller = ControllerPart(k.url);
        c.url = k.url;
        c.category = k.category;
        c.args = k.args;
        // A recognisable starting value: a refused subscription must not write a cookie.
        uint32_t cookie = 99;
        Result r = sim_->Subscribe(
            c, [](const Event&) {}, &cookie);
        EXPECT_EQ(r.status, status::invalidArg);
        EXPECT_NE(r.text.find(k.what), std::string::npos) << r.text;
        EXPECT_EQ(cookie, 99u);
    }
}

TEST_F(SimModel, EightThreadsOnOneUnit) {
    // Each thread owns one bit of d8's outputs and toggles it; every write is atomic, so
    // the bits never disturb one another and the count of bit changes adds up.
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t bit = 1u << t;
                Call c = MakeCall(kD8, "Set", "OutputData",
                                  "-Mark 0 -Data " + std::to_string(i % 2 ? 0 : bit) + " -Mask " +
                                      std::to_string(bit));
                // The mask limits the write to this thread's bit, so the new value cannot depend
                // on what the other threads last wrote. A read, change and write that was not
                // atomic would lose updates and lower the totals.
                Result answer;
                sim_->Request(c, &answer);
                Read(kD8, "OutputData", "-mark 0 -noelts 1 -cc 0");
            }
        });
    for (auto& t : threads)
        t.join();
    // 8 threads with 200 flips each give 1600. The output's change counter reaches the same number
    // because each write changes one bit and counts once.
    EXPECT_EQ(Read(kD8, "Prop", ""), "-Value u/r/" + std::to_string(8 * kRounds));
    EXPECT_EQ(Read(kD8, "OutputData", "-mark 0 -noelts 0 -cc 0"),
              "-noelts,all,mark,cc 1,1,1," + std::to_string(8 * kRounds) + "\t255;0");
}

TEST_F(SimModel, ListsControllersAndUnits) {
    auto controllers = sim_->Controllers();
    ASSERT_GE(controllers.size(), 2u);
    EXPECT_EQ(controllers[0].name, "c1");
    EXPECT_EQ(controllers[0].buses, (std::vector<std::string>{"b1", "b2"}));
    auto units = sim_->Units();
    auto it = std::find_if(units.begin(), units.end(),
                           [](const UnitInfo& u) { return u.address == kBig; });
    ASSERT_NE(it, units.end());
    EXPECT_EQ(it->inputBytes, 64u);
    EXPECT_EQ(it->outputBytes, 32u);
    // Unknown names are reported as invalid arguments; the calls do not create a controller or
    // unit.
    EXPECT_EQ(sim_->SetOnline("c7", false).status, status::invalidArg);
    EXPECT_EQ(sim_->SetUnitError("/c1/IOSYSTEM/IOBUSES/b1/none", true).status, status::invalidArg);
    // The snapshot carries the current values.
    Run(MakeCall(kD8, "Set", "OutputData", "-Mark 0 -Data 9 -Mask 255"));
    // Relies on the order of the default system, in which d8 is the first unit on the first bus of
    // c1.
    EXPECT_EQ(sim_->Snapshot().controllers[0].buses[0].units[0].outputs.bytes,
              (std::vector<uint8_t>{9}));
}

} // namespace
