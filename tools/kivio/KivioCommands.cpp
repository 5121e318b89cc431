/*
 * Carries out kivio's commands on a unit or on the simulated controller: properties, logical
 * state, configuration, reading, writing, watching and listing. A unit command gets its unit
 * object from KivioClient, passes it to helpers that wrap the COM calls in KivioClient::Request,
 * and prints the result as JSON, CSV or text as KivioOptions says. In asynchronous mode the answer
 * arrives in a VARIANT, which the helper unpacks with a second call on the same unit. Reads go
 * through KivioReadRange, which hands portions to a callback; the write command uses it before and
 * after its write. Failures leave as KivioFailure exceptions, so a command that returns gives 0.
 * The repeated read and the watch poll KivioShouldStop so that a stop request ends them in order.
 */
#include "tools/kivio/KivioCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/kivio/KivioEnv.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/KivioWatch.h"

using nlohmann::json;

namespace {

// These two statuses are the ones KivioCheckSimulator takes for trouble with the system file; any
// other failure keeps its plain report.
constexpr HRESULT kFileNotFound = HRESULT(0x80070002); // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr HRESULT kInvalidData = HRESULT(0x8007000D);  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)

// Sleeps up to `ms` in slices; false when a stop request came meanwhile.
bool Pause(uint32_t ms) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed once on the steady clock, so neither the slices' inaccuracy nor a change of
    // the system time adds up over a long pause.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the time, so even a pause of 0 ms notices a stop request once.
        if (KivioShouldStop())
            return false;
        Clock::time_point now = Clock::now();
        if (now >= end)
            return true;
        // The last slice is cut to what remains: with slices of S ms, a pause of 2.5 S sleeps S, S
        // and then half of S.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(kKivioSliceMs)));
    }
}

// Every element the enumerator still has, appended to `out`.
void Drain(IEnumKivUnitData* e, std::vector<KivUnitData>* out) {
    // A fixed buffer keeps the number of RemNext calls low without asking the enumerator for its
    // size first.
    KivUnitData buf[64];
    for (;;) {
        ULONG n = 0;
        HRESULT hr = e->RemNext(64, buf, &n);
        // Elements of earlier rounds are already in `out` when this throws, so a caller that
        // catches the failure must not take `out` for complete.
        if (FAILED(hr))
            throw KivioFailure{"IEnumKivUnitData::RemNext", hr, ""};
        // The count comes from the component; capping it at 64 keeps the copy inside `buf`
        // whatever is reported.
        out->insert(out->end(), buf, buf + std::min<ULONG>(n, 64));
        // S_FALSE means fewer elements than asked for, which is the end. The test for zero also
        // ends the loop for an enumerator that keeps answering S_OK with nothing in it.
        if (hr != S_OK || n == 0)
            return;
    }
}

} // namespace

// The output is looked at on each poll, not just when something is printed, so a loop that stays
// silent for a while still notices that nobody reads it any more.
bool KivioShouldStop() {
    if (KivioStdoutGone())
        KivioOutputGone();
    return KivioStopRequested();
}

// JSON and CSV get UTC whatever --utc says, so that a script's input does not depend on the time
// zone of the machine; text follows the option.
bool KivioUtcTimes(const KivioOptions& o) {
    return o.utc || o.json || o.csv;
}

// The short form goes into bit addresses such as "in 4.2"; the long form below is the value of the
// "direction" field in JSON and CSV.
const char* KivioDirectionShort(bool inputs) {
    return inputs ? "in" : "out";
}

const char* KivioDirectionName(bool inputs) {
    return inputs ? "inputs" : "outputs";
}

// --- operations ---

KivioProps KivioGetProps(KivioClient& client, IKivIOUnit* unit) {
    // A synchronous call fills `p` directly through the lambda, and `answer` plays no part. An
    // asynchronous one leaves the values in `answer`, to be unpacked below. `bitChanges` is set
    // only by the asynchronous path of class 3, so readers must test it before use.
    KivioProps p;
    CComVariant answer;
    client.Request(
        unit, "GetProperties",
        [&](KivInParams* rip) { return unit->GetProperties(rip, &p.logical, &p.physical); },
        &answer);
    if (!client.Options().async)
        return p;
    // The answer of an asynchronous call is decoded here; class 3 also has the bit count.
    if (client.Options().unitClass == 3) {
        auto u3 = Interface<IKivIOUnit3>(unit, IID_IKivIOUnit3, "IKivIOUnit3", 3, 3);
        ULONG count = 0;
        // Check is used here and not Request: unpacking works on an answer that is already there
        // and has no callback to wait for.
        KivioClient::Check(
            unit, "UnpackStateAndBitValueChange",
            u3->UnpackStateAndBitValueChange(&answer, &p.logical, &p.physical, &count));
        p.bitChanges = uint32_t(count);
    } else {
        KivioClient::Check(unit, "UnpackProperties",
                           unit->UnpackProperties(&answer, &p.logical, &p.physical));
    }
    return p;
}

void KivioSetLogical(KivioClient& client, IKivIOUnit* unit, bool enable) {
    // Nothing comes back but the status, so Request is called without an answer to store.
    KivIOUnitLogicalState s = enable ? IOUnitLogicalState_Enabled : IOUnitLogicalState_Disabled;
    client.Request(unit, "SetLogicalState",
                   [&](KivInParams* rip) { return unit->SetLogicalState(rip, s); });
}

std::string KivioGetConfig(KivioClient& client, IKivIOUnit* unit,
                           std::optional<KivIOConfigurationType> type) {
    // Without a type the first interface's GetConfiguration is called; a type needs
    // GetConfiguration2 from IKivIOUnit2. Each has its own unpacking method, and the two must stay
    // paired. `xml` is filled by the call itself when synchronous and by the unpacking when
    // asynchronous.
    CComVariant answer;
    CComBSTR xml;
    bool async = client.Options().async;
    if (!type) {
        client.Request(
            unit, "GetConfiguration",
            [&](KivInParams* rip) { return unit->GetConfiguration(rip, &xml); }, &answer);
        if (async)
            KivioClient::Check(unit, "UnpackConfiguration",
                               unit->UnpackConfiguration(&answer, &xml));
    } else {
        // The second interface is asked for only when a type was given, so a plain request does
        // not depend on the object having it.
        auto u2 = Interface<IKivIOUnit2>(unit, IID_IKivIOUnit2, "IKivIOUnit2", 2,
                                         client.Options().unitClass);
        client.Request(
            unit, "GetConfiguration2",
            [&](KivInParams* rip) { return u2->GetConfiguration2(rip, *type, &xml); }, &answer);
        if (async)
            KivioClient::Check(unit, "UnpackConfiguration2",
                               u2->UnpackConfiguration2(&answer, &xml));
    }
    // The length is passed along because a BSTR carries its own and may hold null characters.
    return KivioUtf8(xml.m_str, xml.Length());
}

void KivioReadRange(KivioClient& client, IKivIOUnit* unit, bool inputs, uint32_t first,
                    std::optional<uint32_t> limit, int32_t portion,
                    const std::function<void(const KivioPortion&, int index)>& each) {
    // Reads portion after portion until the unit ends or `limit` bytes are in, and calls `each`
    // for every portion with an index from 1. Without a limit it reads to the last portion.
    const char* op = inputs ? "ReadInputData" : "ReadOutputData";
    // `ret` lives across the rounds because it holds the position: each call takes the mark from
    // it and puts the next one back, together with bLast and the cursor.
    KivRetrievalParams ret{};
    ret.mark = first;
    uint32_t got = 0;
    for (int index = 1;; ++index) {
        KivioPortion p;
        // Must be taken before the call, which moves the mark on; afterwards the portion's start
        // would be lost.
        p.firstByte = uint32_t(ret.mark);
        // The last request shrinks to what is still wanted: with a limit of 10 and a portion of 4
        // the requests are for 4, 4 and 2 elements. `got` stays below the limit here, so the
        // subtraction does not wrap.
        ret.noOfElts =
            limit ? int32_t(std::min<uint32_t>(uint32_t(portion), *limit - got)) : portion;
        // Declared inside the loop so that each round starts with empty holders; writing a new
        // pointer over an old enumerator would leak its reference.
        CComPtr<IEnumKivUnitData> e;
        CComVariant answer;
        client.Request(
            unit, op,
            [&](KivInParams* rip) {
                return inputs ? unit->ReadInputData(rip, &ret, &e)
                              : unit->ReadOutputData(rip, &ret, &e);
            },
            &answer);
        // Unpacking also writes `ret`. In asynchronous mode the new mark and bLast come from here,
        // so this must precede the use of `ret` below.
        if (client.Options().async)
            KivioClient::Check(unit, "UnpackData", unit->UnpackData(&answer, &ret, &e));
        // A success status alone does not prove that there is an enumerator, and Drain calls it
        // without a test.
        if (!e)
            throw KivioFailure{op, E_POINTER, "the read succeeded without an enumerator"};
        Drain(e, &p.bytes);
        // Bytes beyond the limit are cut off, so callers can size what they build from the limit.
        // With a limit of 10 and 8 bytes in, a portion of 4 is cut to 2.
        if (limit && p.bytes.size() > *limit - got)
            p.bytes.resize(*limit - got);
        got += uint32_t(p.bytes.size());
        // A copy of the state after the call: the callback finds there whether this was the last
        // portion and where the next one would start.
        p.after = ret;
        // The callback runs before the checks below, so a portion is delivered even when the loop
        // then ends with a failure.
        each(p, index);
        // Tested before the check for progress, because an empty portion or an unmoved mark is no
        // error on the last one.
        if (ret.bLast || (limit && got >= *limit))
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

void KivioReadAll(KivioClient& client, IKivIOUnit* unit, bool inputs, int32_t portion,
                  const std::function<void(const KivioPortion&, int index)>& each) {
    // No limit: the loop then ends by the controller's bLast, or by a failure.
    KivioReadRange(client, unit, inputs, 0, std::nullopt, portion, each);
}

// Returns the unit's bytes from byte 0 on, so the index in the vector is the byte number. It takes
// no client and passes null parameters, which makes the reads synchronous even when kivio runs
// with asynchronous requests.
std::vector<KivUnitData> KivioReadImage(IKivIOUnit* unit, bool inputs) {
    const char* op = inputs ? "ReadInputData" : "ReadOutputData";
    std::vector<KivUnitData> image;
    KivRetrievalParams ret{};
    for (;;) {
        // Fresh in each round, as in KivioReadRange, so that no reference is overwritten.
        CComPtr<IEnumKivUnitData> e;
        // The position before the call, kept to see below whether the controller moved on.
        const uint32_t before = ret.mark;
        ret.noOfElts = 4096; // a whole unit in few requests: each event reads it again
        KivioClient::Check(unit, op,
                           inputs ? unit->ReadInputData(nullptr, &ret, &e)
                                  : unit->ReadOutputData(nullptr, &ret, &e));
        if (!e)
            throw KivioFailure{op, E_POINTER, "the read succeeded without an enumerator"};
        Drain(e, &image);
        if (ret.bLast)
            return image;
        // Without this a controller that repeats its position without setting bLast would keep the
        // loop running and the image growing.
        if (ret.mark <= before)
            throw KivioFailure{op, E_FAIL, "the controller's position does not move on"};
    }
}

void KivioWriteData(KivioClient& client, IKivIOUnit* unit, bool inputs, uint16_t byte,
                    uint32_t value, uint32_t mask) {
    // `value` and `mask` cover four bytes from `byte` on, the lowest eight bits belonging to
    // `byte` itself. With byte 2, value 0x0100 and mask 0x0100 the write is aimed at bit 0 of byte
    // 3.
    client.Request(unit, inputs ? "WriteInputData" : "WriteOutputData", [&](KivInParams* rip) {
        return inputs ? unit->WriteInputData(rip, byte, value, mask)
                      : unit->WriteOutputData(rip, byte, value, mask);
    });
}

// --- printing ---

void KivioPrintProps(const KivioOptions& o, const std::string& url, const KivioProps& p) {
    if (o.json) {
        json j = {{"url", url},
                  {"logical", KivioLogicalName(p.logical)},
                  {"physical", KivioPhysicalName(p.physical)}};
        // The key is left out when there is no count, so a script can tell "not known" from 0.
        if (p.bitChanges)
            j["bitChanges"] = *p.bitChanges;
        KivioPrintJson("props", j);
        return;
    }
    KivioOut("unit      " + url);
    KivioOut("logical   " + KivioLogicalName(p.logical));
    KivioOut("physical  " + KivioPhysicalName(p.physical));
    if (p.bitChanges)
        KivioOut("changes   " + std::to_string(*p.bitChanges));
}

void KivioPrintTableHeader(const KivioOptions& o) {
    // JSON names its fields in each object, and CSV gets its header once from the command, before
    // the first pass; the text table repeats this one with each pass.
    if (!o.json && !o.csv)
        KivioOut("portion   byte  mask  data  mask bits  data bits");
}

std::string KivioByteRow(uint32_t byte, const KivUnitData& d) {
    // The widths match the header printed by KivioPrintTableHeader and the one above the read-back
    // in KivioCmdWrite; change them together.
    return KivioPrintf("%5u  0x%02X  0x%02X  %s   %s", unsigned(byte), unsigned(d.mask),
                       unsigned(d.data), KivioBits(d.mask).c_str(), KivioBits(d.data).c_str());
}

std::string KivioTableRow(int portion, uint32_t byte, const KivUnitData& d) {
    // Seven places and two blanks for the portion put the byte number's last digit under the "e"
    // of "byte" in the header.
    return KivioPrintf("%7d  ", portion) + KivioByteRow(byte, d);
}

namespace {

json BytesJson(uint32_t first, const std::vector<KivUnitData>& bytes) {
    // Byte numbers are those of the unit, not of the portion: with `first` 8 the third element is
    // byte 10.
    json out = json::array();
    for (size_t i = 0; i < bytes.size(); ++i)
        out.push_back({{"byte", first + i}, {"mask", bytes[i].mask}, {"data", bytes[i].data}});
    return out;
}

// One pass of a read as it is printed: its number and when it began.
struct Pass {
    int number = 1;
    // Taken once when the pass begins, so all rows of a pass carry the same time and can be
    // grouped by it.
    int64_t timeMs = 0;
};

void PrintPortion(const KivioOptions& o, const std::string& url, bool inputs, const KivioPortion& p,
                  int index, const Pass& pass) {
    // The time follows the rule of KivioUtcTimes; the text table below does not show it, as the
    // line naming the pass does.
    const std::string time = KivioIsoTime(pass.timeMs, KivioUtcTimes(o));
    if (o.json) {
        // An empty portion still gives an object here, with an empty "bytes", so the end of the
        // read stays visible through "last".
        KivioPrintJson("portion", {{"url", url},
                                   {"direction", KivioDirectionName(inputs)},
                                   {"pass", pass.number},
                                   {"time", time},
                                   {"portion", index},
                                   {"mark", p.after.mark},
                                   {"last", p.after.bLast != 0},
                                   {"cursor", p.after.cursor.cursor[0]},
                                   {"bytes", BytesJson(p.firstByte, p.bytes)}});
        return;
    }
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        // The bit and value columns stay empty, so that rows of bytes and the rows of PrintBit
        // share one header of eight columns.
        if (o.csv)
            KivioPrintCsv({time, std::to_string(pass.number), KivioDirectionName(inputs),
                           std::to_string(p.firstByte + i), "", std::to_string(p.bytes[i].mask),
                           std::to_string(p.bytes[i].data), ""});
        else
            KivioOut(KivioTableRow(index, uint32_t(p.firstByte + i), p.bytes[i]));
    }
}

void PrintBit(const KivioOptions& o, const std::string& url, bool inputs, uint32_t byte,
              unsigned bit, const KivUnitData& d, const Pass& pass, bool repeated) {
    // With data 0x05 and mask 0x03, bit 2 has the value 1 but is no signal, so the text line gets
    // the remark about the mask. The value is shown either way.
    const unsigned value = (d.data >> bit) & 1u;
    const bool signal = ((d.mask >> bit) & 1u) != 0;
    const std::string time = KivioIsoTime(pass.timeMs, KivioUtcTimes(o));
    if (o.json) {
        KivioPrintJson("bit", {{"url", url},
                               {"direction", KivioDirectionName(inputs)},
                               {"pass", pass.number},
                               {"time", time},
                               {"byte", byte},
                               {"bit", bit},
                               {"value", value},
                               {"signal", signal}});
        return;
    }
    if (o.csv) {
        KivioPrintCsv({time, std::to_string(pass.number), KivioDirectionName(inputs),
                       std::to_string(byte), std::to_string(bit), std::to_string(d.mask),
                       std::to_string(d.data), std::to_string(value)});
        return;
    }
    std::string line =
        KivioPrintf("%s %u.%u = %u", KivioDirectionShort(inputs), unsigned(byte), bit, value);
    if (!signal)
        line += "  (no signal on this bit: the byte's mask is " + KivioHex(d.mask, 2) + ")";
    // A single reading needs no time; repeated ones would be alike without it. JSON and CSV have
    // returned by now, so --utc alone decides about the zone.
    KivioOut(repeated ? KivioIsoTime(pass.timeMs, o.utc) + "  " + line : line);
}

} // namespace

std::string KivioEventTime(const KivioOptions& o, const FILETIME& t) {
    // Event times go through the same zone rule as the times of reads, so the two can be compared.
    return KivioIsoTime(KivioFileTimeMs(t), KivioUtcTimes(o));
}

namespace {

// Statuses with which the controller access component says that it cannot reach the
// controller server it talks to over the network.
struct NetworkStatus {
    // The status is what decides; `what` is the wording used when the component's own text gives
    // no reason.
    HRESULT hr;
    const char* what;
};
const NetworkStatus kUnreachable[] = {
    {HRESULT(0x800708CA), "not connected"},      // HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED)
    {HRESULT(0x800704D4), "connection aborted"}, // HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)
    {HRESULT(0x8007274D), "connection refused"}, // HRESULT_FROM_WIN32(WSAECONNREFUSED)
    {HRESULT(0x8007274C), "timed out"},          // HRESULT_FROM_WIN32(WSAETIMEDOUT)
    {HRESULT(0x80072751), "host unreachable"},   // HRESULT_FROM_WIN32(WSAEHOSTUNREACH)
};

} // namespace

bool KivioExplainUnreachable(IKivSimulator* sim, const std::string& text, KivioFailure& f) {
    // Fills cause, message and hint of `f` and returns true when the status is in the table and
    // the simulator names a server. On false `f` is left as it was, so the caller can go on to
    // other explanations.
    const NetworkStatus* s = std::find_if(std::begin(kUnreachable), std::end(kUnreachable),
                                          [&](const NetworkStatus& n) { return n.hr == f.status; });
    if (s == std::end(kUnreachable))
        return false;
    CComBSTR where;
    // Stays empty when there is no simulator interface or GetServer fails, and the function then
    // gives no network explanation.
    std::string server;
    if (sim && SUCCEEDED(sim->GetServer(&where)))
        server = KivioUtf8(where.m_str, where.Length());
    if (server.empty())
        return false; // not a network back end: the status means something else
    // The component's text says why, in brackets after the address: "... server
    // 127.0.0.1:7010 (Connection refused); ...".
    std::string why = s->what;
    size_t at = text.find(server + " (");
    if (at != std::string::npos) {
        size_t open = at + server.size() + 2, close = text.find(')', open);
        if (close != std::string::npos && close > open)
            why = text.substr(open, close - open);
    }
    f.cause = "server-unreachable";
    f.message = "cannot reach the controller server " + server + " (" + why + ")";
    f.hint = "its address comes from " + KivioServerOrigin() +
             "; check the address, or start the server there: kivsimd --listen " + server;
    return true;
}

void KivioCheckSimulator(IKivSimulator* sim, const char* op, HRESULT hr) {
    // Returns for a success and throws for every failure, so code after a call to it can rely on
    // the values it asked for.
    if (SUCCEEDED(hr))
        return;
    // The error text is optional: without IKivErrorSource, or when it gives none, the failure is
    // reported with an empty text and its status.
    std::string text;
    CComPtr<IKivErrorSource> es;
    CComBSTR t;
    if (SUCCEEDED(sim->QueryInterface(IID_IKivErrorSource, reinterpret_cast<void**>(&es))) &&
        SUCCEEDED(es->GetErrorText(&t)))
        text = KivioUtf8(t.m_str, t.Length());
    KivioFailure f{op, hr, text};
    if (KivioExplainUnreachable(sim, text, f))
        throw f;
    if (hr == kFileNotFound || hr == kInvalidData) {
        // "GetControllerCount: plant.json:3: what is wrong; ": the file's place and reason.
        std::string why = KivioStripTrail(text);
        // Drops a leading method name but keeps a file name. In "GetControllerCount: plant.json:3:
        // ..." the first character that is no letter is the colon at 18, so the name goes. In
        // "plant.json:3: ..." it is the dot at 5, not the colon, so the text stays whole.
        size_t colon = why.find(": ");
        if (colon != std::string::npos &&
            why.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") == colon)
            why = why.substr(colon + 2);
        f.cause = "system-file";
        f.message = (hr == kFileNotFound ? "system file missing: " : "system file invalid: ") + why;
        f.hint = "the system file is named by --system or KIVCONTROLLER_SYSTEM; "
                 "`kivio system export` writes the built-in one to start from";
    }
    // Reached with or without an explanation; for other statuses message, hint and cause are
    // empty, and the report falls back on the text.
    throw f;
}

KivioSystemView KivioListSystem(KivioClient& client) {
    // The temporary pointer holds its reference until the whole expression is done, so the
    // interface outlives the listing.
    return KivioListSystem(client.Simulator());
}

KivioSystemView KivioListSystem(IKivSimulator* sim) {
    // Each call below goes through this, so a failure gets the simulator's text and, where it
    // fits, the explanation of an unreachable server or a bad system file.
    auto check = [sim](const char* op, HRESULT hr) { KivioCheckSimulator(sim, op, hr); };
    // Every unit in one call, however large the system; the controllers are few.
    KivioSystemView view;
    ULONG controllers = 0;
    check("IKivSimulator::GetControllerCount", sim->GetControllerCount(&controllers));
    for (ULONG c = 0; c < controllers; ++c) {
        // Declared in the loop so that each controller's name is written to an empty BSTR; reusing
        // a filled one would leak its string.
        CComBSTR cname;
        BOOL online = FALSE;
        ULONG latency = 0, buses = 0;
        check("IKivSimulator::GetController",
              sim->GetController(c, &cname, &online, &latency, &buses));
        view.controllers.push_back(
            {KivioUtf8(cname.m_str, cname.Length()), online != FALSE, latency});
    }
    // The array and the three strings in each element belong to the caller after the call: the
    // strings go back with SysFreeString, the array with CoTaskMemFree.
    ULONG count = 0;
    KivSimUnit* units = nullptr;
    check("IKivSimulator::GetUnits", sim->GetUnits(&count, &units));
    view.units.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        KivSimUnit& u = units[i];
        // The row takes UTF-8 copies, so it must be made before the strings are freed below.
        // SysStringLen gives 0 for a null string.
        view.units.push_back(KivioUnitRow{KivioUtf8(u.url, SysStringLen(u.url)),
                                          KivioUtf8(u.controller, SysStringLen(u.controller)),
                                          KivioUtf8(u.bus, SysStringLen(u.bus)),
                                          u.controllerOnline != FALSE, u.inputBytes,
                                          u.outputBytes});
        SysFreeString(u.url);
        SysFreeString(u.controller);
        SysFreeString(u.bus);
    }
    // After the loop, since the elements lie in this block. A null pointer, as an empty system may
    // give, is allowed here.
    CoTaskMemFree(units);
    // Asked for last, when the units are already freed, so a failure here loses no memory. An
    // empty name means that the simulated controller runs inside kivio.
    CComBSTR where;
    check("IKivSimulator::GetServer", sim->GetServer(&where));
    view.server = KivioUtf8(where.m_str, where.Length());
    return view;
}

void KivioPrintUnits(KivioClient& client) {
    const KivioOptions& o = client.Options();
    const KivioSystemView view = KivioListSystem(client);
    const std::vector<KivioUnitRow>& rows = view.units;
    if (o.json) {
        for (const KivioUnitRow& r : rows) {
            json row{{"address", r.address}, {"controller", r.controller}, {"online", r.online},
                     {"bus", r.bus},         {"inputBytes", r.in},         {"outputBytes", r.out}};
            // Present only with a server, so its absence tells a script that the controller is
            // kivio's own.
            if (!view.server.empty())
                row["server"] = view.server;
            KivioPrintJson("unit", row);
        }
        return;
    }
    if (o.csv) {
        KivioPrintCsv({"address", "controller", "bus", "online", "inputBytes", "outputBytes"});
        for (const KivioUnitRow& r : rows)
            KivioPrintCsv({r.address, r.controller, r.bus, r.online ? "true" : "false",
                           std::to_string(r.in), std::to_string(r.out)});
        return;
    }
    KivioOut(view.server.empty() ? std::string("units of the simulated controller inside kivio")
                                 : "units of the simulated controller kivsimd at " + view.server);
    // Starts at the length of "address", so the header fits even when all addresses are shorter or
    // there are no units; the longest address then sets the column.
    size_t width = 7;
    for (const KivioUnitRow& r : rows)
        width = std::max(width, r.address.size());
    KivioOut(KivioPrintf("%-*s  inputs  outputs  controller", int(width), "address"));
    for (const KivioUnitRow& r : rows)
        KivioOut(KivioPrintf("%-*s  %6lu  %7lu  %s %s", int(width), r.address.c_str(),
                             static_cast<unsigned long>(r.in), static_cast<unsigned long>(r.out),
                             r.controller.c_str(), r.online ? "online" : "offline"));
}

// --- commands ---

int KivioCmdProps(KivioClient& client, const std::string& url) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    // The properties are read in full before the first line is printed, so a failed request leaves
    // no partial output.
    KivioPrintProps(client.Options(), url, KivioGetProps(client, unit));
    return 0;
}

int KivioCmdSetState(KivioClient& client, const std::string& url, bool enable) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    KivioSetLogical(client, unit, enable);
    // Names the state that was requested and accepted; the unit is not asked again.
    const char* state = enable ? "enabled" : "disabled";
    if (client.Options().json)
        KivioPrintJson("logicalState", {{"url", url}, {"logical", state}});
    else
        KivioOut(url + " " + state);
    return 0;
}

int KivioCmdConfig(KivioClient& client, const std::string& url, const std::string& type, bool raw) {
    // Any other word, the empty one included, leaves `t` unset, and KivioGetConfig then makes the
    // request without a type.
    std::optional<KivIOConfigurationType> t;
    if (type == "runtime")
        t = KivIOConfigurationRunTime;
    else if (type == "general")
        t = KivIOConfigurationGeneral;
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    std::string xml = KivioGetConfig(client, unit, t);
    if (client.Options().json) {
        KivioPrintJson("config",
                       {{"url", url}, {"type", type.empty() ? "default" : type}, {"xml", xml}});
    } else if (raw) {
        // --raw passes the text on as the unit gave it, without indenting and without an added
        // line end.
        KivioOutRaw(xml);
    } else {
        std::string pretty = KivioPrettyXml(xml);
        // KivioOut ends the line itself, so a line end left by the formatter would show as an
        // empty line.
        if (!pretty.empty() && pretty.back() == '\n')
            pretty.pop_back();
        KivioOut(pretty);
    }
    return 0;
}

int KivioCmdRead(KivioClient& client, const std::string& url, const KivioReadArgs& args) {
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    const KivioOptions& o = client.Options();
    const bool inputs = args.inputs;
    // An interval of 0 means a single pass; stop requests are caught only for the repeated form.
    const bool repeated = args.intervalMs > 0;
    if (repeated)
        KivioCatchStopRequests();
    // Before the loop, so that the header appears once however many passes follow.
    if (o.csv)
        KivioPrintCsv({"time", "pass", "direction", "byte", "bit", "mask", "data", "value"});
    const char* bytes = inputs ? "input byte" : "output byte";
    const char* bytesMany = inputs ? "input bytes" : "output bytes";
    // The time is taken before the pass reads anything, so it marks the beginning of the pass and
    // not the end of the requests.
    for (Pass pass{1, KivioNowMs()};; ++pass.number, pass.timeMs = KivioNowMs()) {
        // A bit is one line, stamped when repeated; tables get a line naming the pass.
        if (repeated && !args.bit && !o.json && !o.csv)
            KivioOut("pass " + std::to_string(pass.number) + "  " +
                     KivioIsoTime(pass.timeMs, o.utc));
        if (args.byte) {
            std::vector<KivioPortion> got;
            // A limit and a portion of 1 make this a single request for just this byte.
            KivioReadRange(client, unit, inputs, *args.byte, 1u, 1,
                           [&](const KivioPortion& p, int) { got.push_back(p); });
            // A read that starts at the end of the unit may succeed with an empty last portion,
            // which KivioReadRange lets pass. Here a byte was asked for, so it becomes a failure.
            if (got.empty() || got[0].bytes.empty())
                throw KivioFailure{inputs ? "ReadInputData" : "ReadOutputData",
                                   E_INVALIDARG,
                                   "",
                                   KivioPrintf("byte %u is beyond the unit's ", *args.byte) +
                                       Plural(*args.byte, bytes, bytesMany),
                                   "see kivio units for the unit's size",
                                   "beyond-unit"};
            // A bit is looked at only within a chosen byte; without a byte the whole unit is read.
            if (args.bit) {
                PrintBit(o, url, inputs, *args.byte, *args.bit, got[0].bytes[0], pass, repeated);
            } else {
                KivioPrintTableHeader(o);
                PrintPortion(o, url, inputs, got[0], 1, pass);
            }
        } else {
            size_t total = 0;
            int portions = 0;
            KivioPrintTableHeader(o);
            KivioReadAll(client, unit, inputs, args.portion, [&](const KivioPortion& p, int index) {
                PrintPortion(o, url, inputs, p, index, pass);
                total += p.bytes.size();
                // Indexes start at 1, so the last one is the number of portions. Ten bytes in
                // portions of 4 arrive as 4, 4 and 2, and the summary says 3 portions.
                portions = index;
            });
            if (!o.json && !o.csv)
                KivioOut(Plural(total, bytes, bytesMany) + " in " +
                         Plural(size_t(portions), "portion", "portions") + " of up to " +
                         std::to_string(args.portion));
        }
        // Tested before the pause, so nothing is waited for after the last pass: three passes have
        // two pauses. Without a count the loop runs until it is stopped.
        if (!repeated || (args.count && uint32_t(pass.number) >= *args.count))
            break;
        // A stop during the pause ends the command normally, with 0, after complete passes.
        if (!Pause(args.intervalMs))
            break;
    }
    KivioStopDone();
    return 0;
}

namespace {

// What a write would not change: bytes beyond the unit, bits outside its signal masks.
// `layout` holds the unit's bytes from the start byte on (fewer than four where the unit
// ends; `complete` when the read reached the unit's end).
std::vector<std::string> Unwritable(const KivioWriteArgs& a, const std::vector<KivUnitData>& layout,
                                    bool complete) {
    std::vector<std::string> out;
    const char* dir = a.inputs ? "input" : "output";
    for (unsigned i = 0; i < 4; ++i) {
        // The part of the mask for byte i: with mask 0x0000FF00 it is 0 for i = 0, which is
        // skipped, and 0xFF for i = 1, the byte after the start byte.
        const unsigned m = (a.mask >> (8 * i)) & 0xFFu;
        if (!m)
            continue;
        const unsigned byte = a.byte + i;
        // No byte was read at this place. It counts as beyond the unit only when the read came to
        // the unit's end. The unit's size is then the start byte plus the bytes read: start 6 and
        // 2 bytes give a unit of 8.
        if (i >= layout.size()) {
            if (complete)
                out.push_back(KivioPrintf("%s byte %u (bits %s) is beyond the unit's ", dir, byte,
                                          KivioHex(m, 2).c_str()) +
                              Plural(a.byte + layout.size(),
                                     a.inputs ? "input byte" : "output byte",
                                     a.inputs ? "input bytes" : "output bytes"));
            continue;
        }
        // Bits the write asks for but the unit has no signal on: 0xFF wanted with a signal mask of
        // 0x0F leaves 0xF0 to report.
        const unsigned outside = m & ~unsigned(layout[i].mask);
        if (outside)
            out.push_back(KivioPrintf("bits %s of %s byte %u are outside its signal mask %s",
                                      KivioHex(outside, 2).c_str(), dir, byte,
                                      KivioHex(layout[i].mask, 2).c_str()));
    }
    return out;
}

// Signal bits that read back other than written (something else changed them).
std::vector<std::string> Mismatches(const KivioWriteArgs& a, const KivioPortion& back) {
    std::vector<std::string> out;
    for (size_t k = 0; k < back.bytes.size(); ++k) {
        // The byte's place within the write. It is unsigned, so a byte before the start wraps to a
        // large number and is skipped by the same test as one past the fourth.
        const unsigned i = back.firstByte + unsigned(k) - a.byte;
        if (i >= 4)
            continue;
        // Compares only bits that were both written and are signals; the others are the business
        // of Unwritable. With mask 0x0F, signal mask 0x07 and value 0x05, 0x05 is expected; if
        // 0x04 comes back, the differing bit 0x01 is reported.
        const unsigned m = ((a.mask >> (8 * i)) & 0xFFu) & back.bytes[k].mask;
        const unsigned want = (a.value >> (8 * i)) & m;
        const unsigned have = back.bytes[k].data & m;
        if (want != have)
            out.push_back(KivioPrintf("bits %s of %s byte %u read back as %s, not as written",
                                      KivioHex(want ^ have, 2).c_str(),
                                      a.inputs ? "input" : "output", back.firstByte + unsigned(k),
                                      KivioHex(have, 2).c_str()));
    }
    return out;
}

} // namespace

int KivioCmdWrite(KivioClient& client, const std::string& url, const KivioWriteArgs& args) {
    const KivioOptions& o = client.Options();
    const char* op = args.inputs ? "WriteInputData" : "WriteOutputData";
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);

    // The unit's bytes under the write, so that what cannot take effect is known. A read
    // that fails (a start byte beyond the unit) is left to the write to report.
    std::vector<KivUnitData> layout;
    bool complete = false;
    try {
        // Four bytes, since that is as far as the value and mask reach; a unit that ends earlier
        // gives fewer.
        KivioReadRange(client, unit, args.inputs, args.byte, 4u, 4,
                       [&](const KivioPortion& p, int) {
                           layout.insert(layout.end(), p.bytes.begin(), p.bytes.end());
                           complete = complete || p.after.bLast != 0;
                       });
    } catch (const KivioFailure&) {
        // A read that broke off may have left some bytes; judging the write by half a layout would
        // give wrong warnings, so it is dropped whole.
        layout.clear();
        complete = false;
    }
    std::vector<std::string> unwritable;
    // With no layout there is nothing to judge by, so no warnings arise and --strict does not hold
    // the write back at this point.
    if (!layout.empty())
        unwritable = Unwritable(args, layout, complete);
    // Used on both sides of the write; `after` tells the user whether the unit has been changed,
    // which the status alone would not.
    auto strictFailure = [&](const std::vector<std::string>& problems, const char* after) {
        std::string message;
        for (const std::string& w : problems)
            message += (message.empty() ? "" : "; ") + w;
        return KivioFailure{op,
                            E_INVALIDARG,
                            "",
                            message + " (--strict: " + after + ")",
                            "write only the unit's signal bits, or leave out --strict",
                            "strict"};
    };
    // Must stand before the write: --strict promises here that nothing was written, not even the
    // bits that could have been.
    if (args.strict && !unwritable.empty())
        throw strictFailure(unwritable, "nothing written");

    KivioWriteData(client, unit, args.inputs, uint16_t(args.byte), args.value, args.mask);

    // Read back the bytes that the mask touches and that the unit has.
    KivioPortion back;
    // Set even if nothing is read back, so the checks and the output below start from the right
    // byte.
    back.firstByte = args.byte;
    uint32_t touched = 0;
    // The number of bytes up to the highest one the mask touches, gaps included: mask 0x00FF0000
    // gives 3. If the unit has just 2 bytes from the start on, the next step cuts it to 2.
    for (unsigned i = 0; i < 4; ++i)
        if ((args.mask >> (8 * i)) & 0xFFu)
            touched = i + 1;
    if (!layout.empty())
        touched = std::min<uint32_t>(touched, uint32_t(layout.size()));
    // An empty mask touches nothing, so there is no read-back, and the output shows none.
    if (touched) {
        bool first = true;
        KivioReadRange(client, unit, args.inputs, args.byte, touched, int32_t(touched),
                       [&](const KivioPortion& p, int) {
                           // The bytes of later portions are appended, so the start of the first
                           // one is the start of them all.
                           if (first)
                               back.firstByte = p.firstByte;
                           first = false;
                           back.bytes.insert(back.bytes.end(), p.bytes.begin(), p.bytes.end());
                       });
    }
    std::vector<std::string> warnings;
    // With --strict this list is empty by now, as the command has already failed; otherwise the
    // write went ahead and these bits are reported as left out.
    for (const std::string& u : unwritable)
        warnings.push_back(u + ": not written");
    std::vector<std::string> mismatches = Mismatches(args, back);
    warnings.insert(warnings.end(), mismatches.begin(), mismatches.end());

    std::string bitText;
    // The bit belongs to the start byte, so it can be taken straight from the low bits of the
    // value.
    if (args.bit)
        bitText = KivioPrintf("%s %u.%u = %u", KivioDirectionShort(args.inputs),
                              unsigned(args.byte), *args.bit, (args.value >> *args.bit) & 1u);
    if (o.json) {
        json j = {{"url", url},          {"direction", KivioDirectionName(args.inputs)},
                  {"byte", args.byte},   {"data", args.value},
                  {"mask", args.mask},   {"readBack", BytesJson(back.firstByte, back.bytes)},
                  {"warnings", warnings}};
        if (args.bit) {
            j["bit"] = *args.bit;
            j["value"] = (args.value >> *args.bit) & 1u;
        }
        KivioPrintJson("write", j);
    } else {
        KivioOut((bitText.empty() ? "" : bitText + ": ") +
                 KivioPrintf("%s byte %u data %s mask %s: written", op, unsigned(args.byte),
                             KivioHex(args.value).c_str(), KivioHex(args.mask).c_str()));
        if (!back.bytes.empty()) {
            KivioOut("read back:");
            KivioOut("   byte  mask  data  mask bits  data bits");
            for (size_t i = 0; i < back.bytes.size(); ++i)
                KivioOut("  " + KivioByteRow(uint32_t(back.firstByte + i), back.bytes[i]));
        }
    }
    // After the output, so the user sees what was read back before the failure. The write has
    // taken place and is not undone.
    if (args.strict && !mismatches.empty())
        throw strictFailure(mismatches, "written");
    // JSON output has the same warnings in its object as well, so a script need not read them
    // here.
    for (const std::string& w : warnings)
        KivioErr("kivio: warning: " + w);
    return 0;
}

int KivioCmdWatch(KivioClient& client, const std::string& url, const KivioWatchArgs& args) {
    const KivioOptions& o = client.Options();
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    std::unique_ptr<Driver> driver;
    // The driver works on the same unit object as the watch, and is made before the subscription
    // so that its setup comes ahead of the first change it makes.
    if (args.drive)
        driver = std::make_unique<Driver>(unit, args.values);
    // Before the subscription is made, so that a stop request from here on ends the loop and
    // reaches Close below.
    KivioCatchStopRequests();
    Watch watch(client, unit, url, args.values, args.pollMs, args.count);
    const char* kind = args.values ? "values" : "state";
    if (o.json)
        KivioPrintJson("subscribed", {{"url", url},
                                      {"subscription", kind},
                                      {"cookie", watch.Cookie()},
                                      {"type", int(watch.Type())}});
    else if (o.csv)
        watch.PrintCsvHeader();
    else
        KivioOut(std::string("watching ") + kind + " of " + url + " (subscription type " +
                 std::to_string(int(watch.Type())) + ", cookie " + std::to_string(watch.Cookie()) +
                 ")");
    // CSV printed its own header above; JSON has none.
    if (!o.json && !o.csv)
        watch.PrintHeader();

    using Clock = std::chrono::steady_clock;
    // Without --seconds the end is the clock's largest value, so the same comparison serves both
    // cases. Nothing may be added to it, as it would overflow.
    const Clock::time_point end = args.seconds ? Clock::now() + std::chrono::seconds(*args.seconds)
                                               : Clock::time_point::max();
    // No count is expressed as the largest number, which spares the loop a separate case.
    const uint32_t wanted = args.count ? *args.count : UINT32_MAX;
    while (!KivioShouldStop() && Clock::now() < end && watch.Events() < wanted) {
        // Without --drive the changes come from elsewhere, so the wait is for all wanted events at
        // once, until the end.
        if (!driver) {
            watch.WaitFor(wanted, end);
            continue;
        }
        // Read before the step, so an event that arrives while the step is still running counts as
        // its answer.
        uint32_t before = watch.Events();
        driver->Step();
        // Each change is seen before the next is made, so no two changes merge into one event.
        Clock::time_point patience =
            std::min(end, Clock::now() + std::chrono::milliseconds(kKivioPatienceMs));
        if (!watch.WaitFor(before + 1, patience)) {
            // The wait may also end because of a stop request or because --seconds ran out, and
            // those are no failure. Only when the patience itself has passed, and lay before the
            // end, did the change bring no event.
            if (Clock::now() >= patience && patience < end)
                throw KivioFailure{"watch", kKivioTimeout,
                                   "a change made by --drive brought no event"};
        }
    }
    // More events may arrive than were asked for before the subscription is closed; the report
    // keeps to the requested number.
    uint32_t events = std::min(watch.Events(), wanted);
    watch.Close();
    // CSV gets no closing line, since it would not fit the columns of the rows.
    if (o.json)
        KivioPrintJson("unsubscribed",
                       {{"url", url}, {"cookie", watch.Cookie()}, {"events", events}});
    else if (!o.csv)
        KivioOut("unsubscribed after " + Plural(events, "event", "events"));
    KivioStopDone();
    return 0;
}

int KivioCmdUnits(KivioClient& client) {
    // Here the work is in KivioPrintUnits, which fetches the whole listing before it prints, so a
    // failure leaves no half table.
    KivioPrintUnits(client);
    return 0;
}

int KivioCmdSystemExport(KivioClient& client) {
    CComPtr<IKivSimulator> sim = client.Simulator();
    CComBSTR text;
    HRESULT hr = sim->Describe(&text);
    if (FAILED(hr)) {
        // The same failure the listing reports, with its cause.
        KivioListSystem(client);
        throw KivioFailure{"IKivSimulator::Describe", hr, ""};
    }
    std::string json = KivioUtf8(text.m_str, text.Length());
    // The text ends with a line end exactly as needed for a file: one is added when missing, also
    // to an empty text, and an existing one is not doubled. KivioOutRaw adds none.
    if (json.empty() || json.back() != '\n')
        json += '\n';
    KivioOutRaw(json);
    return 0;
}
