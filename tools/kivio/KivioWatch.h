// Subscriptions as kivio shows them: a watch prints each event, decoded by the unit's
// own unpack operations, and a driver makes the changes that a simulated unit would
// otherwise never make by itself.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioOutput.h"

using nlohmann::json;

inline void PrintJson(const json& j) {
    KivioOut(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

inline std::string Plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A unit's other interface, or a failure that says which class has it.
template <class I>
CComPtr<I> Interface(IKivIOUnit* unit, REFIID iid, const char* name, int needs, int unitClass) {
    CComPtr<I> p;
    HRESULT hr = unit->QueryInterface(iid, reinterpret_cast<void**>(&p));
    if (FAILED(hr))
        throw KivioFailure{std::string("QueryInterface(") + name + ")", hr,
                           "a unit object of class " + std::to_string(unitClass) + " has no " +
                               name + "; use --class " + std::to_string(needs) +
                               (needs < 3 ? " or 3" : "")};
    return p;
}

inline std::string EventText(const KivEventData& d) {
    return d.data.vt == VT_BSTR ? KivioUtf8(d.data.bstrVal, SysStringLen(d.data.bstrVal))
                                : std::string();
}

// What a subscription's sink shares with the thread that waits for its events.
struct WatchState {
    std::mutex lock;
    std::condition_variable cv;
    uint32_t events = 0;
    bool closed = false;
};

// One subscription that prints its events, decoded by the unit's own unpack operations.
class Watch {
public:
    Watch(KivioClient& client, IKivIOUnit* unit, std::string url, bool values, uint32_t pollMs,
          std::optional<uint32_t> limit, std::string label = {})
        : m_client(client), m_unit(unit), m_url(std::move(url)), m_values(values),
          m_state(std::make_shared<WatchState>()), m_label(std::move(label)) {
        // Class 1 has the plain state subscription only; the others also report the
        // physical state with it.
        int cls = client.Options().unitClass;
        m_type = values     ? IOUnit_StateAndBitValues
                 : cls == 1 ? IOUnit_State
                            : IOUnit_LogicalAndPhysicalState;
        // A class without IKivIOUnit3 has no value subscription either: the component itself
        // refuses it below, with its own error text.
        if (values)
            unit->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&m_unit3));
        CComPtr<IKivSubscribe> sub;
        KivioClient::Check(unit, "QueryInterface(IKivSubscribe)",
                           unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&sub)));
        m_sub = sub;
        auto state = m_state;
        KivioSink* sink = new KivioSink([this, state, limit](const KivEventData& d) {
            // Printed under the lock: once Close has set `closed`, no event is being printed
            // and none will be, even if the controller failed to end the subscription.
            std::lock_guard<std::mutex> lk(state->lock);
            if (state->closed || (limit && state->events >= *limit))
                return;
            Print(++state->events, d);
            state->cv.notify_all();
        });
        m_sink = sink;
        sink->Release();
        KivEventParams ep = sink->Params(ULONG(m_type), pollMs, 0);
        ULONG cookie = 0;
        client.Request(unit, "Subscribe",
                       [&](KivInParams* rip) { return m_sub->Subscribe(rip, &ep, &cookie); });
        m_cookie = cookie;
        m_subscribed = true;
    }
    ~Watch() {
        if (m_subscribed) {
            std::lock_guard<std::mutex> lk(m_state->lock);
            m_state->closed = true;
        }
        // A failure is reported by Close; here the subscription is ended quietly.
        if (m_subscribed)
            m_sub->Unsubscribe(nullptr, m_cookie);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void Close() {
        {
            std::lock_guard<std::mutex> lk(m_state->lock);
            m_state->closed = true;
        }
        m_subscribed = false;
        m_client.Request(m_unit, "Unsubscribe",
                         [&](KivInParams* rip) { return m_sub->Unsubscribe(rip, m_cookie); });
    }

    ULONG Cookie() const { return m_cookie; }
    KivIOUnitSubscriptions Type() const { return m_type; }
    uint32_t Events() {
        std::lock_guard<std::mutex> lk(m_state->lock);
        return m_state->events;
    }
    // Waits until at least `n` events came, the deadline passed or Ctrl-C; true when they came.
    bool WaitFor(uint32_t n, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lk(m_state->lock);
        while (m_state->events < n) {
            if (KivioInterrupted() || std::chrono::steady_clock::now() >= deadline)
                return false;
            // Short slices, so that Ctrl-C is noticed.
            m_state->cv.wait_for(lk, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    void Print(uint32_t n, const KivEventData& d) {
        const KivioOptions& o = m_client.Options();
        std::string time = KivioEventTime(d.time);
        json j = {{"event", n},
                  {"url", m_url},
                  {"kind", m_values ? "values" : "state"},
                  {"time", time},
                  {"cookie", d.eventId}};
        std::string line =
            KivioPrintf("%5u  %s  %-6s", unsigned(n), time.c_str(), m_values ? "values" : "state");
        if (!m_label.empty())
            line = m_label + line;
        if (FAILED(d.status)) {
            std::string text = EventText(d);
            j["error"] = {{"status", KivioHex(uint32_t(d.status))},
                          {"name", KivioStatusName(d.status)},
                          {"text", text}};
            line += "  error " + KivioHex(uint32_t(d.status)) + " " + KivioStatusName(d.status) +
                    ": " + text;
        } else {
            KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
            KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
            ULONG count = 0;
            VARIANT v = d.data; // the event's own; decoders never change it
            HRESULT hr;
            if (m_values && m_unit3)
                hr = m_unit3->UnpackStateAndBitValueChange(&v, &l, &p, &count);
            else if (m_values)
                hr = m_unit->UnpackProperties(&v, &l, &p);
            else if (m_type == IOUnit_State)
                hr = m_unit->UnpackState(&v, &l);
            else
                hr = m_unit->UnpackProperties(&v, &l, &p);
            if (FAILED(hr)) {
                std::string why = KivioClient::LastError(m_unit);
                j["error"] = {{"status", KivioHex(uint32_t(hr))},
                              {"name", KivioStatusName(hr)},
                              {"text", why},
                              {"data", EventText(d)}};
                line += "  undecodable \"" + EventText(d) + "\": " + KivioHex(uint32_t(hr)) + " " +
                        KivioStatusName(hr) + " " + why;
            } else {
                j["logical"] = KivioLogicalName(l);
                line += KivioPrintf("  %-9s", KivioLogicalName(l).c_str());
                if (m_type != IOUnit_State) {
                    j["physical"] = KivioPhysicalName(p);
                    line += KivioPrintf("  %-12s", KivioPhysicalName(p).c_str());
                }
                if (m_values) {
                    j["bitChanges"] = uint32_t(count);
                    line += "  " + std::to_string(uint32_t(count));
                }
                while (!line.empty() && line.back() == ' ')
                    line.pop_back();
            }
        }
        if (o.json)
            PrintJson(j);
        else
            KivioOut(line);
    }

    KivioClient& m_client;
    IKivIOUnit* m_unit;
    std::string m_url;
    bool m_values;
    std::shared_ptr<WatchState> m_state;
    std::string m_label;
    KivIOUnitSubscriptions m_type = IOUnit_State;
    CComPtr<IKivIOUnit3> m_unit3;
    CComPtr<IKivSubscribe> m_sub;
    CComPtr<_IKivObjectEvents> m_sink;
    ULONG m_cookie = 0;
    bool m_subscribed = false;
};

// Changes that the simulated unit would otherwise never make on its own: the state
// toggled, or one signal bit of the inputs flipped.
class Driver {
public:
    Driver(IKivIOUnit* unit, bool values) : m_unit(unit), m_values(values) {
        // Always synchronous: the driving is not what is being shown.
        KivIOUnitLogicalState l;
        KivIOUnitPhysicalState p;
        KivioClient::Check(unit, "GetProperties", unit->GetProperties(nullptr, &l, &p));
        m_enabled = l != IOUnitLogicalState_Disabled;
        if (!values)
            return;
        KivRetrievalParams ret{};
        bool found = false;
        while (!found) {
            CComPtr<IEnumKivUnitData> e;
            uint32_t first = ret.mark;
            ret.noOfElts = 64;
            KivioClient::Check(unit, "ReadInputData", unit->ReadInputData(nullptr, &ret, &e));
            KivUnitData buf[64];
            ULONG got = 0;
            e->RemNext(64, buf, &got);
            for (ULONG i = 0; i < got && i < 64; ++i)
                if (buf[i].mask) {
                    m_byte = uint16_t(first + i);
                    m_mask = buf[i].mask;
                    m_value = buf[i].data;
                    found = true;
                    break;
                }
            if (!found && (ret.bLast || got == 0))
                throw KivioFailure{"--drive", E_INVALIDARG, "the unit has no input bit to change"};
        }
    }

    // One change; `announce` hears what it is before it is made, so that a line saying so
    // comes before the events it causes.
    void Step(const std::function<void(const std::string&)>& announce = {}) {
        if (!m_values) {
            bool enable = !m_enabled;
            if (announce)
                announce(enable ? "enable" : "disable");
            KivioClient::Check(m_unit, "SetLogicalState",
                               m_unit->SetLogicalState(nullptr, enable
                                                                    ? IOUnitLogicalState_Enabled
                                                                    : IOUnitLogicalState_Disabled));
            m_enabled = enable;
            return;
        }
        // The next signal bit of the byte, round and round.
        uint8_t bit = 0;
        for (int k = 0; k < 8 && !bit; ++k, m_next = (m_next + 1) % 8)
            if (m_mask & (1u << m_next))
                bit = uint8_t(1u << m_next);
        uint8_t value = uint8_t(m_value ^ bit);
        if (announce)
            announce("input byte " + std::to_string(m_byte) + " bit " + KivioHex(bit, 2) + " to " +
                     ((value & bit) ? "1" : "0"));
        KivioClient::Check(m_unit, "WriteInputData",
                           m_unit->WriteInputData(nullptr, m_byte, value, bit));
        m_value = value;
    }

private:
    IKivIOUnit* m_unit;
    bool m_values;
    bool m_enabled = true;
    uint16_t m_byte = 0;
    uint8_t m_mask = 0, m_value = 0;
    unsigned m_next = 0;
};
