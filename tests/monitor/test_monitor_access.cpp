// Who the monitor serves: the listen address, the Host and Origin checks, the token and
// read-only, decided before a request is routed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/kivio/monitor/MonitorAccess.h"

namespace {

// One address to parse and what should come out. With `ok` false the other fields are not
// compared, so those rows just fill them with blanks.
struct ListenRow {
    const char* text;
    bool ok;
    const char* address;
    unsigned port;
    bool v6, loopback, wildcard;
};

TEST(MonitorListen, ParsesAddressesAndRefusesNames) {
    const ListenRow rows[] = {
        {"127.0.0.1:8087", true, "127.0.0.1", 8087, false, true, false},
        {"127.1.2.3:0", true, "127.1.2.3", 0, false, true, false},
        {"localhost:80", true, "127.0.0.1", 80, false, true, false},
        {"LocalHost:80", true, "127.0.0.1", 80, false, true, false},
        {"[::1]:9000", true, "::1", 9000, true, true, false},
        {"0.0.0.0:8087", true, "0.0.0.0", 8087, false, false, true},
        {"[::]:8087", true, "::", 8087, true, false, true},
        {"192.0.2.7:1", true, "192.0.2.7", 1, false, false, false},
        {"example.com:8087", false, "", 0, false, false, false},
        {"127.0.0.1", false, "", 0, false, false, false},
        {"127.0.0.1:", false, "", 0, false, false, false},
        {"127.0.0.1:65536", false, "", 0, false, false, false},
        {"127.0.0.1:-1", false, "", 0, false, false, false},
        {"::1:8087", false, "", 0, false, false, false},
        {"[127.0.0.1]:8087", false, "", 0, false, false, false},
        {"", false, "", 0, false, false, false},
    };
    for (const ListenRow& r : rows) {
        std::string why;
        auto l = MonitorParseListen(r.text, &why);
        // Fatal, because the lines below read through `l`, which is empty for a refused text.
        ASSERT_EQ(l.has_value(), r.ok) << r.text;
        if (!r.ok) {
            // A refusal has to leave a reason in `why`; its wording is not fixed here.
            EXPECT_FALSE(why.empty()) << r.text;
            continue;
        }
        EXPECT_EQ(l->address, r.address) << r.text;
        EXPECT_EQ(l->port, r.port) << r.text;
        EXPECT_EQ(l->v6, r.v6) << r.text;
        EXPECT_EQ(l->loopback, r.loopback) << r.text;
        EXPECT_EQ(l->wildcard, r.wildcard) << r.text;
    }
    // The parsed address is "::1" without brackets, so the URL has to put them back. The second
    // check shows that the URL is built from the parsed address and not from the text given:
    // localhost comes out as 127.0.0.1. Port 80 is written out and not left off as the default.
    std::string why;
    EXPECT_EQ(MonitorPageUrl(*MonitorParseListen("[::1]:9000", &why)), "http://[::1]:9000/");
    EXPECT_EQ(MonitorPageUrl(*MonitorParseListen("localhost:80", &why)), "http://127.0.0.1:80/");
}

// Puts together the access settings for one row. `listen` must be an address the parser accepts,
// as the result is read straight away. An empty token stands for a monitor that asks for none: the
// first rows have "" and get /api/system without an Authorization header.
MonitorAccess Access(const char* listen, const char* token = "", bool readOnly = false) {
    std::string why;
    MonitorAccess a;
    a.listen = *MonitorParseListen(listen, &why);
    a.token = token;
    a.readOnly = readOnly;
    return a;
}

// One request, the settings it meets and the status it should get. The headers are optional so
// that one not sent can be told from one sent empty: no Host at all gives 400, while a Host that
// does not match gives 403.
struct RequestRow {
    const char* name;
    const char* listen;
    const char* token;
    bool readOnly;
    const char* method;
    const char* path;
    std::optional<std::string> host, origin, authorization;
    int status; // 0: served
};

const std::optional<std::string> kNone;

TEST(MonitorAccess, ServesOnlyThePageItsOwnOriginAndTheTokenHolder) {
    const RequestRow rows[] = {
        // Host: the listen address or localhost, with the port; nothing else.
        {"curl by address", "127.0.0.1:8087", "", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, kNone, 0},
        {"curl by localhost", "127.0.0.1:8087", "", false, "GET", "/api/system", "LOCALHOST:8087",
         kNone, kNone, 0},
        {"no Host", "127.0.0.1:8087", "", false, "GET", "/", kNone, kNone, kNone, 400},
        {"rebound name", "127.0.0.1:8087", "", false, "GET", "/api/system", "evil.example:8087",
         kNone, kNone, 403},
        {"rebound name on the page", "127.0.0.1:8087", "", false, "GET", "/", "evil.example:8087",
         kNone, kNone, 403},
        {"other port", "127.0.0.1:8087", "", false, "GET", "/api/system", "127.0.0.1:8088", kNone,
         kNone, 403},
        {"other loopback address", "127.0.0.1:8087", "", false, "GET", "/", "127.0.0.2:8087", kNone,
         kNone, 403},
        {"no port means 80", "127.0.0.1:80", "", false, "GET", "/", "localhost", kNone, kNone, 0},
        {"no port, not 80", "127.0.0.1:8087", "", false, "GET", "/", "localhost", kNone, kNone,
         403},
        {"IPv6 listener", "[::1]:8087", "", false, "GET", "/", "[::1]:8087", kNone, kNone, 0},
        {"IPv6 spelled out", "[::1]:8087", "", false, "GET", "/", "[0:0:0:0:0:0:0:1]:8087", kNone,
         kNone, 0},
        {"IPv4 Host on IPv6 listener", "[::1]:8087", "", false, "GET", "/", "127.0.0.1:8087", kNone,
         kNone, 403},
        {"wildcard takes an address", "0.0.0.0:8087", "t0ken", false, "GET", "/", "192.0.2.7:8087",
         kNone, kNone, 0},
        {"wildcard refuses a name", "0.0.0.0:8087", "t0ken", false, "GET", "/", "evil.example:8087",
         kNone, kNone, 403},
        {"malformed Host", "127.0.0.1:8087", "", false, "GET", "/", "127.0.0.1:80x7", kNone, kNone,
         403},

        // Origin: the page's own, else refused.
        {"own origin", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "http://127.0.0.1:8087", kNone, 0},
        {"localhost origin", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "http://localhost:8087", kNone, 0},
        {"another site", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "http://evil.example", kNone, 403},
        {"another site reading", "127.0.0.1:8087", "", false, "GET", "/api/unit", "127.0.0.1:8087",
         "http://evil.example", kNone, 403},
        {"another port of this machine", "127.0.0.1:8087", "", false, "POST", "/api/write",
         "127.0.0.1:8087", "http://127.0.0.1:3000", kNone, 403},
        {"https", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "https://127.0.0.1:8087", kNone, 403},
        {"opaque origin", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "null", kNone, 403},
        {"origin with a path", "127.0.0.1:8087", "", false, "POST", "/api/write", "127.0.0.1:8087",
         "http://127.0.0.1:8087/x", kNone, 403},
        {"off loopback: exactly the Host", "0.0.0.0:8087", "t0ken", false, "POST", "/api/write",
         "192.0.2.7:8087", "http://192.0.2.8:8087", "Bearer t0ken", 403},
        {"off loopback: own origin", "0.0.0.0:8087", "t0ken", false, "POST", "/api/write",
         "192.0.2.7:8087", "http://192.0.2.7:8087", "Bearer t0ken", 0},

        // The token, on the API only.
        {"no token", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, kNone, 401},
        {"wrong token", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, "Bearer t0kem", 401},
        {"token prefix", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, "Bearer t0k", 401},
        {"token with more", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system",
         "127.0.0.1:8087", kNone, "Bearer t0ken2", 401},
        {"other scheme", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, "Basic t0ken", 401},
        {"empty bearer", "127.0.0.1:8087", "t0ken", false, "GET", "/api/system", "127.0.0.1:8087",
         kNone, "Bearer ", 401},
        {"right token", "127.0.0.1:8087", "t0ken", false, "POST", "/api/write", "127.0.0.1:8087",
         kNone, "bearer t0ken", 0},
        {"the page needs none", "127.0.0.1:8087", "t0ken", false, "GET", "/", "127.0.0.1:8087",
         kNone, kNone, 0},

        // Read-only: reads only.
        {"read-only write", "127.0.0.1:8087", "", true, "POST", "/api/write", "127.0.0.1:8087",
         kNone, kNone, 403},
        {"read-only read", "127.0.0.1:8087", "", true, "GET", "/api/unit", "127.0.0.1:8087", kNone,
         kNone, 0},
    };
    for (const RequestRow& r : rows) {
        // Filled by position: host, origin and authorization have one type here, so swapping two
        // of them would still compile.
        MonitorRequestHead head{r.method, r.path, r.host, r.origin, r.authorization};
        auto denial = MonitorCheckRequest(Access(r.listen, r.token, r.readOnly), head);
        // No denial counts as 0, the status the served rows carry.
        EXPECT_EQ(denial ? denial->httpStatus : 0, r.status) << r.name;
        if (denial) {
            EXPECT_FALSE(denial->text.empty()) << r.name;
            // A 401 asks for a token and the other refusals must not: a wrong Host, a foreign
            // Origin or a write in read-only mode is not cured by one.
            EXPECT_EQ(denial->askToken, r.status == 401) << r.name;
        }
    }
}

TEST(MonitorAccess, TokenIsTheFirstLineOfItsFile) {
    // The first line is cut off and trimmed, so "  s3cret \r\n" gives "s3cret" without spaces or
    // carriage return. A blank first line is refused even when the next holds text, as the search
    // does not move on. A space inside the line and bytes beyond ASCII are refused as well.
    struct Row {
        const char* text;
        const char* token; // null: refused
    } rows[] = {
        {"s3cret\n", "s3cret"},   {"  s3cret \r\nsecond line\n", "s3cret"},
        {"s3cret", "s3cret"},     {"", nullptr},
        {"\n", nullptr},          {"   \nnot-the-first\n", nullptr},
        {"two words\n", nullptr}, {"caf\xc3\xa9\n", nullptr},
    };
    for (const Row& r : rows) {
        std::string why;
        auto t = MonitorTokenFromText(r.text, &why);
        ASSERT_EQ(t.has_value(), r.token != nullptr) << r.text;
        if (t)
            EXPECT_EQ(*t, r.token);
        else
            EXPECT_FALSE(why.empty());
    }
}

} // namespace
