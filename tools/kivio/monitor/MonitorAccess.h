// Who the monitor serves. The page can flip outputs on a machine, so a request must come
// from the page itself or from a program that names the monitor plainly:
// - the Host header names the listen address or localhost, so that a name that an
//   attacker's DNS points at this machine (DNS rebinding) is not served;
// - a request with an Origin header comes from the page's own origin, so that another
//   site open in the same browser cannot send one (browsers always send Origin on
//   cross-origin requests and on every POST; curl and scripts send none);
// - with a token, every API request carries it as "Authorization: Bearer TOKEN";
//   a listener outside the loopback network needs one;
// - a read-only monitor serves no writes (POST).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct MonitorListen {
    std::string address; // numeric, as bound: "127.0.0.1", "::1", "0.0.0.0", "::"
    uint16_t port = 0;   // 0 picks one; after binding, the bound port
    bool v6 = false;
    bool loopback = false; // 127.0.0.0/8 or ::1
    bool wildcard = false; // every address of the machine
};

// "ADDR:PORT" with ADDR an IPv4 address, an IPv6 address in brackets, or localhost
// (127.0.0.1). Nothing else: a host name would need a lookup, and its answer could change.
std::optional<MonitorListen> MonitorParseListen(const std::string& text, std::string* why);

// http://ADDR:PORT/
std::string MonitorPageUrl(const MonitorListen& listen);

struct MonitorAccess {
    MonitorListen listen;
    std::string token; // empty: none asked for
    bool readOnly = false;
};

// What the request says about where it comes from; absent headers stay empty.
struct MonitorRequestHead {
    std::string method, path;
    std::optional<std::string> host, origin, authorization;
};

struct MonitorDenial {
    int httpStatus;
    std::string text;
    bool askToken = false; // a 401: the answer names the Bearer scheme
};

// Why the request is refused before it is routed; nothing when it is served.
std::optional<MonitorDenial> MonitorCheckRequest(const MonitorAccess& access,
                                                 const MonitorRequestHead& head);

// The token from a file: its first line, without the line end and surrounding blanks.
// Empty, or with characters a header cannot carry: nothing, and `why` says so.
std::optional<std::string> MonitorTokenFromText(const std::string& text, std::string* why);
