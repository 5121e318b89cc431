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
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioOutput.h"

using nlohmann::json;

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

// One bit that differs between two readings of a unit's image.
struct BitChange {
    bool inputs;
    uint32_t byte;
    unsigned bit;
    unsigned from, to;
};

inline void DiffImages(bool inputs, const std::vector<KivUnitData>& before,
                       const std::vector<KivUnitData>& after, std::vector<BitChange>* out) {
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const unsigned x = unsigned(before[i].data ^ after[i].data);
        for (unsigned b = 0; b < 8; ++b)
            if (x & (1u << b))
                out->push_back(BitChange{inputs, uint32_t(i), b, (before[i].data >> b) & 1u,
                                         (after[i].data >> b) & 1u});
    }
}

// One subscription that prints its events, decoded by the unit's own unpack operations;
// a values event also shows which bits changed since the event before (the unit's image
// read again and compared).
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
        if (values && m_unit3) {
            m_image[0] = KivioReadImage(unit, true);
            m_image[1] = KivioReadImage(unit, false);
        }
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
        try {
            client.Request(unit, "Subscribe",
                           [&](KivInParams* rip) { return m_sub->Subscribe(rip, &ep, &cookie); });
        } catch (KivioFailure& f) {
            if (values && cls < 3)
                f.hint = "value subscriptions need class 3 (KivIOUnit3): use --class 3, the "
                         "default";
            throw;
        }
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
    // Waits until at least `n` events came, the deadline passed or a stop request; true when
    // they came.
    bool WaitFor(uint32_t n, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lk(m_state->lock);
        while (m_state->events < n) {
            lk.unlock();
            const bool stop = KivioShouldStop();
            lk.lock();
            if (stop || std::chrono::steady_clock::now() >= deadline)
                return m_state->events >= n;
            // Short slices, so that a stop request is noticed.
            m_state->cv.wait_for(lk, std::chrono::milliseconds(kKivioSliceMs));
        }
        return true;
    }

    void PrintHeader() const {
        const size_t width = KivioIsoTime(KivioNowMs(), m_client.Options().utc).size();
        std::string time = "time";
        time.resize(width, ' ');
        std::string line = "event  " + time + "  kind    logical";
        if (m_type != IOUnit_State)
            line += "    physical";
        if (m_values)
            line += "      changes";
        KivioOut(m_label + line);
    }
    static void PrintCsvHeader() {
        KivioPrintCsv({"event", "time", "subscription", "logical", "physical", "direction", "byte",
                       "bit", "old", "new", "error"});
    }

private:
    // The bits that changed since the last values event; false (with `why`) when the image
    // could not be read.
    bool Changes(std::vector<BitChange>* out, std::string* why) {
        try {
            std::vector<KivUnitData> now[2] = {KivioReadImage(m_unit, true),
                                               KivioReadImage(m_unit, false)};
            for (int k = 0; k < 2; ++k) {
                DiffImages(k == 0, m_image[k], now[k], out);
                m_image[k] = std::move(now[k]);
            }
            return true;
        } catch (const KivioFailure& f) {
            *why = f.operation + " failed: " + KivioStripTrail(f.text);
        } catch (const std::exception& e) {
            *why = e.what();
        }
        return false;
    }

    void Print(uint32_t n, const KivEventData& d) {
        const KivioOptions& o = m_client.Options();
        const std::string time = KivioEventTime(o, d.time);
        const char* kind = m_values ? "values" : "state";
        json j = {{"event", n},
                  {"url", m_url},
                  {"subscription", kind},
                  {"time", time},
                  {"cookie", d.eventId}};
        std::vector<std::string> csv = {
            std::to_string(n), time, kind, "", "", "", "", "", "", "", ""};
        std::string line = KivioPrintf("%5u  %s  %-6s", unsigned(n), time.c_str(), kind);
        if (!m_label.empty())
            line = m_label + line;
        std::vector<BitChange> changes;
        if (FAILED(d.status)) {
            std::string text = EventText(d);
            j["error"] = {{"status", KivioHex(uint32_t(d.status))},
                          {"name", KivioStatusName(d.status)},
                          {"text", text}};
            line += "  error " + KivioHex(uint32_t(d.status)) + " " + KivioStatusName(d.status) +
                    ": " + text;
            csv[10] = KivioStatusName(d.status) + ": " + text;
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
                csv[10] =
                    "undecodable \"" + EventText(d) + "\": " + KivioStatusName(hr) + " " + why;
            } else {
                j["logical"] = KivioLogicalName(l);
                csv[3] = KivioLogicalName(l);
                line += KivioPrintf("  %-9s", KivioLogicalName(l).c_str());
                if (m_type != IOUnit_State) {
                    j["physical"] = KivioPhysicalName(p);
                    csv[4] = KivioPhysicalName(p);
                    line += KivioPrintf("  %-12s", KivioPhysicalName(p).c_str());
                }
                if (m_values) {
                    j["bitChanges"] = uint32_t(count);
                    std::string why;
                    if (!Changes(&changes, &why)) {
                        j["changesError"] = why;
                        csv[10] = why;
                        line += "  changes unknown (" + why + ")";
                    } else {
                        json list = json::array();
                        std::string text;
                        for (const BitChange& c : changes) {
                            list.push_back({{"direction", KivioDirectionName(c.inputs)},
                                            {"byte", c.byte},
                                            {"bit", c.bit},
                                            {"old", c.from},
                                            {"new", c.to}});
                            text +=
                                (text.empty() ? "" : ", ") +
                                KivioPrintf("%s %u.%u %u\u2192%u", KivioDirectionShort(c.inputs),
                                            unsigned(c.byte), c.bit, c.from, c.to);
                        }
                        j["changes"] = list;
                        line += "  " + (text.empty() ? std::string("none") : text);
                    }
                }
                while (!line.empty() && line.back() == ' ')
                    line.pop_back();
            }
        }
        if (o.json) {
            KivioPrintJson("event", j);
        } else if (o.csv) {
            if (changes.empty())
                KivioPrintCsv(csv);
            for (const BitChange& c : changes) {
                csv[5] = KivioDirectionName(c.inputs);
                csv[6] = std::to_string(c.byte);
                csv[7] = std::to_string(c.bit);
                csv[8] = std::to_string(c.from);
                csv[9] = std::to_string(c.to);
                KivioPrintCsv(csv);
            }
        } else {
            KivioOut(line);
        }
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
    std::vector<KivUnitData> m_image[2]; // inputs, outputs as of the last values event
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
        const std::vector<KivUnitData> image = KivioReadImage(unit, true);
        for (size_t i = 0; i < image.size(); ++i)
            if (image[i].mask) {
                m_byte = uint16_t(i);
                m_mask = image[i].mask;
                m_value = image[i].data;
                return;
            }
        throw KivioFailure{"--drive", E_INVALIDARG, "the unit has no input bit to change"};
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
