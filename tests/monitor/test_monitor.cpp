// The monitor's JSON API over HTTP, against a monitor served in this process on a port
// picked by the system, over the built-in simulated system: inside this process and on a
// kivsimd over loopback. What the monitor writes is checked through unit objects of the
// test's own, as another client sees it.
#include <gtest/gtest.h>

#include <httplib.h>
// The resolver's macros that httplib brings in; the platform headers define their own.
#undef NOERROR
#undef DELETE

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/controller/controller_env.h"
#include "tests/support/KivRun.h"
#include "tests/support/KivServerProcess.h"
#include "tests/support/KivUnloadCheck.h"
#include "tools/kivio/KivioCommands.h"
#include "tools/kivio/monitor/MonitorModel.h"
#include "tools/kivio/monitor/MonitorServer.h"

using nlohmann::json;

namespace {

// The file name is a template argument, so each module gets a plain function without parameters
// that can be handed over as a callback. A module that cannot be loaded, or that lacks the export,
// counts as a failure.
template <const char* File> HRESULT ModuleCanUnload() {
    std::u16string path;
    for (const char* p = File; *p; ++p)
        path.push_back(char16_t(*p));
    HMODULE module = LoadLibraryW(reinterpret_cast<const OLECHAR*>(path.c_str()));
    if (!module)
        return E_FAIL;
    auto fn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    // By the COM convention S_OK means that no object or lock keeps the module in use and S_FALSE
    // that something still does. The load above and the FreeLibrary below balance, so the check
    // leaves the module's load count as it was.
    HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(module);
    return hr;
}
// A string literal cannot be a template argument, but the address of an array with static storage
// can; that is why the two names are arrays here.
constexpr char kUnitFile[] = KIV_UNIT_FILE;
constexpr char kControllerFile[] = KIV_CONTROLLER_FILE;
// Initialised for the effect of the call; the value itself is not read.
[[maybe_unused]] const bool kUnitUnloadChecked =
    KivCheckUnloadAtExit("the component module", ModuleCanUnload<kUnitFile>);
[[maybe_unused]] const bool kControllerUnloadChecked =
    KivCheckUnloadAtExit("the controller access module", ModuleCanUnload<kControllerFile>);

const std::string kD8 = "/c1/IOSYSTEM/IOBUSES/b1/d8";
const std::string kD16 = "/c1/IOSYSTEM/IOBUSES/b1/d16";
const std::string kD32 = "/c1/IOSYSTEM/IOBUSES/b2/d32";
const std::string kPartial = "/c2/IOSYSTEM/IOBUSES/b1/partial";
const std::string kUnwired = "/c2/IOSYSTEM/IOBUSES/b1/unwired";

// One HTTP answer in a form the cases can compare: the status, the body as JSON and the headers.
struct Answer {
    int status = -1; // -1: no answer
    json body;
    httplib::Headers headers;
};

Answer From(const httplib::Result& r) {
    Answer a;
    if (!r)
        return a;
    a.status = r->status;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so a bad
    // answer shows up as a failed expectation and not as an exception out of a helper.
    a.body = json::parse(r->body, nullptr, false);
    a.headers = r->headers;
    return a;
}

// A header that is absent reads as an empty string, so a comparison with the expected value fails
// without a separate check.
std::string Header(const Answer& a, const char* name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? std::string() : it->second;
}

std::string Show(const Answer& a) {
    return std::to_string(a.status) + " " + a.body.dump();
}

// Holds one monitor and the ways to look at it. Begin makes the client and resets the simulated
// system, and must come before Open, which puts the model and the HTTP server on top of that
// client. Get, Post and Write go through HTTP; Other, Read, Sim and Requests go past the monitor
// straight to the component, so a case can compare what the monitor says with what is really
// there.
class MonitorBase : public ::testing::Test {
protected:
    // A client of the system the controller access component is pointed at, which goes
    // back to its description: the system keeps its state while the module is loaded
    // (or the server runs), and each case starts from the same.
    void Begin() {
        signal(SIGPIPE, SIG_IGN); // as kivio does: a peer gone is a failed write, not an end
        m_client = std::make_unique<KivioClient>(KivioOptions{});
        m_client->Start();
        ASSERT_EQ(Sim()->Reset(), S_OK);
    }
    void TearDown() override { Close(); }

    void Open(const std::string& token = "", bool readOnly = false,
              const std::vector<std::string>& only = {}) {
        std::string why;
        MonitorAccess access;
        // Port 0 lets the system choose a free port, so test programs running side by side do not
        // collide.
        access.listen = *MonitorParseListen("127.0.0.1:0", &why);
        access.token = token;
        access.readOnly = readOnly;
        m_model = std::make_unique<MonitorModel>(*m_client, only);
        m_server = std::make_unique<MonitorServer>(*m_model, access);
        // Binding comes before the port is read below: the request was for port 0, and the
        // server's own access settings then hold the port really in use.
        m_server->Bind();
        m_model->Start();
        m_server->Start();
        m_port = m_server->Access().listen.port;
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        m_http->set_read_timeout(20);
    }
    // Takes things down against the order in which they were built: first the HTTP client, then
    // the server, then the model the server was built on, then the units and the simulator
    // obtained from the client, and last the client itself. The null checks let it run when Open
    // was not reached.
    void Close() {
        m_http.reset();
        if (m_server)
            m_server->Stop();
        if (m_model)
            m_model->Stop();
        m_server.reset();
        m_model.reset();
        m_others.clear();
        m_sim.Release();
        m_client.reset();
    }

    Answer Get(const std::string& path, const httplib::Headers& h = {}) {
        return From(m_http->Get(path.c_str(), h));
    }
    Answer Post(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
        return From(m_http->Post(path.c_str(), h, body, "application/json"));
    }
    // The integer parameters mean that this helper can send wrong numbers but not wrong types;
    // cases that need a wrong type build the body themselves.
    Answer Write(const std::string& url, const char* dir, int byte, int bit, int value,
                 const httplib::Headers& h = {}) {
        return Post(
            "/api/write",
            json{{"url", url}, {"direction", dir}, {"byte", byte}, {"bit", bit}, {"value", value}}
                .dump(),
            h);
    }

    // Another client of the same simulated system: a unit object of the test's own.
    IKivIOUnit* Other(const std::string& url) {
        // The list owns the reference and the caller gets a borrowed pointer, valid until Close.
        // Each call makes a new unit object, so nothing cached in an earlier one can colour a
        // result.
        m_others.push_back(m_client->NewUnit(url));
        return m_others.back();
    }
    // Collects the data bytes of a unit, portion after portion, into one vector and drops their
    // masks. For a unit of four output bytes the result has four elements, and the index is the
    // byte number.
    std::vector<uint8_t> Read(const std::string& url, bool inputs) {
        std::vector<uint8_t> data;
        KivioReadAll(*m_client, Other(url), inputs, 64, [&](const KivioPortion& p, int) {
            for (const KivUnitData& d : p.bytes)
                data.push_back(d.data);
        });
        return data;
    }
    // Fetched on first use and kept until Close, so Begin and the later calls in a case work on
    // the same simulator object.
    IKivSimulator* Sim() {
        if (!m_sim)
            m_sim = m_client->Simulator();
        return m_sim;
    }
    // The count is useful as a difference: a case takes it before and after some steps to see
    // whether they caused requests. Read makes requests of its own, so it has to stay outside such
    // a pair.
    ULONG Requests() {
        ULONG n = 0;
        EXPECT_EQ(Sim()->GetRequestCount(0, &n), S_OK);
        return n;
    }

    std::unique_ptr<KivioClient> m_client;
    std::unique_ptr<MonitorModel> m_model;
    std::unique_ptr<MonitorServer> m_server;
    std::unique_ptr<httplib::Client> m_http;
    std::vector<CComPtr<IKivIOUnit>> m_others;
    CComPtr<IKivSimulator> m_sim;
    uint16_t m_port = 0;
};

// Every case against both back ends: the simulator inside this process, and a kivsimd
// shared by this program's cases.
class Monitor : public MonitorBase, public ::testing::WithParamInterface<KivBackend> {
protected:
    void SetUp() override {
        // The back end is chosen before Begin, because Begin already starts the client and resets
        // the system behind it.
        KivUseBackend(GetParam());
        Begin();
    }
};
// Each TEST_P case below runs once per back end, with the back end's name in the name of the case.
INSTANTIATE_TEST_SUITE_P(Backends, Monitor, KivBothBackends(), KivBackendParamName);

TEST_P(Monitor, SystemListsEveryUnitWithItsAddressAndSizes) {
    Open();
    Answer a = Get("/api/system");
    ASSERT_EQ(a.status, 200) << Show(a);
    EXPECT_EQ(a.body["monitor"],
              (json{{"readOnly", false}, {"tokenRequired", false}, {"simulated", true}}));
    // The address is reported just when the component talks to a server; with the simulator inside
    // this process the field is null and not missing.
    EXPECT_EQ(a.body["server"],
              GetParam() == KivBackend::Network ? json(KivSharedServer()) : json(nullptr));
    // The nested answer is flattened to one line per unit, so a single comparison covers names,
    // sizes, order and completeness. "c1/b2 ... mixed 8/3" stands for the unit mixed on bus b2 of
    // controller c1, with 8 input and 3 output bytes.
    std::vector<std::string> seen;
    for (const json& c : a.body["controllers"]) {
        EXPECT_EQ(c["online"], true);
        EXPECT_EQ(c["latencyMs"], 0);
        for (const json& b : c["buses"])
            for (const json& u : b["units"])
                seen.push_back(c["name"].get<std::string>() + "/" + b["name"].get<std::string>() +
                               " " + u["url"].get<std::string>() + " " +
                               u["name"].get<std::string>() + " " +
                               std::to_string(u["inputBytes"].get<int>()) + "/" +
                               std::to_string(u["outputBytes"].get<int>()));
    }
    const std::vector<std::string> expected = {
        "c1/b1 /c1/IOSYSTEM/IOBUSES/b1/d8 d8 1/1",
        "c1/b1 /c1/IOSYSTEM/IOBUSES/b1/d16 d16 2/2",
        "c1/b2 /c1/IOSYSTEM/IOBUSES/b2/d32 d32 4/4",
        "c1/b2 /c1/IOSYSTEM/IOBUSES/b2/mixed mixed 8/3",
        "c2/b1 /c2/IOSYSTEM/IOBUSES/b1/partial partial 2/1",
        "c2/b1 /c2/IOSYSTEM/IOBUSES/b1/unwired unwired 2/2",
        "c2/b2 /c2/IOSYSTEM/IOBUSES/b2/d512 d512 64/32",
    };
    EXPECT_EQ(seen, expected);
}

TEST_P(Monitor, UnitShowsStatesCountersAndBytesWithTheirMasks) {
    Open();
    Answer a = Get("/api/unit?url=" + kPartial);
    ASSERT_EQ(a.status, 200) << Show(a);
    EXPECT_EQ(a.body["logical"], "enabled");
    EXPECT_EQ(a.body["physical"], "running");
    EXPECT_EQ(a.body["bound"], true);
    EXPECT_EQ(a.body["error"], nullptr);
    // The mask tells which bits of a byte exist: 0x0F is the low four and 0xF0 the high four, and
    // the data, 0x0A and 0x30, stays within them. The output mask 0x3F covers bits 0 to 5, which
    // is why bit 6 serves as an invalid bit in the case on refused writes.
    EXPECT_EQ(a.body["inputs"], (json{{"changeCounter", 0},
                                      {"bytes",
                                       {{{"byte", 0}, {"mask", 0x0F}, {"data", 0x0A}},
                                        {{"byte", 1}, {"mask", 0xF0}, {"data", 0x30}}}}}));
    EXPECT_EQ(a.body["outputs"], (json{{"changeCounter", 0},
                                       {"bytes", {{{"byte", 0}, {"mask", 0x3F}, {"data", 0}}}}}));

    EXPECT_EQ(Get("/api/unit?url=" + kUnwired).body["physical"], "unconnected");
    Answer unknown = Get("/api/unit?url=/c1/IOSYSTEM/IOBUSES/b1/nope");
    EXPECT_EQ(unknown.status, 404) << Show(unknown);
    EXPECT_TRUE(unknown.body["error"].is_string());
    // No unit named at all is a bad request, while a well-formed name that matches nothing is a
    // 404.
    EXPECT_EQ(Get("/api/unit").status, 400);
    EXPECT_EQ(Get("/api/nothing").status, 404);
}

TEST_P(Monitor, BitWriteReachesAnotherClient) {
    Open();
    Answer a = Write(kD32, "outputs", 2, 5, 1);
    ASSERT_EQ(a.status, 200) << Show(a);
    // Bit 5 is the value 1 << 5 = 0x20, and the answer to a write already carries the unit with
    // the new value.
    EXPECT_EQ(a.body["unit"]["outputs"]["bytes"][2]["data"], 0x20);
    EXPECT_EQ(Read(kD32, false), (std::vector<uint8_t>{0, 0, 0x20, 0}));
    // Setting bit 0 and then clearing bit 5 takes the byte from 0x20 over 0x21 to 0x01. A write
    // that replaced the whole byte would lose the neighbouring bit on the way.
    ASSERT_EQ(Write(kD32, "outputs", 2, 0, 1).status, 200);
    ASSERT_EQ(Write(kD32, "outputs", 2, 5, 0).status, 200);
    EXPECT_EQ(Read(kD32, false), (std::vector<uint8_t>{0, 0, 0x01, 0}));
    // On the simulated controller the inputs are written too (its wiring).
    ASSERT_EQ(Write(kD8, "inputs", 0, 0, 1).status, 200);
    EXPECT_EQ(Read(kD8, true), (std::vector<uint8_t>{0x5B}));
}

TEST_P(Monitor, InvalidWritesAreRefusedAndNothingIsWritten) {
    Open();
    // Every unit has been looked at; from now on only a write makes a request.
    ASSERT_EQ(Get("/api/unit?url=" + kD8).status, 200);
    ASSERT_EQ(Get("/api/unit?url=" + kPartial).status, 200);
    const std::vector<uint8_t> d8In = Read(kD8, true), d8Out = Read(kD8, false);
    const std::vector<uint8_t> partialIn = Read(kPartial, true), partialOut = Read(kPartial, false);
    // Taken after the reads above, since they make requests too.
    const ULONG before = Requests();

    // The parameters are JSON values and not integers, so a row can put text, a fraction, a
    // boolean or a number where another type belongs.
    auto write = [](json url, json dir, json byte, json bit, json value) {
        return json{
            {"url", url}, {"direction", dir}, {"byte", byte}, {"bit", bit}, {"value", value}}
            .dump();
    };
    // Several rows would pass if the value were converted before it is checked: 0.5 cuts down to
    // byte 0, true becomes 1, and 70000 does not fit 16 bits and would wrap to 4464. Other rows
    // sit just past a limit, such as byte 1 of a one-byte unit, bit 8 or value 2.
    struct Row {
        const char* name;
        std::string body;
        int status;
    } rows[] = {
        {"unknown unit", write("/c1/IOSYSTEM/IOBUSES/b1/nope", "outputs", 0, 0, 1), 404},
        {"byte beyond the unit", write(kD8, "outputs", 1, 0, 1), 400},
        {"byte beyond any unit", write(kD8, "outputs", 70000, 0, 1), 400},
        {"negative byte", write(kD8, "outputs", -1, 0, 1), 400},
        {"byte as text", write(kD8, "outputs", "0", 0, 1), 400},
        {"fractional byte", write(kD8, "outputs", 0.5, 0, 1), 400},
        {"bit 8", write(kD8, "outputs", 0, 8, 1), 400},
        {"output bit outside the mask", write(kPartial, "outputs", 0, 6, 1), 400},
        {"input bit outside the mask", write(kPartial, "inputs", 0, 4, 1), 400},
        {"value 2", write(kD8, "outputs", 0, 0, 2), 400},
        {"value true", write(kD8, "outputs", 0, 0, true), 400},
        {"unknown direction", write(kD8, "both", 0, 0, 1), 400},
        {"url as number", write(7, "outputs", 0, 0, 1), 400},
        {"missing bit",
         json{{"url", kD8}, {"direction", "outputs"}, {"byte", 0}, {"value", 1}}.dump(), 400},
        {"unknown field",
         json{{"url", kD8},
              {"direction", "outputs"},
              {"byte", 0},
              {"bit", 0},
              {"value", 1},
              {"mask", 255}}
             .dump(),
         400},
        {"not JSON", "url=" + kD8 + "&byte=0", 400},
        {"array", "[1, 2]", 400},
        {"empty", "", 400},
    };
    for (const Row& r : rows) {
        Answer a = Post("/api/write", r.body);
        EXPECT_EQ(a.status, r.status) << r.name << ": " << Show(a);
        // A refusal has to carry an error text in a JSON object, even when the request body was
        // not JSON itself.
        EXPECT_TRUE(a.body.is_object() && a.body["error"].is_string()) << r.name << ": " << Show(a);
    }
    // Compared before the reads that follow, which would raise the count. The reads then show that
    // the bytes are unchanged as well.
    EXPECT_EQ(Requests(), before) << "a refused write reached the controller";
    EXPECT_EQ(Read(kD8, true), d8In);
    EXPECT_EQ(Read(kD8, false), d8Out);
    EXPECT_EQ(Read(kPartial, true), partialIn);
    EXPECT_EQ(Read(kPartial, false), partialOut);
}

TEST_P(Monitor, RequestsFromAnotherOriginOrHostAreRefused) {
    Open();
    const std::string port = std::to_string(m_port);
    // The refused origins include the monitor's own host with another port and the literal "null"
    // that browsers send for an opaque origin. The two served ones are the loopback address and
    // localhost, both with the monitor's port.
    struct Row {
        const char* header;
        std::string value;
        int status;
    } rows[] = {
        {"Origin", "http://evil.example", 403},
        {"Origin", "http://127.0.0.1:1", 403},
        {"Origin", "null", 403},
        {"Host", "evil.example:" + port, 403},
        {"Origin", "http://127.0.0.1:" + port, 200},
        {"Origin", "http://localhost:" + port, 200},
    };
    int served = 0;
    for (const Row& r : rows) {
        // While nothing has been served the value is 1 and the output bit is 0, so a refused write
        // that got through would show up as 0x80. The fifth row then sets the bit to 1 (0x80) and
        // the sixth sends 0 and clears it (0x00).
        int value = (served + 1) % 2; // each served write flips the bit
        Answer a = Write(kD8, "outputs", 0, 7, value, {{r.header, r.value}});
        EXPECT_EQ(a.status, r.status) << r.header << ": " << r.value << " " << Show(a);
        if (a.status == 200)
            ++served;
        // The expected byte follows from the number of writes served so far: odd gives 0x80, even
        // gives 0x00.
        EXPECT_EQ(Read(kD8, false)[0], served % 2 ? 0x80 : 0x00) << r.header << ": " << r.value;
    }
    // The Host check applies to plain reads and to the page too, not just to writes.
    EXPECT_EQ(Get("/api/system", {{"Host", "evil.example:" + port}}).status, 403);
    EXPECT_EQ(Get("/", {{"Host", "evil.example:" + port}}).status, 403);
    EXPECT_EQ(Get("/api/system", {{"Host", "localhost:" + port}}).status, 200);
}

TEST_P(Monitor, TokenIsRequiredOnEveryApiRequest) {
    Open("s3cret-token");
    Answer none = Get("/api/system");
    EXPECT_EQ(none.status, 401) << Show(none);
    // Just the scheme and the blank after it are compared, seven characters; the parameters that
    // follow are left open.
    EXPECT_EQ(Header(none, "WWW-Authenticate").compare(0, 7, "Bearer "), 0);
    EXPECT_EQ(Get("/api/system", {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(Get("/api/events", {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(Write(kD8, "outputs", 0, 1, 1).status, 401);
    // Read past the monitor, so it shows the real output: the write without a token left bit 1
    // clear. The same write with the token gives 0x02 below.
    EXPECT_EQ(Read(kD8, false)[0], 0x00);
    EXPECT_EQ(Get("/api/system", {{"Authorization", "Bearer s3cret-token"}}).status, 200);
    EXPECT_EQ(Write(kD8, "outputs", 0, 1, 1, {{"Authorization", "Bearer s3cret-token"}}).status,
              200);
    EXPECT_EQ(Read(kD8, false)[0], 0x02);
    // The page itself holds nothing; it asks for the token.
    auto page = m_http->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_P(Monitor, ReadOnlyServesNoWrites) {
    Open("", true);
    // Reads stay available in this mode, and the answer says that the monitor is read-only, so a
    // client can tell before it tries to write.
    Answer sys = Get("/api/system");
    EXPECT_EQ(sys.body["monitor"]["readOnly"], true);
    EXPECT_EQ(Write(kD8, "outputs", 0, 0, 1).status, 403);
    EXPECT_EQ(Post("/api/state", json{{"url", kD8}, {"logical", "disabled"}}.dump()).status, 403);
    EXPECT_EQ(Post("/api/fault", json{{"controller", "c1"}, {"online", false}}.dump()).status, 403);
    // A 403 alone would not prove that nothing happened, so the target of each refused request is
    // looked at: the output byte, the logical state and the controller's online flag.
    EXPECT_EQ(Read(kD8, false)[0], 0x00);
    EXPECT_EQ(Get("/api/unit?url=" + kD8).body["logical"], "enabled");
    EXPECT_EQ(Get("/api/system").body["controllers"][0]["online"], true);
}

TEST_P(Monitor, WritesArePostOnlyAndBodiesOver64KiBAreRefused) {
    Open();
    // The query holds a complete and valid write, so the method is the one thing wrong with it.
    // The 405 has to name the permitted method in its Allow header.
    Answer a = Get("/api/write?url=" + kD8 + "&direction=outputs&byte=0&bit=0&value=1");
    EXPECT_EQ(a.status, 405) << Show(a);
    EXPECT_EQ(Header(a, "Allow"), "POST");
    EXPECT_EQ(Read(kD8, false)[0], 0x00);

    // A write padded to exactly 64 KiB is served; one byte more is refused unread.
    std::string body =
        json{{"url", kD8}, {"direction", "outputs"}, {"byte", 0}, {"bit", 4}, {"value", 1}}.dump();
    // Blanks after a JSON value are allowed, so the padded text of 65536 bytes is still the same
    // valid write.
    body.resize(64 * 1024, ' ');
    EXPECT_EQ(Post("/api/write", body).status, 200);
    EXPECT_EQ(Read(kD8, false)[0], 0x10);
    std::string big =
        json{{"url", kD8}, {"direction", "outputs"}, {"byte", 0}, {"bit", 4}, {"value", 0}}.dump();
    // This body would clear the bit that the one before has set, so finding 0x10 afterwards shows
    // that it had no effect.
    big.resize(64 * 1024 + 1, ' ');
    Answer refused = Post("/api/write", big);
    EXPECT_EQ(refused.status, 413) << Show(refused);
    EXPECT_EQ(Read(kD8, false)[0], 0x10);
}

TEST_P(Monitor, StatesAndFaultsGoThroughTheComponent) {
    Open();
    Answer a = Post("/api/state", json{{"url", kD8}, {"logical", "disabled"}}.dump());
    ASSERT_EQ(a.status, 200) << Show(a);
    EXPECT_EQ(a.body["unit"]["logical"], "disabled");
    KivIOUnitLogicalState l;
    KivIOUnitPhysicalState p;
    // The state is confirmed through a unit object of the test's own, not just through the
    // monitor's answer.
    ASSERT_EQ(Other(kD8)->GetProperties(nullptr, &l, &p), S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled);
    EXPECT_EQ(Post("/api/state", json{{"url", kD8}, {"logical", "off"}}.dump()).status, 400);

    // A controller taken offline: its units show why they cannot be read.
    a = Post("/api/fault", json{{"controller", "c2"}, {"online", false}}.dump());
    ASSERT_EQ(a.status, 200) << Show(a);
    // The controller itself carries no error here: it was switched off on purpose and the
    // simulator can still be asked about it. The failure shows on its units, whose reads no longer
    // succeed.
    EXPECT_EQ(a.body["controllers"][1],
              (json{{"name", "c2"}, {"online", false}, {"latencyMs", 0}, {"error", nullptr}}));
    Answer unit = Get("/api/unit?url=" + kPartial);
    ASSERT_TRUE(unit.body["error"].is_object()) << Show(unit);
    EXPECT_NE(unit.body["error"]["text"].get<std::string>().find("offline"), std::string::npos);
    // The request is well formed and the bit exists, so this is a 409, a conflict with the present
    // state, and not a 400.
    EXPECT_EQ(Write(kPartial, "outputs", 0, 0, 1).status, 409);
    // The controller may be named with or without the leading slash; it was "c2" when it was taken
    // offline.
    ASSERT_EQ(Post("/api/fault", json{{"controller", "/c2"}, {"online", true}}.dump()).status, 200);
    EXPECT_EQ(Get("/api/unit?url=" + kPartial).body["error"], nullptr);

    // A unit in error refuses data changes, with the controller's own text.
    a = Post("/api/fault", json{{"url", kD16}, {"error", true}}.dump());
    ASSERT_EQ(a.status, 200) << Show(a);
    EXPECT_EQ(a.body["unit"]["physical"], "error");
    Answer refused = Write(kD16, "outputs", 0, 0, 1);
    EXPECT_EQ(refused.status, 409) << Show(refused);
    // The failure names the component call that was refused, so a user can tell a failed write
    // from a failed read.
    EXPECT_EQ(refused.body["failure"]["operation"], "WriteOutputData");
    EXPECT_EQ(Read(kD16, false), (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(Post("/api/fault", json{{"url", kD16}, {"error", false}}.dump()).status, 200);

    a = Post("/api/fault", json{{"controller", "c1"}, {"latencyMs", 5}}.dump());
    EXPECT_EQ(a.body["controllers"][0]["latencyMs"], 5) << Show(a);
    EXPECT_EQ(Get("/api/system").body["controllers"][0]["latencyMs"], 5);

    // A fault request names one target and one fault that fits it: online and latencyMs belong to
    // a controller, error to a unit. The rows break this rule in turn, or give a value of the
    // wrong type or out of range.
    struct Row {
        const char* name;
        json body;
        int status;
    } rows[] = {
        {"latency too long", {{"controller", "c1"}, {"latencyMs", 60000}}, 400},
        {"two faults at once", {{"controller", "c1"}, {"online", true}, {"latencyMs", 1}}, 400},
        {"no fault", {{"controller", "c1"}}, 400},
        {"unknown controller", {{"controller", "c9"}, {"online", false}}, 404},
        {"error on a controller", {{"controller", "c1"}, {"error", true}}, 400},
        {"online on a unit", {{"url", kD8}, {"online", false}}, 400},
        {"online as text", {{"controller", "c1"}, {"online", "no"}}, 400},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Post("/api/fault", r.body.dump()).status, r.status) << r.name;
    // None of the refused requests has switched c1 off, not even the one with the text "no".
    EXPECT_EQ(Get("/api/system").body["controllers"][0]["online"], true);
}

TEST_P(Monitor, UnitOptionShowsJustThoseUnits) {
    // The units are given with the one on c2 first, yet the answer below keeps the order of the
    // system, with c1 at index 0.
    Open("", false, {kPartial, kD8});
    Answer a = Get("/api/system");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body["controllers"].size(), 2u);
    EXPECT_EQ(a.body["controllers"][0]["buses"],
              (json{{{"name", "b1"},
                     {"units",
                      {{{"url", kD8}, {"name", "d8"}, {"inputBytes", 1}, {"outputBytes", 1}}}}}}));
    EXPECT_EQ(a.body["controllers"][1]["buses"][0]["units"][0]["url"], kPartial);
    // d32 exists in the simulated system, but for this monitor a unit left out of the list is as
    // unknown as one that does not exist.
    EXPECT_EQ(Get("/api/unit?url=" + kD32).status, 404);
    // A name that matches no unit is refused by the constructor, before a server is put on top of
    // the model.
    EXPECT_THROW(MonitorModel(*m_client, {"/c1/IOSYSTEM/IOBUSES/b1/nope"}), MonitorRefusal);
}

// A kivsimd of the case's own: for a system of its own (the system inside this process is
// the one it started with for as long as the module stays loaded), and to be killed.
class MonitorOnItsOwnServer : public MonitorBase {
protected:
    // Starts a kivsimd on a free port, points the component at the address it really got, and then
    // begins. The variable has to be set before Begin, because that is where the client is
    // started.
    void Serve(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_kivsimd.Start(KIV_SIMD_FILE, args)) << m_kivsimd.Log();
        KivSetEnv("KIVCONTROLLER_SERVER", m_kivsimd.Address().c_str());
        Begin();
    }
    void TearDown() override {
        // The client and the monitor go first, while the server still runs; the variable is
        // cleared afterwards so that later cases do not look for a server that is gone.
        Close();
        KivSetEnv("KIVCONTROLLER_SERVER", nullptr);
        m_kivsimd.Stop();
    }
    // Whether `seen` came true within 20 s (a loaded machine, a reconnection's backoff).
    static bool Within20s(const std::function<bool()>& seen) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!seen() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asked once more after the loop, so a condition that came true during the last sleep
        // still counts. The condition is therefore evaluated again after it has held, and must
        // have no side effects.
        return seen();
    }
    KivServerProcess m_kivsimd;
};

TEST_F(MonitorOnItsOwnServer, UnitOfAnOfflineControllerIsBoundWhenItComesOnline) {
    const std::string u1 = "/spare/IOSYSTEM/IOBUSES/fb/u1";
    Serve({"--system", KIVIO_TEST_DATA "/plant.json"});
    Open();
    EXPECT_EQ(Get("/api/system").body["server"], m_kivsimd.Address());
    Answer a = Get("/api/unit?url=" + u1);
    ASSERT_EQ(a.status, 200) << Show(a);
    // The unit is known from the system's description, so the request succeeds with 200, but the
    // object behind it could not be initialised: it is not bound, its state is null and the error
    // names Init.
    EXPECT_EQ(a.body["bound"], false);
    EXPECT_EQ(a.body["logical"], nullptr);
    ASSERT_TRUE(a.body["error"].is_object()) << Show(a);
    EXPECT_EQ(a.body["error"]["operation"], "Init");
    EXPECT_EQ(Get("/api/system").body["controllers"][1]["online"], false);

    ASSERT_EQ(Post("/api/fault", json{{"controller", "spare"}, {"online", true}}.dump()).status,
              200);
    a = Get("/api/unit?url=" + u1);
    EXPECT_EQ(a.body["bound"], true) << Show(a);
    EXPECT_EQ(a.body["error"], nullptr);
    EXPECT_EQ(a.body["logical"], "enabled");
    // Bound means subscribed: a change by another client reaches the monitor by itself.
    ASSERT_EQ(Other(u1)->SetLogicalState(nullptr, IOUnitLogicalState_Disabled), S_OK);
    // Asks the model directly and evaluates afresh on each call, since the change arrives on its
    // own some time after the call above has returned.
    auto logical = [&] { return m_model->UnitJson(*m_model->FindUnit(u1))["logical"]; };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logical() != "disabled" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logical(), "disabled");
}

// The server gone: each controller shows that it is out of reach and why, each unit the
// failure of its read; the server back on its port, the page's values come back by
// themselves (the component connects again and every subscription gets one event).
TEST_F(MonitorOnItsOwnServer, ServerOutOfReachIsShownAndRecoveredFrom) {
    Serve();
    Open();
    // The index is looked up while the server is still there and is used throughout the outage and
    // after it.
    const size_t d8 = *m_model->FindUnit(kD8);
    // Remembered because the component goes on trying the address it was given; the new process
    // must listen on that same port to be found again.
    const std::string port = m_kivsimd.Port();
    m_kivsimd.Kill();
    auto controllerError = [&] { return m_model->ControllersJson()[0]["error"]; };
    ASSERT_TRUE(Within20s([&] { return controllerError().is_object(); }))
        << m_model->ControllersJson().dump();
    EXPECT_EQ(controllerError()["name"], "ERROR_NOT_CONNECTED");
    EXPECT_NE(controllerError()["text"].get<std::string>().find(m_kivsimd.Address()),
              std::string::npos)
        << controllerError().dump();
    // Null and not false: with the server gone nobody can say whether the controller is online.
    EXPECT_EQ(m_model->ControllersJson()[0]["online"], nullptr);
    ASSERT_TRUE(Within20s([&] { return m_model->UnitJson(d8)["error"].is_object(); }));
    EXPECT_EQ(m_model->UnitJson(d8)["error"]["name"], "ERROR_NOT_CONNECTED");

    ASSERT_TRUE(m_kivsimd.Start(KIV_SIMD_FILE, {"--listen", "127.0.0.1:" + port, "--quiet"}))
        << m_kivsimd.Log();
    EXPECT_TRUE(Within20s([&] {
        json c = m_model->ControllersJson()[0];
        return c["online"] == true && c["error"] == nullptr;
    })) << m_model->ControllersJson().dump();
    EXPECT_TRUE(Within20s([&] { return m_model->UnitJson(d8)["error"] == nullptr; }))
        << m_model->UnitJson(d8).dump();
    // Bound before, subscribed still: a change by another client reaches the monitor.
    ASSERT_EQ(Other(kD8)->WriteInputData(nullptr, 0, 0x80, 0x80), S_OK);
    EXPECT_TRUE(Within20s([&] {
        return m_model->UnitJson(d8)["inputs"]["bytes"][0]["data"].get<int>() & 0x80;
    })) << m_model->UnitJson(d8).dump();
}

// The event stream: the whole system first, then each change of a unit, whoever made it.
TEST_P(Monitor, EventStreamCarriesChangesMadeByAnotherClient) {
    Open();
    // The lock guards received and done, which the reader thread and the test share; the condition
    // variable wakes the test after each piece that arrives.
    std::mutex lock;
    std::condition_variable cv;
    std::string received;
    bool done = false;
    // The stream keeps its connection busy until it ends, so it gets a client and a thread of its
    // own.
    httplib::Client stream("127.0.0.1", m_port);
    stream.set_read_timeout(10);
    std::thread reader([&] {
        stream.Get("/api/events", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lk(lock);
            received.append(data, n);
            cv.notify_all();
            // Returning false from the receiver makes httplib give up the request; it takes effect
            // when the next piece of data comes in.
            return !done;
        });
    });
    // The condition runs with the lock held, so it may read received freely but must not take the
    // lock itself.
    auto waitFor = [&](const std::function<bool()>& seen) {
        std::unique_lock<std::mutex> lk(lock);
        return cv.wait_for(lk, std::chrono::seconds(10), seen);
    };
    // An event is complete at the blank line after it. Data may arrive in pieces, so finding its
    // start is not enough.
    EXPECT_TRUE(waitFor([&] {
        return received.find("event: system\ndata: ") != std::string::npos &&
               received.find("\n\n", received.find("event: system")) != std::string::npos;
    })) << received;
    size_t mark;
    {
        std::lock_guard<std::mutex> lk(lock);
        // The search for the unit's event starts here, so an event sent before the change below
        // cannot be taken for its result.
        mark = received.size();
    }
    ASSERT_EQ(Other(kD16)->WriteInputData(nullptr, 1, 0x01, 0x01), S_OK); // 0x80 -> 0x81
    // Looks through the unit events after the mark for one of d16 with the new value and passes
    // over others. An event without its closing blank line means waiting on; the next piece starts
    // the search again from the mark.
    auto unitEvent = [&] {
        for (size_t at = received.find("event: unit\ndata: ", mark); at != std::string::npos;
             at = received.find("event: unit\ndata: ", at + 1)) {
            // 18 is the length of the text searched for: 11 for "event: unit", 1 for the line end
            // and 6 for "data: ". What lies between there and the blank line is the JSON.
            size_t start = at + 18, end = received.find("\n\n", start);
            if (end == std::string::npos)
                return false;
            json u = json::parse(received.substr(start, end - start), nullptr, false);
            if (u.is_object() && u["url"] == kD16 && u["inputs"]["bytes"][1]["data"] == 0x81)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitFor(unitEvent)) << received.substr(mark);
    {
        std::lock_guard<std::mutex> lk(lock);
        // Set before the server stops, so the reader also gives up if more data arrives meanwhile.
        // Stopping the server ends a stream that is silent, and without that the join could wait
        // for the read timeout.
        done = true;
    }
    m_server->Stop(); // ends the stream
    reader.join();
}

// kivio itself: the page's address is its first line, and a signal stops it cleanly.
TEST(MonitorProgram, KivioServesUntilSignalledAndRefusesUnsafeOptions) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string program = std::string(KIVIO_PROGRAM_PATH);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "monitor", "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
        // Reached just when execl fails. _exit leaves without running the exit handlers of the
        // test program, which the forked child has inherited; 127 is the shell's usual status for
        // a command that could not be run.
        _exit(127);
    }
    // With the parent's copy of the write end closed, read reports the end of the file once the
    // child is gone; with the copy open it never would.
    close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waits at most a second at a time, so that the deadline is checked again even if the
        // program prints nothing.
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, size_t(n));
    }
    close(out[0]);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    int port = std::stoi(line.substr(prefix.size()));
    EXPECT_EQ(line.substr(prefix.size() + std::to_string(port).size()), "/\n");
    httplib::Client cli("127.0.0.1", port);
    auto sys = cli.Get("/api/system");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->status, 200);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by the signal would not count as exited, so this shows that kivio handled
    // SIGTERM and ended by itself with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string tokenFile = "monitor-empty-token-" + std::to_string(getpid());
    // The file exists but holds just a line end, which has to count as an empty token. The process
    // id in its name keeps parallel runs apart.
    std::ofstream(tokenFile) << "\n";
    // Each row is a command line that kivio has to turn down and a piece of the message that says
    // why. The first two listen beyond loopback without a token, so the message points to the
    // option that supplies one.
    struct Row {
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {{"monitor", "--listen", "192.0.2.1:0"}, "--token-file"},
        {{"monitor", "--listen", "[::]:0"}, "--token-file"},
        {{"monitor", "--listen", "example.com:8087"}, "not an IP address"},
        {{"monitor", "--listen", "127.0.0.1:0", "--token-file", tokenFile}, "empty"},
        {{"monitor", "--listen", "127.0.0.1:0", "--unit", "/c1/IOSYSTEM/IOBUSES/b1/nope"},
         "no such unit"},
        {{kD8, "monitor"}, "takes no URL"},
        {{"--class", "2", "monitor"}, "KivIOUnit3"},
    };
    for (const Row& r : rows) {
        KivRun run = KivRunProgram(KIVIO_PROGRAM, r.args);
        EXPECT_EQ(run.exitCode, 2) << r.args.back() << "\n" << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        // Standard output is where the page's address would appear, so an empty one shows that no
        // address was announced.
        EXPECT_EQ(run.out, "");
    }
    std::remove(tokenFile.c_str());
}

} // namespace
