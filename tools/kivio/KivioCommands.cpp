#include "tools/kivio/KivioCommands.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/KivioWatch.h"

using nlohmann::json;

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
}

} // namespace

bool KivioInterrupted() {
    return g_interrupted != 0;
}
void KivioCatchInterrupt() {
    std::signal(SIGINT, OnInterrupt);
}

// --- operations ---

KivioProps KivioGetProps(KivioClient& client, IKivIOUnit* unit) {
    KivioProps p;
    Variant answer;
    client.Request(
        unit, "GetProperties",
        [&](KivInParams* rip) { return unit->GetProperties(rip, &p.logical, &p.physical); },
        &answer.v);
    if (!client.Options().async)
        return p;
    // The answer of an asynchronous call is decoded here; class 3 also has the bit count.
    if (client.Options().unitClass == 3) {
        auto u3 = Interface<IKivIOUnit3>(unit, IID_IKivIOUnit3, "IKivIOUnit3", 3, 3);
        ULONG count = 0;
        KivioClient::Check(
            unit, "UnpackStateAndBitValueChange",
            u3->UnpackStateAndBitValueChange(&answer.v, &p.logical, &p.physical, &count));
        p.bitChanges = uint32_t(count);
    } else {
        KivioClient::Check(unit, "UnpackProperties",
                           unit->UnpackProperties(&answer.v, &p.logical, &p.physical));
    }
    return p;
}

void KivioSetLogical(KivioClient& client, IKivIOUnit* unit, bool enable) {
    KivIOUnitLogicalState s = enable ? IOUnitLogicalState_Enabled : IOUnitLogicalState_Disabled;
    client.Request(unit, "SetLogicalState",
                   [&](KivInParams* rip) { return unit->SetLogicalState(rip, s); });
}

std::string KivioGetConfig(KivioClient& client, IKivIOUnit* unit,
                           std::optional<KivIOConfigurationType> type) {
    Variant answer;
    CComBSTR xml;
    bool async = client.Options().async;
    if (!type) {
        client.Request(
            unit, "GetConfiguration",
            [&](KivInParams* rip) { return unit->GetConfiguration(rip, &xml); }, &answer.v);
        if (async)
            KivioClient::Check(unit, "UnpackConfiguration",
                               unit->UnpackConfiguration(&answer.v, &xml));
    } else {
        auto u2 = Interface<IKivIOUnit2>(unit, IID_IKivIOUnit2, "IKivIOUnit2", 2,
                                         client.Options().unitClass);
        client.Request(
            unit, "GetConfiguration2",
            [&](KivInParams* rip) { return u2->GetConfiguration2(rip, *type, &xml); }, &answer.v);
        if (async)
            KivioClient::Check(unit, "UnpackConfiguration2",
                               u2->UnpackConfiguration2(&answer.v, &xml));
    }
    return KivioUtf8(xml.m_str, xml.Length());
}

void KivioReadAll(KivioClient& client, IKivIOUnit* unit, bool inputs, int32_t portion,
                  const std::function<void(const KivioPortion&, int index)>& each) {
    const char* op = inputs ? "ReadInputData" : "ReadOutputData";
    KivRetrievalParams ret{};
    for (int index = 1;; ++index) {
        KivioPortion p;
        p.firstByte = uint32_t(ret.mark);
        ret.noOfElts = portion;
        CComPtr<IEnumKivUnitData> e;
        Variant answer;
        client.Request(
            unit, op,
            [&](KivInParams* rip) {
                return inputs ? unit->ReadInputData(rip, &ret, &e)
                              : unit->ReadOutputData(rip, &ret, &e);
            },
            &answer.v);
        if (client.Options().async)
            KivioClient::Check(unit, "UnpackData", unit->UnpackData(&answer.v, &ret, &e));
        if (!e)
            throw KivioFailure{op, E_POINTER, "the read succeeded without an enumerator"};
        KivUnitData buf[64];
        for (;;) {
            ULONG got = 0;
            HRESULT hr = e->RemNext(64, buf, &got);
            if (FAILED(hr))
                throw KivioFailure{"IEnumKivUnitData::RemNext", hr, ""};
            p.bytes.insert(p.bytes.end(), buf, buf + (got <= 64 ? got : 64));
            if (hr != S_OK || got == 0)
                break;
        }
        p.after = ret;
        each(p, index);
        if (ret.bLast)
            return;
        // A controller that moves on no further would keep this loop going for ever.
        if (p.bytes.empty() || ret.mark <= p.firstByte)
            throw KivioFailure{
                op, E_FAIL,
                "the controller answered a portion that does not move the position on (mark " +
                    std::to_string(ret.mark) + ", " + Plural(p.bytes.size(), "byte", "bytes") +
                    ") and it is not the last"};
    }
}

void KivioWriteData(KivioClient& client, IKivIOUnit* unit, bool inputs, uint16_t byte,
                    uint32_t value, uint32_t mask) {
    client.Request(unit, inputs ? "WriteInputData" : "WriteOutputData", [&](KivInParams* rip) {
        return inputs ? unit->WriteInputData(rip, byte, value, mask)
                      : unit->WriteOutputData(rip, byte, value, mask);
    });
}

// --- printing ---

void KivioPrintProps(const KivioOptions& o, const std::string& url, const KivioProps& p) {
    if (o.json) {
        json j = {{"command", "props"},
                  {"url", url},
                  {"logical", KivioLogicalName(p.logical)},
                  {"physical", KivioPhysicalName(p.physical)}};
        if (p.bitChanges)
            j["bitChanges"] = *p.bitChanges;
        PrintJson(j);
        return;
    }
    KivioOut("unit      " + url);
    KivioOut("logical   " + KivioLogicalName(p.logical));
    KivioOut("physical  " + KivioPhysicalName(p.physical));
    if (p.bitChanges)
        KivioOut("changes   " + std::to_string(*p.bitChanges));
}

void KivioPrintTableHeader(const KivioOptions& o) {
    if (!o.json)
        KivioOut("portion   byte  mask  data  mask bits  data bits");
}

void KivioPrintPortion(const KivioOptions& o, const std::string& url, bool inputs,
                       const KivioPortion& p, int index) {
    if (o.json) {
        json bytes = json::array();
        for (size_t i = 0; i < p.bytes.size(); ++i)
            bytes.push_back(
                {{"byte", p.firstByte + i}, {"mask", p.bytes[i].mask}, {"data", p.bytes[i].data}});
        PrintJson({{"command", "read"},
                   {"url", url},
                   {"what", inputs ? "inputs" : "outputs"},
                   {"portion", index},
                   {"mark", p.after.mark},
                   {"last", p.after.bLast != 0},
                   {"cursor", p.after.cursor.cursor[0]},
                   {"bytes", bytes}});
        return;
    }
    for (size_t i = 0; i < p.bytes.size(); ++i)
        KivioOut(KivioPrintf("%7d  %5u  0x%02X  0x%02X  %s   %s", index, unsigned(p.firstByte + i),
                             unsigned(p.bytes[i].mask), unsigned(p.bytes[i].data),
                             KivioBits(p.bytes[i].mask).c_str(),
                             KivioBits(p.bytes[i].data).c_str()));
}

std::string KivioEventTime(const FILETIME& t) {
    // 100-nanosecond intervals since 1601; the time of day in UTC.
    uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    uint64_t ms = ticks / 10000 % 86400000ull;
    return KivioPrintf("%02u:%02u:%02u.%03u", unsigned(ms / 3600000), unsigned(ms / 60000 % 60),
                       unsigned(ms / 1000 % 60), unsigned(ms % 1000));
}

void KivioPrintUnits(KivioClient& client) {
    const KivioOptions& o = client.Options();
    CComPtr<IKivSimulator> sim = client.Simulator();
    auto check = [&](const char* op, HRESULT hr) {
        if (SUCCEEDED(hr))
            return;
        std::string text;
        CComPtr<IKivErrorSource> es;
        CComBSTR t;
        if (SUCCEEDED(sim->QueryInterface(IID_IKivErrorSource, reinterpret_cast<void**>(&es))) &&
            SUCCEEDED(es->GetErrorText(&t)))
            text = KivioUtf8(t.m_str, t.Length());
        throw KivioFailure{op, hr, text};
    };
    struct Row {
        std::string address, controller, bus;
        bool online;
        ULONG in, out;
    };
    // One call for the whole system, however large.
    std::vector<Row> rows;
    ULONG count = 0;
    KivSimUnit* units = nullptr;
    check("IKivSimulator::GetUnits", sim->GetUnits(&count, &units));
    for (ULONG i = 0; i < count; ++i) {
        KivSimUnit& u = units[i];
        rows.push_back(Row{KivioUtf8(u.url, SysStringLen(u.url)),
                           KivioUtf8(u.controller, SysStringLen(u.controller)),
                           KivioUtf8(u.bus, SysStringLen(u.bus)), u.controllerOnline != FALSE,
                           u.inputBytes, u.outputBytes});
        SysFreeString(u.url);
        SysFreeString(u.controller);
        SysFreeString(u.bus);
    }
    CoTaskMemFree(units);
    CComBSTR where;
    check("IKivSimulator::GetServer", sim->GetServer(&where));
    std::string server = KivioUtf8(where.m_str, where.Length());
    if (o.json) {
        for (const Row& r : rows) {
            nlohmann::json row{{"address", r.address}, {"controller", r.controller},
                               {"online", r.online},   {"bus", r.bus},
                               {"inputBytes", r.in},   {"outputBytes", r.out}};
            if (!server.empty())
                row["server"] = server;
            PrintJson(row);
        }
        return;
    }
    KivioOut(server.empty() ? std::string("units of the simulated controller inside kivio")
                            : "units of the simulated controller kivsimd at " + server);
    size_t width = 7;
    for (const Row& r : rows)
        width = std::max(width, r.address.size());
    KivioOut(KivioPrintf("%-*s  inputs  outputs  controller", int(width), "address"));
    for (const Row& r : rows)
        KivioOut(KivioPrintf("%-*s  %6lu  %7lu  %s %s", int(width), r.address.c_str(),
                             static_cast<unsigned long>(r.in), static_cast<unsigned long>(r.out),
                             r.controller.c_str(), r.online ? "online" : "offline"));
}

// --- commands ---

int KivioCmdProps(KivioClient& client, const std::string& url) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    KivioPrintProps(client.Options(), url, KivioGetProps(client, unit));
    return 0;
}

int KivioCmdSetState(KivioClient& client, const std::string& url, bool enable) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    KivioSetLogical(client, unit, enable);
    const char* state = enable ? "enabled" : "disabled";
    if (client.Options().json)
        PrintJson({{"command", enable ? "enable" : "disable"}, {"url", url}, {"logical", state}});
    else
        KivioOut(url + " " + state);
    return 0;
}

int KivioCmdConfig(KivioClient& client, const std::string& url, const std::string& type, bool raw) {
    std::optional<KivIOConfigurationType> t;
    if (type == "runtime")
        t = KivIOConfigurationRunTime;
    else if (type == "general")
        t = KivIOConfigurationGeneral;
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    std::string xml = KivioGetConfig(client, unit, t);
    if (client.Options().json) {
        PrintJson({{"command", "config"},
                   {"url", url},
                   {"type", type.empty() ? "default" : type},
                   {"xml", xml}});
    } else if (raw) {
        std::fwrite(xml.data(), 1, xml.size(), stdout);
        std::fflush(stdout);
    } else {
        std::string pretty = KivioPrettyXml(xml);
        if (!pretty.empty() && pretty.back() == '\n')
            pretty.pop_back();
        KivioOut(pretty);
    }
    return 0;
}

int KivioCmdRead(KivioClient& client, const std::string& url, bool inputs, int32_t portion) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    const KivioOptions& o = client.Options();
    size_t total = 0;
    int portions = 0;
    KivioPrintTableHeader(o);
    KivioReadAll(client, unit, inputs, portion, [&](const KivioPortion& p, int index) {
        KivioPrintPortion(o, url, inputs, p, index);
        total += p.bytes.size();
        portions = index;
    });
    if (!o.json)
        KivioOut(Plural(total, inputs ? "input byte" : "output byte",
                        inputs ? "input bytes" : "output bytes") +
                 " in " + Plural(size_t(portions), "portion", "portions") + " of up to " +
                 std::to_string(portion));
    return 0;
}

int KivioCmdWrite(KivioClient& client, const std::string& url, bool inputs, uint32_t byte,
                  uint32_t value, uint32_t mask) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    KivioWriteData(client, unit, inputs, uint16_t(byte), value, mask);
    if (client.Options().json)
        PrintJson({{"command", "write"},
                   {"url", url},
                   {"what", inputs ? "inputs" : "outputs"},
                   {"byte", byte},
                   {"data", value},
                   {"mask", mask}});
    else
        KivioOut(KivioPrintf("%s byte %u data %s mask %s: written",
                             inputs ? "WriteInputData" : "WriteOutputData", unsigned(byte),
                             KivioHex(value).c_str(), KivioHex(mask).c_str()));
    return 0;
}

int KivioCmdWatch(KivioClient& client, const std::string& url, const KivioWatchArgs& args) {
    const KivioOptions& o = client.Options();
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    std::unique_ptr<Driver> driver;
    if (args.drive)
        driver = std::make_unique<Driver>(unit, args.values);
    KivioCatchInterrupt();
    Watch watch(client, unit, url, args.values, args.pollMs, args.count);
    const char* kind = args.values ? "values" : "state";
    if (o.json)
        PrintJson({{"command", "watch"},
                   {"url", url},
                   {"kind", kind},
                   {"cookie", watch.Cookie()},
                   {"type", int(watch.Type())}});
    else
        KivioOut(std::string("watching ") + kind + " of " + url + " (subscription type " +
                 std::to_string(int(watch.Type())) + ", cookie " + std::to_string(watch.Cookie()) +
                 ")");
    if (!o.json)
        KivioOut(std::string("event  time          kind    logical") +
                 (watch.Type() != IOUnit_State ? "    physical" : "") +
                 (args.values ? "      changes" : ""));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = args.seconds ? Clock::now() + std::chrono::seconds(*args.seconds)
                                               : Clock::time_point::max();
    const uint32_t wanted = args.count ? *args.count : UINT32_MAX;
    while (!KivioInterrupted() && Clock::now() < end && watch.Events() < wanted) {
        if (!driver) {
            watch.WaitFor(wanted, end);
            continue;
        }
        uint32_t before = watch.Events();
        driver->Step();
        // Each change is seen before the next is made, so no two changes merge into one event.
        Clock::time_point patience =
            std::min(end, Clock::now() + std::chrono::milliseconds(kKivioPatienceMs));
        if (!watch.WaitFor(before + 1, patience)) {
            if (Clock::now() >= patience && patience < end)
                throw KivioFailure{"watch", HRESULT(0x800705B4),
                                   "a change made by --drive brought no event"};
        }
    }
    uint32_t events = std::min(watch.Events(), wanted);
    watch.Close();
    if (o.json)
        PrintJson(
            {{"command", "unwatch"}, {"url", url}, {"cookie", watch.Cookie()}, {"events", events}});
    else
        KivioOut("unsubscribed after " + Plural(events, "event", "events"));
    return 0;
}

int KivioCmdUnits(KivioClient& client) {
    KivioPrintUnits(client);
    return 0;
}
