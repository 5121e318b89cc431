// The units as the monitor shows them, seen through the component exactly as a client sees
// them: one KivIOUnit3 object per unit, subscribed to its state and bit values, and a read
// of its states and bytes after each event. Writes, state changes and faults go through
// the same objects and through the simulated controller's control interface.
//
// Threads: each controller has a worker that alone uses its unit objects; one more worker
// owns the control interface and polls the controllers' online state and latency (which
// no event reports). What the page is shown is copied under one lock, so the HTTP side
// reads it from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kivio/KivioClient.h"

class MonitorWorker;

// A request the monitor refuses itself; nothing reached the component.
struct MonitorRefusal {
    int httpStatus;
    std::string text;
};

struct MonitorImage {
    bool known = false; // read at least once
    uint32_t changeCounter = 0;
    std::vector<KivUnitData> bytes;
};

// One unit as last seen.
struct MonitorUnit {
    std::string url, controller, bus, name;
    uint32_t inputBytes = 0, outputBytes = 0; // from the control interface; 0 when not known
    bool bound = false;                       // Init and Subscribe succeeded
    bool statesKnown = false;
    KivIOUnitLogicalState logical = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState physical = IOUnitPhysicalState_Unknown;
    std::optional<uint32_t> bitChanges; // from the value events
    MonitorImage inputs, outputs;
    std::optional<KivioFailure> failure; // what the last look at the unit met
    uint64_t revision = 0;
};

struct MonitorController {
    std::string name;
    ULONG index = 0; // in the control interface's order
    bool stateKnown = false;
    bool online = false;
    uint32_t latencyMs = 0;
    // Set while the control interface cannot tell the state (a kivsimd out of reach).
    std::optional<KivioFailure> failure;
    struct Bus {
        std::string name;
        std::vector<size_t> units;
    };
    std::vector<Bus> buses;
};

class MonitorModel {
public:
    enum class Change { Unit, Controllers };
    using Listener = std::function<void(Change, size_t unit)>;

    // Lists the system through the control interface (every unit, or those of `only`).
    // Without a control interface `only` must name the units. Throws KivioFailure, and
    // MonitorRefusal for a unit that the system does not have.
    MonitorModel(KivioClient& client, const std::vector<std::string>& only);
    ~MonitorModel();
    MonitorModel(const MonitorModel&) = delete;
    MonitorModel& operator=(const MonitorModel&) = delete;

    // Called on the model's threads after a unit or the controllers changed.
    void Listen(Listener listener);
    // Binds and subscribes every unit and reads it; returns once all were looked at.
    void Start();
    // Unsubscribes and ends the workers; no listener call follows. Whatever serves the
    // model calls it no more (a call from then on throws).
    void Stop();

    bool Simulated() const { return m_simulated; }
    size_t UnitCount() const { return m_units.size(); }
    std::optional<size_t> FindUnit(const std::string& url) const;
    std::optional<size_t> FindController(const std::string& name) const;

    // The tree of controllers, buses and units with their sizes and the controllers' state.
    nlohmann::json SystemJson() const;
    nlohmann::json ControllersJson() const;
    nlohmann::json UnitJson(size_t unit) const;
    nlohmann::json UnitsJson() const;

    // Each runs on the unit's (or the control interface's) worker and returns the unit (or
    // the controllers) as it is afterwards. Throw MonitorRefusal or KivioFailure.
    nlohmann::json Refresh(size_t unit);
    nlohmann::json WriteBit(size_t unit, bool inputs, uint32_t byte, uint32_t bit, bool value);
    nlohmann::json SetLogical(size_t unit, bool enable);
    nlohmann::json SetOnline(size_t controller, bool online);
    nlohmann::json SetLatency(size_t controller, uint32_t ms);
    nlohmann::json SetUnitError(size_t unit, bool inError);

private:
    struct Live;
    struct Mailbox;

    void List(const std::vector<std::string>& only);
    void ListFromAddresses(const std::vector<std::string>& only);
    MonitorWorker& WorkerOf(size_t unit);
    // On the unit's worker: binds when needed, applies the event, reads states and bytes.
    void Look(size_t unit, bool askStates);
    void Bind(size_t unit, Live& live);
    void Publish(size_t unit, MonitorUnit next);
    // On the control worker: the controllers' online state and latency.
    void Poll();
    void CheckSim(const char* operation, HRESULT hr);
    // On the control worker: one fault set through the control interface on `target`.
    void Fault(const char* operation, const std::string& target,
               const std::function<HRESULT(IKivSimulator*, BSTR)>& set);
    void Notify(Change c, size_t unit);

    KivioClient& m_client;
    bool m_simulated = false;
    std::string m_server; // the kivsimd the system is on; empty for the one inside kivio
    std::vector<MonitorController> m_controllers; // guarded by m_lock (states)
    std::vector<MonitorUnit> m_units;             // guarded by m_lock
    std::vector<std::string> m_addresses;         // fixed after construction
    std::vector<size_t> m_unitController;         // fixed after construction
    mutable std::mutex m_lock;
    std::shared_ptr<Listener> m_listener; // guarded by m_lock; called outside it
    bool m_stopped = false;
    std::atomic<bool> m_polling{false}; // set once Start has looked at every unit

    // Used on the workers only: m_live[i] on unit i's worker, m_sim on the control worker.
    std::vector<std::unique_ptr<Live>> m_live;
    CComPtr<IKivSimulator> m_sim;
    std::unique_ptr<MonitorWorker> m_control;
    std::vector<std::unique_ptr<MonitorWorker>> m_workers; // one per controller
};

nlohmann::json MonitorFailureJson(const KivioFailure& f);
