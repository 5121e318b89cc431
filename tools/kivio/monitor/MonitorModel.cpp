/*
 * Keeps a live picture of the units and their controllers and hands it out as JSON. A control
 * worker lists the system and polls the controllers, while each controller has a worker on which
 * its units are bound, read and written. An event is decoded into the unit's mailbox and queues a
 * look; the look reads the unit, stores the result under m_lock and tells the listener when
 * something changed. The lists are built in the constructor and never change size afterwards, so
 * an index stays valid. Start comes after construction, and Stop closes the mailboxes before the
 * workers release their objects.
 */
#include "tools/kivio/monitor/MonitorModel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/KivioWatch.h"
#include "tools/kivio/monitor/MonitorWorker.h"

using nlohmann::json;

namespace {

// How often a unit that could not be bound (its controller offline, say) is tried again.
constexpr auto kBindRetry = std::chrono::seconds(2);
// Bytes asked for per read: a whole image of the simulated system in one portion, and
// a fair share of a larger one.
constexpr int32_t kPortion = 256;

std::string Text(const CComBSTR& b) {
    return KivioUtf8(b.m_str, b.Length());
}

// An image not yet read has a null changeCounter, which tells it apart from a unit that has no
// bytes in that direction: both give an empty array.
json ImageJson(const MonitorImage& img) {
    json bytes = json::array();
    for (size_t i = 0; i < img.bytes.size(); ++i)
        bytes.push_back({{"byte", i}, {"mask", img.bytes[i].mask}, {"data", img.bytes[i].data}});
    return {{"changeCounter", img.known ? json(img.changeCounter) : json(nullptr)},
            {"bytes", bytes}};
}

// Publish also uses this to decide whether a unit changed, so a field left out here would neither
// reach clients nor cause a notification when it changes.
json UnitToJson(const MonitorUnit& u) {
    return {{"url", u.url},
            {"controller", u.controller},
            {"bus", u.bus},
            {"name", u.name},
            {"inputBytes", u.inputBytes},
            {"outputBytes", u.outputBytes},
            {"bound", u.bound},
            {"logical", u.statesKnown ? json(KivioLogicalName(u.logical)) : json(nullptr)},
            {"physical", u.statesKnown ? json(KivioPhysicalName(u.physical)) : json(nullptr)},
            {"bitChanges", u.bitChanges ? json(*u.bitChanges) : json(nullptr)},
            {"inputs", ImageJson(u.inputs)},
            {"outputs", ImageJson(u.outputs)},
            {"error", u.failure ? MonitorFailureJson(*u.failure) : json(nullptr)},
            {"revision", u.revision}};
}

// The parts of an address /controller/IOSYSTEM/IOBUSES/bus/unit; what is missing stays empty.
void SplitAddress(const std::string& url, std::string* controller, std::string* bus,
                  std::string* name) {
    // Reading starts at 1 to skip the leading slash. "/c1/IOSYSTEM/IOBUSES/b1/d8" splits into five
    // parts, giving controller c1, bus b1 and name d8. With fewer than five parts the name falls
    // back to the whole address, so a unit always has something to show.
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= url.size()) {
        size_t slash = url.find('/', start);
        if (slash == std::string::npos)
            slash = url.size();
        parts.push_back(url.substr(start, slash - start));
        start = slash + 1;
    }
    *controller = parts.size() > 0 ? parts[0] : std::string();
    *bus = parts.size() > 3 ? parts[3] : std::string();
    *name = parts.size() > 4 ? parts[4] : url;
}

} // namespace

json MonitorFailureJson(const KivioFailure& f) {
    return {{"operation", f.operation},
            {"status", KivioHex(uint32_t(f.status))},
            {"name", KivioStatusName(f.status)},
            {"text", f.text}};
}

// What a unit's event sink shares with the worker: the latest event, decoded on arrival,
// and whether a look at the unit is already queued (events that come meanwhile fold into
// it). Once closed, the sink neither decodes nor queues anything.
struct MonitorModel::Mailbox {
    // Guards every field below. Events, Look, Poll and Stop all take it, from different threads.
    std::mutex lock;
    bool closed = false;
    // Set when a look was accepted by the worker and cleared when that look begins, not when it
    // ends.
    bool queued = false;
    bool hasEvent = false;
    HRESULT status = S_OK;
    std::string text; // the event's text when it reports a failure
    bool decoded = false;
    KivIOUnitLogicalState logical = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState physical = IOUnitPhysicalState_Unknown;
    ULONG count = 0;
    // Called with the lock held; its result becomes `queued`, so a refused post leaves the way
    // open for another try.
    std::function<bool()> queue; // posts a look at the unit to its worker
};

// The component's objects for one unit. They are created, used and released on the worker of the
// unit's controller.
struct MonitorModel::Live {
    CComPtr<IKivIOUnit> unit;
    CComPtr<IKivIOUnit3> unit3;
    CComPtr<IKivSubscribe> sub;
    CComPtr<_IKivObjectEvents> sink;
    ULONG cookie = 0;
    bool subscribed = false;
    // Shared with the event sink, so an event that arrives after this struct was reset still finds
    // a mailbox, and finds it closed.
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::chrono::steady_clock::time_point nextBind{};
};

MonitorModel::MonitorModel(KivioClient& client, const std::vector<std::string>& only)
    : m_client(client) {
    // The worker gets Poll as its own recurring task, but Poll returns at once until Start sets
    // m_polling.
    m_control = std::make_unique<MonitorWorker>("control", [this] { Poll(); });
    // Listing runs on the control worker because m_sim is obtained, used and released there. It
    // must finish before the loops below, which size the workers and live units by its result.
    m_control->Call([&] { List(only); });
    for (const MonitorController& c : m_controllers)
        m_workers.push_back(std::make_unique<MonitorWorker>(c.name));
    for (size_t i = 0; i < m_units.size(); ++i) {
        m_live.push_back(std::make_unique<Live>());
        std::shared_ptr<Mailbox> box = m_live.back()->mailbox;
        // The workers are held by unique_ptr, so this address stays good however the vector is
        // arranged. Stop joins the workers before the model goes, which keeps the captured
        // pointers valid.
        MonitorWorker* worker = &WorkerOf(i);
        box->queue = [this, worker, i] { return worker->Post([this, i] { Look(i, false); }); };
    }
}

MonitorModel::~MonitorModel() {
    Stop();
}

// Fills m_controllers, m_units, m_unitController and m_addresses together; an index means the same
// unit or controller in each. m_workers is later made in the order of m_controllers.
void MonitorModel::List(const std::vector<std::string>& only) {
    try {
        m_sim = m_client.Simulator();
    } catch (const KivioFailure&) {
        // Without the control interface the system cannot be listed, but units named by the user
        // can still be shown. m_simulated then keeps its initial value, and the calls that set
        // faults are refused.
        if (only.empty())
            throw KivioFailure{"listing the units", E_NOINTERFACE,
                               "the controller access component has no control interface to "
                               "list the units; name them with --unit URL"};
        ListFromAddresses(only);
        return;
    }
    m_simulated = true;
    const KivioSystemView view = KivioListSystem(m_sim);
    m_server = view.server;
    std::set<std::string> wanted(only.begin(), only.end());
    std::set<std::string> found;
    for (ULONG c = 0; c < view.controllers.size(); ++c) {
        const KivioControllerRow& row = view.controllers[c];
        MonitorController mc;
        mc.name = row.name;
        // The position in the whole system, which Poll passes to GetController. It can differ from
        // the position in m_controllers: if --unit names only units of the second controller, that
        // one is stored at 0 with index 1.
        mc.index = c;
        mc.stateKnown = true;
        mc.online = row.online;
        mc.latencyMs = row.latencyMs;
        // The units come in the order of the description, each bus's together.
        for (const KivioUnitRow& r : view.units) {
            if (r.controller != mc.name || (!wanted.empty() && !wanted.count(r.address)))
                continue;
            found.insert(r.address);
            // Comparing with the last bus is enough only because a bus's units come together; an
            // interleaved order would list the same bus twice.
            if (mc.buses.empty() || mc.buses.back().name != r.bus)
                mc.buses.push_back(MonitorController::Bus{r.bus, {}});
            MonitorUnit u;
            u.url = r.address;
            std::string ignored;
            SplitAddress(u.url, &ignored, &ignored, &u.name);
            u.controller = mc.name;
            u.bus = r.bus;
            u.inputBytes = r.in;
            u.outputBytes = r.out;
            // The indexes are taken before the elements are added: the unit will be at
            // m_units.size(), and its controller at m_controllers.size() once the loop is done
            // with it.
            mc.buses.back().units.push_back(m_units.size());
            m_unitController.push_back(m_controllers.size());
            m_addresses.push_back(u.url);
            m_units.push_back(std::move(u));
        }
        // Without --unit, a controller with no units is still shown. With it, only controllers
        // that own a named unit are kept; those have a bus by now, so the index stored above
        // holds.
        if (wanted.empty() || !mc.buses.empty())
            m_controllers.push_back(std::move(mc));
    }
    // Checked after the whole listing, because an address may belong to any controller. One
    // unknown address refuses the monitor rather than being dropped silently.
    for (const std::string& url : wanted)
        if (!found.count(url))
            throw MonitorRefusal{400, "--unit " + url +
                                          ": the system has no such unit (kivio units lists them)"};
}

// Builds the same lists from the addresses alone, in the order given and without duplicates.
// Nothing here checks that a unit exists; a wrong address shows up later as that unit's failure in
// Look. The controllers' online state is not filled in.
void MonitorModel::ListFromAddresses(const std::vector<std::string>& only) {
    std::set<std::string> seen;
    for (const std::string& url : only) {
        if (!seen.insert(url).second)
            continue;
        MonitorUnit u;
        u.url = url;
        SplitAddress(url, &u.controller, &u.bus, &u.name);
        auto c = std::find_if(m_controllers.begin(), m_controllers.end(),
                              [&](const MonitorController& mc) { return mc.name == u.controller; });
        if (c == m_controllers.end()) {
            MonitorController mc;
            mc.name = u.controller;
            m_controllers.push_back(std::move(mc));
            // push_back may move the elements and invalidate iterators, so the position is taken
            // again.
            c = m_controllers.end() - 1;
        }
        auto b = std::find_if(c->buses.begin(), c->buses.end(),
                              [&](const MonitorController::Bus& mb) { return mb.name == u.bus; });
        if (b == c->buses.end()) {
            c->buses.push_back(MonitorController::Bus{u.bus, {}});
            b = c->buses.end() - 1;
        }
        b->units.push_back(m_units.size());
        m_unitController.push_back(size_t(c - m_controllers.begin()));
        m_addresses.push_back(u.url);
        m_units.push_back(std::move(u));
    }
}

void MonitorModel::CheckSim(const char* operation, HRESULT hr) {
    KivioCheckSimulator(m_sim, operation, hr);
}

MonitorWorker& MonitorModel::WorkerOf(size_t unit) {
    return *m_workers[m_unitController[unit]];
}

void MonitorModel::Start() {
    // Every unit is looked at once before the page is served; the workers of the
    // controllers do it side by side.
    std::vector<std::future<void>> firsts;
    for (size_t i = 0; i < m_units.size(); ++i) {
        // A packaged_task can only be moved, so it is held by shared_ptr to keep the lambda that
        // runs it copyable.
        auto task = std::make_shared<std::packaged_task<void()>>([this, i] { Look(i, true); });
        firsts.push_back(task->get_future());
        WorkerOf(i).Post([task] { (*task)(); });
    }
    for (auto& f : firsts)
        f.wait();
    // Set last, so that no poll queues looks while the first ones are still running.
    m_polling = true;
}

void MonitorModel::Stop() {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // The destructor calls Stop again after an explicit call; the second call finds the flag
        // and does nothing.
        if (m_stopped)
            return;
        m_stopped = true;
    }
    for (auto& live : m_live) {
        // Taking the lock waits for an event that is just being decoded. After that no event uses
        // the unit pointers, which are released below.
        std::lock_guard<std::mutex> lk(live->mailbox->lock);
        live->mailbox->closed = true;
    }
    // The objects are released on the threads that use them, after what is queued there
    // and before anything could be queued after it.
    for (size_t c = 0; c < m_workers.size(); ++c)
        m_workers[c]->Stop([this, c] {
            for (size_t i = 0; i < m_live.size(); ++i) {
                if (m_unitController[i] != c)
                    continue;
                Live& l = *m_live[i];
                // Unsubscribing comes first, while the subscription interface and the sink are
                // still held; the assignment then drops them all.
                if (l.subscribed)
                    l.sub->Unsubscribe(nullptr, l.cookie);
                l = Live{};
            }
        });
    m_control->Stop([this] { m_sim.Release(); });
    // All workers are told to stop before the first is waited for, so they can finish side by
    // side.
    for (auto& w : m_workers)
        w->Join();
    m_control->Join();
}

// Creates the unit's objects on the first call and subscribes to its events. When Subscribe fails
// the objects are kept, so a later call only has to subscribe again.
void MonitorModel::Bind(size_t i, Live& l) {
    if (!l.unit) {
        l.unit = m_client.NewUnit(m_addresses[i]);
        // The result is ignored because this interface is optional. Without it events arrive
        // undecoded, and Look asks the unit for its properties instead.
        l.unit->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&l.unit3));
        KivioClient::Check(
            l.unit, "QueryInterface(IKivSubscribe)",
            l.unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&l.sub)));
    }
    if (l.subscribed)
        return;
    std::shared_ptr<Mailbox> box = l.mailbox;
    // The sink gets plain pointers that hold no reference to the unit. The closed flag, checked
    // under the lock, is what keeps it from using them too late.
    IKivIOUnit3* unit3 = l.unit3;
    IKivIOUnit* unit = l.unit;
    KivioSink* sink = new KivioSink([box, unit3, unit](const KivEventData& d) {
        // Decoded at once, under the mailbox lock: Stop closes the box under it before the
        // objects go, so a late event never finds them gone.
        std::lock_guard<std::mutex> lk(box->lock);
        if (box->closed)
            return;
        box->hasEvent = true;
        box->status = d.status;
        box->decoded = false;
        box->text.clear();
        if (FAILED(d.status)) {
            box->text = EventText(d);
        } else if (unit3) {
            VARIANT v = d.data; // the event's own; decoders never change it
            HRESULT hr =
                unit3->UnpackStateAndBitValueChange(&v, &box->logical, &box->physical, &box->count);
            box->decoded = SUCCEEDED(hr);
            if (FAILED(hr)) {
                // An event that cannot be decoded is turned into a failed one, so Look reports it
                // like any other failed event.
                box->status = hr;
                box->text =
                    "undecodable event \"" + EventText(d) + "\": " + KivioClient::LastError(unit);
            }
        }
        // Three events that arrive before the look runs queue it once, and the look sees the last
        // of them. The bytes are read fresh then, so nothing is lost by folding.
        if (!box->queued)
            box->queued = box->queue();
    });
    // The smart pointer takes its own reference, so the one from creation is given back next;
    // `sink` stays usable below because l.sink holds it.
    l.sink = sink;
    sink->Release();
    KivEventParams ep = sink->Params(ULONG(IOUnit_StateAndBitValues), 0, ULONG(i));
    ULONG cookie = 0;
    m_client.Request(l.unit, "Subscribe",
                     [&](KivInParams* rip) { return l.sub->Subscribe(rip, &ep, &cookie); });
    // Recorded only once the request has succeeded, so Stop never unsubscribes with a cookie that
    // was not given.
    l.cookie = cookie;
    l.subscribed = true;
}

// Brings one unit up to date, always on its controller's worker. It works on a copy and does not
// hold m_lock while talking to the unit, so a slow unit does not block requests for JSON. Only
// looks replace an entry of m_units, and they run on one worker, so the copy cannot be outdated by
// another look.
void MonitorModel::Look(size_t i, bool askStates) {
    Live& l = *m_live[i];
    MonitorUnit next;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        next = m_units[i];
    }
    bool hasEvent = false, decoded = false;
    HRESULT status = S_OK;
    std::string eventText;
    KivIOUnitLogicalState logical = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState physical = IOUnitPhysicalState_Unknown;
    ULONG count = 0;
    {
        std::lock_guard<std::mutex> lk(l.mailbox->lock);
        Mailbox& box = *l.mailbox;
        // Cleared before the unit is read: an event that arrives during the read queues another
        // look. Cleared afterwards, that change could go unseen.
        box.queued = false;
        // Takes the flag and leaves false behind, so one event is acted on once.
        std::swap(hasEvent, box.hasEvent);
        status = box.status;
        decoded = box.decoded;
        eventText = box.text;
        logical = box.logical;
        physical = box.physical;
        count = box.count;
    }
    next.failure.reset();
    try {
        // After a failed bind, a look queued by Poll does nothing until kBindRetry has passed: one
        // at 1 second returns, one at 2 seconds tries again. A look with askStates, as after a
        // user's request, does not wait.
        if (!l.subscribed && !askStates && std::chrono::steady_clock::now() < l.nextBind)
            return;
        try {
            Bind(i, l);
        } catch (...) {
            l.nextBind = std::chrono::steady_clock::now() + kBindRetry;
            throw;
        }
        next.bound = true;
        // Leaves through the handler below, so the unit shows the event's error while the bytes
        // last read are kept.
        if (hasEvent && FAILED(status))
            throw KivioFailure{"event", status, eventText};
        if (hasEvent && decoded) {
            next.statesKnown = true;
            next.logical = logical;
            next.physical = physical;
            next.bitChanges = uint32_t(count);
        }
        if (askStates || !decoded) {
            KivioProps p = KivioGetProps(m_client, l.unit);
            next.statesKnown = true;
            next.logical = p.logical;
            next.physical = p.physical;
            if (p.bitChanges)
                next.bitChanges = p.bitChanges;
        }
        for (bool inputs : {true, false}) {
            // Collected apart and moved into place only when all portions have arrived, so a read
            // that fails half way leaves the earlier image whole instead of a mix.
            MonitorImage img;
            KivioReadAll(m_client, l.unit, inputs, kPortion, [&](const KivioPortion& p, int) {
                img.bytes.insert(img.bytes.end(), p.bytes.begin(), p.bytes.end());
                // Each portion overwrites this, so the image ends up with the counter that came
                // with the last one.
                img.changeCounter = uint32_t(p.after.cursor.cursor[0]);
            });
            img.known = true;
            (inputs ? next.inputs : next.outputs) = std::move(img);
        }
    } catch (const KivioFailure& f) {
        // A unit whose subscription stands stays bound even if reading failed. One that is not
        // bound is picked up again by Poll.
        next.bound = l.subscribed;
        next.failure = f;
    }
    Publish(i, std::move(next));
}

void MonitorModel::Publish(size_t i, MonitorUnit next) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        MonitorUnit& cur = m_units[i];
        // The old revision is put in first so that the comparison covers the content alone. A unit
        // at revision 7 stays at 7 when nothing differs and becomes 8 when something does.
        next.revision = cur.revision;
        if (m_stopped || UnitToJson(next) == UnitToJson(cur))
            return;
        next.revision = cur.revision + 1;
        cur = std::move(next);
    }
    // Called after m_lock is released: Notify takes it too, and std::mutex cannot be locked twice
    // by one thread.
    Notify(Change::Unit, i);
}

void MonitorModel::Listen(Listener listener) {
    std::lock_guard<std::mutex> lk(m_lock);
    // Held by shared_ptr so that a notification already under way keeps the old listener alive
    // while it is replaced. The old one may therefore still be called once after Listen returns.
    m_listener = std::make_shared<Listener>(std::move(listener));
}

void MonitorModel::Notify(Change c, size_t unit) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        l = m_listener;
    }
    // The listener runs without m_lock, so it may call the methods here that return JSON.
    if (l && *l)
        (*l)(c, unit);
}

// Asks for each controller's state on the control worker, also directly after a fault was set. It
// works on a copy without the lock; as only this function changes the controllers once the model
// is built, writing the copy back loses nothing. Without a simulator there is nothing to ask.
void MonitorModel::Poll() {
    if (!m_sim || !m_polling)
        return;
    std::vector<MonitorController> now;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_stopped)
            return;
        now = m_controllers;
    }
    // Controllers whose units are looked at again: those back online or back within
    // reach, so that they are bound and read; those gone out of reach, so that each unit
    // shows why it is no longer read.
    std::vector<bool> lookAgain(now.size(), false);
    bool changed = false;
    for (size_t c = 0; c < now.size(); ++c) {
        CComBSTR name;
        BOOL online = FALSE;
        ULONG latency = 0, buses = 0;
        HRESULT hr = m_sim->GetController(now[c].index, &name, &online, &latency, &buses);
        if (FAILED(hr)) {
            try {
                CheckSim("IKivSimulator::GetController", hr);
            } catch (const KivioFailure& f) {
                // Units are looked at again on the first failure only. While the same failure
                // lasts, later polls neither queue looks for it nor notify.
                lookAgain[c] = !now[c].failure;
                changed |= !now[c].failure || now[c].failure->status != f.status;
                now[c].failure = f;
            }
            continue;
        }
        if (Text(name) != now[c].name)
            continue; // not the system listed at the start (a server restarted with another)
        lookAgain[c] = now[c].failure || (!now[c].online && online);
        changed |=
            now[c].failure || now[c].online != (online != FALSE) || now[c].latencyMs != latency;
        now[c].failure.reset();
        now[c].online = online != FALSE;
        now[c].latencyMs = latency;
    }
    std::vector<size_t> retry;
    {
        // The lock was free during the calls above, so Stop may have run meanwhile and has to be
        // checked for again.
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_stopped)
            return;
        for (size_t c = 0; c < now.size(); ++c) {
            m_controllers[c].online = now[c].online;
            m_controllers[c].latencyMs = now[c].latencyMs;
            m_controllers[c].failure = now[c].failure;
        }
        for (size_t i = 0; i < m_units.size(); ++i) {
            size_t c = m_unitController[i];
            // A unit not yet bound on a reachable controller is retried on every poll; the waiting
            // time in Look spaces the real attempts.
            if (lookAgain[c] || (now[c].online && !now[c].failure && !m_units[i].bound))
                retry.push_back(i);
        }
    }
    if (changed)
        Notify(Change::Controllers, 0);
    // Queued after m_lock is released, so it is never held together with a mailbox lock here.
    for (size_t i : retry) {
        std::lock_guard<std::mutex> lk(m_live[i]->mailbox->lock);
        Mailbox& box = *m_live[i]->mailbox;
        if (!box.closed && !box.queued)
            box.queued = box.queue();
    }
}

std::optional<size_t> MonitorModel::FindUnit(const std::string& url) const {
    // Needs no lock because the addresses do not change after construction. The whole address must
    // match exactly.
    for (size_t i = 0; i < m_addresses.size(); ++i)
        if (m_addresses[i] == url)
            return i;
    return std::nullopt;
}

std::optional<size_t> MonitorModel::FindController(const std::string& name) const {
    // "/c1" and "c1" both find the controller c1.
    std::string bare = !name.empty() && name[0] == '/' ? name.substr(1) : name;
    for (size_t c = 0; c < m_controllers.size(); ++c)
        if (m_controllers[c].name == bare)
            return c;
    return std::nullopt;
}

namespace {

// A controller's state as the page and the API show it: unknown (null) where nothing
// tells it, and while its server is out of reach, with the failure that says why.
json ControllerJson(const MonitorController& c) {
    const bool known = c.stateKnown && !c.failure;
    return {{"name", c.name},
            {"online", known ? json(c.online) : json(nullptr)},
            {"latencyMs", known ? json(c.latencyMs) : json(nullptr)},
            {"error", c.failure ? MonitorFailureJson(*c.failure) : json(nullptr)}};
}

} // namespace

json MonitorModel::ControllersJson() const {
    std::lock_guard<std::mutex> lk(m_lock);
    json out = json::array();
    for (const MonitorController& c : m_controllers)
        out.push_back(ControllerJson(c));
    return out;
}

json MonitorModel::SystemJson() const {
    std::lock_guard<std::mutex> lk(m_lock);
    json controllers = json::array();
    for (const MonitorController& c : m_controllers) {
        json buses = json::array();
        for (const MonitorController::Bus& b : c.buses) {
            json units = json::array();
            for (size_t i : b.units)
                units.push_back({{"url", m_units[i].url},
                                 {"name", m_units[i].name},
                                 {"inputBytes", m_units[i].inputBytes},
                                 {"outputBytes", m_units[i].outputBytes}});
            buses.push_back({{"name", b.name}, {"units", units}});
        }
        json controller = ControllerJson(c);
        controller["buses"] = buses;
        controllers.push_back(std::move(controller));
    }
    // The server key is present only for a simulated system, and is null when the server has no
    // name.
    json j = {{"simulated", m_simulated}, {"controllers", controllers}};
    if (m_simulated)
        j["server"] = m_server.empty() ? json(nullptr) : json(m_server);
    return j;
}

json MonitorModel::UnitJson(size_t unit) const {
    std::lock_guard<std::mutex> lk(m_lock);
    // at() throws std::out_of_range for a bad index instead of reading past the end.
    return UnitToJson(m_units.at(unit));
}

json MonitorModel::UnitsJson() const {
    std::lock_guard<std::mutex> lk(m_lock);
    json out = json::array();
    for (const MonitorUnit& u : m_units)
        out.push_back(UnitToJson(u));
    return out;
}

json MonitorModel::Refresh(size_t unit) {
    // Waits for the look, so the JSON returned next already shows its result.
    WorkerOf(unit).Call([&] { Look(unit, true); });
    return UnitJson(unit);
}

// Checks the bit against the unit's current image, writes it, and reads the unit back before
// answering. All of it runs as one task on the controller's worker, so no other look at the unit
// comes between the check and the write.
json MonitorModel::WriteBit(size_t i, bool inputs, uint32_t byte, uint32_t bit, bool value) {
    if (inputs && !m_simulated)
        throw MonitorRefusal{403, "inputs are written only on a simulated controller"};
    if (bit > 7)
        throw MonitorRefusal{400, "bit must be 0 to 7"};
    WorkerOf(i).Call([&] {
        auto image = [&] {
            std::lock_guard<std::mutex> lk(m_lock);
            return inputs ? m_units[i].inputs : m_units[i].outputs;
        };
        MonitorImage img = image();
        // A unit not read so far gets one look now. If its image is still missing, the unit's own
        // failure is thrown, as it says more than a general refusal.
        if (!img.known) {
            Look(i, true);
            img = image();
        }
        const char* what = inputs ? "input" : "output";
        if (!img.known) {
            std::lock_guard<std::mutex> lk(m_lock);
            if (m_units[i].failure)
                throw *m_units[i].failure;
            throw MonitorRefusal{409, std::string("the ") + what + " bytes cannot be read"};
        }
        // With an image of 4 bytes, bytes 0 to 3 pass. The check also comes before the cast to
        // uint16_t below, which would cut a larger number down to another byte.
        if (byte >= img.bytes.size())
            throw MonitorRefusal{400, "byte " + std::to_string(byte) + " is beyond the " +
                                          std::to_string(img.bytes.size()) + " " + what +
                                          " bytes of " + m_addresses[i]};
        // Bit 3 tests mask value 8: a byte with mask 0x0F accepts it and refuses bit 4.
        if (!(img.bytes[byte].mask & (1u << bit)))
            throw MonitorRefusal{400, "bit " + std::to_string(bit) + " of " + what + " byte " +
                                          std::to_string(byte) + " carries no signal (mask " +
                                          KivioHex(img.bytes[byte].mask, 2) + ")"};
        Live& l = *m_live[i];
        if (!l.unit)
            Bind(i, l);
        // The mask names just this bit, so the byte's others are left alone. Bit 3 is sent as data
        // 8, mask 8 to set it and as data 0, mask 8 to clear it.
        KivioWriteData(m_client, l.unit, inputs, uint16_t(byte), value ? (1u << bit) : 0u,
                       1u << bit);
        Look(i, true);
    });
    return UnitJson(i);
}

json MonitorModel::SetLogical(size_t i, bool enable) {
    WorkerOf(i).Call([&] {
        Live& l = *m_live[i];
        if (!l.unit)
            Bind(i, l);
        KivioSetLogical(m_client, l.unit, enable);
        // Reads the states back, so the answer shows what the unit reports rather than what was
        // asked for.
        Look(i, true);
    });
    return UnitJson(i);
}

// Shared path of the calls that set a fault: `set` runs on the control worker, where m_sim is
// used, with the target's name as a BSTR.
void MonitorModel::Fault(const char* operation, const std::string& target,
                         const std::function<HRESULT(IKivSimulator*, BSTR)>& set) {
    if (!m_simulated)
        throw MonitorRefusal{403, "faults are set only on a simulated controller"};
    m_control->Call([&] {
        CComBSTR name;
        // Attach takes ownership of the string without copying it; a null one means that it could
        // not be allocated.
        name.Attach(KivioBstr(target));
        if (!name)
            throw KivioFailure{operation, E_OUTOFMEMORY, ""};
        CheckSim(operation, set(m_sim, name));
        // Polled at once, so the controllers' JSON returned by the callers reflects the change
        // without waiting for the next regular poll.
        Poll();
    });
}

json MonitorModel::SetOnline(size_t c, bool online) {
    Fault("IKivSimulator::SetControllerOnline", m_controllers[c].name,
          [&](IKivSimulator* sim, BSTR name) {
              return sim->SetControllerOnline(name, online ? TRUE : FALSE);
          });
    // The units show at once what their controller's state means for them.
    for (size_t i = 0; i < m_units.size(); ++i)
        if (m_unitController[i] == c)
            WorkerOf(i).Call([&] { Look(i, true); });
    return ControllersJson();
}

json MonitorModel::SetLatency(size_t c, uint32_t ms) {
    Fault("IKivSimulator::SetLatency", m_controllers[c].name,
          [&](IKivSimulator* sim, BSTR name) { return sim->SetLatency(name, ms); });
    return ControllersJson();
}

json MonitorModel::SetUnitError(size_t i, bool inError) {
    Fault("IKivSimulator::SetUnitError", m_addresses[i], [&](IKivSimulator* sim, BSTR url) {
        return sim->SetUnitError(url, inError ? TRUE : FALSE);
    });
    // Looks at the unit straight away, so the answer shows the effect of the fault.
    return Refresh(i);
}
