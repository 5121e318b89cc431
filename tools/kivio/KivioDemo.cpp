// kivio demo: a guided tour of the component on the simulated I/O system, each step
// with a line on what it shows. It ends by itself after a few seconds.
#include <chrono>
#include <thread>

#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/KivioWatch.h"

namespace {

// A short pause between the steps, so that a reader can follow.
void Pause() {
    // Step and the event loop in KivioCmdDemo both go through here, so each of them adds a quarter
    // of a second to the tour.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// Counted at run time rather than written into the titles, so the numbers stay without gaps when
// the output step is skipped for a unit that has no outputs.
int g_step = 0;

// A step's title, what it shows, and the kivio command that does the same on its own.
void Step(const std::string& title, const std::string& why, const std::string& command) {
    Pause();
    KivioOut("");
    KivioOut(std::to_string(++g_step) + ". " + title);
    KivioOut("   " + why);
    KivioOut("   $ kivio " + command);
}

void Say(const std::string& line) {
    KivioOut("   " + line);
}

// A synchronous answer leaves bitChanges empty, so the count appears only for the asynchronous
// step, as in "..., 1 bit change so far".
std::string States(const KivioProps& p) {
    std::string s =
        "logical " + KivioLogicalName(p.logical) + ", physical " + KivioPhysicalName(p.physical);
    if (p.bitChanges)
        s += ", " + Plural(*p.bitChanges, "bit change", "bit changes") + " so far";
    return s;
}

// Portions are numbered from 1. The byte column is the address within the image, firstByte plus
// the index, so a second portion of 2 that starts at byte 2 shows bytes 2 and 3.
void Table(const std::vector<KivioPortion>& portions) {
    Say("portion   byte  mask  data  mask bits  data bits");
    for (size_t k = 0; k < portions.size(); ++k) {
        const KivioPortion& p = portions[k];
        for (size_t i = 0; i < p.bytes.size(); ++i)
            Say(KivioTableRow(int(k + 1), uint32_t(p.firstByte + i), p.bytes[i]));
    }
}

// The tour's unit: the first with a few input bytes and some outputs, else the first,
// on an online controller.
std::string ChooseUnit(KivioClient& client) {
    // Remembers the first online unit as the fallback. It stays empty when no unit is online,
    // which the caller has to check.
    std::string first;
    for (const KivioUnitRow& u : KivioListSystem(client).units) {
        if (!u.online)
            continue;
        if (first.empty())
            first = u.address;
        if (u.in >= 3 && u.out >= 2)
            return u.address;
    }
    return first;
}

} // namespace

int KivioCmdDemo(KivioClient& client, const std::string& givenUrl) {
    // A reference to the client's own options, so a change made here acts on the later calls
    // through the same client.
    KivioOptions& o = client.MutableOptions();
    // The tour prints plain text lines, so JSON and CSV are switched off whatever was asked for.
    // Class 3 is needed for the bit change count of the asynchronous step.
    o.json = false;
    o.csv = false;
    o.async = false;
    o.unitClass = 3;

    KivioOut("KivIOUnit, a tour on the simulated I/O system");
    KivioOut("The component hands each request to the controller access component and decodes its "
             "answer;");
    KivioOut("here that component simulates a robot controller's I/O system inside this process.");

    Step("The simulated system",
         "IKivSimulator, the simulated controller's own control interface, lists its units:",
         "units");
    KivioPrintUnits(client);
    std::string url = givenUrl.empty() ? ChooseUnit(client) : givenUrl;
    if (url.empty())
        throw KivioFailure{"demo", E_FAIL,
                           "the simulated system has no unit on an online controller"};

    Step("Bind a unit object",
         "A KivIOUnit3 object from the module's class object, bound with Init(\"" + url + "\").",
         url + " props   (every command binds a unit object first)");
    // The same object serves the reads, writes and subscriptions below.
    CComPtr<IKivIOUnit> unit = client.NewUnit(url);
    Say("bound");

    Step("Read the states",
         "GetProperties, synchronous: the answer \"-Value l/p\" decoded into two states.",
         url + " props");
    Say(States(KivioGetProps(client, unit)));

    Step("Disable and enable", "SetLogicalState; a disabled unit is deactivated on the bus.",
         url + " disable; kivio " + url + " enable");
    // The order matters: the unit ends enabled again, and the steps that follow go on with it in
    // that state.
    KivioSetLogical(client, unit, false);
    Say("disabled:  " + States(KivioGetProps(client, unit)));
    KivioSetLogical(client, unit, true);
    Say("enabled:   " + States(KivioGetProps(client, unit)));

    Step("Read the configuration",
         "GetConfiguration2 with KivIOConfigurationGeneral: XML text, passed on unparsed.",
         url + " config general");
    std::string xml = KivioPrettyXml(KivioGetConfig(client, unit, KivIOConfigurationGeneral));
    // Hands the XML to Say line by line so that each line gets the indent. A last line without a
    // newline ends at the text's size, and nl + 1 then lies beyond it and ends the loop.
    for (size_t at = 0; at < xml.size();) {
        size_t nl = xml.find('\n', at);
        if (nl == std::string::npos)
            nl = xml.size();
        Say(xml.substr(at, nl - at));
        at = nl + 1;
    }

    Step("Read all inputs in portions of 2",
         "ReadInputData again and again with the same retrieval record, until it says the portion "
         "was the last.",
         url + " read inputs --portion 2");
    std::vector<KivioPortion> portions;
    // The portion is passed by reference for the length of the callback, so it is copied into the
    // list.
    KivioReadAll(client, unit, true, 2, [&](const KivioPortion& p, int) { portions.push_back(p); });
    Table(portions);
    size_t inputs = 0;
    for (const KivioPortion& p : portions)
        inputs += p.bytes.size();
    Say(Plural(inputs, "input byte", "input bytes") + " in " +
        Plural(portions.size(), "portion", "portions"));

    // The second output byte when there is one, so the start byte shows.
    portions.clear();
    // This read only counts the output bytes; nothing of it is printed. The list is cleared first
    // because the input portions are still in it.
    KivioReadAll(client, unit, false, 256,
                 [&](const KivioPortion& p, int) { portions.push_back(p); });
    size_t outputs = 0;
    for (const KivioPortion& p : portions)
        outputs += p.bytes.size();
    if (outputs > 0) {
        // With 3 outputs the write starts at byte 1 and covers bytes 1 and 2. With a single output
        // it starts at byte 0.
        uint16_t start = outputs > 1 ? 1 : 0;
        Step("Write output bits and read them back",
             KivioPrintf("WriteOutputData(start byte %u, data 0x0000C3A5, mask 0x0000FFFF): 0xA5 "
                         "to byte %u and "
                         "0xC3 to the byte after it, where the unit has one; then ReadOutputData.",
                         unsigned(start), unsigned(start)),
             url + " write outputs " + std::to_string(start) + " 0xC3A5 0xFFFF");
        // The low byte of the value belongs to the start byte: 0xC3A5 puts 0xA5 there and 0xC3 in
        // the next one. The mask 0xFFFF selects all 16 bits.
        KivioWriteData(client, unit, false, start, 0xC3A5, 0xFFFF);
        portions.clear();
        KivioReadAll(client, unit, false, 16,
                     [&](const KivioPortion& p, int) { portions.push_back(p); });
        Table(portions);
    }

    Step("An asynchronous call",
         "GetProperties with a callback: S_OK at once, the answer reaches the callback and is "
         "decoded with UnpackStateAndBitValueChange.",
         "--async " + url + " props");
    // Set for this one call and put back right after it, since the options are shared with
    // everything else that uses the client.
    o.async = true;
    Say(States(KivioGetProps(client, unit)));
    o.async = false;

    Step("Subscriptions",
         "Subscribe to the state (type 1) and to state and bit values (type 2), then flip two "
         "input bits and toggle the unit; the events are printed as they arrive.",
         url + " watch values --drive --count 2; kivio " + url + " watch state --drive --count 2");
    // Declared outside the block of the watches, so both drivers outlive the subscriptions that
    // see their changes. The flag chooses between flipping input bits (true) and toggling the unit
    // (false).
    Driver bits(unit, true);
    Driver toggle(unit, false);
    {
        Watch state(client, unit, url, false, 0, std::nullopt, "   ");
        Watch values(client, unit, url, true, 0, std::nullopt, "   ");
        Say("state: cookie " + std::to_string(state.Cookie()) + ", values: cookie " +
            std::to_string(values.Cookie()));
        values.PrintHeader();
        // The expected totals after each change, not increments. A flipped bit concerns only the
        // values subscription, while a toggle reaches both, because type 2 covers the state as
        // well. Two flips and two toggles therefore end at 2 state events and 4 values events.
        struct Change {
            Driver* driver;
            uint32_t stateEvents, valueEvents; // counts once the change was seen
        } changes[] = {{&bits, 0, 1}, {&bits, 0, 2}, {&toggle, 1, 3}, {&toggle, 2, 4}};
        for (const Change& c : changes) {
            Pause();
            c.driver->Step([](const std::string& what) { Say("-> " + what); });
            // One deadline for both waits: time spent waiting for the state event is taken from
            // the wait for the values event.
            auto patience =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kKivioPatienceMs);
            // Waiting before the next change keeps each printed event beneath the change that
            // caused it. A missed event ends the demo with an exception, which main prints.
            if (!state.WaitFor(c.stateEvents, patience) || !values.WaitFor(c.valueEvents, patience))
                throw KivioFailure{"demo", kKivioTimeout, "an event did not arrive"};
        }
        // The counts are taken before the subscriptions are closed and printed after the step's
        // title.
        uint32_t ns = state.Events(), nv = values.Events();
        state.Close();
        values.Close();
        Step("Unsubscribe",
             "Unsubscribe ends both subscriptions; no event arrives after it returns.",
             url + " watch values --count 2   (unsubscribes when it ends, or on Ctrl-C)");
        Say(Plural(ns, "state event", "state events") + " and " +
            Plural(nv, "values event", "values events"));
    }

    Step("A failure and its error text",
         "Init with the wrong case in the address: the status and GetLastErrorInfo's text, with "
         "its location tag.",
         "--verbose /c1/iosystem/iobuses/b1/d8 props");
    // Init is called directly on an unbound object here, because the failed status is what this
    // step wants to print, not an exception that would end the tour.
    CComPtr<IKivIOUnit> other = client.NewUnbound();
    CComBSTR bad;
    // Attach takes over the string that KivioBstr allocated, without a copy, and the CComBSTR
    // frees it.
    bad.Attach(KivioBstr("/c1/iosystem/iobuses/b1/d8"));
    HRESULT hr = other->Init(bad);
    // The error text is asked of the same object whose Init failed.
    Say(KivioHex(uint32_t(hr)) + " " + KivioStatusName(hr) + ": " + KivioClient::LastError(other));

    Pause();
    KivioOut("");
    KivioOut("Done. Try `kivio --help` and `kivio units`.");
    return 0;
}
